"""The suite's own guard: a test that never ends fails by its name instead of stalling the run."""
import os
import subprocess
import sys

from procs import wait_until_ended

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

HANGS = '''
import subprocess
import sys
import threading


def test_before():
    pass


def test_never_ends():
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"],
                             start_new_session=True)
    with open("child.pid", "w") as f:
        f.write(str(child.pid))
    threading.Event().wait()
'''


def test_a_test_that_never_ends_fails_by_its_name(tmp_path):
    (tmp_path / "test_hangs.py").write_text(HANGS)
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests"))
    # the project's settings and the suite's own hooks, with a short time-out
    proc = subprocess.run([sys.executable, "-m", "pytest", "-c", os.path.join(ROOT, "pyproject.toml"),
                           "--rootdir", str(tmp_path), "-p", "conftest", "-p", "no:cacheprovider",
                           "-o", "timeout=2", "-q", str(tmp_path / "test_hangs.py")],
                          cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=240)
    assert proc.returncode != 0
    assert "test_hangs.py::test_never_ends ran past its time-out of 2.0 s" in proc.stdout, proc.stdout
    # what the hung test started is gone with it
    wait_until_ended([int((tmp_path / "child.pid").read_text())])
