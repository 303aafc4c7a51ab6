# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import olvane.cli.core

class CLI(olvane.cli.core.CLI):
    COMMANDS_ENTRYPOINT: str
    PROG: str
    USAGE: str
    EPILOG: str
