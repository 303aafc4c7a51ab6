"""What a pcall worker takes from its caller and what it leaves it: no descriptor of another pcall
(of another thread), the caller's collector as it was, and no life beyond its caller's."""
import fcntl
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from olvane.async_ import pcall, report
from procs import wait_until_ended

WAIT = 60  # seconds: far more than any step takes, even on a loaded machine


def pipes_of(pid):
    """The pipes (their inode numbers) that process `pid` has open."""
    found = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:  # closed meanwhile
            continue
        if target.startswith("pipe:["):
            found.add(int(target[6:-1]))
    return found


def is_pipe(fd):
    try:
        return os.readlink("/proc/self/fd/%d" % fd).startswith("pipe:[")
    except OSError:  # the descriptor of the listing itself, closed by now
        return False


def waits_for(leaf, go):
    """Tells the caller its pid, then waits for a byte on the pipe `go`."""
    report(os.getpid())
    os.read(go, 1)
    return leaf


def test_a_worker_holds_no_pipe_of_another_pcall(left_behind):
    before = set(os.listdir("/proc/self/fd"))
    go_a, release_a = os.pipe()
    go_b, release_b = os.pipe()
    started = {"a": threading.Event(), "b": threading.Event()}
    pids, out = {}, {}

    def run(name, leaves, bound, go):
        def heard(index, pid):
            pids.setdefault(name, pid)
            started[name].set()
        out[name] = pcall(waits_for, leaf=leaves, ckwargs={"go": go}, max_workers=bound, on_report=heard)
    baseline = pipes_of(os.getpid())  # the caller's own pipes, which every worker inherits
    # b: two calls on one worker, which waits for its second call on a task pipe
    # daemon threads, joined within a bound: a worker that keeps a pipe open for ever fails the test
    b = threading.Thread(target=run, args=("b", [0, 1], 1, go_b), daemon=True)
    a = threading.Thread(target=run, args=("a", [0], None, go_a), daemon=True)
    try:
        b.start()
        assert started["b"].wait(WAIT)
        # a's worker is forked while b's pcall holds its pipes open
        a.start()
        assert started["a"].wait(WAIT)
        # the pipe ends the pcalls hold are close-on-exec
        pcall_fds = [int(fd) for fd in set(os.listdir("/proc/self/fd")) - before
                     if int(fd) not in (go_a, release_a, go_b, release_b) and is_pipe(int(fd))]
        assert pcall_fds and all(fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC for fd in pcall_fds)
        assert not (pipes_of(pids["a"]) - baseline) & (pipes_of(pids["b"]) - baseline)
        # b ends while a's worker still runs
        os.write(release_b, b"bb")
        b.join(WAIT)
        assert not b.is_alive() and out["b"] == [0, 1]
    finally:
        os.write(release_a, b"a")
        os.write(release_b, b"bb")
        a.join(WAIT)
        b.join(WAIT)
        for fd in (go_a, release_a, go_b, release_b):
            os.close(fd)
    assert not a.is_alive() and out["a"] == [0]
    assert left_behind() == {"children": set(), "descriptors": []}


def freeze_count(leaf):
    return gc.get_freeze_count()


class Cycle(object):
    pass


def test_the_callers_collector_is_left_as_it_was(left_behind):
    enabled = gc.isenabled()
    gc.disable()
    try:
        young = Cycle()
        young.me = young
        gone = weakref.ref(young)
        del young
        frozen = pcall(freeze_count, leaf=[1, 2])
        assert gc.get_freeze_count() == 0 and not gc.isenabled()
        # the cycle made before the pcall is still in the youngest generation
        gc.collect(0)
        assert gone() is None
    finally:
        if enabled:
            gc.enable()
    # the workers keep what they inherited out of their collector's sight
    assert all(count > 0 for count in frozen)
    assert left_behind() == {"children": set(), "descriptors": []}


CALLER = textwrap.dedent('''
    import os
    import sys

    from olvane.async_ import pcall, report

    go, marks = int(sys.argv[1]), sys.argv[2]


    def works(leaf):
        report(os.getpid())
        os.read(go, 1)
        with open(os.path.join(marks, "wrote %d" % leaf), "w"):
            pass
        return leaf


    def started(index, pid):
        print(pid, flush=True)


    # every leaf blocks until the test releases it: each needs a worker of its own, however many CPUs
    pcall(works, leaf=[0, 1, 2], on_report=started, max_workers=3)
''')


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL],
                         ids=["SIGTERM", "SIGHUP", "SIGKILL"])
def test_workers_end_with_their_caller_and_write_nothing_more(tmp_path, signum):
    go, release = os.pipe()
    script = tmp_path / "caller.py"
    script.write_text(CALLER)
    proc = subprocess.Popen([sys.executable, str(script), str(go), str(tmp_path)], pass_fds=(go,),
                            stdout=subprocess.PIPE, text=True)
    os.close(go)
    try:
        workers = [int(proc.stdout.readline()) for _ in range(3)]
        os.kill(proc.pid, signum)  # the caller alone
        assert proc.wait(WAIT) == -signum
        try:
            os.write(release, b"xxx")  # a worker still running would go on now
        except BrokenPipeError:  # none is
            pass
        wait_until_ended(workers, WAIT)
    finally:
        os.close(release)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
    assert sorted(os.listdir(tmp_path)) == ["caller.py"]
