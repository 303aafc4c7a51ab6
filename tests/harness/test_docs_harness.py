"""docs/harness.md: every Python block runs as written and prints what the guide shows after it."""

import os
import re

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
GUIDE = os.path.join(ROOT, "docs", "harness.md")


def blocks():
    with open(GUIDE) as fh:
        text = fh.read()
    return [(m.group(1), m.group(2)) for m in
            re.finditer(r"```python\n(.*?)```\n(?:(?:(?!```).)*?```text\n(.*?)```)?", text, re.S)]


@pytest.mark.parametrize("number", range(len(blocks())))
def test_guide_block_runs_and_prints_what_the_guide_shows(number, monkeypatch, capsys):
    monkeypatch.chdir(ROOT)
    monkeypatch.delenv("OLVANE_CLI_STYLE", raising=False)
    monkeypatch.setattr("sys.argv", ["guide"])
    code, shown = blocks()[number]
    exec(compile(code, "%s block %d" % (GUIDE, number), "exec"), {"__name__": "guide"})
    assert capsys.readouterr().out == shown


def test_every_block_shows_its_output():
    assert blocks() and all(shown is not None for _, shown in blocks())
