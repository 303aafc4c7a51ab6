"""Processes as the tests see them from /proc: whether one has ended, and a bounded wait for some to end;
and interrupts that reach the process a test signals, however the suite was started."""

import contextlib
import os
import signal
import sys
import time


def has_ended(pid):
    """Whether process `pid` has ended (a zombie has: nothing of it runs)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def wait_until_ended(pids, seconds=60):
    """Waits, polling, until every process of `pids` has ended or `seconds` have passed; asserts that
    each has ended (naming the first that has not)."""
    for pid in pids:
        for _ in range(int(seconds * 20)):
            if has_ended(pid):
                break
            time.sleep(0.05)
        assert has_ended(pid), pid


def kill_descendants(pid):
    """Kills every process descended from `pid` (by parent, whatever its session or group)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    todo = list(children.get(pid, ()))
    while todo:
        child = todo.pop()
        todo.extend(children.get(child, ()))
        try:
            os.kill(child, signal.SIGKILL)
        except OSError:
            pass


# A suite started from a script in the background runs with SIGINT ignored, and an ignored signal stays
# ignored across exec: a test that interrupts a process sets the disposition in that process itself.
_SIGINT_AT_DEFAULT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                      "os.execv(sys.argv[1], sys.argv[1:])")


def interruptible(argv):
    """`argv` (a program and its arguments) started with SIGINT at its default, so that an interrupt
    reaches it as a terminal's would (a Python program raises KeyboardInterrupt)."""
    return [sys.executable, "-c", _SIGINT_AT_DEFAULT] + list(argv)


@contextlib.contextmanager
def sigint_raises():
    """SIGINT raises KeyboardInterrupt in this process for the length of the block."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
