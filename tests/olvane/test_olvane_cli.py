import logging

import pytest

from olvane.cli.base import Command
from olvane.cli.core import CLI


class Probe(Command):
    name = "probe"
    help = "Report what the command saw"
    usage = "{prog} [options]"
    seen = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.parser.add_argument("--fail", action="store_true")

    def run(self, args):
        root = logging.getLogger()
        Probe.seen.append((self.loglevel, root.level, len(root.handlers), self.parser.prog))
        if args.fail:
            raise RuntimeError("it broke")


@pytest.mark.parametrize("flags, level", [
    ([], logging.INFO), (["-v"], logging.DEBUG), (["-vvv"], logging.DEBUG),
    (["-q"], logging.WARNING), (["-qq"], logging.ERROR), (["-qqqq"], logging.CRITICAL),
])
def test_general_options_set_the_log_level_for_the_run_only(flags, level):
    Probe.seen.clear()
    root = logging.getLogger()
    before = (root.level, list(root.handlers))
    assert CLI(prog="prog", commands=[Probe]).main(["probe"] + flags) == 0
    assert Probe.seen == [(level, level, len(before[1]) + 1, "prog probe")]
    assert (root.level, root.handlers) == before


def test_failures_and_help(capsys):
    cli = CLI(prog="prog", usage="prog <command>", epilog="\n  see the guide\n", commands=[Probe])
    assert cli.main(["probe", "--fail"]) == 1
    assert "prog probe: error: it broke" in capsys.readouterr().err
    assert cli.main([]) == 2
    out = capsys.readouterr().out
    assert out.startswith("usage: prog <command>") and "probe" in out and "Report what" in out
    assert "see the guide" in out
    assert cli.main(["probe", "--help"]) == 0
    assert "usage: prog probe [options]" in capsys.readouterr().out
