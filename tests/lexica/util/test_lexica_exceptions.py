"""The parser exception family: class tree, messages, stored attributes."""
import logging

import pytest

from pelorin.lexica.util import exceptions as E


def test_class_tree_and_docs():
    schema_errors = [
        E.SchemaMissingKeyError, E.SchemaTypeError, E.SchemaValueError, E.SchemaUnsupportedKeyError,
        E.SchemaClassError, E.SchemaFallbackError, E.SchemaFallbackLoopError, E.SchemaFallbackCall,
    ]
    assert all(cls.__bases__ == (E.SchemaError,) for cls in schema_errors)
    for cls in (E.SchemaError, E.SchemaEmptyParserError, E.ParseSelectedKeysException, E.InvalidCommandError):
        assert cls.__bases__ == (Exception,)
    assert E.SchemaError.__doc__ == "Error during Schema validation."
    assert E.InvalidCommandError.__doc__ == "Error during invalid command execution"
    assert E.SchemaMissingKeyError.__doc__ is None
    assert E.SchemaMissingKeyError.__module__ == "pelorin.lexica.util.exceptions"


def test_schema_error_handler_catches_only_schema_errors():
    with pytest.raises(E.SchemaError):
        raise E.SchemaMissingKeyError([], ["a"])
    with pytest.raises(E.SchemaError):
        raise E.SchemaUnsupportedKeyError([], ["a"])
    for exc in (E.SchemaEmptyParserError({}), E.InvalidCommandError(), E.ParseSelectedKeysException()):
        with pytest.raises(Exception) as info:
            try:
                raise exc
            except E.SchemaError:  # pragma: no cover - must not catch
                pytest.fail("caught by a SchemaError handler")
        assert info.value is exc


@pytest.mark.parametrize(
    "path, expected",
    [([], None), (None, None), (["a", 1, None], "a.1.None"), ([""], ""), (["", ""], ".")],
    ids=["empty", "none", "mixed", "one-empty-item", "two-empty-items"],
)
def test_join_path(path, expected):
    assert E.SchemaError.joinPath(None, path) == expected


def test_missing_key_without_path_dedups():
    path, keys = [], ["a", "b", "a"]
    e = E.SchemaMissingKeyError(path, keys)
    assert e.missing_list == ["a", "b"]
    assert e.args == ("Missing keys: ['a', 'b']",)
    assert e.path is path and e.keys is keys


def test_missing_key_with_command_and_number_keys():
    assert str(E.SchemaMissingKeyError([], ["a"], "show version")) == "Show Command: show version\nMissing keys: ['a']"
    assert str(E.SchemaMissingKeyError([], [1, 2])) == "Missing keys: [1, 2]"


def test_missing_key_pairs_path_elements_with_keys():
    first, second = ["x"], ["y", "z"]
    e = E.SchemaMissingKeyError([first, second], ["k", "z"])
    assert e.missing_list == [["x", "k"], ["y", "z"]]
    assert first == ["x"] and second == ["y", "z"]
    assert len(E.SchemaMissingKeyError([["a"], ["b"], ["c"]], ["k"]).missing_list) == 1
    assert len(E.SchemaMissingKeyError([["a"]], ["k", "l", "m"]).missing_list) == 1


def test_format_again_changes_list_not_args():
    e = E.SchemaMissingKeyError([], ["a"])
    assert e.format([], ["b"]) == "Missing keys: ['b']"
    assert e.missing_list == ["b"]
    assert e.args == ("Missing keys: ['a']",)


def test_unsupported_key_with_path():
    e = E.SchemaUnsupportedKeyError(["a", 1], ["x", 2, "x"])
    assert str(e) == "a.1: Unsupported keys: ['x', '2', 'x']"
    assert e.unsupported_keys == [["a", 1, "x"], ["a", 1, 2], ["a", 1, "x"]]


def test_unsupported_key_without_path():
    e = E.SchemaUnsupportedKeyError([], ["x", "x"])
    assert str(e) == "Unsupported keys: ['x', 'x']"
    assert e.unsupported_keys == ["x"]
    assert str(E.SchemaUnsupportedKeyError([], [1, 2])) == "Unsupported keys: ['1', '2']"
    assert str(E.SchemaUnsupportedKeyError([""], ["k"])) == "Unsupported keys: ['k']"


@pytest.mark.parametrize("command", [None, 0, ""], ids=["none", "zero", "empty"])
def test_false_command_adds_no_line(command):
    assert str(E.SchemaEmptyParserError({}, command)) == "Parser Output is empty"
    assert str(E.InvalidCommandError(command)) == "Invalid command has been executed"


def test_empty_and_invalid_with_command():
    assert str(E.SchemaEmptyParserError({}, "show x")) == "Show Command: show x\nParser Output is empty"
    assert str(E.InvalidCommandError()) == "Invalid command has been executed"
    assert str(E.InvalidCommandError(command="show x")) == "Show Command: show x\nInvalid command has been executed"


def test_parse_selected_keys_exception_has_no_args():
    e = E.ParseSelectedKeysException()
    assert e.args == () and str(e) == ""
    with pytest.raises(TypeError):
        E.ParseSelectedKeysException("x")


@pytest.mark.parametrize(
    "exc, text",
    [
        (E.SchemaValueError([], 1, 2), "Expected '1' but got '2'"),
        (E.SchemaValueError(["a", "b"], 1, 2, "why", "show x"), "Show Command: show x\na.b: Expected '1' but got '2'\nDetails: 'why'"),
        (E.SchemaValueError([], 1, 2, ("one",)), "Expected '1' but got '2'\nDetails: 'one'"),
        (E.SchemaTypeError([], int, "x"), "Expected type '<class 'int'>' but got type 'x'(<class 'str'>)"),
        (E.SchemaTypeError(["k"], int, "x"), "k: Expected type '<class 'int'>' but got type 'x'(<class 'str'>)"),
        (E.SchemaClassError([], int, "x"), "Could not instantiate class '<class 'int'>' with 'x'"),
        (E.SchemaClassError(["p"], int, "x"), "p: Could not instantiate class 'int' with 'x'"),
        (E.SchemaFallbackError([], {}), "None not found in {}"),
        (E.SchemaFallbackError(["a", "b"], "d"), "a.b not found in d"),
        (E.SchemaFallbackLoopError([], []), "cannot fallback to self: 'None'"),
        (E.SchemaFallbackLoopError(["a.b"], ["a", "b"]), "cannot fallback to self: 'a.b'"),
        (E.SchemaFallbackLoopError(["a"], ["b"], "c"), "Show Command: c\nDetected infinite fallback loop: 'a' <---> 'b'"),
    ],
    ids=["value", "value-full", "value-tuple-detail", "type", "type-path", "class", "class-path",
         "fallback-empty", "fallback", "loop-empty", "loop-self-by-text", "loop"],
)
def test_messages(exc, text):
    assert exc.args == (text,)


ODD = "\udcff"  # a byte the device printed that did not decode


@pytest.mark.parametrize(
    "exc, text",
    [
        (lambda: E.SchemaValueError([ODD], 1, "v" + ODD), ODD + ": Expected '1' but got 'v" + ODD + "'"),
        (lambda: E.SchemaTypeError([], int, ODD), "Expected type '<class 'int'>' but got type '" + ODD + "'(<class 'str'>)"),
        (lambda: E.SchemaClassError([ODD], int, ODD), ODD + ": Could not instantiate class 'int' with '" + ODD + "'"),
        (lambda: E.SchemaUnsupportedKeyError([ODD], [ODD]), ODD + ": Unsupported keys: " + str([ODD])),
        (lambda: E.SchemaFallbackError([ODD], ODD), ODD + " not found in " + ODD),
        (lambda: E.SchemaFallbackLoopError([ODD], ["b"]), "Detected infinite fallback loop: '" + ODD + "' <---> 'b'"),
    ],
    ids=["value", "type", "class", "unsupported", "fallback", "loop"],
)
def test_messages_keep_any_text(exc, text):
    assert exc().args == (text,)


@pytest.mark.parametrize("detail", [None, 0, "", [], ()], ids=["none", "zero", "empty", "list", "tuple"])
def test_false_detail_adds_no_line(detail):
    assert str(E.SchemaValueError([], 1, 2, detail)) == "Expected '1' but got '2'"


def test_type_error_keeps_raw_path_and_values():
    path = ["a", 1]
    e = E.SchemaTypeError(path, int, "x")
    assert e.path is path and e.data == "x" and e.type is int


def test_fallback_call_logs_and_keeps_path(monkeypatch):
    records = []
    monkeypatch.setattr(E.log, "info", lambda msg, *a: records.append((msg, a)))
    path = ["a", "b"]
    e = E.SchemaFallbackCall(path, "xml", command="show x")
    assert e.args == (path,) and e.path is path
    assert records == [("Show Command: show x\nxml parser fallback type has been used", ())]


def test_module_logger_is_outside_registry():
    assert isinstance(E.log, logging.Logger)
    assert E.log.name == "pelorin.lexica.util.exceptions"
    assert E.log.parent is None
    assert logging.getLogger("pelorin.lexica.util.exceptions") is not E.log


def test_subclass_format_is_used():
    class Mine(E.SchemaValueError):
        def format(self, *args):
            return "mine"

    assert str(Mine([], 1, 2)) == "mine"


def test_wrong_arguments_are_refused():
    with pytest.raises(TypeError):
        E.SchemaMissingKeyError([])
    with pytest.raises(TypeError):
        E.SchemaFallbackError([], {}, "c", "extra")
