"""docs/diff.md: every Python block runs as written and prints (```text) or logs (```log) what the
guide shows after it."""

import logging
import os
import re

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
GUIDE = os.path.join(ROOT, "docs", "diff.md")


def blocks():
    """(code, kind of the shown output or None, the shown output) for each Python block."""
    with open(GUIDE) as fh:
        text = fh.read()
    found = []
    for m in re.finditer(r"```python\n(.*?)```\n(?:(?:(?!```).)*?```(text|log)\n(.*?)```)?", text, re.S):
        found.append((m.group(1), m.group(2), m.group(3)))
    return found


def in_order(expected, lines):
    """True when the expected lines appear among `lines` in their order."""
    it = iter(lines)
    return all(any(line == want for line in it) for want in expected)


@pytest.mark.parametrize("number", range(len(blocks())))
def test_guide_block_runs_and_shows_what_the_guide_says(number, monkeypatch, capsys, caplog):
    monkeypatch.chdir(ROOT)
    caplog.set_level(logging.INFO)
    code, kind, shown = blocks()[number]
    exec(compile(code, "%s block %d" % (GUIDE, number), "exec"), {"__name__": "guide"})
    printed = capsys.readouterr().out
    if kind == "text":
        assert printed == shown
    elif kind == "log":
        logged = [line for message in caplog.messages for line in message.split("\n")]
        assert in_order(shown.splitlines(), logged)


def test_every_block_shows_its_output():
    assert blocks() and all(kind for _, kind, _ in blocks())
