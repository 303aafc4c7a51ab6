import gc
import logging
import subprocess
import sys
import weakref

import pytest

import pelorin.truthkit as tk
from pelorin.truthkit import (AndPredicate, InPredicate, InRangePredicate, FunctionCallEqualsPredicate,
                              NotPredicate, OrPredicate, Predicate, PredicateTestedFalseSignal,
                              PredicateTestedTrueSignal, flatten, isstr, print_func)


class Probe(Predicate):
    """A predicate whose outcomes are scripted; counts its tests."""

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.calls = 0

    def test(self):
        self.calls += 1
        return self.outcomes.pop(0) if len(self.outcomes) > 1 else self.outcomes[0]


# ----------------------------------------------------------------------------------------------
# isstr, flatten

@pytest.mark.parametrize("value,expected", [
    ("a", True), ("", True), (type("S", (str,), {})("x"), True), (b"a", False), (None, False), (3, False),
    (["a"], False),
])
def test_isstr(value, expected):
    assert isstr(value) is expected
    assert isstr(s=value) is expected


@pytest.mark.parametrize("seq,items", [
    ([1, [2, [3, "ab"]], (4,)], [1, 2, 3, "ab", 4]),
    ("ab", ["a", "b"]),
    (["ab"], ["ab"]),
    ([{"k": 1, "j": 2}], ["k", "j"]),
    ([b"ab"], [97, 98]),
    ([[], ()], []),
    ([1, (x for x in [2, [3]]), None], [1, 2, 3, None]),
])
def test_flatten(seq, items):
    assert list(flatten(seq)) == items


def test_flatten_is_lazy():
    def source():
        yield 1
        raise KeyError("late")

    gen = flatten(5)
    with pytest.raises(TypeError):
        next(gen)
    lazy = flatten([source()])
    assert next(lazy) == 1
    with pytest.raises(KeyError):
        next(lazy)


def test_flatten_deep_and_cyclic_inputs():
    deep = 1
    for _ in range(500):
        deep = [deep]
    assert list(flatten(deep)) == [1]
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        list(flatten(cyclic))


def test_flatten_uses_the_module_flatten_for_nested_items(monkeypatch):
    import pelorin.truthkit._truthkit as mod

    original = mod.flatten
    monkeypatch.setattr(mod, "flatten", lambda seq: iter(["<nested>"]))
    assert list(original([1, [2, 3]])) == [1, "<nested>"]


# ----------------------------------------------------------------------------------------------
# Predicate and the signals

def test_new_predicate_truth_call_and_dump():
    p = Predicate()
    assert p.last_result is None and p.dump() == "Predicate (last_result = None)"
    assert bool(p) is False and p() is False
    assert p.dump() == "Predicate (last_result = False)"
    with pytest.raises(TypeError):
        p(1)


def test_truth_stores_a_boolean_and_reruns_test_every_time():
    p = Probe([1], [])
    assert p() is True and p.last_result is True
    assert not p and p.last_result is False
    assert p.calls == 2


def test_errors_of_test_pass_and_keep_last_result():
    class Boom(Predicate):
        def test(self):
            raise KeyError("x")

    p = Boom()
    with pytest.raises(KeyError):
        bool(p)
    assert p.last_result is None


def test_assert_test_passes_quietly():
    p = Probe(True)
    assert p.assert_test() is None and p.assert_test("note") is None
    assert p.calls == 2 and p.last_result is True


@pytest.mark.parametrize("args,text", [
    ((), "Predicate (last_result = False)"),
    (("a", "b"), "a\nb\nPredicate (last_result = False)"),
    ((5,), "5\nPredicate (last_result = False)"),
])
def test_assert_test_raises_the_failure_signal_with_texts_and_report(args, text):
    with pytest.raises(PredicateTestedFalseSignal) as info:
        Predicate().assert_test(*args)
    assert info.value.args == (text,) and str(info.value) == text


@pytest.mark.parametrize("args,kwargs,expected", [
    ((), {}, ("",)), (("x", "y"), {}, ("x\ny",)), ((), {"value": "v"}, ("v",)),
])
def test_false_signal_text(args, kwargs, expected):
    assert PredicateTestedFalseSignal(*args, **kwargs).args == expected


def test_signals_are_assertion_errors():
    for signal in (PredicateTestedFalseSignal, PredicateTestedTrueSignal):
        with pytest.raises(AssertionError):
            raise signal()
    with pytest.raises(TypeError):
        PredicateTestedFalseSignal("a", 5)


def test_predicate_is_subclassable_with_super():
    class Counting(Predicate):
        def __init__(self):
            self.n = 0

        def test(self):
            self.n += 1
            return super().test() or self.n > 1

        def dump(self):
            return "Counting " + super().dump()

    c = Counting()
    assert not c and c() and c.dump() == "Counting Predicate (last_result = True)"


# ----------------------------------------------------------------------------------------------
# AndPredicate, OrPredicate, NotPredicate

def test_and_or_over_nothing():
    a, o = AndPredicate(), OrPredicate()
    assert a() is True and o() is False
    assert a.dump() == "AndPredicate (\npassed  : ,\n\nfailed  : ,\n\nuntested: )"


def test_and_flattens_and_stops_at_the_first_false():
    p1, p2, p3 = Probe(True), Probe(False), Probe(True)
    a = AndPredicate([p1, (p2, [True])], "abc", p3)
    assert a.object_list == [p1, p2, True, "abc", p3]
    assert a.last_untested is a.object_list
    assert not a
    assert (a.last_passed, a.last_failed, a.last_untested) == ([p1], [p2], [True, "abc", p3])
    assert p3.calls == 0 and p3.last_result is None


def test_and_report_shows_each_object_by_its_dump():
    a = AndPredicate(1, 2, 0, 5)
    a()
    assert a.dump() == "AndPredicate (\npassed  : 1\n          2,\n\nfailed  : 0,\n\nuntested: 5)"


def test_or_stops_at_the_first_true():
    p, q = Probe(True), Probe(True)
    o = OrPredicate(0, p, q)
    assert o() is True
    assert (o.last_passed, o.last_failed, o.last_untested) == ([p], [0], [q]) and q.calls == 0
    assert o.dump().startswith("OrPredicate (\npassed  : Predicate (last_result = True),")


def test_and_logs_each_object_before_testing_it(caplog):
    caplog.set_level(logging.DEBUG, logger="pelorin.truthkit._truthkit")
    p = Probe(True)
    AndPredicate(p, 3)()
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "AndPredicate is checking predicate: Predicate (last_result = None), %s" % p
    assert messages[1] == "AndPredicate is checking predicate: 3"


def test_and_error_leaves_the_groups_as_they_stood():
    class Boom(Predicate):
        def test(self):
            raise RuntimeError("boom")

    p1, bad, p3 = Probe(True), Boom(), Probe(True)
    a = AndPredicate(p1, bad, p3)
    with pytest.raises(RuntimeError):
        a()
    assert (a.last_passed, a.last_failed, a.last_untested, a.last_result) == ([p1], [], [p3], None)


def test_remove_last_passed():
    p1, p2, p3 = Probe(True), Probe(False, True), Probe(True)
    a = AndPredicate(p1, p2, p3)
    a.remove_last_passed()
    assert a.object_list == [p1, p2, p3]
    assert not a
    a.remove_last_passed()
    assert a.object_list == [p2, p3]
    assert a() and a.last_passed == [p2, p3]
    a.remove_last_passed()
    assert a.object_list == [] and a()
    twice = AndPredicate(2, 2, 0)
    twice()
    twice.remove_last_passed()
    assert twice.object_list == [0]


def test_and_takes_no_keywords():
    with pytest.raises(TypeError):
        AndPredicate(x=1)


def test_not_predicate():
    p = Probe(False)
    n = NotPredicate(p)
    assert n() is True and p.last_result is False
    assert n.dump() == "NotPredicate (Predicate (last_result = False))"
    assert NotPredicate(0)() and not NotPredicate([1]) and NotPredicate(0).dump() == "NotPredicate (0)"


# ----------------------------------------------------------------------------------------------
# InPredicate, FunctionCallEqualsPredicate, InRangePredicate, print_func

@pytest.mark.parametrize("candidate,seq,expected", [
    ("app", "in the apple orchard", True), (2, [1, 2, 3], True), ("k", {"k": 1}, True), (4, (1, 2), False),
])
def test_in_predicate(candidate, seq, expected):
    assert InPredicate(candidate, seq)() is expected


def test_in_predicate_sees_changes_and_dumps_plain_texts():
    seq = [1, 2]
    p = InPredicate(3, seq)
    assert not p and p.dump() == "InPredicate (3, [1, 2])"
    seq.append(3)
    assert p()
    assert InPredicate("a", "abc").dump() == "InPredicate (a, abc)"
    with pytest.raises(TypeError):
        InPredicate(1, "abc")()


def is_even(n):
    return n % 2 == 0


def test_function_call_equals():
    p = FunctionCallEqualsPredicate(is_even, True, 4)
    assert p.dump() == "FunctionCallEqualsPredicate (\n(is_even (n=4) \n== True) , \nNotTestedYet)"
    assert p() and p.last_function_result is True
    assert p.dump().endswith(", \nComparisonSucceeded)")
    q = FunctionCallEqualsPredicate(function=is_even, expected_function_result=True, n=1)
    assert not q and q.dump().endswith(", \nComparisonFailed (actual = False))")
    assert FunctionCallEqualsPredicate(lambda: [], [])()


def test_function_call_equals_calls_every_test_with_a_copy_of_kwargs():
    seen = []

    def record(**kw):
        kw["touched"] = True
        seen.append(kw)
        return len(seen)

    p = FunctionCallEqualsPredicate(record, 2, a=1)
    assert not p and p() and p.kwargs == {"a": 1} and len(seen) == 2


def test_function_call_errors_keep_the_last_result():
    calls = []

    def flaky():
        calls.append(1)
        if len(calls) > 1:
            raise ValueError("second")
        return 7

    p = FunctionCallEqualsPredicate(flaky, 7)
    assert p()
    with pytest.raises(ValueError):
        p()
    assert p.last_function_result == 7


def area(width, height=2, depth=1):
    pass


def gather(*args):
    pass


@pytest.mark.parametrize("func,args,kwargs,text", [
    (area, (3,), {"depth": 5}, "area (width=3, depth=5, height=2)"),
    (area, (), {"depth": 5, "width": "w"}, "area (width='w', depth=5, height=2)"),
    (gather, (1, [2]), {}, "gather (args=(1, [2]))"),
    (gather, (), {}, "gather ()"),
    (lambda x: x, (1,), {}, "<lambda> (x=1)"),
])
def test_print_func(func, args, kwargs, text):
    assert print_func(func, *args, **kwargs) == text


def test_print_func_refuses_arguments_that_do_not_fit():
    with pytest.raises(TypeError):
        print_func(area, 1, 2, 3, 4)


REENTERING_DEFAULTS = """
from pelorin.truthkit import print_func
keep = []
def make():
    def p(a, b=None): pass
    keep.append(p); return p
class D:
    def __del__(self):
        for _ in range(3): print_func(make(), 1)
for _ in range(255):
    p = make(); p.__defaults__ = (D(),); print_func(p, 1); p.__defaults__ = None
print(print_func(make(), 1), print_func(make(), 1))
"""


def test_print_func_survives_defaults_that_call_it_while_they_are_released():
    # the functions' old defaults are let go as the full signature cache starts again
    run = subprocess.run([sys.executable, "-c", REENTERING_DEFAULTS], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (0, "p (a=1, b=None) p (a=1, b=None)\n", "")


def test_print_func_lets_go_of_a_dead_functions_defaults():
    class Default:
        pass

    default = Default()
    gone = weakref.ref(default)

    def f(a, b=default):
        pass

    assert print_func(f, 1).startswith("f (a=1, b=<")
    f.__defaults__ = (2,)
    assert print_func(f, 1) == "f (a=1, b=2)"
    f.__defaults__ = (default,)
    print_func(f, 1)
    del f, default
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("number,expected", [(n, n in (1, 2, 7, 8, 9)) for n in range(1, 10)])
def test_in_range(number, expected):
    assert InRangePredicate(number, range(1, 3), range(7, 15))() is expected


def test_in_range_reports():
    assert not InRangePredicate(5)()
    assert InRangePredicate(5).dump() == "InRangePredicate ((5 in ) , \nNotTestedYet)"
    p = InRangePredicate(3, range(1, 3), range(0, 10, 2), [3, 5, 9])
    assert p.dump() == "InRangePredicate ((3 in (1, 3), (0, 10), (3, 10)) , \nNotTestedYet)"
    assert p() and p.dump().endswith(", \nInRange)")
    q = InRangePredicate(10, range(1, 10))
    assert not q and q.dump().endswith(", \nNotInRange)")


def test_catalogue_defaults_and_namespace():
    assert tk.DEFAULT_INTERVAL == 2
    import pelorin.truthkit._truthkit as mod

    assert mod.logger.name == "pelorin.truthkit._truthkit"
    assert issubclass(tk.ListEqualPredicate, tk.IterableEqualPredicate)
    assert tk.PrerequisiteWhile.__mro__[1:4] == (tk.Prerequisite, tk.TimedPredicate, Predicate)


def test_predicates_holding_themselves_raise_recursion_error():
    n = NotPredicate(None)
    n.object_to_test = n
    with pytest.raises(RecursionError):
        bool(n)
    with pytest.raises(RecursionError):
        n.dump()
    a = AndPredicate()
    a.object_list.append(a)
    with pytest.raises(RecursionError):
        a()


def test_function_call_equals_refuses_a_non_callable_at_once():
    with pytest.raises(ValueError, match="function must be a callable."):
        FunctionCallEqualsPredicate(5, True)
