"""Sift: integer comparison of the value under a key, and the values of a key."""

import logging

import pytest

from olvane.datastructures.listdict import IndexMarker, Row
from pelorin.utils import Sift

INTF = {"intf": {"Eth1": {"mtu": 1500, "speed": 10}, "Eth2": {"mtu": 9000}}}


def paths(sift):
    return [row.path for row in sift]


@pytest.fixture
def intf():
    return Sift(INTF)


# --- value_operator -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, op, value, expected",
    [
        ("mtu", ">", 2000, [("intf", "Eth2", "mtu")]),
        ("mtu", ">", "2000", [("intf", "Eth2", "mtu")]),
        ("mtu", ">", 2000.9, [("intf", "Eth2", "mtu")]),
        ("mtu", "<", 2000, [("intf", "Eth1", "mtu")]),
        ("mtu", ">=", 9000, [("intf", "Eth2", "mtu")]),
        ("mtu", "<=", 1500, [("intf", "Eth1", "mtu")]),
        ("mtu", "!=", 1500, [("intf", "Eth2", "mtu")]),
        ("speed", "==", 10, [("intf", "Eth1", "speed")]),
        ("vlan", "=>", 1, []),
    ],
    ids=["gt", "gt-text", "gt-float", "lt", "ge", "le", "ne", "eq-skips-rows-without-key", "absent-key-any-operator"],
)
def test_value_operator(intf, key, op, value, expected):
    assert paths(intf.value_operator(key, op, value)) == expected


def test_value_operator_chains(intf):
    assert paths(intf.value_operator("mtu", ">=", 1500).value_operator("mtu", "<", 9000)) == [("intf", "Eth1", "mtu")]


def test_value_operator_reads_integer_text_in_rows():
    s = Sift({"a": {"n": "12"}, "b": {"n": " -3 "}})
    assert paths(s.value_operator("n", "<", 0)) == [("b", "n")]


@pytest.mark.parametrize("query", [Sift(INTF), Sift()], ids=["rows", "no-rows"])
def test_value_operator_bad_value(query):
    with pytest.raises(Exception, match=r"^2000\.5 must be of type int$") as info:
        query.value_operator("mtu", ">", "2000.5")
    assert isinstance(info.value.__context__, ValueError)


def test_value_operator_non_integer_found_value(intf, caplog):
    with caplog.at_level(logging.DEBUG, logger="pelorin.utils.sift"):
        with pytest.raises(Exception, match="^Eth1 must be of type int$"):
            intf.value_operator("intf", "==", 1)
    assert ("pelorin.utils.sift", logging.DEBUG, "Eth1 is not of type int") in caplog.record_tuples


def test_value_operator_unsupported_operator(intf):
    with pytest.raises(Exception, match="^Operator => is not supported$"):
        intf.value_operator("mtu", "=>", 1)


@pytest.mark.parametrize("value", [None, [1]], ids=["none", "list"])
def test_value_operator_unconvertible_kind(intf, value):
    with pytest.raises(TypeError):
        intf.value_operator("mtu", ">", value)


def test_value_operator_key_holding_a_list_fails_with_type_error():
    with pytest.raises(TypeError):
        Sift({"a": [1, 2]}).value_operator("a", ">", 0)


def test_evaluate_operator():
    s = Sift()
    assert s._evaluate_operator(2, 1, ">") is True
    assert s._evaluate_operator({1}, {1, 2}, "<") is True  # the platform's comparison, unchanged
    with pytest.raises(Exception, match="^Operator  > is not supported$"):
        s._evaluate_operator(2, 1, " >")


# --- get_values -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, expected",
    [
        ("mtu", [1500, 9000]),
        ("intf", ["Eth1", "Eth2"]),
        ("[1]", ["Eth1", "Eth2"]),
        ("[2]", ["mtu", "speed", "mtu"]),
        ("[0]", ["intf"]),
        ("[3]", []),
        ("[99999999999999999999999]", []),
        ("vlan", []),
    ],
    ids=["leaf", "dict-keys", "position-1", "position-2", "position-0", "position-beyond", "position-huge",
         "absent"],
)
def test_get_values(intf, key, expected):
    assert intf.get_values(key) == expected


@pytest.mark.parametrize(
    "index, expected",
    [(0, 1500), (-1, 9000), ("[1]", 9000), (5, []), ("[0:1]", [1500]), (":", [1500, 9000]),
     ("[::-1]", [9000, 1500]), ("[[1]]", 9000), ("-5:99", [1500, 9000])],
    ids=["first", "last", "bracketed", "beyond", "slice", "all", "reversed", "double-brackets", "clipped"],
)
def test_get_values_index(intf, index, expected):
    assert intf.get_values("mtu", index) == expected


@pytest.mark.parametrize(
    "index, error",
    [("a", ValueError), ("1:2:3:4", TypeError), ("::0", ValueError), ("[]", ValueError), ("1.5", ValueError)],
    ids=["letters", "four-parts", "zero-step", "only-brackets", "decimal"],
)
def test_get_values_bad_index(intf, index, error):
    with pytest.raises(error):
        intf.get_values("mtu", index)


def test_get_values_index_parts_shrinking_while_converted(intf):
    parts = []

    class Part(str):
        def __int__(self):
            parts.clear()  # the parts list goes while it is being read
            return 1

    class Text(str):
        def strip(self, chars):
            return self

        def split(self, sep):
            parts[:] = [Part("1"), Part("2"), Part("3")]
            return parts

    class Index:
        def __str__(self):
            return Text("1:2:3")

    assert intf.get_values("mtu", Index()) == [1500]  # slice(1), from the one part read


def test_get_values_of_lists_are_spliced_once():
    s = Sift({"vrf": {"names": ["a", "b"]}, "other": {"names": ["c"]}})
    assert s.get_values("names") == ["a", "b", "c"]


def test_get_values_list_elements_come_back_whole():
    s = Sift({"devs": [{"name": "r1", "os": "x"}, {"name": "r2"}], "n": 1})
    assert s.get_values("devs") == [{"name": "r1", "os": "x"}, {"name": "r2"}]


def test_get_values_keeps_duplicate_plain_values():
    assert Sift({"a": {"x": 1}, "b": {"x": 1}}).get_values("x") == [1, 1]


@pytest.mark.parametrize(
    "data, key, expected",
    [
        ({"names": ["a", "b"], "vrf": {"names": ["c"]}}, "names", ["a", "b", "c"]),
        ({"a": {"b": "a", "c": {"b": 1}}}, "b", ["a", 1]),
        ({"a": {"b": {"a": 1}, "c": {"d": 2}}}, "[2]", ["a", "d"]),
        ({"k": {"k": {"x": 1}}, "z": {"k": 2}}, "k", ["k", 2]),
    ],
    ids=["top-level-list-then-nested", "value-equal-to-a-higher-key", "position-equal-to-a-higher-key",
         "key-under-itself"],
)
def test_get_values_only_skips_rows_under_the_same_node(data, key, expected):
    assert Sift(data).get_values(key) == expected


def test_get_values_after_a_filter_uses_remaining_rows():
    s = Sift({"a": {"names": ["x", "y", "z"]}, "b": {"names": ["w"]}})
    assert s.not_contains("y").get_values("names") == ["x", "z", "w"]


def test_get_values_empty_list_leaf_and_markers():
    s = Sift({"a": {"b": [], "c": [[1, 2]]}})
    assert s.get_values("b") == [[]]
    assert s.get_values("c") == [[1, 2]]
    assert s.get_values("[2]") == [IndexMarker(0)]


def test_get_values_empty_dictionary_under_the_key_fails():
    with pytest.raises(IndexError):
        Sift({"a": {"b": {}}}).get_values("b")


@pytest.mark.parametrize("key, error", [(5, TypeError), (None, TypeError), ("", IndexError)],
                         ids=["int", "none", "empty-text"])
def test_get_values_bad_key(intf, key, error):
    with pytest.raises(error):
        intf.get_values(key)
    assert Sift().get_values(key) == []


def test_get_values_position_key_with_other_digits(intf):
    with pytest.raises(ValueError):
        intf.get_values("[\u00b2]")


def test_get_values_on_an_empty_query():
    assert Sift().get_values("x") == [] and Sift().get_values("x", 0) == []


def test_position_form_wins_over_a_key_written_that_way():
    s = Sift({"[1]": {"5": 1}})
    assert s.get_values("[1]") == ["5"]
    assert s.value_operator("[1]", "==", 5).count() == 1


def test_get_values_skips_rows_under_a_collected_node_whatever_else_their_path_holds():
    # Rows put in by hand may hold path elements that cannot be hashed; the row under the node
    # already collected is skipped all the same.
    s = Sift()
    for path in [("k", "x"), ("q", "r", "k", "z"), ("k", "x", ["u"], "w")]:
        s.paths.append(Row(path, 1))
    assert s.get_values("k") == ["x", "z"]


def test_get_values_called_again_from_a_key_comparison():
    inner = Sift({"x": {"p": 1, "q": 2}, "y": {"p": 3}})
    seen = []

    class Key(str):
        def __eq__(self, other):
            seen.append(inner.get_values("[0]"))
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    outer = Sift({"a": {"k": 1, "m": 2}, "b": {"k": 3}})
    assert outer.get_values(Key("k")) == [1, 3]
    assert seen and all(v == ["x", "y"] for v in seen)
