# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import logging
import olvane.cli.base

FEATURES: dict

class KelmoCommand(olvane.cli.base.Command):
    name: str
    help: str
    description: str
    usage: str
    def __init__(self, *args, **kwargs): ...
    def parse_args(self, argv): ...
    def run(self, args): ...
    def _learn_feature(self, feature_list, devices, directory, testbed, single): ...
    def _retrieve_feature(self, device, feature, directory): ...
log: logging.Logger
