import os
import signal
import time
from itertools import product

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import olvane.async_ as async_module
from olvane.async_ import PcallError, RemoteTraceback, WorkerLost, pcall, report, worker_bound
from olvane.connections.pool import ConnectionPool
from olvane.topology import Device
from olvane.topology.exceptions import LinkError
from wirelet.core.errors import SubCommandFailure


def whoami(leaf):
    return (leaf, os.getpid())


def add(a, b, c=0):
    return a + b + c


def fail_on(leaf):
    if leaf == 2:
        raise KeyError("bad leaf %s" % leaf)
    return leaf


def generator(leaf):
    return (i for i in range(leaf))


def test_one_process_per_call_and_results_in_order():
    out = pcall(whoami, leaf=[3, 1, 2], max_workers=3)
    assert [o[0] for o in out] == [3, 1, 2]
    pids = {o[1] for o in out}
    assert len(pids) == 3 and os.getpid() not in pids


@pytest.mark.parametrize("kwargs,expected", [
    ({"iargs": [(1, 2), (3, 4)]}, [3, 7]),
    ({"ckwargs": {"b": 10}, "a": [1, 2]}, [11, 12]),
    ({"ikwargs": [{"a": 1, "b": 1}, {"a": 2, "b": 2, "c": 2}]}, [2, 6]),
    ({"iargs": product([1], [2, 3])}, [3, 4]),
], ids=["iargs", "ckwargs+kw", "ikwargs", "product"])
def test_call_forms(kwargs, expected):
    assert pcall(add, **kwargs) == expected


def test_list_of_targets():
    assert pcall([add, lambda a, b: a * b], iargs=[(2, 3), (2, 3)]) == [5, 6]


def test_worker_error_is_reraised_in_caller_with_remote_traceback():
    with pytest.raises(KeyError, match="bad leaf 2") as err:
        pcall(fail_on, leaf=[1, 2, 3])
    assert isinstance(err.value.__cause__, RemoteTraceback)
    assert "fail_on" in str(err.value.__cause__)


def test_unserialisable_result_is_reported():
    with pytest.raises(PcallError, match="cannot be serialised"):
        pcall(generator, leaf=[2])


def scaler(leaf):
    return lambda x: x * leaf  # beyond plain pickling


def test_a_result_plain_pickling_refuses_comes_back_whole():
    doubled, tripled = pcall(scaler, leaf=[2, 3])
    assert (doubled(5), tripled(5)) == (10, 15)


def test_mismatched_lengths_are_refused():
    with pytest.raises(ValueError, match="differ in length"):
        pcall(add, a=[1, 2], b=[1])


def raise_link_error(leaf):
    raise LinkError("Gi%d" % leaf, "L1")


class Stubborn(Exception):
    def __init__(self, code, where):
        super().__init__("code %s at %s" % (code, where))


def raise_stubborn(leaf):
    raise Stubborn(leaf, "R1")


def test_topology_error_of_a_worker_is_raised_unchanged():
    with pytest.raises(LinkError) as err:
        pcall(raise_link_error, leaf=[1])
    assert (err.value.interface, err.value.link) == ("Gi1", "L1")
    assert str(err.value) == "Interface 'Gi1' is not connected to link 'L1'"


def test_error_that_cannot_be_rebuilt_keeps_its_type_and_text():
    with pytest.raises(PcallError, match="Stubborn: code 1 at R1"):
        pcall(raise_stubborn, leaf=[1])


@pytest.fixture
def pooled_device(moraine_recording):
    """R1 with a pool of two replay connections under the alias "pool"."""
    dev = Device("R1", connections={"r": {"protocol": "replay", "recording": moraine_recording}})
    dev.connect(via="r", alias="pool", pool_size=2)
    yield dev
    dev.disconnect_all()


def test_pool_allocates_distinct_connections_across_workers(pooled_device):
    pool = pooled_device.pool
    assert isinstance(pool, ConnectionPool) and pool.device is pooled_device and pool.size == 2

    def use(leaf):
        with pool.allocate() as conn:
            return conn.execute("show clock")
    assert pcall(use, leaf=[1, 2, 3, 4]) == ["14:02:11.372 UTC Wed Mar 13 2024"] * 4
    with pool.allocate() as a, pool.allocate() as b:
        assert a is not b


def test_pool_gives_connection_back_when_body_raises(pooled_device):
    for _ in range(3):
        with pytest.raises(RuntimeError):
            with pooled_device.pool.allocate():
                raise RuntimeError
    assert pooled_device.pool.execute("show clock")


def test_pool_settings_are_those_of_each_subconnection(pooled_device):
    first, second = pooled_device.pool.subconnections
    assert first.settings is not second.settings and not hasattr(pooled_device.pool, "settings")
    first.settings.ERROR_PATTERN.append("^14:02")
    with pooled_device.pool.allocate() as a, pooled_device.pool.allocate() as b:
        with pytest.raises(SubCommandFailure):
            (a if a is first else b).execute("show clock")
        assert (b if a is first else a).execute("show clock")


# ---------------------------------------------------------------------------------------------
# workers that die, the bound on workers, and reaping

def die_on(leaf):
    if leaf == 2:
        os.kill(os.getpid(), signal.SIGKILL)
    if leaf == 3:
        os._exit(3)
    return (leaf, os.getpid())


def test_a_dead_worker_is_named_with_its_cause_after_the_other_calls_ran(tmp_path):
    with pytest.raises(WorkerLost, match=r"pcall: worker 1 \(pid \d+\) ended without a result: "
                                         r"worker ended by signal 9") as err:
        pcall(die_on, leaf=[1, 2, 4])
    assert (err.value.index, err.value.cause) == (1, "worker ended by signal 9")
    assert isinstance(err.value, PcallError)


@pytest.mark.parametrize("bound,first", [(None, None), (1, None), (2, None), (None, 1)],
                         ids=["default", "one-worker", "two-workers", "in-steps"])
def test_on_lost_stands_in_for_the_lost_calls(bound, first):
    seen = []

    def lost(index, error):
        seen.append((index, error.cause))
        return "lost %d" % index
    out = pcall(die_on, leaf=[1, 2, 3, 4, 5], max_workers=bound, on_lost=lost, first_workers=first)
    assert [o if isinstance(o, str) else o[0] for o in out] == [1, "lost 1", "lost 2", 4, 5]
    assert seen == [(1, "worker ended by signal 9"), (2, "worker ended with exit status 3")]


def test_workers_never_exceed_the_bound_and_each_is_reaped():
    out = pcall(whoami, leaf=list(range(12)), max_workers=3)
    assert [o[0] for o in out] == list(range(12))
    pids = {o[1] for o in out}
    assert 1 <= len(pids) <= 3
    for pid in pids:  # waited for before pcall returned
        with pytest.raises(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)


@pytest.mark.parametrize("calls,bound", [(4, None), (12, 3), (1, 1)], ids=["a-worker-each", "reused", "one"])
def test_no_child_remains_once_pcall_returns_from_a_large_caller(left_behind, calls, bound):
    # a caller of some size: each worker takes a while to tear down its copy of the caller
    ballast = bytearray(os.urandom(1 << 20)) * 96
    for _ in range(3):
        assert [o[0] for o in pcall(whoami, leaf=list(range(calls)), max_workers=bound)] == list(range(calls))
        assert left_behind() == {"children": set(), "descriptors": []}
    del ballast


def test_default_bound_is_the_cpus_or_a_multiple_for_waiting_work():
    cpus = len(os.sched_getaffinity(0))
    assert worker_bound() == cpus and worker_bound(waits=True) > cpus
    out = pcall(whoami, leaf=list(range(2 * cpus + 1)))
    assert len({o[1] for o in out}) <= cpus


def test_error_of_a_reused_worker_comes_back_in_call_order():
    with pytest.raises(KeyError, match="bad leaf 2"):
        pcall(fail_on, leaf=[1, 2, 3, 2], max_workers=1)


@pytest.mark.parametrize("value", [0, -1, 1.5, True, "2"])
def test_bad_bound_is_refused(value):
    with pytest.raises(ValueError, match="max_workers"):
        pcall(add, a=[1], b=[2], max_workers=value)
    with pytest.raises(ValueError, match="first_workers must be a whole number of at least 1, not %r" % (value,)):
        pcall(add, a=[1], b=[2], first_workers=value)


def waits_for_peers(leaf, path, peers):
    """Notes its pid in the file `path`, then waits until `peers` calls have (at most 60 s)."""
    with open(path, "a") as fh:
        fh.write("%d\n" % os.getpid())
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(path) as fh:
            if len(fh.read().split()) >= peers:
                return (leaf, os.getpid())
        time.sleep(0.005)
    raise TimeoutError("call %d: only some of the %d calls ever ran at once" % (leaf, peers))


@pytest.mark.parametrize("first,bound", [(1, 4), (2, 4), (1, 3), (3, 3)])
def test_workers_started_in_steps_reach_the_bound_while_calls_wait(tmp_path, first, bound):
    # each call waits until `bound` of them run at once: only the whole bound finishes them
    path = str(tmp_path / "pids")
    out = pcall(waits_for_peers, leaf=list(range(bound + 2)), ckwargs={"path": path, "peers": bound},
                max_workers=bound, first_workers=first)
    assert [o[0] for o in out] == list(range(bound + 2))
    assert len({o[1] for o in out}) == bound  # never more than the bound


def test_on_lost_must_be_callable():
    with pytest.raises(TypeError, match="on_lost"):
        pcall(add, a=[1], b=[2], on_lost="no")


def fail_differently(leaf):
    if leaf == 1:
        time.sleep(0.05)  # fails after call 2 has failed
        raise ValueError("first in call order")
    if leaf == 2:
        raise KeyError("second in call order")
    return leaf


@pytest.mark.parametrize("bound", [None, 1, 2], ids=["a-worker-each", "one-worker", "two-workers"])
def test_of_two_calls_that_fail_differently_the_first_in_call_order_is_raised(bound):
    with pytest.raises(ValueError, match="first in call order") as err:
        pcall(fail_differently, leaf=[0, 1, 2, 3], max_workers=bound)
    assert "fail_differently" in str(err.value.__cause__)


# ---------------------------------------------------------------------------------------------
# through pcall and called directly: the same results, the same error, the same reports

ERRORS = {"ValueError": lambda text: ValueError(text), "KeyError": lambda text: KeyError(text),
          "LinkError": lambda text: LinkError(text, "L1"), "Failure": lambda text: SubCommandFailure(text)}

values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text() | st.binary(),
    lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner)
    | st.dictionaries(st.text(max_size=5), inner, max_size=4),
    max_leaves=12)
specs = st.tuples(st.lists(values, max_size=3),
                  st.one_of(st.tuples(st.just("return"), values),
                            st.tuples(st.just("raise"), st.tuples(st.sampled_from(sorted(ERRORS)), st.text()))))


def act(leaf):
    reports, (kind, payload) = leaf
    for value in reports:
        report(value)
    if kind == "raise":
        raise ERRORS[payload[0]](payload[1])
    return payload


def _direct(calls):
    """The straightforward way: each call in turn; the first error stops the run."""
    try:
        return [act(leaf=spec) for spec in calls], None
    except Exception as e:
        return None, e


@settings(max_examples=25, derandomize=True, deadline=None, database=None)
@given(calls=st.lists(specs, min_size=1, max_size=6), bound=st.sampled_from([None, 1, 2]),
       first=st.sampled_from([None, 1, 2]))
def test_pcall_hands_back_what_direct_calls_give(calls, bound, first):
    seen = []
    expected, error = _direct(calls)
    try:
        got = pcall(act, leaf=calls, max_workers=bound, on_report=lambda i, v: seen.append((i, v)),
                    first_workers=first)
    except Exception as e:
        assert error is not None and type(e) is type(error) and e.args == error.args
    else:
        assert error is None and got == expected
    # each call's reports in the order it made them (the calls run side by side)
    assert sorted(seen, key=lambda item: item[0]) == [(i, v) for i, (reports, _) in enumerate(calls) for v in reports]
