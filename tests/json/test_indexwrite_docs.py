"""docs/indexwrite.md: every Python block runs as written and prints what the guide shows after it."""

import os
import re
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
GUIDE = os.path.join(ROOT, "docs", "indexwrite.md")


def blocks():
    with open(GUIDE) as fh:
        text = fh.read()
    return re.findall(r"```python\n(.*?)```\n\n```text\n(.*?)```", text, re.S)


@pytest.mark.parametrize("number", range(len(blocks())))
def test_guide_block(number, monkeypatch, capsys, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    before = set(sys.modules)
    code, shown = blocks()[number]
    try:
        exec(compile(code, "%s block %d" % (GUIDE, number), "exec"), {"__name__": "guide"})
    finally:
        for name in set(sys.modules) - before:
            if name.startswith("demo_"):
                del sys.modules[name]
    assert capsys.readouterr().out == shown


def test_every_python_block_shows_its_output():
    with open(GUIDE) as fh:
        assert len(blocks()) == fh.read().count("```python") == 3
