# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import logging

logger: logging.Logger

class Converter:
    @classmethod
    def reparent_credentials(self, obj_with_credentials, new_parent): ...
    @classmethod
    def convert_tb(self, olvane_testbed): ...
    @classmethod
    def convert_device(self, olvane_device, testbed): ...
    @classmethod
    def convert_interface(self, olvane_interface, device): ...
    @classmethod
    def convert_link(self, olvane_link, testbed): ...
