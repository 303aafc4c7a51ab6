import os

import pytest


def child_processes():
    """The processes whose parent is this process, zombies included (read from /proc)."""
    me, found = os.getpid(), set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:  # ended meanwhile
            continue
        if int(fields[1]) == me:
            found.add(int(entry))
    return found


def open_descriptors():
    return sorted(int(fd) for fd in os.listdir("/proc/self/fd"))


@pytest.fixture
def left_behind():
    """Call it to get what the test has left behind so far: the child processes it started that
    remain (running, or ended and not waited for) and the descriptors it opened that stay open."""
    children, fds = child_processes(), open_descriptors()

    def check():
        return {"children": child_processes() - children,
                "descriptors": sorted(set(open_descriptors()) - set(fds))}
    return check
