import os
import re

import pytest

import pelorin.libs.parser.linux.textmine  # noqa: F401
import pelorin.libs.parser.moraine.textmine  # noqa: F401

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
GUIDE = os.path.join(ROOT, "docs", "truthkit.md")


def blocks():
    with open(GUIDE) as fh:
        return re.findall(r"```python\n(.*?)```", fh.read(), re.S)


@pytest.mark.parametrize("number", range(len(blocks())))
def test_guide_block_runs(number, monkeypatch, capsys):
    monkeypatch.chdir(ROOT)
    monkeypatch.setattr("time.sleep", lambda seconds: None)  # the guide's waits do not really sleep here
    from pelorin.textmine import core

    saved = [(reg, {k: (dict(v) if isinstance(v, dict) else list(v) if isinstance(v, list) else v)
                    for k, v in reg.items()}) for reg in (core._glb_regex, core._glb_show_commands,
                                                           core._glb_regex_tags, core.ext_dictio)]
    try:
        exec(compile(blocks()[number], "%s block %d" % (GUIDE, number), "exec"), {"__name__": "guide"})
    finally:
        for reg, content in saved:
            reg.clear()
            reg.update(content)
