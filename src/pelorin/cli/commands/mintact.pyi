# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import logging
import olvane.cli.base

DEFAULT_COOKIE: str
ALLOWED_CHARSET: set
logger: logging.Logger

def string_in(s, charset): ...

class Mintact(olvane.cli.base.Subcommand):
    name: str
    help: str
    description: str
    def __init__(self, *args, **kwargs): ...
    def run(self, args): ...
