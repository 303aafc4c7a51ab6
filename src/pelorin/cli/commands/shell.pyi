# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import olvane.cli.base
import typing

start_ipython: typing.Any

def load_testbed(path): ...

class ShellCommand(olvane.cli.base.Command):
    name: str
    help: str
    description: str
    def __init__(self, *args, **kwargs): ...
    def parse_args(self, argv): ...
    def run(self, args): ...
