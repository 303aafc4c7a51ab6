"""CliConfigBuilder: configuration lines, blocks, submodes and unconfiguration."""
import collections
import contextlib
import pickle

import pytest

from pelorin.conf.base import cli
from pelorin.conf.base.cli import CliConfigBuilder
from pelorin.conf.base.config import CliConfig


def lines(builder):
    return builder.splitlines()


@pytest.fixture
def conf():
    return CliConfigBuilder()


@pytest.fixture
def unconf():
    return CliConfigBuilder(unconfig=True)


# --- the module and the class -------------------------------------------------------------------

def test_module_exports_only_the_builder():
    assert cli.__all__ == ("CliConfigBuilder",)
    assert issubclass(CliConfigBuilder, collections.UserList)


def test_new_builder_state():
    b = CliConfigBuilder()
    assert b.data == [] and b.submode_stack == [] and b.unconfig is False and b.device is None
    assert CliConfigBuilder.unconfig is False
    assert CliConfigBuilder.indent == " "
    assert CliConfigBuilder.submode_stack is None
    dev = object()
    b = CliConfigBuilder(True, dev)
    assert b.unconfig is True and b.device is dev
    assert CliConfigBuilder(device=dev, unconfig=1).unconfig == 1


def test_each_builder_has_its_own_stack():
    a, b = CliConfigBuilder(), CliConfigBuilder()
    assert a.submode_stack is not b.submode_stack


def test_internal_exceptions():
    cancel = CliConfigBuilder.SubmodeCancelException
    unconfig = CliConfigBuilder.SubmodeUnconfigException
    assert cancel.__bases__ == (Exception,) and unconfig.__bases__ == (Exception,)
    assert cancel.__doc__ == "Internal exception raised with a submode request is cancelled."
    assert unconfig.__doc__ == "Internal exception raised with a submode must be fully unconfigured."
    assert cancel.__qualname__ == "CliConfigBuilder.SubmodeCancelException"
    assert cancel.__module__ == "pelorin.conf.base.cli"
    exc = pickle.loads(pickle.dumps(cancel("x")))
    assert type(exc) is cancel and exc.args == ("x",)


def test_arguments_bind_like_python():
    b = CliConfigBuilder()
    b.append_line(item="a", raw=False, unconfig_cmd=None)
    with pytest.raises(TypeError):
        b.append_line()
    with pytest.raises(TypeError):
        b.append_line("a", None, False, "extra")
    with pytest.raises(TypeError):
        b.submode_context("x", bogus=1)
    assert lines(b) == ["a"]


# --- append_line -----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "unconfig, args, kwargs, expected",
    [
        (False, ("a",), {}, ["a"]),
        (False, ("a",), {"unconfig_cmd": "b"}, ["a"]),
        (False, ("a",), {"raw": True}, ["a"]),
        (False, (None,), {}, []),
        (False, ("",), {}, []),
        (True, ("a",), {}, ["no a"]),
        (True, ("a",), {"unconfig_cmd": "b"}, ["b"]),
        (True, ("a",), {"unconfig_cmd": ""}, []),
        (True, ("a",), {"raw": True}, ["a"]),
        (True, ("a",), {"raw": True, "unconfig_cmd": "b"}, ["a"]),
        (True, (None,), {}, []),
        (True, ("",), {}, []),
        (True, ("a", None, 0), {}, ["no a"]),
        (True, ("a", None, "yes"), {}, ["a"]),
    ],
    ids=[
        "config-plain", "config-ignores-unconfig-cmd", "config-raw", "config-none", "config-empty",
        "unconfig-no-prefix", "unconfig-explicit-cmd", "unconfig-empty-cmd-suppresses", "unconfig-raw",
        "unconfig-raw-ignores-cmd", "unconfig-none", "unconfig-empty", "unconfig-raw-zero-is-empty",
        "unconfig-raw-text-is-set",
    ],
)
def test_append_line(unconfig, args, kwargs, expected):
    b = CliConfigBuilder(unconfig=unconfig)
    assert b.append_line(*args, **kwargs) is None
    assert lines(b) == expected


def test_empty_item_reads_nothing():
    class Watching(CliConfigBuilder):
        @property
        def unconfig(self):
            raise AssertionError("unconfig read")

        @unconfig.setter
        def unconfig(self, value):
            pass

    b = Watching()
    b.append_line("")
    b.append_line(None)
    assert lines(b) == []


def test_unconfig_is_read_at_every_use():
    b = CliConfigBuilder()
    b.append_line("a")
    b.unconfig = True
    b.append_line("a")
    assert lines(b) == ["a", "no a"]


def test_unconfig_non_text_item_fails_and_keeps_lines(unconf):
    unconf.append_line("a")
    with pytest.raises(TypeError):
        unconf.append_line(5)
    unconf.append_line(5, unconfig_cmd="x")
    assert lines(unconf) == ["no a", "x"]


def test_append_line_goes_through_append():
    seen = []

    class Spy(CliConfigBuilder):
        def append(self, item):
            seen.append(item)
            super().append(item)

    b = Spy(unconfig=True)
    b.append_line("a")
    with b.submode_context("s"):
        b.append_line("b")
    assert "no a" in seen and "no b" in seen
    assert lines(b) == ["no a", "s", " no b", " exit"]


# --- append_block ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "items, indent, expected",
    [
        ("my config\n\nexit\n", True, [" my config", "", " exit"]),
        ("my config", "  ", ["  my config"]),
        ("a\r\nb\rc\x0bd\x0ce\x1cf\x1dg\x1eh\x85i\u2028j\u2029k", None,
         ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"]),
        ("", True, []),
        (["a", "", None, "b"], True, [" a", "", None, " b"]),
        (("x" for x in range(2)), ">", [">x", ">x"]),
        (["a", "b"], False, ["a", "b"]),
        (["a", "b"], "", ["a", "b"]),
    ],
    ids=["text-indent-true", "text-indent-two-blanks", "all-line-boundaries", "empty-text",
         "list-empty-lines-keep-no-prefix", "generator", "indent-false", "indent-empty"],
)
def test_append_block(conf, items, indent, expected):
    conf.append_line("first")
    assert conf.append_block(items, indent) is None
    assert lines(conf) == ["first"] + expected


def test_append_block_of_builder_copies_lines_unchanged(unconf):
    other = CliConfigBuilder(unconfig=True)
    other.append_line("x")
    with other.submode_context("s"):
        other.append_line("y")
    unconf.append_block(other)
    assert lines(unconf) == ["no x", "s", " no y", " exit"]
    unconf.append_block(other, indent=True)
    assert lines(unconf)[4:] == [" no x", " s", "  no y", "  exit"]


def test_append_block_of_cli_config_splits_its_text(conf):
    cfg = CliConfig(device=None, unconfig=False, cli_config="interface eth0\n shutdown\n")
    conf.append_block(cfg, indent="+")
    assert lines(conf) == ["+interface eth0", "+ shutdown"]


def test_append_block_uses_the_builder_indent():
    class Wide(CliConfigBuilder):
        indent = "   "

    b = Wide()
    b.append_block("a\nb", indent=True)
    with b.submode_context("s"):
        b.append_line("c")
    assert lines(b) == ["   a", "   b", "s", "   c", "   exit"]


@pytest.mark.parametrize(
    "items, indent",
    [(None, None), (None, True), (["a"], 3), (5, None)],
    ids=["none", "none-indented", "prefix-not-text", "not-iterable"],
)
def test_append_block_errors_keep_lines(conf, items, indent):
    conf.append_line("kept")
    with pytest.raises(TypeError):
        conf.append_block(items, indent)
    assert lines(conf) == ["kept"]


def test_append_block_goes_through_extend():
    seen = []

    class Spy(CliConfigBuilder):
        def extend(self, other):
            seen.append(list(other))
            super().extend(other)

    b = Spy()
    b.append_block("a\nb")
    with b.submode_context("s"):
        b.append_line("c")
    assert seen == [["a", "b"], [" c"], [" exit"]]
    assert lines(b) == ["a", "b", "s", " c", " exit"]


# --- text forms --------------------------------------------------------------------------------------

def test_text_forms():
    b = CliConfigBuilder()
    assert b.joinlines() == "" and str(b) == ""
    assert repr(b) == "<CliConfigBuilder: ''>"
    b.append_line("my submode")
    b.append_block(["my config", "exit"], indent=True)
    assert b.joinlines() == "my submode\n my config\n exit"
    assert str(b) == b.joinlines()
    assert repr(b) == "<CliConfigBuilder: 'my submode\\n my config\\n exit'>"


def test_repr_quotes_and_subclass_name():
    class Mine(CliConfigBuilder):
        pass

    b = Mine()
    b.append_line("description it's")
    b.append_line("tab\there")
    assert repr(b) == "<Mine: \"description it's\\ntab\\there\">"


def test_splitlines_is_a_copy(conf):
    conf.append_line("a")
    out = conf.splitlines()
    out.append("b")
    assert lines(conf) == ["a"] and type(out) is list


def test_non_text_line_fails_text_forms(conf):
    conf.append_block([1])
    for form in (conf.joinlines, lambda: str(conf), lambda: repr(conf)):
        with pytest.raises(TypeError):
            form()


def test_list_operations_act_on_lines(conf):
    conf.append_line("a")
    conf.append("b")
    conf.extend(["c"])
    assert len(conf) == 3 and conf[1] == "b" and list(conf) == ["a", "b", "c"]
    assert conf == ["a", "b", "c"]


# --- submodes: the worked texts ------------------------------------------------------------------------

def build_nested(b, inner_lines=True, outer_lines=True, inner_cancel_empty=None):
    b.append_line("x")
    with b.submode_context("outer"):
        if outer_lines:
            b.append_line("a")
        with b.submode_context("inner", cancel_empty=inner_cancel_empty):
            if inner_lines:
                b.append_line("b")
    b.append_line("y")
    return b


def test_nested_configuration_text():
    b = build_nested(CliConfigBuilder())
    assert lines(b) == ["x", "outer", " a", " inner", "  b", "  exit", " exit", "y"]
    assert str(b) == "x\nouter\n a\n inner\n  b\n  exit\n exit\ny"


def test_nested_unconfiguration_text():
    b = build_nested(CliConfigBuilder(unconfig=True))
    assert str(b) == "no x\nouter\n no a\n inner\n  no b\n  exit\n exit\nno y"


def test_unconfiguration_drops_empty_submodes_outward():
    b = build_nested(CliConfigBuilder(unconfig=True), inner_lines=False)
    assert str(b) == "no x\nouter\n no a\n exit\nno y"
    b = build_nested(CliConfigBuilder(unconfig=True), inner_lines=False, outer_lines=False)
    assert str(b) == "no x\nno y"


def test_unconfiguration_empty_inner_with_cancel_empty_false():
    b = build_nested(CliConfigBuilder(unconfig=True), inner_lines=False, outer_lines=False,
                     inner_cancel_empty=False)
    assert str(b) == "no x\nouter\n no inner\n exit\nno y"


@pytest.mark.parametrize(
    "unconfig, kwargs, expected",
    [
        (False, {}, ["my submode", " exit"]),
        (False, {"cancel_empty": True}, []),
        (False, {"cancel_empty": False}, ["my submode", " exit"]),
        (False, {"cancel_empty": False, "unconfig_cmd": "gone"}, ["my submode", " exit"]),
        (True, {}, []),
        (True, {"cancel_empty": True}, []),
        (True, {"cancel_empty": False}, ["no my submode"]),
        (True, {"cancel_empty": False, "unconfig_cmd": "default my submode"}, ["default my submode"]),
        (True, {"cancel_empty": False, "unconfig_cmd": ""}, []),
        (True, {"cancel_empty": 0}, ["no my submode"]),
        (False, {"exit_cmd": None}, ["my submode"]),
        (False, {"exit_cmd": ""}, ["my submode"]),
        (False, {"exit_cmd": "end"}, ["my submode", " end"]),
    ],
    ids=[
        "config-default-written", "config-cancel-empty-drops", "config-cancel-empty-false-written",
        "config-unconfig-cmd-unused", "unconfig-default-dropped", "unconfig-cancel-empty-drops",
        "unconfig-replaced-by-no", "unconfig-replaced-by-cmd", "unconfig-empty-cmd-writes-nothing",
        "unconfig-zero-is-false", "no-exit-none", "no-exit-empty", "custom-exit",
    ],
)
def test_empty_submode(unconfig, kwargs, expected):
    b = CliConfigBuilder(unconfig=unconfig)
    with b.submode_context("my submode", **kwargs) as entered:
        assert entered is None
    assert lines(b) == expected
    assert b.submode_stack == []


def test_submode_with_lines_ignores_cancel_empty():
    b = CliConfigBuilder(unconfig=True)
    with b.submode_context("s", cancel_empty=True):
        b.append_line("a")
    assert lines(b) == ["s", " no a", " exit"]


def test_submode_command_and_exit_are_never_negated():
    b = CliConfigBuilder(unconfig=True)
    with b.submode_context("router bgp 1", unconfig_cmd="no router bgp 1", exit_cmd="exit-router"):
        b.append_line("neighbor 1.1.1.1")
    assert lines(b) == ["router bgp 1", " no neighbor 1.1.1.1", " exit-router"]


def test_empty_submode_command_groups_lines():
    b = CliConfigBuilder()
    with b.submode_context("outer"):
        with b.submode_context(""):
            b.append_line("a")
            b.append_line("b")
        with b.submode_context(None):
            pass
    assert lines(b) == ["outer", " a", " b", " exit"]


def test_empty_lines_in_a_submode_stay_unindented():
    b = CliConfigBuilder()
    with b.submode_context("s"):
        b.append_block(["a", "", "b"])
    assert lines(b) == ["s", " a", "", " b", " exit"]


def test_cancel_empty_decided_on_entry():
    b = CliConfigBuilder()
    with b.submode_context("s"):
        b.unconfig = True
    # cancel_empty took False on entry; leaving reads unconfig again: replaced by its negation
    assert lines(b) == ["no s"]


def test_deep_nesting_indents_by_depth():
    b = CliConfigBuilder()
    with contextlib.ExitStack() as stack:
        for depth in range(5):
            stack.enter_context(b.submode_context(f"level {depth}"))
            b.append_line(f"line {depth}")
    assert lines(b) == [
        "level 0", " line 0", " level 1", "  line 1", "  level 2", "   line 2", "   level 3",
        "    line 3", "    level 4", "     line 4", "     exit", "    exit", "   exit", "  exit", " exit",
    ]


# --- submode state while open ------------------------------------------------------------------------

def test_open_submode_shows_its_own_lines_only():
    b = CliConfigBuilder()
    b.append_line("top")
    with b.submode_context("s"):
        b.append_line("a")
        assert b.splitlines() == ["a"] and len(b) == 1 and str(b) == "a"
        assert b.submode_stack == ["s"]
        with b.submode_context("t"):
            assert b.splitlines() == [] and b.submode_stack == ["s", "t"]
        assert b.splitlines() == ["a", "t", " exit"]
    assert lines(b) == ["top", "s", " a", " t", "  exit", " exit"]


def test_block_may_rename_the_submode():
    b = CliConfigBuilder()
    with b.submode_context("interface eth0"):
        b.append_line("shutdown")
        b.submode_stack[-1] = "interface eth1"
    assert lines(b) == ["interface eth1", " shutdown", " exit"]


def test_context_entered_on_an_exit_stack():
    b = CliConfigBuilder()
    ctx = b.submode_context("s")
    assert b.submode_stack == []  # nothing happens before entering
    with contextlib.ExitStack() as stack:
        stack.enter_context(ctx)
        b.append_line("a")
    assert lines(b) == ["s", " a", " exit"]


# --- cancel and unconfig ------------------------------------------------------------------------------

def test_submode_cancel_drops_the_submode():
    b = CliConfigBuilder()
    b.append_line("before")
    ran = []
    with b.submode_context("outer"):
        b.append_line("kept")
        with b.submode_context("s"):
            b.append_line("a")
            with b.submode_context("t"):
                b.append_line("deep")
            b.submode_cancel()
            ran.append("after cancel")
        b.append_line("after")
    assert ran == []
    assert lines(b) == ["before", "outer", " kept", " after", " exit"]


def test_submode_unconfig_replaces_inner_submode():
    b = CliConfigBuilder(unconfig=True)
    ran = []
    with b.submode_context("outer"):
        b.append_line("a")
        with b.submode_context("inner", unconfig_cmd="default inner"):
            b.append_line("b")
            b.submode_unconfig()
            ran.append("rest")
        with b.submode_context("other"):
            b.append_line("c")
            b.submode_unconfig()
    assert ran == []
    assert lines(b) == ["outer", " no a", " default inner", " no other", " exit"]


@pytest.mark.parametrize(
    "call, unconfig, text",
    [
        ("submode_cancel", False, "submode_cancel called outside a submode context"),
        ("submode_cancel", True, "submode_cancel called outside a submode context"),
        ("submode_unconfig", True, "submode_unconfig called outside a submode context"),
        ("submode_unconfig", False, "submode_unconfig called outside a submode context"),
    ],
    ids=["cancel-config", "cancel-unconfig", "unconfig-unconfig", "unconfig-config"],
)
def test_cancel_and_unconfig_outside_a_submode(call, unconfig, text):
    b = CliConfigBuilder(unconfig=unconfig)
    b.append_line("a")
    with pytest.raises(RuntimeError) as err:
        getattr(b, call)()
    assert str(err.value) == text
    assert len(b) == 1


def test_submode_unconfig_in_configuration_mode():
    b = CliConfigBuilder()
    with pytest.raises(RuntimeError) as err:
        with b.submode_context("s"):
            b.append_line("a")
            b.submode_unconfig()
    assert str(err.value) == "submode_unconfig called with unconfig mode not turned on"
    assert lines(b) == ["s", " a", " exit"]


def test_internal_exceptions_carry_the_submode():
    b = CliConfigBuilder(unconfig=True)
    caught = []
    with b.submode_context("s"):
        try:
            b.submode_cancel()
        except Exception as e:  # a catch-all handler in the block swallows the cancellation
            caught.append(e)
        b.append_line("a")
    assert type(caught[0]) is CliConfigBuilder.SubmodeCancelException
    assert caught[0].args == ("s",)
    assert lines(b) == ["s", " no a", " exit"]


def test_derived_internal_exceptions_are_caught():
    class MyCancel(CliConfigBuilder.SubmodeCancelException):
        pass

    b = CliConfigBuilder()
    with b.submode_context("s"):
        b.append_line("a")
        raise MyCancel("s")
    assert lines(b) == []


# --- errors inside a block -----------------------------------------------------------------------------

def test_error_in_block_closes_the_submode():
    b = CliConfigBuilder()
    with pytest.raises(ValueError, match="boom"):
        with b.submode_context("s"):
            b.append_line("a")
            raise ValueError("boom")
    assert lines(b) == ["s", " a", " exit"] and b.submode_stack == []
    b.append_line("more")
    assert lines(b)[-1] == "more"


def test_keyboard_interrupt_passes_and_closes():
    b = CliConfigBuilder(unconfig=True)
    with pytest.raises(KeyboardInterrupt):
        with b.submode_context("s"):
            raise KeyboardInterrupt
    assert lines(b) == [] and b.submode_stack == []


def test_leaving_with_an_inner_submode_open_is_refused():
    b = CliConfigBuilder()
    outer = b.submode_context("outer")
    inner = b.submode_context("inner")
    outer.__enter__()
    b.append_line("a")
    inner.__enter__()
    b.append_line("b")
    with pytest.raises(RuntimeError) as err:
        outer.__exit__(None, None, None)
    assert str(err.value) == "submode 'inner' was entered but never closed before leaving submode 'outer'"
    # nothing was lost: closing in order still gives the full text
    assert b.submode_stack == ["outer", "inner"]
    inner.__exit__(None, None, None)
    outer.__exit__(None, None, None)
    assert lines(b) == ["outer", " a", " inner", "  b", "  exit", " exit"]


def test_context_used_twice_or_left_unentered():
    b = CliConfigBuilder()
    ctx = b.submode_context("s")
    with pytest.raises(RuntimeError, match="submode context 's' is not open"):
        ctx.__exit__(None, None, None)
    with ctx:
        pass
    with pytest.raises(RuntimeError, match="submode context 's' was already entered"):
        with ctx:
            pass
    assert lines(b) == ["s", " exit"]


def test_submode_lines_go_through_append_line_and_append_block():
    calls = []

    class Spy(CliConfigBuilder):
        def append_line(self, item, unconfig_cmd=None, raw=False):
            calls.append(("line", item, unconfig_cmd, raw))
            super().append_line(item, unconfig_cmd, raw)

        def append_block(self, items, indent=None):
            calls.append(("block", list(items), indent))
            super().append_block(items, indent)

    b = Spy(unconfig=True)
    with b.submode_context("s"):
        b.append_line("a")
    with b.submode_context("t", unconfig_cmd="default t", cancel_empty=False):
        pass
    assert calls == [
        ("line", "a", None, False),
        ("line", "s", None, True),
        ("block", ["no a"], True),
        ("block", ["exit"], True),
        ("line", "t", "default t", False),
    ]
    assert lines(b) == ["s", " no a", " exit", "default t"]


def test_overrides_see_the_calls_as_the_writer_makes_them():
    # an override with its own parameter list gets exactly the arguments the submode writer names
    calls = []

    class Narrow(CliConfigBuilder):
        def append_line(self, item, **kwargs):
            calls.append(("line", item, kwargs))
            super().append_line(item, **kwargs)

        def append_block(self, items, **kwargs):
            calls.append(("block", list(items), kwargs))
            super().append_block(items, **kwargs)

    b = Narrow(unconfig=True)
    with b.submode_context("s"):
        with b.submode_context(""):
            b.append_line("a")
    with b.submode_context("t", unconfig_cmd="default t", cancel_empty=False):
        pass
    assert calls == [
        ("line", "a", {}),
        ("block", ["no a"], {}),
        ("line", "s", {"raw": True}),
        ("block", ["no a"], {"indent": True}),
        ("block", ["exit"], {"indent": True}),
        ("line", "t", {"unconfig_cmd": "default t"}),
    ]
    assert lines(b) == ["s", " no a", " exit", "default t"]


def test_submode_line_that_cannot_be_indented_adds_none_of_its_lines():
    b = CliConfigBuilder()
    b.append_line("before")
    with pytest.raises(TypeError):
        with b.submode_context("s"):
            b.append_line("a")
            b.append_block([5])
    # the command line was written; the indented block failed as a whole, before the exit line
    assert lines(b) == ["before", "s"] and b.submode_stack == []


@pytest.mark.parametrize("indent", [None, 0, False], ids=["none", "zero", "false"])
def test_submode_with_a_builder_indent_that_is_not_text(indent):
    class Odd(CliConfigBuilder):
        pass

    Odd.indent = indent
    b = Odd()
    with pytest.raises(TypeError):
        with b.submode_context("s"):
            b.append_line("a")
    assert lines(b) == ["s"]


@pytest.mark.parametrize(
    "indent, text",
    [
        (" ", "ascii"),
        (" ", "d\xe9partement"),
        (" ", "\u8def\u7531\u5668"),
        (" ", "\U0001f600 up"),
        ("\u2192 ", "ascii"),
        ("\xbb", "d\xe9partement"),
        ("\U0001f600", "\u8def\u7531"),
    ],
    ids=["ascii", "latin1", "ucs2", "ucs4", "wide-prefix", "latin1-prefix", "ucs4-prefix-ucs2-line"],
)
def test_indentation_of_every_character_width(indent, text):
    class Mine(CliConfigBuilder):
        pass

    Mine.indent = indent
    b = Mine()
    with b.submode_context("outer"):
        with b.submode_context("inner"):
            b.append_line("".join([text, "!"]))  # a fresh text that only the builder holds
            b.append_line(text)
    assert lines(b) == ["outer", indent + "inner", indent * 2 + text + "!", indent * 2 + text,
                        indent * 2 + "exit", indent + "exit"]


def _held_by_a_paused_generator(text):
    def gen():
        kept = text
        yield
        yield kept

    g = gen()
    next(g)
    return lambda: next(g)


@pytest.mark.parametrize("hold", [
    lambda text: (lambda kept=(text,): kept[0]),
    lambda text: (lambda kept={"line": text}: kept["line"]),
    lambda text: (lambda: text),
    _held_by_a_paused_generator,
], ids=["tuple", "dict", "closure", "paused-generator"])
def test_a_line_held_elsewhere_keeps_its_text_when_its_level_is_indented(hold):
    b = CliConfigBuilder()
    with b.submode_context("outer"):
        with b.submode_context("inner"):
            b.append_line("".join(["mtu ", "1500"]))
        read = hold(b.data[1])  # the line as the inner submode wrote it
    assert read() == " mtu 1500"
    assert lines(b) == ["outer", " inner", "  mtu 1500", "  exit", " exit"]


@pytest.mark.parametrize("repeat", [1, 2], ids=["once", "twice"])
def test_a_line_appended_more_than_once_is_indented_at_every_place(repeat):
    b = CliConfigBuilder()
    line = "".join(["description ", "x"])
    with b.submode_context("outer"):
        with b.submode_context("inner"):
            for _ in range(repeat):
                b.append_line(line)
        b.append_line(b.data[1])  # the inner level's line, now also at the outer level
    assert line == "description x"
    assert lines(b) == (["outer", " inner"] + ["  description x"] * repeat + ["  exit", "  description x",
                                                                             " exit"])


def test_indentation_leaves_texts_and_lists_held_elsewhere_alone():
    b = CliConfigBuilder()
    held = "".join(["interface ", "eth0"])
    with b.submode_context("outer"):
        with b.submode_context("inner"):
            b.append_line(held)
            b.append_line("".join(["desc", "ription x"]))
            inner_level = b.data
        outer_level = b.data
        assert outer_level == ["inner", " interface eth0", " description x", " exit"]
    assert held == "interface eth0"
    assert inner_level == ["interface eth0", "description x"]
    assert outer_level == ["inner", " interface eth0", " description x", " exit"]
    assert lines(b) == ["outer", " inner", "  interface eth0", "  description x", "  exit", " exit"]


# A line whose `indent + line` runs Python code that cuts the last 40 lines off every list
# holding it: the builder must read its lists afresh after such code, never past their end.
SHRINKING_LINE = """
    import gc
    from pelorin.conf.base.cli import CliConfigBuilder

    class Shrinking(str):
        def __radd__(self, other):
            for ref in gc.get_referrers(self):
                if isinstance(ref, list) and len(ref) > 40:
                    del ref[-40:]
            return other + str(self)

    head = ["line %d" % i for i in range(5)]
    tail = ["more %d" % i for i in range(50)]
    b = CliConfigBuilder()
"""


def test_submode_exit_reads_its_lines_afresh_after_python_code(isolated):
    out = isolated(SHRINKING_LINE + """
    with b.submode_context("interface eth0"):
        for line in head + [Shrinking("mtu 1500")] + tail:
            b.append_line(line)
    print(repr(b.data))
    """)
    # the lines the cut left in place, each indented once
    kept = ["line %d" % i for i in range(5)] + ["mtu 1500"] + ["more %d" % i for i in range(10)]
    assert eval(out) == ["interface eth0"] + [" " + line for line in kept] + [" exit"]


def test_append_block_indents_a_snapshot_of_the_lines(isolated):
    out = isolated(SHRINKING_LINE + """
    lines = head + [Shrinking("mtu 1500")] + tail
    b.append_block(lines, indent=True)
    print(repr(b.data))
    """)
    expected = ["line %d" % i for i in range(5)] + ["mtu 1500"] + ["more %d" % i for i in range(50)]
    assert eval(out) == [" " + line for line in expected]


class _UnprintableCommand(str):
    """A command whose repr() is text that cannot be written as UTF-8."""

    def __repr__(self):
        return "\ud800"


class _ReprFails(str):
    """A command whose repr() raises."""

    def __repr__(self):
        raise ValueError("no repr")


@pytest.mark.parametrize("command, shown", [
    pytest.param(_UnprintableCommand("s"), "\ud800", id="repr-not-utf8"),
    pytest.param(_ReprFails("s"), "?", id="repr-fails"),
])
@pytest.mark.parametrize("misuse", ["exit_unopened", "enter_twice"])
def test_context_misuse_names_the_command_as_its_repr_shows_it(misuse, command, shown):
    b = CliConfigBuilder()
    ctx = b.submode_context(command)
    if misuse == "exit_unopened":
        with pytest.raises(RuntimeError) as err:
            ctx.__exit__(None, None, None)
        assert str(err.value) == "submode context %s is not open" % shown
    else:
        with ctx:
            pass
        with pytest.raises(RuntimeError) as err:
            ctx.__enter__()
        assert str(err.value) == "submode context %s was already entered" % shown
