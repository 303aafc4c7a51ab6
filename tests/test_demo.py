"""The demo `make demo` runs: what it says it leaves behind is there when it ends."""
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.local
def test_the_demo_keeps_the_directories_it_names(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo.py")], cwd=str(tmp_path),
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    kept = re.findall(r"^=== the demo's files are kept in (\S+) ", done.stdout, re.MULTILINE)
    runs = re.findall(r"run directory (\S+)$", done.stdout + done.stderr, re.MULTILINE)
    assert len(kept) == 1 and runs
    assert os.path.dirname(kept[0]) == str(tmp_path) and os.path.isdir(os.path.join(kept[0], "parsed"))
    for run in runs:
        assert run.startswith(kept[0] + os.sep) and os.path.isdir(run)
