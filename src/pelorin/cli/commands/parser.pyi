# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import logging
import olvane.cli.base

class ParserCommand(olvane.cli.base.Command):
    name: str
    help: str
    description: str
    usage: str
    def __init__(self, *args, **kwargs): ...
    def parse_args(self, argv): ...
    def run(self, args): ...
    def _filter_all_commands(self, data, device): ...
    def parse(self, data, device, directory, command, summary, developer=..., kwargs=...): ...
CONFIG_CMDS: set
log: logging.Logger
