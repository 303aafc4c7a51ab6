# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import typing

open: typing.Any
IGNORE: list
DESTFILE: str
MAX_PAGE: int
MAX_CODE: int
MAX_LINE: int
MAX_DEPTH: int

def main(): ...
