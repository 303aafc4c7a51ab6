"""A predicate answers the same at every level of the module's logger: the same result, the same
error, the same reports and the same calls into the caller's objects. Only the debug records
themselves come and go with the level.

The combinators are checked against a straightforward reference written from their description
(every record's text built, every `dump` called, before each object is tested), on generated
trees of predicates, plain values and objects of the caller's own that count what is asked of them.
"""
import logging
import os
import re
from fractions import Fraction

import pytest

import pelorin.truthkit as tk
from pelorin.truthkit import (AndPredicate, InPredicate, InRangePredicate, NotPredicate, OrPredicate, Predicate,
                              Prerequisite)

import hypothesis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

LOGGER = logging.getLogger("pelorin.truthkit._truthkit")
LEVELS = [logging.WARNING, logging.INFO, logging.DEBUG]


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []

    def emit(self, record):
        self.seen.append((record.levelno, record.getMessage()))


def at_level(level, run):
    """`run()` with the module's logger at `level`: (its outcome or error, the records it left)."""
    handler, old = Records(), LOGGER.level
    LOGGER.addHandler(handler)
    LOGGER.setLevel(level)
    try:
        try:
            outcome = ("result", run())
        except Exception as e:
            outcome = ("error", type(e).__name__, str(e))
    finally:
        LOGGER.setLevel(old)
        LOGGER.removeHandler(handler)
    return outcome, handler.seen


class Asked:
    """An object of the caller's own: it reports itself with `dump` and counts every question."""

    def __init__(self, truth=True, report="asked"):
        self.truth, self.report, self.calls = truth, report, []

    def dump(self):
        self.calls.append("dump")
        if isinstance(self.report, Exception):
            raise self.report
        return self.report

    def __bool__(self):
        self.calls.append("bool")
        return self.truth


class Shown:
    """An object whose text form is its own, counting how often it is asked."""

    def __init__(self):
        self.calls = []

    def __repr__(self):
        self.calls.append("repr")
        return "shown"


@pytest.mark.parametrize("make,expected", [
    (lambda u, s: AndPredicate(InRangePredicate(3, {3})), ("error", "TypeError", "'set' object is not subscriptable")),
    (lambda u, s: AndPredicate(NotPredicate(u)), ("result", False)),
    (lambda u, s: OrPredicate(0, NotPredicate(NotPredicate(u))), ("result", True)),
    (lambda u, s: AndPredicate(NotPredicate(Asked(report=ValueError("no report")))),
     ("error", "ValueError", "no report")),
    (lambda u, s: AndPredicate(10 ** 5000), ("error", "ValueError")),
    (lambda u, s: AndPredicate(InPredicate(1, [1, u])), ("result", True)),
    (lambda u, s: AndPredicate(InPredicate(s, [])), ("result", False)),
    (lambda u, s: AndPredicate(InPredicate(1, {1: s})), ("result", True)),
], ids=["range over a set", "nested user report", "user report in an OR", "failing user report",
        "a number too long to show", "a user object in a membership", "a text form of the caller's own",
        "a user value in a mapping"])
def test_combinators_answer_the_same_at_every_level(make, expected):
    seen = []
    for level in LEVELS:
        u, s = Asked(), Shown()
        outcome, _ = at_level(level, lambda: bool(make(u, s)))
        assert outcome[:len(expected)] == expected, level
        seen.append((outcome, u.calls, s.calls))
    assert seen.count(seen[0]) == len(seen), seen


def test_a_user_report_nested_in_an_and_is_asked_once_per_test_at_every_level():
    for level in LEVELS:
        u = Asked(truth=False)
        a = AndPredicate(NotPredicate(u))
        at_level(level, a)
        at_level(level, a)
        assert u.calls == ["dump", "bool"] * 2, level


def test_a_prerequisite_builds_its_report_at_every_level(clock):
    for level in LEVELS:
        p = Prerequisite(InRangePredicate(3, {5}), iterations=1)
        outcome, records = at_level(level, p)
        assert outcome == ("error", "TypeError", "'set' object is not subscriptable"), level


class Seconds(float):
    """A number of seconds of the caller's own, which shows itself only in its own way: it counts
    every request to format it and refuses a format spec."""

    asked = 0

    def __format__(self, spec):
        Seconds.asked += 1
        if spec:
            raise TypeError("unsupported format string passed to Seconds.__format__")
        return float.__format__(self, spec)


@pytest.mark.parametrize("objects, timeout, interval, expected, texts", [
    ([True], Fraction(1, 20), Fraction(1, 20), True,
     ["Prerequisite is checking predicates over 0.1s at 0.1s intervals.", "Elapsed time [0.0s of 0.1s] "]),
    ([False], Fraction(3), Fraction(2), False,
     ["Prerequisite is checking predicates over 3.0s at 2.0s intervals.", "Elapsed time [0.0s of 3.0s] ",
      "Sleeping remaining 2.0 seconds in interval", "Elapsed time [2.0s of 3.0s] ",
      "Sleeping remaining 2.0 seconds in interval"]),
    ([False], Seconds(1.5), Seconds(1), False,
     ["Prerequisite is checking predicates over 1.5s at 1.0s intervals.", "Elapsed time [0.0s of 1.5s] ",
      "Sleeping remaining 1.0 seconds in interval", "Elapsed time [1.0s of 1.5s] ",
      "Sleeping remaining 1.0 seconds in interval"]),
], ids=["fraction", "fraction-timing-out", "a-number-that-refuses-the-format"])
def test_a_prerequisite_over_any_real_number_answers_the_same_at_every_level(clock, objects, timeout,
                                                                           interval, expected, texts):
    seen = []
    for level in LEVELS:
        clock.now, Seconds.asked = 1000.0, 0
        made = lambda: Prerequisite(*objects, timeout=timeout, interval=interval)  # noqa: E731
        outcome, records = at_level(level, lambda: bool(made()))
        assert outcome == ("result", expected), level
        seen.append((outcome, Seconds.asked))
        timing = [m for lvl, m in records if lvl == logging.DEBUG and "AndPredicate" not in m]
        assert timing == (texts if level == logging.DEBUG else []), level
    assert seen.count(seen[0]) == len(seen), seen


def test_quiet_reports_still_show_at_debug():
    a = AndPredicate(InPredicate(5, {5}), NotPredicate(InRangePredicate(2, range(1, 3), [7, 8])), 1.5, "x")
    outcome, records = at_level(logging.DEBUG, a)
    assert outcome == ("result", False)
    texts = [re.sub(r" at 0x[0-9a-f]+", "", m) for _, m in records]
    assert texts == [
        "AndPredicate is checking predicate: InPredicate (5, {5}), "
        "<pelorin.truthkit._truthkit.InPredicate object>",
        "AndPredicate is checking predicate: NotPredicate (InRangePredicate ((2 in (1, 3), (7, 9)) , "
        "\nNotTestedYet)), <pelorin.truthkit._truthkit.NotPredicate object>",
    ]
    assert at_level(logging.WARNING, a) == (outcome, [])


def test_a_subclass_that_reads_its_state_in_its_own_way_is_asked():
    class Watched(Predicate):
        reads = 0

        @property
        def last_result(self):
            Watched.reads += 1
            return None

        @last_result.setter
        def last_result(self, value):
            pass

    for level in LEVELS:
        Watched.reads = 0
        at_level(level, AndPredicate(Watched()))
        assert Watched.reads == 1, level


# ----------------------------------------------------------------------------------------------
# The reference: the combinators as their description reads, in plain Python.

class RefPredicate:
    last_result = None

    def test(self):
        return False

    def __bool__(self):
        self.last_result = bool(self.test())
        return self.last_result

    __call__ = __bool__

    def dump(self):
        return "Predicate (last_result = {})".format(self.last_result)


def ref_report(obj):
    return obj.dump() if hasattr(obj, "dump") else "{}".format(obj)


class RefCombinator(RefPredicate):
    name = stop_on = None

    def __init__(self, *objects):
        self.object_list = list(tk.flatten(objects))
        self.last_passed, self.last_failed, self.last_untested = [], [], self.object_list

    def test(self):
        self.last_untested, self.last_failed, self.last_passed = list(self.object_list), [], []
        while self.last_untested:
            obj = self.last_untested.pop(0)
            if hasattr(obj, "dump"):
                text = "{} is checking predicate: {}, {}".format(self.name, obj.dump(), str(obj))
            else:
                text = "{} is checking predicate: {}".format(self.name, str(obj))
            LOGGER.debug(text)
            if obj:
                self.last_passed.append(obj)
                if self.stop_on:
                    return True
            else:
                self.last_failed.append(obj)
                if not self.stop_on:
                    return False
        return not self.stop_on

    def dump(self):
        groups = ["\n          ".join(ref_report(o) for o in group)
                  for group in (self.last_passed, self.last_failed, self.last_untested)]
        return (self.name + " (\npassed  : {},\n\nfailed  : {},\n\nuntested: {})").format(*groups)


class RefAnd(RefCombinator):
    name, stop_on = "AndPredicate", False


class RefOr(RefCombinator):
    name, stop_on = "OrPredicate", True


class RefNot(RefPredicate):
    def __init__(self, object_to_test):
        self.object_to_test = object_to_test

    def test(self):
        return not self.object_to_test

    def dump(self):
        return "NotPredicate ({})".format(ref_report(self.object_to_test))


class RefIn(RefPredicate):
    def __init__(self, candidate_member_object, sequence):
        self.candidate_member_object, self.sequence = candidate_member_object, sequence

    def test(self):
        return self.candidate_member_object in self.sequence

    def dump(self):
        return "InPredicate ({}, {})".format(self.candidate_member_object, self.sequence)


class RefInRange(RefPredicate):
    def __init__(self, number, *args):
        self.args, self.number = args, number

    def test(self):
        return any(self.number in r for r in self.args)

    def dump(self):
        ranges = []
        for r in self.args:
            start, stop = (r.start, r.stop) if isinstance(r, range) else (r[0], r[-1] + 1)
            ranges.append("({}, {})".format(start, stop))
        marker = {None: " , \nNotTestedYet", True: ", \nInRange", False: ", \nNotInRange"}[self.last_result]
        return "InRangePredicate (({} in {})".format(self.number, ", ".join(ranges)) + marker + ")"


REFERENCE = {"and": RefAnd, "or": RefOr, "not": RefNot, "in": RefIn, "range": RefInRange,
             "predicate": RefPredicate}
OURS = {"and": AndPredicate, "or": OrPredicate, "not": NotPredicate, "in": InPredicate,
        "range": InRangePredicate, "predicate": Predicate}


class Leaf:
    """An object of the caller's own, made from a description: its truth, its report (or none), its
    text form; it writes each question into the shared call log."""

    def __init__(self, n, truth, report, log):
        self.n, self.truth, self.report, self.log = n, truth, report, log

    def __bool__(self):
        self.log.append(("bool", self.n))
        if self.truth == "raise":
            raise RuntimeError("truth of %d" % self.n)
        return self.truth

    def __str__(self):
        self.log.append(("str", self.n))
        return "leaf %d" % self.n

    __repr__ = __str__

    def __hash__(self):
        return self.n  # the same set order in both trees


class ReportingLeaf(Leaf):
    def dump(self):
        self.log.append(("dump", self.n))
        if self.report == "raise":
            raise KeyError("report of %d" % self.n)
        return "report %d %s" % (self.n, self.report)


class Scripted:
    """What a predicate subclass of the caller's own does: its test's outcome, counted."""

    def __init__(self, n, outcome, log):
        self.n, self.outcome, self.log = n, outcome, log

    def test(self):
        self.log.append(("test", self.n))
        if self.outcome == "raise":
            raise LookupError("test of %d" % self.n)
        return self.outcome


def build(desc, kinds, log, counter):
    """The predicate tree `desc` made from `kinds` (ours or the reference), its leaves writing to `log`."""
    tag = desc[0]
    if tag == "value":
        return desc[1]
    if tag == "huge":
        return 10 ** 5000
    counter[0] += 1
    n = counter[0]
    if tag == "leaf":
        _, truth, report = desc
        return (ReportingLeaf if report is not None else Leaf)(n, truth, report, log)
    if tag == "scripted":
        script = Scripted(n, desc[1], log)
        cls = type("Scripted%d" % n, (kinds["predicate"],), {"test": lambda self: script.test()})
        return cls()
    if tag == "in":
        seq = [build(d, kinds, log, counter) for d in desc[2]]
        return kinds["in"](desc[1], set(seq) if desc[3] else seq)
    if tag == "range":
        return kinds["range"](desc[1], *desc[2])
    if tag == "not":
        return kinds["not"](build(desc[1], kinds, log, counter))
    return kinds[tag](*[build(d, kinds, log, counter) for d in desc[1]])


ADDRESS = re.compile(r"<[\w.]+ object at 0x[0-9a-f]+>")


def run_tree(desc, kinds, level):
    log = []
    root = build(desc, kinds, log, [0])

    def twice():
        first = bool(root)
        return first, bool(root), normal(root.dump())

    def normal(text):
        return ADDRESS.sub("<object>", text)

    outcome, records = at_level(level, twice)
    return outcome, [(lvl, normal(m)) for lvl, m in records], log


plain_values = st.sampled_from([True, False, 0, 1, 2, "", "x", None, 1.5])
user_leaf = st.tuples(st.just("leaf"), st.sampled_from([True, False, "raise"]),
                      st.sampled_from([None, "ok", "raise"]))
leaf = st.one_of(
    plain_values.map(lambda v: ("value", v)),
    st.just(("huge",)),  # a number whose text form fails
    user_leaf,
    st.tuples(st.just("scripted"), st.sampled_from([True, False, [], [0], "raise"])),
    st.tuples(st.just("in"), st.sampled_from([1, "x", 5]),
              st.lists(st.one_of(plain_values.map(lambda v: ("value", v)), user_leaf), max_size=3),
              st.booleans()),
    st.tuples(st.just("range"), st.sampled_from([1, 3, 8]),
              st.lists(st.sampled_from([range(1, 4), range(7, 9), (1, 2), [8], {3}, ("a", "b"), ()]),
                       max_size=3).map(tuple)),
)
trees = st.recursive(
    leaf,
    lambda inner: st.one_of(st.tuples(st.just("not"), inner),
                            st.tuples(st.sampled_from(["and", "or"]), st.lists(inner, max_size=3))),
    max_leaves=8,
)
EXAMPLES = int(os.environ.get("PELORIN_FUZZ_EXAMPLES", "40"))


@settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(desc=trees)
def test_combinators_match_the_reference_at_every_level(desc):
    seen = []
    for level in (logging.WARNING, logging.DEBUG):
        ours = run_tree(desc, OURS, level)
        assert ours == run_tree(desc, REFERENCE, level), level
        seen.append((ours[0], ours[2]))
    assert seen[0] == seen[1]
