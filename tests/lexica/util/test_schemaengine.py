"""The schema engine: the schema language, its errors, Path matching and merge_dict."""
import pytest

from pelorin.lexica.util import merge_dict
from pelorin.lexica.util.exceptions import (
    SchemaClassError,
    SchemaEmptyParserError,
    SchemaMissingKeyError,
    SchemaTypeError,
    SchemaUnsupportedKeyError,
    SchemaValueError,
)
from pelorin.lexica.util.schemaengine import And, Any, Optional, Or, Path, Schema, Use

INTERFACES = {
    "interface": {
        Any(): {
            "status": Or("up", "down"),
            "mtu": int,
            Optional("description"): str,
            Optional("ipv4"): {Any(): {"ip": str, "prefix_length": And(int, lambda n: 0 <= n <= 32)}},
            Optional("vlans"): [int],
        }
    }
}


def good():
    return {
        "interface": {
            "eth0": {"status": "up", "mtu": 1500, "ipv4": {"10.0.0.1/24": {"ip": "10.0.0.1", "prefix_length": 24}}},
            "eth1": {"status": "down", "mtu": 9000, "description": "uplink", "vlans": [1, 2]},
        }
    }


def test_valid_data_comes_back_unchanged_and_as_the_same_object():
    data = good()
    assert Schema(INTERFACES).validate(data) is data
    assert Schema(INTERFACES).is_valid(data)


def test_missing_keys_are_collected_with_full_paths():
    data = good()
    del data["interface"]["eth0"]["mtu"]
    del data["interface"]["eth1"]["status"]
    with pytest.raises(SchemaMissingKeyError) as info:
        Schema(INTERFACES).validate(data, command="show interfaces")
    e = info.value
    assert e.keys == ["mtu", "status"]
    assert e.missing_list == [["interface", "eth0", "mtu"], ["interface", "eth1", "status"]]
    assert str(e) == ("Show Command: show interfaces\n"
                      "Missing keys: [['interface', 'eth0', 'mtu'], ['interface', 'eth1', 'status']]")


def test_unsupported_keys_name_their_location():
    data = good()
    data["interface"]["eth0"]["speed"] = 10
    data["interface"]["eth0"]["duplex"] = "full"
    with pytest.raises(SchemaUnsupportedKeyError) as info:
        Schema(INTERFACES).validate(data)
    assert info.value.path == ["interface", "eth0"]
    assert info.value.keys == ["speed", "duplex"]
    assert str(info.value) == "interface.eth0: Unsupported keys: ['speed', 'duplex']"


@pytest.mark.parametrize(
    "change, exc, text",
    [
        (lambda d: d["interface"]["eth0"].update(mtu="big"), SchemaTypeError,
         "interface.eth0.mtu: Expected type '<class 'int'>' but got type 'big'(<class 'str'>)"),
        (lambda d: d["interface"]["eth0"].update(status="sideways"), SchemaValueError,
         "interface.eth0.status: Expected 'Or('up', 'down')' but got 'sideways'"),
        (lambda d: d["interface"]["eth1"].update(vlans=[1, "x"]), SchemaTypeError,
         "interface.eth1.vlans.1: Expected type '<class 'int'>' but got type 'x'(<class 'str'>)"),
        (lambda d: d["interface"]["eth1"].update(vlans=5), SchemaTypeError,
         "interface.eth1.vlans: Expected type '<class 'list'>' but got type '5'(<class 'int'>)"),
        (lambda d: d["interface"].update(eth0=[]), SchemaTypeError,
         "interface.eth0: Expected type '<class 'dict'>' but got type '[]'(<class 'list'>)"),
    ],
    ids=["type", "or-value", "list-element", "list-type", "dict-type"],
)
def test_mismatches(change, exc, text):
    data = good()
    change(data)
    with pytest.raises(exc) as info:
        Schema(INTERFACES).validate(data)
    assert str(info.value) == text


def test_callable_check_failure_is_a_value_error():
    data = good()
    data["interface"]["eth0"]["ipv4"]["10.0.0.1/24"]["prefix_length"] = 40
    with pytest.raises(SchemaValueError) as info:
        Schema(INTERFACES).validate(data)
    assert str(info.value).startswith("interface.eth0.ipv4.10.0.0.1/24.prefix_length: Expected '<function")


def test_or_reports_the_alternative_that_got_furthest():
    schema = {"a": Or({"x": int}, int)}
    with pytest.raises(SchemaTypeError) as info:
        Schema(schema).validate({"a": {"x": "no"}})
    assert info.value.path == ["a", "x"]
    with pytest.raises(SchemaMissingKeyError) as info:
        Schema(schema).validate({"a": {}})
    assert info.value.missing_list == [["a", "x"]]


def test_list_of_schemas_reports_the_alternative_that_knew_the_key():
    # {"y": 1} is no {"x": int} (unknown key y) and no {"y": str} (y of the wrong type): the second
    # alternative named y, so its error is the one reported.
    with pytest.raises(SchemaTypeError) as info:
        Schema({"a": [{"x": int}, {"y": str}]}).validate({"a": [{"x": 1}, {"y": 1}]})
    assert str(info.value) == "a.1.y: Expected type '<class 'str'>' but got type '1'(<class 'int'>)"


@pytest.mark.parametrize("empty", [{}, None], ids=["empty-dict", "none"])
def test_empty_output(empty):
    with pytest.raises(SchemaEmptyParserError) as info:
        Schema(INTERFACES).validate(empty, command="show x")
    assert str(info.value) == "Show Command: show x\nParser Output is empty"


def test_non_dict_output_is_a_type_error():
    with pytest.raises(SchemaTypeError) as info:
        Schema(INTERFACES).validate(["not", "a", "dict"])
    assert info.value.path == []


def test_use_converts_into_a_copy_and_leaves_input_alone():
    schema = {"n": Use(int), Optional("mtu", default=1500): int, "inner": {"v": Use(str.upper)}}
    data = {"n": "5", "inner": {"v": "up"}}
    out = Schema(schema).validate(data)
    assert out == {"n": 5, "mtu": 1500, "inner": {"v": "UP"}}
    assert data == {"n": "5", "inner": {"v": "up"}}


def test_container_default_is_not_shared_between_outputs():
    schema = Schema({"a": int, Optional("vlans", default=[]): [int], Optional("mtu", default=1500): int})
    first = schema.validate({"a": 1})
    first["vlans"].append(5)
    assert schema.validate({"a": 2}) == {"a": 2, "vlans": [], "mtu": 1500}


def test_use_failures():
    with pytest.raises(SchemaClassError) as info:
        Schema({"n": Use(int)}).validate({"n": "five"})
    assert str(info.value).startswith("n: Could not instantiate class 'int' with 'five'\nDetails: ")

    def boom(value):
        raise ValueError("no good")

    with pytest.raises(SchemaValueError) as info:
        Schema({"n": Use(boom)}).validate({"n": 1})
    assert str(info.value) == "n: Expected 'Use(boom)' but got '1'\nDetails: 'no good'"


def test_keyboard_interrupt_in_a_check_passes_through():
    def stop(value):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Schema({"n": Or(stop, int)}).validate({"n": 1})


def test_type_keys_and_literal_values():
    schema = {str: int, 5: "five", Optional(None): None}
    assert Schema(schema).is_valid({"a": 1, 5: "five"})
    with pytest.raises(SchemaUnsupportedKeyError):
        Schema({str: int}).validate({1: 1})
    with pytest.raises(SchemaValueError):
        Schema({5: "five"}).validate({5: "six"})


def test_nested_schema_objects_and_recursive_schemas():
    leaf = Schema({"v": int})
    assert Schema({"a": leaf}).is_valid({"a": {"v": 1}})
    tree = {"name": str}
    tree[Optional("children")] = [tree]
    data = {"name": "root", "children": [{"name": "a", "children": [{"name": "b"}]}]}
    assert Schema(tree).validate(data) is data
    assert not Schema(tree).is_valid({"name": "root", "children": [{"name": 1}]})


@pytest.mark.parametrize(
    "make",
    [lambda: Or(), lambda: And(), lambda: Use(5), lambda: Schema({"a": Optional("b")}),
     lambda: Schema({"a": int, Optional("a"): str}), lambda: Schema({str: int, Optional(Any(), default=1): int})],
    ids=["empty-or", "empty-and", "use-not-callable", "optional-as-value", "duplicate-key", "default-on-wildcard"],
)
def test_malformed_schemas_are_refused(make):
    with pytest.raises(TypeError):
        make()


def test_self_referencing_output_raises_recursion_error():
    data = {"a": 1}
    data["self"] = data
    schema = {"a": int}
    schema[Optional("self")] = schema
    with pytest.raises(RecursionError):
        Schema(schema).validate(data)


def test_deep_output_raises_recursion_error():
    schema = {}
    schema[Optional("n")] = schema
    deep = {}
    node = deep
    for _ in range(100000):
        node["n"] = {}
        node = node["n"]
    with pytest.raises(RecursionError):
        Schema(schema).validate(deep)


@pytest.mark.parametrize(
    "selected, row, expected",
    [
        (["hardware", "memory"], ("hardware", "memory", "total"), True),
        ([".*", "version"], ("platform", "version"), True),
        (["eth1"], ("eth10", "mtu"), False),
        (["a", "b"], ("a",), False),
        (["vlan", "1.*"], ("vlan", 10, "name"), True),
        (["a["], ("a[",), True),
        ([["x", "y"], ["b"]], ("b", "c"), True),
        ([], ("anything",), True),
    ],
    ids=["prefix", "pattern", "fullmatch-only", "longer-than-row", "int-key", "bad-pattern-literal",
         "path-of-paths", "empty"],
)
def test_path_matching(selected, row, expected):
    assert (Path(selected) == Path(row)) is expected


def test_path_is_unhashable_and_compares_only_with_paths():
    with pytest.raises(TypeError):
        hash(Path(["a"]))
    assert Path(["a"]) != ("a",)


@pytest.mark.parametrize("path, length", [({"a": 1, "b": 2, "c": 3}, 3), (["a", "b"], 2), ("ab", 2)],
                         ids=["dict", "list", "text"])
def test_path_reads_a_replaced_path_attribute_as_a_sequence(isolated, path, length):
    out = isolated("""
        from pelorin.lexica.util.schemaengine import Path
        p = Path(("x",))
        p.path = %r
        print(len(p), p == Path(("a", "b", "c")), Path(["a"]) == p)
    """ % (path,))
    assert out.split() == [str(length), "True", "True"]


def test_merge_dict_in_place():
    target = {"a": {"b": 1, "c": 1}, "k": "old"}
    source = {"a": {"c": 2, "d": {"e": 3}}, "k": "new", "n": [1]}
    assert merge_dict(target, source) is target
    assert target == {"a": {"b": 1, "c": 2, "d": {"e": 3}}, "k": "new", "n": [1]}
    assert target["n"] is source["n"]


@pytest.mark.parametrize(
    "kwargs, expected",
    [({}, "new"), ({"ignore_update": True}, "old"), ({"update": True, "ignore_update": True}, "new")],
    ids=["default", "ignore-update", "update-wins"],
)
def test_merge_dict_conflicts(kwargs, expected):
    target = {"x": {"k": "old"}}
    merge_dict(target, {"x": {"k": "new"}}, **kwargs)
    assert target == {"x": {"k": expected}}


@pytest.mark.parametrize("args,text", [
    (([], {}), "the first argument of merge_dict() must be a dict, not list"),
    (({}, "x"), "the second argument of merge_dict() must be a dict, not str"),
], ids=["first", "second"])
def test_merge_dict_refuses_non_dicts(args, text):
    with pytest.raises(TypeError) as info:
        merge_dict(*args)
    assert str(info.value) == text


def test_merge_dict_refuses_deep_cycles():
    a, b = {}, {}
    a["x"], b["x"] = a, b
    with pytest.raises(RecursionError):
        merge_dict(a, b)
