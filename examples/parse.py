"""`pelorin parse` until the program's own entry exists: the same command line after the word "parse".

    python examples/parse.py parse "show version" --testbed-file examples/testbed.yaml --devices R1
"""
import sys

from olvane.cli.core import CLI
from pelorin.cli.commands.parser import ParserCommand

if __name__ == "__main__":
    sys.exit(CLI(prog="pelorin", commands=[ParserCommand]).main(sys.argv[1:]))
