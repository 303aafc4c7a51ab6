"""An interrupt (a signal whose handler raises) during pcall, whatever the moment: it comes out of
pcall as the handler's exception, and nothing is left behind, no worker (running or unwaited for)
and no descriptor."""
import os
import random
import signal
import threading
import time

import pytest

from olvane.async_ import pcall, report


def job(leaf):
    report(leaf)
    if leaf % 3 == 0:
        time.sleep(0.002)
    return leaf * 2


@pytest.fixture
def raising_alarm():
    """SIGALRM's handler raises KeyboardInterrupt for the length of the test."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt("alarm")
    old = signal.signal(signal.SIGALRM, interrupt)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


def _interrupt_after_alarm(delay):
    signal.setitimer(signal.ITIMER_REAL, delay)
    return lambda: signal.setitimer(signal.ITIMER_REAL, 0)


def _interrupt_after_sigint(delay):
    # a signal sent to the process, as the terminal sends it: any thread may take it
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()

    def disarm():
        timer.cancel()
        timer.join()
    return disarm


@pytest.mark.parametrize("arm", [_interrupt_after_alarm, _interrupt_after_sigint], ids=["alarm", "sigint"])
def test_an_interrupt_at_a_random_moment_leaves_nothing_behind(raising_alarm, left_behind, arm):
    rng = random.Random(35)
    calls = list(range(12))
    start = time.monotonic()
    pcall(job, leaf=calls, max_workers=4)
    span = time.monotonic() - start  # how long one pcall takes here: the moments fall within it
    outcomes = {"interrupted": 0, "returned": 0}
    for run in range(100):
        bound = (2, 4, 16)[run % 3]
        seen = []
        try:
            disarm = arm(rng.uniform(0, span * 1.2))
            try:
                out = pcall(job, leaf=calls, max_workers=bound, on_report=lambda i, v: seen.append(v))
            finally:
                disarm()
        except KeyboardInterrupt:
            outcomes["interrupted"] += 1
        else:
            assert out == [c * 2 for c in calls] and sorted(seen) == calls
            outcomes["returned"] += 1
        assert left_behind() == {"children": set(), "descriptors": []}, "run %d" % run
    assert outcomes["interrupted"] and outcomes["returned"], outcomes


class _InterruptWhenLoaded(object):
    """A result that interrupts the caller while the caller reads it back."""

    def __reduce__(self):
        return (_interrupt_the_caller, ())


def _interrupt_the_caller():
    os.kill(os.getpid(), signal.SIGINT)
    return None


def _interrupt_parent_then(leaf, then):
    os.kill(os.getppid(), signal.SIGINT)
    if then == "wait":
        time.sleep(30)
    if then == "exit":
        os._exit(3)
    if then == "large":
        return b"x" * (8 << 20)
    if then == "result":
        return _InterruptWhenLoaded()
    return leaf


def _steps(leaf, step):
    """Call 1 interrupts its caller at `step` of its life; the others run as usual."""
    if leaf != 1:
        return leaf
    if step == "result":
        return _InterruptWhenLoaded()
    return _interrupt_parent_then(leaf, step)


@pytest.mark.parametrize("bound", [1, 2, None], ids=["one-worker", "reused", "a-worker-each"])
@pytest.mark.parametrize("step", ["fork", "wait", "return", "large", "exit", "report", "result"])
def test_an_interrupt_at_each_step_of_a_worker_life(left_behind, step, bound):
    armed = []

    def after_fork_in_caller():
        if armed:
            armed.pop()
            os.kill(os.getpid(), signal.SIGINT)

    def on_report(index, value):
        if step == "report":
            os.kill(os.getpid(), signal.SIGINT)

    def reports(leaf, step):
        report(leaf)
        return _steps(leaf, step)

    os.register_at_fork(after_in_parent=after_fork_in_caller)
    armed.append(step == "fork")
    try:
        with pytest.raises(KeyboardInterrupt):
            pcall(reports, leaf=[0, 1, 2], ckwargs={"step": step}, max_workers=bound, on_report=on_report,
                  on_lost=lambda i, e: "lost")
    finally:
        armed[:] = []
    assert left_behind() == {"children": set(), "descriptors": []}
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_a_handler_that_does_not_raise_runs_once_and_the_handlers_are_put_back(left_behind):
    heard = []
    old = signal.signal(signal.SIGUSR1, lambda signum, frame: heard.append(signum))
    try:
        def tell(leaf):
            if leaf == 2:
                os.kill(os.getppid(), signal.SIGUSR1)
            return leaf
        handler = signal.getsignal(signal.SIGUSR1)
        assert pcall(tell, leaf=[1, 2, 3], max_workers=2) == [1, 2, 3]
        assert heard == [signal.SIGUSR1] and signal.getsignal(signal.SIGUSR1) is handler
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert left_behind() == {"children": set(), "descriptors": []}


def test_pcall_from_another_thread_is_not_disturbed(left_behind):
    out = []
    thread = threading.Thread(target=lambda: out.append(pcall(job, leaf=[1, 2, 3, 4], max_workers=2)))
    thread.start()
    thread.join()
    assert out == [[2, 4, 6, 8]]
    assert left_behind() == {"children": set(), "descriptors": []}
