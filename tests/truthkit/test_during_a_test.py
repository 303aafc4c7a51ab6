"""What code running inside a test sees, reports built only when asked or shown, and calls made
with the arguments a predicate holds."""

import inspect
import logging

import pytest

import pelorin.truthkit._truthkit as mod
from pelorin.truthkit import (AndPredicate, FunctionCallEqualsPredicate, InPredicate, NotPredicate, OrPredicate,
                              Predicate, Prerequisite, TimedPredicate, print_func)

LOGGER = "pelorin.truthkit._truthkit"


class Watcher(Predicate):
    """Records, when tested, what its combinator holds as untested, passed and failed."""

    def __init__(self, outcome):
        self.outcome, self.owner, self.seen = outcome, None, None

    def test(self):
        o = self.owner
        self.seen = (list(o.last_untested), list(o.last_passed), list(o.last_failed))
        return self.outcome


@pytest.mark.parametrize("cls", [AndPredicate, OrPredicate])
def test_untested_is_current_while_each_object_is_tested(cls):
    first, second, third = Watcher(cls is AndPredicate), Watcher(cls is AndPredicate), Watcher(False)
    combined = cls(first, [second, third])
    for w in (first, second, third):
        w.owner = combined
    combined()
    assert first.seen == ([second, third], [], [])
    if cls is AndPredicate:
        assert second.seen == ([third], [first], []) and third.seen == ([], [first, second], [])
    else:
        assert second.seen == ([third], [], [first]) and third.seen == ([], [], [first, second])


class Reporting(Predicate):
    """A predicate with a report of its own, which counts how often it is asked for it."""

    def __init__(self, outcome):
        self.outcome, self.reports = outcome, 0

    def test(self):
        return self.outcome

    def dump(self):
        self.reports += 1
        return "Reporting (%s)" % self.outcome


def test_logging_off_still_asks_an_object_with_a_report_of_its_own(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    own = Reporting(True)
    assert AndPredicate(InPredicate(1, [1]), own, NotPredicate(0))()
    assert own.reports == 1 and caplog.records == []


def test_debug_records_show_every_report(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    own = Reporting(True)
    member = InPredicate(1, [1])
    both = AndPredicate(member, own)
    assert OrPredicate(0, both)()
    assert [r.getMessage() for r in caplog.records] == [
        "OrPredicate is checking predicate: 0",
        "OrPredicate is checking predicate: AndPredicate (\npassed  : ,\n\nfailed  : ,\n\nuntested: "
        "InPredicate (1, [1])\n          Reporting (True)), %s" % both,
        "AndPredicate is checking predicate: InPredicate (1, [1]), %s" % member,
        "AndPredicate is checking predicate: Reporting (True), %s" % own,
    ]
    assert own.reports == 2


def test_prerequisite_reports_each_failed_iteration_at_info_level(clock, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    wait = Prerequisite(0, timeout=2, interval=1)
    assert not wait()
    texts = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert texts == ["AndPredicate (\npassed  : ,\n\nfailed  : 0,\n\nuntested: )"] * 2


# ----------------------------------------------------------------------------------------------
# The arguments a FunctionCallEqualsPredicate holds

def add(a, b=1):
    return a + b


@pytest.mark.parametrize("attr,value,text", [
    ("kwargs", None, "argument after ** must be a mapping, not NoneType"),
    ("kwargs", [("b", 2)], "argument after ** must be a mapping, not list"),
    ("args", None, "argument after * must be an iterable, not NoneType"),
    ("args", 5, "argument after * must be an iterable, not int"),
])
def test_arguments_that_cannot_be_passed_are_a_type_error(attr, value, text):
    p = FunctionCallEqualsPredicate(add, 3, 1, b=2)
    setattr(p, attr, value)
    with pytest.raises(TypeError) as raised:
        p.test()
    assert str(raised.value) == "%s.add() %s" % (__name__, text)
    with pytest.raises(TypeError) as raised:
        p.dump()
    assert str(raised.value) == "pelorin.truthkit._truthkit.print_func() " + text
    assert p.last_result is None


class Pairs:
    """A mapping that is not a dict: keys() and item access only."""

    def keys(self):
        return ["b"]

    def __getitem__(self, key):
        return 5


def test_arguments_may_be_any_iterable_and_mapping():
    p = FunctionCallEqualsPredicate(add, 6, 0)
    p.args, p.kwargs = [1], Pairs()
    assert p() and p.last_function_result == 6
    assert p.dump() == "FunctionCallEqualsPredicate (\n(add (a=1, b=5) \n== 6), \nComparisonSucceeded)"


def test_print_func_follows_changed_defaults_and_a_replaced_signature(monkeypatch):
    def scaled(x, factor=2, *, unit="m"):
        return x

    assert print_func(scaled, 1) == "scaled (x=1, factor=2, unit='m')"
    scaled.__defaults__ = (3,)
    scaled.__kwdefaults__["unit"] = "km"
    assert print_func(scaled, 1) == "scaled (x=1, factor=3, unit='km')"

    def other(y, z=0):
        pass

    scaled.__wrapped__ = other
    assert print_func(scaled, 1) == "scaled (y=1, z=0)"
    del scaled.__wrapped__
    asked = []
    monkeypatch.setattr(mod, "signature", lambda func: asked.append(func) or inspect.signature(func))
    assert print_func(scaled, 1) == "scaled (x=1, factor=3, unit='km')" and asked == [scaled]


# ----------------------------------------------------------------------------------------------
# timed_iterate

class Interrupt(BaseException):
    """Stands for KeyboardInterrupt or SystemExit: outside the Exception family."""


def test_timed_iterate_records_the_elapsed_time_whatever_the_step_raises(clock):
    t = TimedPredicate(timeout=10)

    def step():
        clock.now += 0.5
        raise Interrupt()

    with pytest.raises(Interrupt):
        t.timed_iterate(step, False)
    assert t.last_elapsed_time == 0.5
