"""The glue's typed access, cleanup that keeps the first error, and the path guard."""
import collections
import signal

import pytest

from pelorin import _native_probe as probe


class Sub(list):
    pass


@pytest.mark.parametrize("kind, value, expected", [
    pytest.param("list", [1], [1], id="list"),
    pytest.param("list", Sub([2]), [2], id="list-subclass"),
    pytest.param("tuple", (1,), (1,), id="tuple"),
    pytest.param("dict", {"a": 1}, {"a": 1}, id="dict"),
    pytest.param("dict", collections.OrderedDict(a=1), {"a": 1}, id="dict-subclass"),
    pytest.param("str", "x", "x", id="str"),
    pytest.param("dict_copy", {"a": 1}, {"a": 1}, id="dict-copy"),
    pytest.param("substring", "abcdef", "abc", id="substring"),
    pytest.param("substring", "ab", "ab", id="substring-clamped"),
    pytest.param("pair", ("k", "v"), ("k", "v"), id="pair-tuple"),
    pytest.param("pair", ["k", "v"], ("k", "v"), id="pair-list"),
    pytest.param("pair", "kv", ("k", "v"), id="pair-iterable"),
])
def test_typed_access_takes_the_type_and_its_subclasses(kind, value, expected):
    assert probe.typed(kind, value) == expected


@pytest.mark.parametrize("kind, value, message", [
    pytest.param("list", (1,), "the value must be a list, not tuple", id="list"),
    pytest.param("tuple", [1], "the value must be a tuple, not list", id="tuple"),
    pytest.param("dict", [("a", 1)], "the value must be a dict, not list", id="dict"),
    pytest.param("dict_copy", None, "the value must be a dict, not NoneType", id="dict-copy-none"),
    pytest.param("dict_copy", [("a", "1")], "the value must be a dict, not list", id="dict-copy-pairs"),
    pytest.param("str", b"x", "the value must be str, not bytes", id="str-bytes"),
    pytest.param("substring", b"abcdef", "the value must be str, not bytes", id="substring-bytes"),
    pytest.param("pair", 5, "cannot unpack non-iterable int object", id="pair-non-iterable"),
])
def test_typed_access_refuses_other_types_with_type_error(kind, value, message):
    with pytest.raises(TypeError) as info:
        probe.typed(kind, value)
    assert str(info.value) == message


def test_pair_of_the_wrong_length_is_the_unpacking_error():
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        probe.typed("pair", (1, 2, 3))


def test_dict_copy_is_a_new_dict():
    d = {"a": [1]}
    copy = probe.typed("dict_copy", d)
    assert copy == d and copy is not d and copy["a"] is d["a"]


def fail(exc):
    def run():
        raise exc
    return run


def test_finally_runs_cleanup_on_success_and_lets_its_error_through():
    done = []
    assert probe.run_finally(lambda: 5, lambda: done.append(1)) == 5
    assert done == [1]
    with pytest.raises(OSError, match="close failed"):
        probe.run_finally(lambda: 5, fail(OSError("close failed")))


def test_the_first_error_wins_over_an_ordinary_cleanup_error():
    with pytest.raises(ValueError, match="first") as info:
        probe.run_finally(fail(ValueError("first")), fail(OSError("second")))
    assert info.value.__context__ is None


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit],
                         ids=["keyboard-interrupt", "system-exit"])
def test_an_interrupt_during_cleanup_is_never_swallowed(interrupt):
    with pytest.raises(interrupt) as info:
        probe.run_finally(fail(ValueError("first")), fail(interrupt()))
    assert isinstance(info.value.__context__, ValueError)
    assert str(info.value.__context__) == "first"


def test_an_interrupt_in_the_body_still_runs_cleanup():
    done = []
    with pytest.raises(KeyboardInterrupt):
        probe.run_finally(fail(KeyboardInterrupt()), lambda: done.append(1))
    assert done == [1]


def test_cleanup_in_a_destructor_keeps_the_first_error():
    done = []

    def undo():
        done.append(1)
        raise OSError("undo failed")

    with pytest.raises(ValueError, match="first"):
        probe.run_with_guard(fail(ValueError("first")), undo)
    assert done == [1]


def test_an_interrupt_in_a_destructor_cleanup_is_raised_again():
    def undo():
        raise KeyboardInterrupt

    # the interrupt is re-armed: it arrives at the interpreter's next check
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                probe.run_with_guard(fail(ValueError("first")), undo)
            except ValueError:  # the first error still comes out first
                pass
            for _ in range(1000):
                pass
    finally:
        signal.signal(signal.SIGINT, previous)


def test_path_guard_fails_at_once_on_data_that_holds_itself():
    cycle = [1]
    cycle.append([2, cycle])
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        probe.flatten(cycle)
    shared = [3]
    assert probe.flatten([shared, shared, [shared]]) == [3, 3, 3]  # met twice, never inside itself


def test_a_traceback_names_the_native_function_an_error_left():
    import traceback

    from pelorin.conf.base.device import Device
    from pelorin.libs.parser.utils import ParserNotFound

    def caller():
        Device("r1").parse("show version")  # no os: the parser lookup fails

    with pytest.raises(ParserNotFound, match="^Could not find parser for 'show version': device 'r1' has no "
                                             "'os'") as info:
        caller()
    text = "".join(traceback.format_exception(info.value))
    frames = [line.strip() for line in text.splitlines() if line.strip().startswith("File ")]
    names = [f.rsplit(" in ", 1)[1] for f in frames]
    assert names.index("caller") < names.index("Device.parse") < names.index("get_parser")
    assert 'File "pelorin.conf.base.device (native)", line 0, in Device.parse' in frames
