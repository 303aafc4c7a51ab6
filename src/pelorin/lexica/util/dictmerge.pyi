# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write

def merge_dict(dict1, dict2, update=..., ignore_update=...): ...
