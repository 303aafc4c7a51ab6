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
from procs import sigint_raises


@pytest.fixture(autouse=True)
def interrupts_raise():
    """Every test here interrupts this process: SIGINT raises, however the suite was started."""
    with sigint_raises():
        yield


@pytest.fixture(params=[KeyboardInterrupt, TimeoutError], ids=["KeyboardInterrupt", "TimeoutError"])
def raising_alarm(request):
    """SIGALRM's handler raises (KeyboardInterrupt, or an ordinary exception: TimeoutError, as an
    alarm's handler would) for the length of the test; gives the exception's class."""
    def interrupt(signum, frame):
        raise request.param("alarm")
    old = signal.signal(signal.SIGALRM, interrupt)
    yield request.param
    signal.signal(signal.SIGALRM, old)


# What the caller does at the chosen moment: the caller's own signal, whose handler runs at once
# ("alarm"), or an interrupt sent to the process from another thread, as the terminal sends it
# (any thread may take it, and it lands a little later: "sigint"). Each returns what to wait for.
def _alarm_now():
    signal.raise_signal(signal.SIGALRM)
    return None


def _sigint_from_a_thread():
    sender = threading.Thread(target=os.kill, args=(os.getpid(), signal.SIGINT))
    sender.start()
    return sender


# the moment of a run's interrupt, while results are read back: set by the test, run by a result
# as the caller loads it
_on_load = []


def _loaded_trap():
    _on_load.pop()()
    return "trap"


class _Trap(object):
    """A result that does what the test has set (`_on_load`) while the caller reads it back."""

    def __reduce__(self):
        return (_loaded_trap, ())


def job(leaf, trap=None):
    report(leaf)
    return _Trap() if leaf == trap else leaf * 2


@pytest.mark.parametrize("arm", [_alarm_now, _sigint_from_a_thread], ids=["alarm", "sigint"])
def test_an_interrupt_at_any_moment_leaves_nothing_behind(raising_alarm, left_behind, arm):
    """The moments are events of the pcall (after the k-th report reached the caller, while the
    result of call k is read back), chosen at random: at any speed of the machine each run either
    returns every result or raises the handler's exception, and leaves nothing behind."""
    rng = random.Random(35)
    calls = list(range(12))
    caught = (raising_alarm, KeyboardInterrupt)
    for run in range(36):
        bound = (2, 4, 16)[run % 3]
        moment = rng.choice(["report", "read back"])
        k = rng.randrange(len(calls))
        seen, senders = [], []
        _on_load[:] = []

        def at_the_moment():
            sender = arm()
            if sender is not None:
                senders.append(sender)

        def on_report(index, value):
            seen.append(value)
            if moment == "report" and len(seen) == k + 1:
                at_the_moment()
        if moment == "read back":
            _on_load.append(at_the_moment)
        try:
            try:
                out = pcall(job, leaf=calls, ckwargs={"trap": k if moment == "read back" else None},
                            max_workers=bound, on_report=on_report)
            finally:
                for sender in senders:
                    sender.join()
                _settled()  # an interrupt that landed after pcall returned is handled here
        except caught as e:
            assert str(e) in ("alarm", ""), "run %d" % run
        else:
            expected = [c * 2 for c in calls]
            if moment == "read back":
                expected[k] = "trap"
            assert arm is _sigint_from_a_thread, "run %d: the alarm's handler raises at once" % run
            assert out == expected and sorted(seen) == calls, "run %d" % run
        assert left_behind() == {"children": set(), "descriptors": []}, "run %d" % run


def _settled():
    """A call of a Python function: the interpreter runs the handler of a signal that has come by
    now before it enters it."""


@pytest.mark.parametrize("bound", [1, None], ids=["one-worker", "a-worker-each"])
def test_a_handlers_exception_while_results_are_read_back_is_the_handlers(raising_alarm, left_behind, bound):
    _on_load[:] = [_alarm_now]
    with pytest.raises(raising_alarm, match="^alarm$"):
        pcall(job, leaf=[0, 1, 2], ckwargs={"trap": 1}, max_workers=bound)
    assert left_behind() == {"children": set(), "descriptors": []}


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
