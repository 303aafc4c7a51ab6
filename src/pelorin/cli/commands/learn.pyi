# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import logging
import olvane.cli.base

EXCLUDE_OPS: list
DEVICES_A_TURN: int

class LearnCommand(olvane.cli.base.Command):
    name: str
    help: str
    description: str
    usage: str
    def __init__(self, *args, **kwargs): ...
    def parse_args(self, argv): ...
    def run(self, args): ...
    def _learn_ops(self, ops_list, devices, directory, testbed, single, learn_hostname, learn_os): ...
    def _retrieve_ops(self, device, feature, directory): ...
log: logging.Logger
