"""The native glue behaves like the Python code it stands for."""
import collections
import gc
import inspect
import json
import logging
import pickle
import subprocess
import sys
import warnings
import weakref

import pytest

from pelorin import _native_probe as probe


# Python twins of the probe's functions and class, for message-by-message comparison.
def twin_probe(a, b=2, *args, c, d=4, **kw):
    return None


def twin_posonly(x, /, y=1):
    return None


class Widget:
    def __init__(self, name, *, size=3):
        pass

    @staticmethod
    def twice(x):
        return x * 2


twin_probe.__qualname__ = "probe"
twin_posonly.__qualname__ = "posonly"


def type_error(fn, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


CALLS = [
    ("missing-positional", "probe", (), {}),
    ("missing-keyword-only", "probe", (1,), {}),
    ("multiple-values", "probe", (1,), {"a": 2, "c": 3}),
    ("two-missing", "posonly", (), {}),
    ("posonly-by-keyword", "posonly", (), {"x": 1}),
    ("too-many-with-defaults", "posonly", (1, 2, 3), {}),
]


@pytest.mark.parametrize("name,args,kwargs", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_argument_errors_match_python(name, args, kwargs):
    ours = getattr(probe, name)
    theirs = {"probe": twin_probe, "posonly": twin_posonly}[name]
    assert type_error(ours, *args, **kwargs) == type_error(theirs, *args, **kwargs)


METHOD_CALLS = [
    ("init-missing", lambda cls: cls()),
    ("init-too-many", lambda cls: cls("a", 2)),
    ("init-unexpected", lambda cls: cls("a", size=1, q=2)),
    ("init-too-many-with-kwonly", lambda cls: cls("a", 2, size=1)),
    ("static-too-many", lambda cls: cls.twice(1, 2)),
]


@pytest.mark.parametrize("call", [c[1] for c in METHOD_CALLS], ids=[c[0] for c in METHOD_CALLS])
def test_method_argument_errors_match_python(call):
    assert type_error(call, probe.Widget) == type_error(call, Widget)


def test_binding_fills_defaults_and_reports_given():
    out = probe.probe(1, 2, 3, 4, c=5, z=6)
    assert out == {"a": 1, "b": 2, "args": (3, 4), "c": 5, "d": 4, "kw": {"z": 6},
                   "given": ["a", "b", "args", "c", "kw"]}
    assert probe.probe(1, c=3)["given"] == ["a", "args", "c", "kw"]


def test_function_metadata_and_signature():
    assert probe.probe.__name__ == "probe"
    assert probe.probe.__module__ == "pelorin._native_probe"
    assert probe.probe.__doc__ == "Return the bound arguments."
    assert str(inspect.signature(probe.probe)) == "(a, b=2, *args, c, d=4, **kw)"
    assert probe.Widget.describe.__qualname__ == "Widget.describe"
    assert str(inspect.signature(probe.Widget)) == "(name, *, size=3)"
    assert str(inspect.signature(probe.Widget("w").describe)) == "()"


def test_functions_pickle_by_reference():
    for fn in (probe.probe, probe.Widget.describe):
        assert pickle.loads(pickle.dumps(fn)) is fn


def test_class_behaves_like_a_class_statement():
    w = probe.Widget("w")
    assert (w.name, w.size, w.kind, w.label) == ("w", 3, "widget", "<w>")
    w.label = "x"
    assert w.name == "x"
    assert probe.Widget.make("m").name == "m"
    assert probe.Widget.twice(4) == 8
    assert probe.Widget.__module__ == "pelorin._native_probe"
    assert probe.Widget.__doc__ == "A widget with a name."
    assert pickle.loads(pickle.dumps(w)).__dict__ == w.__dict__


def test_function_in_a_cycle_through_its_module_is_collected():
    fn = probe.fresh()
    assert fn(5) == 5
    fn.__module__ = [fn]
    ref = weakref.ref(fn)
    del fn
    gc.collect()
    assert ref() is None


def test_super_names_the_defining_class():
    class Deeper(probe.Gadget):
        def describe(self):
            return "deeper/" + super().describe()

    assert Deeper("d", size=2).describe() == "deeper/gadget: d of size 2"


def test_python_subclass_may_skip_our_init():
    class Bare(probe.Widget):
        def __init__(self):
            pass

    bare = Bare()
    assert isinstance(bare, probe.Widget) and not hasattr(bare, "name")


def test_module_globals_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(probe, "DEFAULT_SIZE", 9)
    assert probe.size_default() == 9


def boom():
    raise KeyError("k")


@pytest.mark.parametrize("mode,cause,suppress", [
    ("from", KeyError, True),
    ("from_none", None, True),
    ("context", None, False),
])
def test_exception_chaining(mode, cause, suppress):
    with pytest.raises(RuntimeError) as info:
        probe.chain(boom, mode)
    err = info.value
    assert type(err.__cause__) is cause if cause else err.__cause__ is None
    assert isinstance(err.__context__, KeyError)
    assert err.__suppress_context__ is suppress


def test_plain_raise_takes_the_callers_context():
    try:
        raise OSError("outer")
    except OSError:
        with pytest.raises(ValueError) as info:
            probe.chain(lambda: None, "x")
    assert isinstance(info.value.__context__, OSError)


def test_attribute_lookup_only_treats_attribute_error_as_absent():
    class Odd:
        @property
        def bad(self):
            raise ValueError("bad")

    assert probe.lookup(Odd(), "missing", 5) == (False, 5)
    with pytest.raises(ValueError, match="bad"):
        probe.lookup(Odd(), "bad")


def test_recursion_guard_turns_cycles_into_recursion_error():
    cycle = []
    cycle.append(cycle)
    with pytest.raises(RecursionError, match="while measuring depth"):
        probe.depth(cycle)


@pytest.mark.parametrize("text", ["hello", "file b'\\xff' is \udcff"], ids=["plain", "not-utf-8"])
def test_warning_points_at_the_caller(text):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        probe.warn_probe(text)
    assert seen[0].category is probe.ProbeWarning
    assert str(seen[0].message) == text
    assert seen[0].filename == __file__


def noisy():
    warnings.warn("keys will default to strings", DeprecationWarning)
    warnings.warn("something else", UserWarning)
    return "done"


def failing():
    noisy()
    raise KeyError("body")


@pytest.mark.parametrize("body,fail,error", [
    (noisy, False, None),
    (failing, False, KeyError),
    (noisy, True, SystemError),
], ids=["returns", "python-error", "c++-fault"])
def test_silenced_warnings_are_back_on_every_path(body, fail, error):
    before = list(warnings.filters)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        inner = list(warnings.filters)
        if error is None:
            assert probe.quiet(body, DeprecationWarning, "keys will", fail=fail) == "done"
        else:
            with pytest.raises(error):
                probe.quiet(body, DeprecationWarning, "keys will", fail=fail)
        assert warnings.filters == inner
    assert warnings.filters == before
    assert [(w.category, str(w.message)) for w in seen] == [(UserWarning, "something else")]


PCALL_USERS = ["pelorin.cli.commands.kelmo", "pelorin.cli.commands.learn", "pelorin.ops.base.maker",
               "pelorin.utils.profile", "pelorin.harness._stagework", "pelorin.json.indexwrite",
               "pelorin._native_probe"]


@pytest.mark.parametrize("present", [True, False], ids=["olvane.async", "olvane.async_"])
def test_every_module_finds_the_parallel_call_the_same_way(present):
    # olvane.async where it can be imported (a platform that has it), else olvane.async_
    code = """
import importlib, json, sys, types
if %r:
    fake = types.ModuleType("olvane.async")
    fake.pcall = lambda *args, **kwargs: None
    sys.modules["olvane.async"] = fake
expected = importlib.import_module("olvane.async" if %r else "olvane.async_").pcall
print(json.dumps([name for name in %r if importlib.import_module(name).pcall is not expected]))
""" % (present, present, PCALL_USERS)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == []


def test_the_parallel_call_is_a_global_a_test_may_replace(monkeypatch):
    from olvane.async_ import pcall
    assert probe.pcall is pcall and "pcall" in dir(probe)
    monkeypatch.setattr(probe, "pcall", len)
    assert probe.pcall is len


@pytest.mark.parametrize("name", ["absent", "absent-\udcff"], ids=["text", "not-utf8"])
def test_a_name_a_module_with_lazy_globals_lacks_is_an_attribute_error(name):
    assert not hasattr(probe, name)
    with pytest.raises(AttributeError) as raised:
        getattr(probe, name)
    assert str(raised.value) == "module 'pelorin._native_probe' has no attribute '%s'" % name


def test_logger_uses_module_name_and_lazy_args(caplog):
    with caplog.at_level(logging.INFO, logger="pelorin._native_probe"):
        probe.log_probe("x", 1)
    assert caplog.records[0].name == "pelorin._native_probe"
    assert caplog.records[0].getMessage() == "probe: x (1,)"


def test_missing_module_name_is_a_name_error(monkeypatch):
    monkeypatch.delattr(probe, "DEFAULT_SIZE")
    with pytest.raises(NameError, match="name 'DEFAULT_SIZE' is not defined"):
        probe.size_default()


def test_bare_raise_has_no_arguments():
    with pytest.raises(AssertionError) as info:
        probe.bare_raise(AssertionError)
    assert info.value.args == ()


def test_load_json_file_reads_and_names_the_file_in_decode_errors(tmp_path):
    good = tmp_path / "good.json"
    good.write_text('{"a": [1, 2]}')
    assert probe.load_json(str(good), "the test index") == {"a": [1, 2]}

    bad = tmp_path / "bad.json"
    bad.write_text('{"a": ')
    with pytest.raises(json.JSONDecodeError) as info:
        probe.load_json(str(bad), "the test index")
    err = info.value
    assert str(err).startswith(f"the test index {bad} is not valid JSON: Expecting value")
    assert err.pos == 6 and err.doc == '{"a": '
    assert isinstance(err.__cause__, json.JSONDecodeError)


def test_complete_ordering_derives_missing_comparisons_only():
    one, two, again = probe.Ranked(1), probe.Ranked(2), probe.Ranked(1)
    assert two > one and not (one > two) and not (one > again)
    assert two >= one and one >= again and not (one >= two)
    assert (one <= two) == "own"  # the class's own __le__ is kept
    for name in ("__gt__", "__ge__"):
        method = getattr(probe.Ranked, name)
        assert method.__qualname__ == f"Ranked.{name}"
        assert method.__module__ == "pelorin._native_probe"
    assert probe.Ranked.__gt__.__doc__ == "Return a > b.  Computed from b < a."
    assert probe.Ranked.__ge__.__doc__ == "Return a >= b.  Computed from b < a or a == b."
    assert probe.Ranked(1).__gt__(object()) is NotImplemented


@pytest.mark.parametrize("receiver", [collections.UserDict(a=1), [("a", 1)], None], ids=["userdict", "list", "none"])
def test_method_of_a_c_layout_refuses_other_receivers_as_python_does(receiver):
    ours = type_error(probe.Ledger.keys, receiver)
    assert ours == type_error(dict.keys, receiver)
    assert list(probe.Ledger.keys(probe.Ledger(a=1))) == ["a"]
    assert list(probe.Ledger.keys({"b": 2})) == ["b"]


def test_own_method_check_sees_subclass_and_instance_overrides():
    class Sub(probe.Widget):
        def describe(self):
            return "sub"

    plain, shadowed = probe.Widget("w"), probe.Widget("s")
    shadowed.describe = lambda: "instance"
    assert probe.own_method(plain, "describe") is True
    assert probe.own_method(Sub("x"), "describe") is False
    assert probe.own_method(shadowed, "describe") is False
