# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write

def str_to_list(value): ...

def load_to_objects(value): ...

def devices(value): ...

def processors(value): ...

def subsections(value): ...
mappingdatafile_schema: dict
triggerdatafile_schema: dict
verificationdatafile_schema: dict
configdatafile_schema: dict
ptsdatafile_schema: dict
subsectiondatafile_schema: dict
