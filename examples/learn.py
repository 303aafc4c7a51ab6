"""`pelorin learn` and `pelorin kelmo` until the program's own entry exists: the same command line
after the word "learn" or "kelmo".

    python examples/learn.py learn interface config --testbed-file examples/testbed.yaml --output learnt
"""
import sys

from olvane.cli.core import CLI
from pelorin.cli.commands.kelmo import KelmoCommand
from pelorin.cli.commands.learn import LearnCommand

if __name__ == "__main__":
    sys.exit(CLI(prog="pelorin", commands=[LearnCommand, KelmoCommand]).main(sys.argv[1:]))
