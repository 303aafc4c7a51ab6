"""The suite's own guard: a test that never ends fails by its name, and the run goes on; one that
will not stop stops the run, named, with what it started killed."""
import os
import subprocess
import sys

from procs import wait_until_ended

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

HANGS = '''
import subprocess
import sys
import threading
import time


def test_before():
    pass


def test_never_ends():
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"],
                             start_new_session=True)
    with open("child.pid", "w") as f:
        f.write(str(child.pid))
    try:
        threading.Event().wait()
    finally:
        if DEAF:
            while True:
                try:
                    time.sleep(600)
                except BaseException:
                    pass
        child.kill()
        child.wait()


def test_after():
    pass
'''


def _run(tmp_path, deaf):
    (tmp_path / "test_hangs.py").write_text("DEAF = %r\n" % deaf + HANGS)
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests"))
    # the project's settings and the suite's own hooks, with a short time-out
    return subprocess.run([sys.executable, "-m", "pytest", "-c", os.path.join(ROOT, "pyproject.toml"),
                           "--rootdir", str(tmp_path), "-p", "conftest", "-p", "no:cacheprovider",
                           "-o", "timeout=2", "-q", str(tmp_path / "test_hangs.py")],
                          cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=240)


def test_a_test_that_never_ends_fails_by_its_name_and_the_run_goes_on(tmp_path):
    proc = _run(tmp_path, deaf=False)
    assert proc.returncode == 1
    assert "Failed: test_hangs.py::test_never_ends ran past its time-out of 2.0 s" in proc.stdout, proc.stdout
    assert "1 failed, 2 passed" in proc.stdout


def test_a_test_deaf_to_its_failure_stops_the_run_named_and_its_children_killed(tmp_path):
    proc = _run(tmp_path, deaf=True)
    assert proc.returncode != 0
    assert ("test_hangs.py::test_never_ends ran past its time-out of 2.0 s, and did not stop when failed"
            in proc.stdout), proc.stdout
    assert "passed" not in proc.stdout.splitlines()[-1]
    # what the hung test started is gone with it
    wait_until_ended([int((tmp_path / "child.pid").read_text())])
