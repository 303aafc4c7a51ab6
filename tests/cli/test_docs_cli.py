import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOC = os.path.join(ROOT, "docs", "cli.md")
BLOCK = re.compile(r"^```(python|sh)\n(.*?)^```", re.M | re.S)


def blocks():
    with open(DOC) as fh:
        return [(kind, text) for kind, text in BLOCK.findall(fh.read())]


@pytest.mark.parametrize("kind, text", [pytest.param(k, t, id="%s-%d" % (k, i)) for i, (k, t) in enumerate(blocks())])
def test_documented_examples_run(kind, text, tmp_path):
    # the examples name paths below the repository: run them in a scratch copy of its layout
    for name in ("examples", "docs"):
        os.symlink(os.path.join(ROOT, name), tmp_path / name)
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    argv = [sys.executable, "-c", text] if kind == "python" else ["bash", "-euo", "pipefail", "-c", text]
    proc = subprocess.run(argv, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
