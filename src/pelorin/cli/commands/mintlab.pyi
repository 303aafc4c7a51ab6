# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import olvane.cli.base

TOPOLOGY_LOADER_GROUP: str

class Mintlab(olvane.cli.base.Subcommand):
    name: str
    help: str
    usage: str
    def __init__(self, *args, **kwargs): ...
    def run(self, args): ...
