import logging

import pytest

import pelorin.truthkit._truthkit as mod
from pelorin.truthkit import (Predicate, PredicateTestedFalseSignal, PredicateTestedTrueSignal, Prerequisite,
                              PrerequisiteWhile, TimedPredicate)

LOGGER = "pelorin.truthkit._truthkit"


class Timed(Predicate):
    """True from the `since`-th test on (1-based); records the clock at each test."""

    def __init__(self, clock, since=1, until=None):
        self.clock, self.since, self.until, self.at = clock, since, until, []

    def test(self):
        self.at.append(self.clock.now - 1000.0)
        n = len(self.at)
        return n >= self.since and (self.until is None or n < self.until)


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


# ----------------------------------------------------------------------------------------------
# TimedPredicate construction

def test_timed_predicate_state(caplog):
    t = TimedPredicate("a", ["b", ["c", "t"]], timeout=10)
    assert (t.object_list, t._timeout, t._interval, t.last_elapsed_time) == (["a", "b", "c", "t"], 10, 2, None)
    assert not hasattr(t, "_iterations") and warnings_of(caplog) == []
    assert t.time_remaining == 10 and t() is False


@pytest.mark.parametrize("kwargs,timeout,interval,warned", [
    ({"timeout": 1}, 1, 1, ["The timeout was specified as 1, which being less than the interval value 2 could "
                            "lead to unnecessary waiting.", "Reassigning the default interval value to 1."]),
    ({"timeout": 1, "interval": 2}, 1, 1, 2),
    ({"timeout": 1, "interval": 3}, 1, 3, ["The timeout was specified as 1, which being less than the interval "
                                           "value 3 could lead to unnecessary waiting."]),
    ({"iterations": 3}, 6, 2, []),
    ({"iterations": 3, "interval": 0.5}, 1.5, 0.5, []),
    ({"timeout": 0, "iterations": 2}, 4, 2, []),
    ({"timeout": 5, "iterations": 0, "bogus": 1}, 5, 2, []),
])
def test_timed_predicate_options(caplog, kwargs, timeout, interval, warned):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    t = TimedPredicate(**kwargs)
    assert (t._timeout, t._interval) == (timeout, interval)
    if isinstance(warned, int):
        assert len(warnings_of(caplog)) == warned
    else:
        assert warnings_of(caplog) == warned


@pytest.mark.parametrize("kwargs,text", [
    ({"timeout": 5, "iterations": 2}, "timeout and iterations are mutually exclusive, yet they were both specified."),
    ({"timeout": 0}, "Neither timeout nor iterations were specified.  Please specify at least one."),
    ({}, "Neither timeout nor iterations were specified.  Please specify at least one."),
])
def test_timed_predicate_option_errors(kwargs, text):
    with pytest.raises(ValueError) as info:
        TimedPredicate(**kwargs)
    assert str(info.value) == text


def test_default_interval_is_read_when_built(monkeypatch):
    monkeypatch.setattr(mod, "DEFAULT_INTERVAL", 5)
    assert TimedPredicate(timeout=10)._interval == 5


# ----------------------------------------------------------------------------------------------
# timed_iterate

def test_timed_iterate_runs_every_interval_until_the_budget_ends(clock):
    t = TimedPredicate(timeout=5)
    calls = []
    assert t.timed_iterate(lambda: calls.append(clock.now - 1000.0), "timeout") == "timeout"
    assert calls == [0, 2, 4] and clock.sleeps == [2, 2, 2] and t.last_elapsed_time == 6


def test_timed_iterate_does_not_sleep_after_a_long_step(clock, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    t = TimedPredicate(timeout=5)

    def slow():
        clock.now += 3

    t.timed_iterate(slow, None)
    assert clock.sleeps == [] and not any("Sleeping remaining" in m for m in caplog.messages)
    assert caplog.messages[0] == "TimedPredicate is checking predicates over 5.0s at 2.0s intervals."


def test_timed_iterate_error_ends_the_loop_at_once(clock):
    t = TimedPredicate(timeout=10)
    n = []

    def step():
        n.append(1)
        clock.now += 0.5
        if len(n) == 2:
            raise KeyError("stop")

    with pytest.raises(KeyError):
        t.timed_iterate(testFunction=step, valToReturnOnTimeout=False)
    assert t.last_elapsed_time == 2.5 and clock.sleeps == [1.5]


def test_timed_iterate_refuses_a_non_callable(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(ValueError, match="testFunction must be a callable."):
        TimedPredicate(timeout=5).timed_iterate(42, False)
    assert caplog.records == []


def test_non_positive_budget_runs_nothing(clock):
    t = TimedPredicate(timeout=-1)
    assert t.timed_iterate(lambda: pytest.fail("called"), "v") == "v" and t.last_elapsed_time is None


def test_sleep_is_read_when_it_runs(clock, monkeypatch):
    slept = []
    monkeypatch.setattr("time.sleep", lambda s: (slept.append(s), setattr(clock, "now", clock.now + s)))
    assert TimedPredicate.sleepUntilCheckIntervalExpired(clock.now - 0.5, 2) == clock.now
    assert slept == [1.5]


# ----------------------------------------------------------------------------------------------
# Prerequisite

def test_prerequisite_true_at_once(clock):
    p1, p2 = Timed(clock), Timed(clock)
    pre = Prerequisite(p1, p2, timeout=10)
    assert pre.andPredicate is None and pre.time_remaining == 10
    assert pre.dump() == "Prerequisite (max wait time: 10, last elapsed: None)"
    assert pre() is True and clock.sleeps == [] and pre.last_result is True


def test_prerequisite_times_out(clock, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    never = Timed(clock, since=99)
    pre = Prerequisite(never, timeout=10)
    assert pre() is False
    assert never.at == [0, 2, 4, 6, 8] and pre.time_remaining == 0
    infos = [r for r in caplog.records if r.levelno == logging.INFO]
    assert len(infos) == 5 and infos[0].getMessage().startswith("AndPredicate (\npassed  : ,")
    assert pre.dump().startswith("Prerequisite (max wait time: 10, last elapsed: 10.0, \nAndPredicate (")


def test_prerequisite_iterations(clock):
    never = Timed(clock, since=99)
    assert Prerequisite(never, iterations=3)() is False
    assert never.at == [0, 2, 4] and clock.now - 1000 == 6


def test_prerequisite_drops_objects_that_passed(clock):
    a, b, c = Timed(clock), Timed(clock, since=3), Timed(clock)
    pre = Prerequisite(a, b, c, timeout=20)
    assert pre()
    assert a.at == [0] and b.at == [0, 2, 4] and c.at == [4]
    assert pre() and a.at == [0, 4]  # a new truth test schedules every object again


def test_prerequisite_flattens_and_judges_plain_values(clock):
    assert Prerequisite(1, "x", timeout=5)()
    assert not Prerequisite([0], timeout=5)()
    assert Prerequisite(timeout=5)()


def test_prerequisite_interval_longer_than_timeout(clock):
    p = Timed(clock, since=99)
    assert not Prerequisite(p, timeout=1, interval=5)
    assert p.at == [0] and clock.now - 1000 == 5


def test_prerequisite_negative_timeout(clock):
    assert Prerequisite(Timed(clock), timeout=-1)() is False
    assert PrerequisiteWhile(Timed(clock), timeout=-1)() is True


def test_prerequisite_dump_after_a_test(clock):
    p = Timed(clock, since=99)
    pre = Prerequisite(p, timeout=10)
    pre()
    pre.last_elapsed_time = 4.0213
    assert pre.dump() == "Prerequisite (max wait time: 10, last elapsed: 4.02, \n%s)" % pre.andPredicate.dump()


def test_prerequisite_error_passes_and_keeps_last_result(clock):
    class Boom(Predicate):
        def test(self):
            raise OSError("down")

    pre = Prerequisite(Boom(), timeout=10)
    with pytest.raises(OSError):
        pre()
    assert pre.last_result is None


def test_signals_raised_by_objects(clock):
    class Raises(Predicate):
        def __init__(self, signal):
            self.signal = signal

        def test(self):
            raise self.signal

    assert Prerequisite(Raises(PredicateTestedTrueSignal), timeout=5)()
    assert not PrerequisiteWhile(Raises(PredicateTestedFalseSignal), timeout=5)
    with pytest.raises(PredicateTestedFalseSignal):
        Prerequisite(Raises(PredicateTestedFalseSignal), timeout=5)()


def test_assert_test_on_a_prerequisite(clock):
    pre = Prerequisite(Timed(clock, since=99), timeout=4)
    with pytest.raises(PredicateTestedFalseSignal) as info:
        pre.assert_test("waited for it")
    assert str(info.value).startswith("waited for it\nPrerequisite (max wait time: 4, last elapsed: 4.0, \n")


# ----------------------------------------------------------------------------------------------
# PrerequisiteWhile

def test_prerequisite_while_holds_until_the_end(clock):
    p = Timed(clock)
    pre = PrerequisiteWhile(p, timeout=6)
    assert pre() is True and p.at == [0, 2, 4] and clock.now - 1000 == 6
    assert pre.dump().startswith("PrerequisiteWhile (max wait time: 6, last elapsed: 6.0, \n")


def test_prerequisite_while_fails_at_once(clock, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    p = Timed(clock, until=2)
    assert PrerequisiteWhile(p, timeout=6)() is False
    assert p.at == [0, 2] and [r for r in caplog.records if r.levelno == logging.INFO] == []


def test_prerequisite_while_over_nothing(clock):
    assert PrerequisiteWhile(timeout=5)() and clock.now - 1000 == 6
