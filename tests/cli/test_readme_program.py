"""The README's program commands run as shown, from a directory holding the examples."""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SH = re.compile(r"^```sh\n(.*?)^```", re.M | re.S)


def program_blocks():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return [b for b in SH.findall(f.read()) if b.lstrip().startswith("pelorin ")]


def test_the_readme_program_commands_run(tmp_path):
    (block,) = program_blocks()
    os.symlink(os.path.join(ROOT, "examples"), tmp_path / "examples")
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""),
               SKBUILD_EDITABLE_VERBOSE="0")
    proc = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "The two folders hold the same data." in proc.stdout
    assert sorted(os.listdir(tmp_path / "learn1")) == sorted(os.listdir(tmp_path / "learn2"))
    assert "pelorin_testscript.py  PASSED" in proc.stdout
