# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write

CORE_CMDS: list

def main(argv=...): ...
