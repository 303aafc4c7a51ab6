"""Lexica: construction, context methods, validation with fall-back, key selection."""
import logging

import pytest

from pelorin.lexica import Lexica
from pelorin.lexica import _lexica
from pelorin.lexica.util.exceptions import (
    InvalidCommandError,
    SchemaEmptyParserError,
    SchemaMissingKeyError,
    SchemaTypeError,
    SchemaUnsupportedKeyError,
)
from pelorin.lexica.util.schemaengine import Any, Optional
from wirelet.core.errors import SubCommandFailure


class ShowThing(Lexica):
    """A parser whose contexts return what the test put in `outputs`, and remember the calls."""

    schema = {"thing": {Any(): {"state": str, "count": int}}, Optional("extra"): str}
    command = "show thing"

    def __init__(self, device, outputs=None, **kwargs):
        super().__init__(device, **kwargs)
        self.outputs = outputs or {}
        self.calls = []

    def _run(self, context, kwargs):
        self.calls.append((context, kwargs))
        value = self.outputs[context]
        if isinstance(value, BaseException):
            raise value
        return value

    def cli(self, **kwargs):
        return self._run("cli", kwargs)

    def xml(self, **kwargs):
        return self._run("xml", kwargs)




def full():
    return {"thing": {"a": {"state": "up", "count": 1}, "b": {"state": "down", "count": 2}}}


def partial():
    return {"thing": {"a": {"state": "up"}}}


@pytest.fixture(autouse=True)
def tracing_off():
    before = Lexica.key_traceable
    Lexica.key_traceable = False
    yield
    Lexica.key_traceable = before


# -- construction --------------------------------------------------------------------------------

def test_defaults():
    device = object()
    p = Lexica(device)
    assert p.device is device and p.context == ["cli"] and p.parsed_output is None
    assert Lexica.CONTEXT_LIST == ("cli", "xml", "yang", "rest") and Lexica.DEFAULT_CONTEXT == "cli"
    assert Lexica.schema is None and Lexica.command is None and Lexica.key_traceable is False


@pytest.mark.parametrize(
    "given, expected",
    [("xml", ["xml"]), (["cli", "xml", "cli"], ["cli", "xml"]), (("xml", "cli"), ["xml", "cli"]), ([], [])],
    ids=["text", "repeats", "tuple", "empty"],
)
def test_context_list(given, expected):
    assert Lexica(None, context=given).context == expected


def test_unknown_context_is_asserted():
    p = Lexica.__new__(Lexica)
    with pytest.raises(AssertionError) as info:
        p.__init__("dev", context=["cli", "netconf"], command="x")
    assert str(info.value) == "unknown context netconf supplied in parser"
    assert p.device == "dev" and "context" not in vars(p) and "command" not in vars(p)


def test_context_is_keyword_only_and_not_iterable():
    with pytest.raises(TypeError):
        Lexica(None, "cli")
    with pytest.raises(TypeError):
        Lexica(None, context=5)


def test_keywords_become_attributes_but_not_parsed_output():
    p = Lexica(None, command="show x", parsed_output={"a": 1})
    assert p.command == "show x" and Lexica.command is None and p.parsed_output is None


def test_subclass_default_context_does_not_change_the_default():
    class Mine(Lexica):
        DEFAULT_CONTEXT = "xml"

    assert Mine(None).context == ["cli"]


def test_call_parser_missing_method():
    p = Lexica(None)
    with pytest.raises(AttributeError) as info:
        p.call_parser("yang")
    assert str(info.value) == ("'yang' has not been defined in class 'Lexica'.Make sure the parser object "
                               "has correct context method associate with.")
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert info.value.__suppress_context__ is True
    assert ShowThing(None).call_parser(context="cli").__name__ == "cli"


def test_call_parser_error_chains_to_nothing_inside_a_handler():
    p = Lexica(None)
    with pytest.raises(AttributeError) as info:
        try:
            raise ValueError("being handled")
        except ValueError:
            p.call_parser("rest")
    assert info.value.__context__ is None and info.value.__suppress_context__ is True


# -- parse -------------------------------------------------------------------------------------------

def test_valid_first_context_never_calls_the_next():
    p = ShowThing(None, {"cli": full(), "xml": None}, context=["cli", "xml"])
    assert p.parse(vrf="x") == full()
    assert p.calls == [("cli", {"vrf": "x"})]
    assert p.schema_validated is True and p.parsed_output == full()


def test_fall_back_merges_the_next_context(caplog):
    xml = {"thing": {"a": {"state": "down", "count": 5}}}
    p = ShowThing(None, {"cli": {"thing": {"a": {"state": "up"}}}, "xml": xml}, context=["cli", "xml"])
    with caplog.at_level(logging.INFO, logger="pelorin.lexica._lexica"):
        out = p.parse()
    assert "Context 'cli' did not satisfy all the schema keys checking now with 'xml'" in caplog.messages
    # The merge keeps what cli found; the recorded missing path then selects what cli lacked.
    assert p.parsed_output == {"thing": {"a": {"state": "up", "count": 5}}}
    assert out == {"thing": {"a": {"count": 5}}}


def test_fall_back_with_selection_that_matches_nothing_returns_everything():
    p = ShowThing(None, {"cli": partial(), "xml": full()}, context=["cli", "xml"])
    out = p.parse(selected_keys=[["nothing"]])
    assert out == p.parsed_output and p.key_unmatched == ["nothing"] and p.schema_not_validated is False


def test_missing_keys_at_the_last_context_are_raised_with_the_parser():
    p = ShowThing(None, {"cli": partial()})
    with pytest.raises(SchemaMissingKeyError) as info:
        p.parse()
    assert info.value.parser is p
    assert str(info.value) == "Show Command: show thing\nMissing keys: [['thing', 'a', 'count']]"


@pytest.mark.parametrize(
    "output, exc",
    [({}, SchemaEmptyParserError), ({"thing": {}, "bogus": 1}, SchemaUnsupportedKeyError)],
    ids=["empty", "unsupported"],
)
def test_final_schema_errors_pass_unchanged(output, exc):
    p = ShowThing(None, {"cli": output, "xml": full()}, context=["cli", "xml"])
    with pytest.raises(exc):
        p.parse()
    assert [c for c, _ in p.calls] == ["cli"]


def test_other_schema_errors_are_wrapped():
    p = ShowThing(None, {"cli": {"thing": {"a": {"state": 1, "count": 1}}}})
    with pytest.raises(Exception) as info:
        p.parse()
    assert type(info.value) is Exception
    assert isinstance(info.value.__cause__, SchemaTypeError)
    # the headline, then the schema error's own text: the failing key path and what it holds
    assert str(info.value) == "Parser ShowThing schema checking failed\n" + str(info.value.__cause__)
    assert "thing.a.state: Expected type" in str(info.value)


def test_non_dict_output_with_schema_is_wrapped():
    p = ShowThing(None, {"cli": ["a", "list"]})
    with pytest.raises(Exception, match="^Parser ShowThing schema checking failed\n") as info:
        p.parse()
    assert isinstance(info.value.__cause__, SchemaTypeError)


def test_malformed_schema_is_wrapped():
    p = ShowThing(None, {"cli": full()}, schema={"a": Optional("b")})
    with pytest.raises(Exception, match="^Parser ShowThing schema checking failed\nTypeError: ") as info:
        p.parse()
    assert isinstance(info.value.__cause__, TypeError)


def test_sub_command_failure_in_first_context_becomes_invalid_command():
    failure = SubCommandFailure("rejected")
    p = ShowThing(None, {"cli": failure})
    with pytest.raises(InvalidCommandError) as info:
        p.parse()
    assert str(info.value) == "Invalid command has been executed"
    assert info.value.__cause__ is failure


def test_sub_command_failure_in_later_context_passes_unchanged():
    failure = SubCommandFailure("rejected")
    p = ShowThing(None, {"cli": partial(), "xml": failure}, context=["cli", "xml"])
    with pytest.raises(SubCommandFailure) as info:
        p.parse()
    assert info.value is failure


def test_missing_context_method_surfaces_when_reached():
    p = ShowThing(None, {"cli": partial()}, context=["cli", "yang"])
    with pytest.raises(AttributeError, match="'yang' has not been defined in class 'ShowThing'"):
        p.parse()


def test_selected_keys_narrow_to_a_new_dict():
    p = ShowThing(None, {"cli": full()})
    out = p.parse(selected_keys=[["thing", "a"]])
    assert out == {"thing": {"a": {"state": "up", "count": 1}}}
    assert p.parsed_output == full()


def test_selected_keys_with_patterns():
    p = ShowThing(None, {"cli": full()})
    assert p.parse(selected_keys=[["thing", ".*", "count"]]) == {"thing": {"a": {"count": 1}, "b": {"count": 2}}}


def test_empty_selection_selects_nothing():
    p = ShowThing(None, {"cli": full()})
    assert p.parse(selected_keys=[]) == full()


@pytest.mark.parametrize("schema", [ShowThing.schema, None], ids=["with-schema", "without-schema"])
def test_unmatched_selection_single_context_raises_key_error(schema):
    p = ShowThing(None, {"cli": full()}, schema=schema)
    with pytest.raises(KeyError) as info:
        p.parse(selected_keys=[["nope"]])
    assert info.value.args == ("The selected key '['nope']' is not found in parser output, key selection failed",)
    assert p.key_unmatched == ["nope"] and p.schema_not_validated is (schema is None)
    assert type(info.value.__context__).__name__ == "ParseSelectedKeysException"


def test_unmatched_selection_several_contexts_returns_output():
    p = ShowThing(None, {"cli": full()}, context=["cli", "xml"])
    assert p.parse(selected_keys=[["nope"]]) == full()


def test_without_schema_only_first_context_runs_and_output_must_be_a_dict():
    p = ShowThing(None, {"cli": ["a"], "xml": full()}, schema=None, context=["cli", "xml"])
    with pytest.raises(TypeError) as info:
        p.parse()
    assert str(info.value) == ("Output of parser '%s'.'cli' is of type '<class 'list'>' while the parser "
                               "output should be a 'dict'." % p)
    for falsy in ([], None):
        p = ShowThing(None, {"cli": falsy}, schema=None)
        assert p.parse() is falsy


def test_messages_keep_any_text(caplog):
    # Text the device gave may hold undecodable bytes (surrogate escapes): messages show it as is.
    odd = "\udcff"

    class Odd(ShowThing):
        CONTEXT_LIST = ("cli", "xml" + odd)

        def __str__(self):
            return "parser" + odd

    setattr(Odd, "xml" + odd, ShowThing.xml)
    p = Odd(None, {"cli": ["x" + odd]}, schema=None)
    with pytest.raises(TypeError) as info:
        p.parse()
    assert str(info.value) == ("Output of parser 'parser%s'.'cli' is of type '<class 'list'>' while the parser "
                               "output should be a 'dict'." % odd)
    p = Odd(None, {"cli": partial(), "xml": full()}, context=["cli", "xml" + odd])
    with caplog.at_level(logging.INFO, logger="pelorin.lexica._lexica"):
        p.parse()
    assert "Context 'cli' did not satisfy all the schema keys checking now with 'xml%s'" % odd in caplog.messages


def test_empty_context_list_returns_none():
    p = ShowThing(None, {}, context=[])
    assert p.parse() is None and p.calls == []


def test_context_keyword_of_parse_is_ignored():
    p = ShowThing(None, {"cli": full(), "xml": None})
    p.parse(context="xml")
    assert [c for c, _ in p.calls] == ["cli"]


def test_patched_module_names_are_obeyed(monkeypatch):
    seen = []

    class Spy:
        def __init__(self, schema):
            seen.append(schema)

        def validate(self, data, command=None):
            return {"validated": True}

    monkeypatch.setattr(_lexica, "Schema", Spy)
    p = ShowThing(None, {"cli": full()})
    assert p.parse() == {"validated": True} and seen == [ShowThing.schema]


def test_module_exports():
    for name in ("Schema", "Path", "Any", "merge_dict", "KeyLedger", "SchemaEmptyParserError", "SchemaMissingKeyError",
                 "ParseSelectedKeysException", "InvalidCommandError", "SchemaUnsupportedKeyError", "ListDict",
                 "banner", "wirelet", "logger", "classproperty", "tclparser"):
        assert hasattr(_lexica, name), name
    assert _lexica.logger.name == "pelorin.lexica._lexica"
