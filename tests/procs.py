"""Processes as the tests see them from /proc: whether one has ended, and a bounded wait for some to end."""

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
