"""Values a call hands back while it runs (`report`), and workers that run one call each."""
import os
import signal
import threading

import pytest

from olvane.async_ import PcallError, pcall, report


def steps(leaf):
    """Reports (leaf, 0) .. (leaf, leaf - 1), then returns leaf; leaf 2 dies after its reports."""
    for step in range(leaf):
        report((leaf, step))
    if leaf == 2:
        os.kill(os.getpid(), signal.SIGKILL)
    return leaf


@pytest.mark.parametrize("bound", [None, 1, 2], ids=["a-worker-each", "one-worker", "two-workers"])
def test_reports_reach_the_caller_in_order_even_from_a_lost_worker(bound):
    seen = []
    out = pcall(steps, leaf=[1, 2, 3], max_workers=bound, on_report=lambda i, v: seen.append((i, v)),
                on_lost=lambda i, e: "lost: %s" % e.cause)
    assert out == [1, "lost: worker ended by signal 9", 3]
    for index, leaf in enumerate([1, 2, 3]):
        assert [v for i, v in seen if i == index] == [(leaf, step) for step in range(leaf)]


def test_reports_arrive_while_the_call_still_runs():
    r, w = os.pipe()

    def waits_for_the_caller(leaf):
        report("started")
        return os.read(r, 1)  # the caller answers only once it has heard the report
    try:
        assert pcall(waits_for_the_caller, leaf=[1], on_report=lambda i, v: os.write(w, b"k")) == [b"k"]
    finally:
        os.close(r)
        os.close(w)


def test_report_outside_a_worker_goes_nowhere():
    assert report("nobody listens") is False


def unpicklable(leaf):
    report(x for x in range(leaf))


def test_a_value_that_cannot_travel_fails_its_call():
    with pytest.raises(PcallError, match="reported value cannot be serialised"):
        pcall(unpicklable, leaf=[1], on_report=lambda i, v: None)


def test_on_report_must_be_callable():
    with pytest.raises(TypeError, match="on_report"):
        pcall(steps, leaf=[1], on_report="no")


def test_an_error_in_on_report_ends_the_call_and_every_worker():
    pids = []

    def record_pid(leaf):
        report(os.getpid())
        return leaf

    def fails(index, pid):
        pids.append(pid)
        raise ValueError("caller gave up")
    with pytest.raises(ValueError, match="caller gave up"):
        pcall(record_pid, leaf=[1, 2], on_report=fails)
    for pid in pids:  # no worker is left running or unwaited for
        with pytest.raises(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)


def sized(leaf):
    """Reports a text of `leaf` characters and one of a few, then returns one of `leaf` + 1 and a
    function (which plain pickling cannot carry)."""
    report("r" * leaf)
    report("s")
    return "v" * (leaf + 1), lambda: leaf


@pytest.mark.parametrize("bound", [None, 1], ids=["a-worker-each", "one-worker"])
def test_values_of_any_size_arrive_whole_and_in_order(bound):
    sizes = [0, 10, 65536, 300001, 5, 2 << 20]
    seen = []
    out = pcall(sized, leaf=sizes, max_workers=bound, on_report=lambda i, v: seen.append((i, v)))
    assert [(text, fn()) for text, fn in out] == [("v" * (n + 1), n) for n in sizes]
    for index, n in enumerate(sizes):
        assert [v for i, v in seen if i == index] == ["r" * n, "s"]


def reports_from_threads(leaf):
    """Four threads each report 12 values larger than a pipe takes at once, each value marked with
    its thread and its rank."""
    import threading

    def reporter(thread):
        for rank in range(12):
            report((leaf, thread, rank, bytes([thread]) * (200_000 + rank)))
    threads = [threading.Thread(target=reporter, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return leaf


@pytest.mark.parametrize("bound", [None, 1], ids=["a-worker-each", "one-worker"])
def test_reports_from_several_threads_of_a_call_arrive_whole(bound):
    seen = []
    assert pcall(reports_from_threads, leaf=[0, 1], max_workers=bound,
                 on_report=lambda i, v: seen.append((i, v))) == [0, 1]
    for index in (0, 1):
        for thread in range(4):
            values = [v for i, v in seen if i == index and v[1] == thread]
            assert [(v[0], v[2]) for v in values] == [(index, rank) for rank in range(12)]
            assert all(v[3] == bytes([thread]) * (200_000 + v[2]) for v in values)


# in a worker: what call 0 leaves to call 1 (the thread it started and what its report answered)
_left = {}


def leaves_a_thread_behind(leaf):
    """Call 0 starts a thread that reports once call 1 has begun, in the same worker; call 1 waits
    for that report and returns what `report` answered the thread."""
    if leaf == 0:
        begun = threading.Event()

        def late():
            begun.wait()
            _left["answer"] = report("late")
        _left["begun"], _left["thread"] = begun, threading.Thread(target=late)
        _left["thread"].start()
        report("own")
        return "first"
    _left["begun"].set()
    _left["thread"].join()
    return _left["answer"]


def test_a_thread_that_outlives_its_call_reports_nothing(left_behind):
    seen = []
    out = pcall(leaves_a_thread_behind, leaf=[0, 1], max_workers=1,
                on_report=lambda i, v: seen.append((i, v)))
    assert out == ["first", False]
    assert seen == [(0, "own")]
    assert left_behind() == {"children": set(), "descriptors": []}
