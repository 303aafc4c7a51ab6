import logging
import os
import re
import subprocess
import sys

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


# ----------------------------------------------------------------------------------------------
# Add-on commands: the program `olvane` offers those of its own group and those registered for
# the `pelorin` program, whose commands it takes over.

BIN = os.path.dirname(sys.executable)


def add_on(site, dist, groups, word="hello", says="hello from an add-on"):
    """A distribution `dist` in the folder `site` whose command `word` is registered in `groups`."""
    info = site / ("%s-1.0.dist-info" % dist)
    info.mkdir(parents=True)
    info.joinpath("entry_points.txt").write_text(
        "[console_scripts]\nnot-this = %s:Hello\n\n" % dist
        + "".join("[%s]\n%s = %s:Hello\n\n" % (group, word, dist) for group in groups))
    (site / ("%s.py" % dist)).write_text(
        "from olvane.cli.base import Command\n\n\n"
        "class Hello(Command):\n"
        "    name = %r\n"
        "    help = 'Say hello'\n\n"
        "    def run(self, args):\n"
        "        print(%r)\n" % (word, says))


def program(name, site, *argv):
    env = dict(os.environ, PYTHONPATH=str(site), SKBUILD_EDITABLE_VERBOSE="0")
    env.pop("OLVANE_CLI_STYLE", None)
    return subprocess.run([os.path.join(BIN, name)] + list(argv), env=env, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("group", ["pelorin.cli.commands", "olvane.cli.commands"])
def test_olvane_offers_the_add_on_commands_of_both_groups(tmp_path, group):
    add_on(tmp_path, "hello_addon", [group])
    listing = program("olvane", tmp_path, "--help")
    assert listing.returncode == 0, listing.stderr
    assert re.search(r"^    hello +Say hello$", listing.stdout, re.M), listing.stdout
    ran = program("olvane", tmp_path, "hello")
    assert (ran.returncode, ran.stdout) == (0, "hello from an add-on\n"), ran.stderr


def test_pelorin_and_olvane_run_the_same_add_on(tmp_path):
    add_on(tmp_path, "hello_addon", ["pelorin.cli.commands"])
    assert [program(name, tmp_path, "hello").stdout for name in ("pelorin", "olvane")] == \
        ["hello from an add-on\n"] * 2


def test_a_word_in_both_groups_is_olvane_s_own(tmp_path):
    add_on(tmp_path, "own_addon", ["olvane.cli.commands"], says="olvane's own")
    add_on(tmp_path, "other_addon", ["pelorin.cli.commands"], says="the pelorin one")
    ran = program("olvane", tmp_path, "hello")
    assert (ran.returncode, ran.stdout) == (0, "olvane's own\n"), ran.stderr
