import os

import pytest

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


@pytest.fixture(scope="session")
def moraine_recording():
    """The path of the recorded moraine router R1 (tests/data/recordings/r1-moraine.yaml)."""
    return os.path.join(DATA, "recordings", "r1-moraine.yaml")


@pytest.fixture
def isolated():
    """Run Python code in a fresh interpreter and return what it prints.

    For checks whose failure mode is a crash of the interpreter: the crash fails the one test
    (with the child's exit status and error output) instead of ending the whole run. The child
    uses the debug memory allocator, so that a read of freed memory crashes rather than passes."""
    import subprocess
    import sys
    import textwrap

    def run(code):
        env = dict(os.environ, PYTHONMALLOC="debug")
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              env=env)
        assert proc.returncode == 0, "exit status %d\n%s" % (proc.returncode, proc.stderr[-4000:])
        return proc.stdout

    return run
