"""Sift: the query object, its rows, membership and key-value filters."""

import collections
import re

import pytest

import pelorin.utils
import pelorin.utils.sift as sift_module
from olvane.datastructures.listdict import IndexMarker, ListDict
from pelorin.utils import Sift

M = IndexMarker

INTF = {
    "intf": {
        "Eth1": {"status": "up", "mtu": 1500},
        "Eth2": {"status": "down", "mtu": 9000},
    }
}
BGP = {"vrf": {"default": {"neighbor": {"peer1": {"state": "up"}}}}}


def paths(sift):
    return [row.path for row in sift]


@pytest.fixture
def intf():
    return Sift(INTF)


# --- the query object -----------------------------------------------------------------------


def test_importable_from_the_package():
    assert pelorin.utils.Sift is sift_module.Sift
    assert "Sift" in dir(pelorin.utils)


def test_rows_in_store_order_with_markers_for_list_positions():
    s = Sift({"a": {"b": [{"c": 1}, {"c": 2}]}, "d": "x"})
    assert [tuple(r) for r in s] == [
        (("a", "b", M(0), "c"), 1),
        (("a", "b", M(1), "c"), 2),
        (("d",), "x"),
    ]
    assert s[1].path == ("a", "b", M(1), "c") and s[-1].value == "x"
    assert [tuple(r) for r in s[0:1]] == [(("a", "b", M(0), "c"), 1)]


@pytest.mark.parametrize("var", [None, {}, 0, "", []], ids=["none", "empty-dict", "zero", "empty-text", "empty-list"])
def test_empty_query(var):
    s = Sift(var)
    assert len(s) == 0 and s.count() == 0 and not s
    assert s.reconstruct() == {} and s.var == {} and s.var is not var


def test_no_argument_makes_an_empty_query():
    assert Sift().count() == 0 and Sift().reconstruct() == {}


def test_var_is_the_given_dictionary():
    d = {"a": 1}
    assert Sift(d).var is d


def test_store_is_a_listdict_equal_to_flattening_by_the_store():
    d = {"a": {"b": [1, {"c": []}], "e": {}}, 2: None}
    s = Sift(d)
    assert isinstance(s.paths, ListDict)
    assert s.paths == ListDict(d)
    assert s.reconstruct() == d


def test_rows_are_snapshotted_at_construction():
    d = {"a": 1}
    s = Sift(d)
    d["b"] = 2
    assert s.count() == 1


@pytest.mark.parametrize("bad", [5, "text", [1, 2]], ids=["int", "str", "list"])
def test_non_dictionary_is_refused_by_the_store(bad):
    with pytest.raises(TypeError):
        Sift(bad)


def test_deep_nesting_is_refused_cleanly():
    d = leaf = {}
    for _ in range(100000):
        leaf["k"] = {}
        leaf = leaf["k"]
    leaf["k"] = 1
    with pytest.raises(RecursionError):
        Sift(d)


# Operations that read the rows, with arguments; called on an object that is not a query, each
# reads `paths` from it as the operation's own code would, and fails there.
ROW_READERS = [
    ("__iter__", ()), ("__repr__", ()), ("__getitem__", (0,)), ("__len__", ()), ("contains", ("up",)),
    ("contains_key_value", ("mtu", 1500)), ("value_operator", ("mtu", ">", 1)), ("get_values", ("mtu",)),
    ("raw", ("intf",)), ("reconstruct", ()), ("_subdict", (Sift(INTF)[0], 0)),
    ("_contains", ("up", Sift(INTF)[0])), ("_contains_value_is_list", ([1], Sift(INTF)[0], ("a",), False, True)),
]
STRANGERS = [5, {"paths": 1}, collections.UserDict(a=1), object()]


@pytest.mark.parametrize("name, args", ROW_READERS, ids=[name for name, _ in ROW_READERS])
@pytest.mark.parametrize("stranger", STRANGERS, ids=["int", "dict", "userdict", "object"])
def test_operations_called_on_another_object_fail_cleanly(name, args, stranger):
    with pytest.raises(AttributeError, match="object has no attribute 'paths'"):
        getattr(Sift, name)(stranger, *args)


@pytest.mark.parametrize("stranger", STRANGERS, ids=["int", "dict", "userdict", "object"])
def test_dict_descriptor_serves_query_objects_alone(stranger):
    class Plain:
        pass

    def message(cls, call):
        with pytest.raises(TypeError) as caught:
            call(vars(cls)["__dict__"])
        return str(caught.value).replace("'%s'" % cls.__name__, "'<class>'", 1)

    for call in (lambda d: d.__get__(stranger), lambda d: d.__set__(stranger, {}), lambda d: d.__delete__(stranger)):
        assert message(Sift, call) == message(Plain, call)


def test_text_form(intf):
    assert repr(intf) == "Sift(paths={})".format(intf.paths)
    assert str(intf) == repr(intf)


def test_equality_compares_rows(intf):
    assert intf == Sift(INTF)
    assert intf != Sift({"x": 1})
    assert intf.contains("up") == Sift(INTF).contains("up")


@pytest.mark.parametrize("other", [{}, INTF, None, 5], ids=["empty-dict", "same-dict", "none", "int"])
def test_comparing_with_something_else_is_false(intf, other):
    assert (intf == other) is False
    assert (intf != other) is True


def test_filters_leave_the_source_untouched_and_share_rows(intf):
    before = list(intf)
    result = intf.contains("up")
    assert list(intf) == before and len(intf) == 4
    assert result[0] is intf[0]
    assert result.var == {}


def test_store_changes_are_seen_by_later_operations(intf):
    extra = Sift({"intf": {"Eth3": {"status": "up"}}})[0]
    intf.paths.append(extra)
    assert intf.count() == 5
    assert intf.contains("Eth3").reconstruct() == {"intf": {"Eth3": {"status": "up"}}}


def test_empty_result_can_still_be_used(intf):
    none = intf.contains("nothing")
    assert not none and none.count() == 0 and none.reconstruct() == {}
    assert none.contains("x").count() == 0 and none.get_values("mtu") == []


# --- raw -------------------------------------------------------------------------------------


def _str_to_list(text):
    # The key-path splitter, for the cases these tests use (bracketed or blank-separated keys).
    parts = re.sub(r"[\[\]]", " ", text).split()
    return [int(p) if re.fullmatch(r"-?\d+", p) else p for p in parts]


@pytest.fixture
def key_paths(monkeypatch):
    try:
        import pelorin.utils.attrfetch  # noqa: F401
    except ImportError:
        monkeypatch.setattr(sift_module, "str_to_list", _str_to_list, raising=False)


RAW = {"a": {"b": [{"c": 1}]}}


@pytest.mark.parametrize(
    "key, expected",
    [("[a][b][0][c]", 1), ("a b 0 c", 1), ("[a][b]", [{"c": 1}]), ("", RAW)],
    ids=["brackets", "blanks", "list", "empty-path"],
)
def test_raw_follows_a_key_path(key_paths, key, expected):
    assert Sift(RAW).raw(key) == expected


@pytest.mark.parametrize(
    "key, error",
    [("[a][x]", KeyError), ("[a][b][5]", IndexError), ("[a][b][0][c][0]", TypeError)],
    ids=["missing-key", "beyond-list", "into-leaf"],
)
def test_raw_failures(key_paths, key, error):
    with pytest.raises(error):
        Sift(RAW).raw(key)


def test_raw_missing_key_message(key_paths):
    with pytest.raises(KeyError) as info:
        Sift(RAW).raw("[a][x]")
    assert info.value.args[0] == "'x does not exists in the dictionary"


def test_raw_text_key_first_then_integer(key_paths):
    assert Sift({"a": "hello"}).raw("[a][1]") == "e"
    assert Sift({1: "x"}).raw("1") == "x"
    assert Sift({"1": "text", 1: "int"}).raw("1") == "text"


def test_raw_on_a_filtered_query_sees_only_its_rows(key_paths, intf):
    assert intf.contains("Eth2").raw("intf") == {"Eth2": {"status": "down", "mtu": 9000}}


# --- _find_item_value and _subdict ----------------------------------------------------------


def test_find_item_value():
    s = Sift({"vrf": {"default": {"id": 1}}})
    row = s[0]
    assert s._find_item_value(row, "vrf") == "default"
    assert s._find_item_value(row, "id") == 1
    with pytest.raises(ValueError):
        s._find_item_value(row, "nope")


def test_find_item_value_of_a_list_is_an_empty_list():
    s = Sift({"a": {"b": [1, 2]}})
    assert s._find_item_value(s[0], "b") == []


def test_subdict():
    s = Sift(RAW)
    row = s[0]
    assert s._subdict(row, -1) == RAW
    assert s._subdict(row, 1) == [{"c": 1}]
    assert s._subdict(row, 3) == 1


# --- contains / not_contains ----------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, kept",
    [
        ((1,), {}, True),
        (("b",), {}, True),
        (("a",), {"regex": True}, True),
        (("a.",), {"regex": True}, False),
        ((".*",), {}, False),
        ((".*",), {"regex": True}, True),
        (("1",), {}, False),
        ((1,), {"regex": True}, True),
    ],
    ids=["value", "key", "regex-full", "regex-prefix-only", "no-regex-pattern-text", "regex-any",
         "text-is-not-int", "number-as-pattern"],
)
def test_contains_tests_keys_and_value(args, kwargs, kept):
    s = Sift({"a": {"b": 1}})
    assert s.contains(*args, **kwargs).count() == (1 if kept else 0)
    assert s.not_contains(*args, **kwargs).count() == (0 if kept else 1)


def test_regex_skips_list_markers():
    s = Sift({"a": [1, 2]})
    assert s.contains(".*", regex=True).count() == 2
    assert s.contains("IndexMarker.*", regex=True).count() == 0


@pytest.mark.parametrize("value", ["up", 1500, "Eth2", "zzz", [1, 2]], ids=["up", "mtu", "key", "absent", "list"])
def test_contains_and_not_contains_partition_the_rows(intf, value):
    yes, no = intf.contains(value), intf.not_contains(value)
    assert sorted(map(id, yes)) + [] == sorted(map(id, yes))
    assert {id(r) for r in yes} | {id(r) for r in no} == {id(r) for r in intf}
    assert not ({id(r) for r in yes} & {id(r) for r in no})
    assert list(yes) == [r for r in intf if any(r is y for y in yes)]


LISTS = {"a": {"b": [1, 2]}, "c": 3}


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s: s.contains([1, 2]), [("a", "b", M(0)), ("a", "b", M(1))]),
        (lambda s: s.contains([1]), []),
        (lambda s: s.not_contains([1, 2]), [("c",)]),
        (lambda s: s.contains([1, 2], regex=True), []),
        (lambda s: s.not_contains([1, 2], regex=True), []),
        (lambda s: s.contains((1, 2)), []),
        (lambda s: s.not_contains((1, 2)), [("a", "b", M(0)), ("a", "b", M(1)), ("c",)]),
    ],
    ids=["list", "part-of-list", "not-list", "list-regex", "not-list-regex", "tuple", "not-tuple"],
)
def test_list_values(call, expected):
    assert paths(call(Sift(LISTS))) == expected


def test_list_value_inside_a_list_element():
    s = Sift({"a": [{"b": [1, 2]}, {"b": [3]}]})
    assert paths(s.contains([1, 2])) == [("a", M(0), "b", M(0)), ("a", M(0), "b", M(1))]
    assert paths(s.contains([3])) == [("a", M(1), "b", M(0))]


def test_list_value_after_filtering_uses_remaining_rows():
    s = Sift({"a": {"b": [1, 2]}, "x": {"b": [1, 2]}})
    assert s.contains("x").contains([1, 2]).count() == 2
    assert s.contains(2).contains([1, 2]).count() == 0  # only [2] is left under each b


@pytest.mark.parametrize(
    "level, expected",
    [
        (2, [("intf", "Eth1", "status"), ("intf", "Eth1", "mtu")]),
        (-1, [("intf", "Eth1", "status"), ("intf", "Eth1", "mtu")]),
        (9, [("intf", "Eth1", "status"), ("intf", "Eth2", "status")]),
        (-5, [("intf", "Eth1", "status"), ("intf", "Eth2", "status")]),
        (0, [("intf", "Eth1", "status")]),
    ],
    ids=["2", "-1", "beyond", "cut-to-nothing", "0"],
)
def test_contains_level(intf, level, expected):
    assert paths(intf.contains("up", level=level)) == expected


def test_not_contains_level(intf):
    assert paths(intf.not_contains("up", level=2)) == [
        ("intf", "Eth2", "status"),
        ("intf", "Eth2", "mtu"),
        ("intf", "Eth1", "mtu"),
    ]


def test_level_never_collects_a_row_twice():
    s = Sift({"i": {"E1": {"a": "up", "b": "up", "c": 1}, "E2": {"a": "down"}}})
    assert paths(s.contains("up", level=2)) == [("i", "E1", "a"), ("i", "E1", "b"), ("i", "E1", "c")]


def test_level_on_an_empty_query():
    assert Sift().contains("x", level=1).count() == 0
    assert Sift().not_contains("x", level=1).count() == 0


def test_level_must_be_an_integer(intf):
    with pytest.raises(TypeError):
        intf.contains("up", level="2")
    assert intf.contains("nothing", level="2").count() == 0


def test_level_with_regex_uses_the_level_element_as_pattern(intf):
    assert paths(intf.contains("u.", regex=True, level=2)) == [("intf", "Eth1", "status"), ("intf", "Eth1", "mtu")]


def test_level_with_regex_looks_for_each_level_element_by_its_own_text():
    # 0.0 and -0.0 are equal keys but different patterns: each finds its own row.
    s = Sift({"x": {0.0: "up"}, "y": {-0.0: "up"}})
    assert paths(s.contains("up", regex=True, level=2)) == [("x", 0.0), ("y", -0.0)]


@pytest.mark.parametrize(
    "chars, regex, expected",
    [(["."], True, ["1.1"]), (["."], False, ["1\\.1"]), ([], True, ["1.1", "101"])],
    ids=["escaped-regex", "escaped-plain", "unescaped-regex"],
)
def test_escaping(chars, regex, expected):
    s = Sift({"a": "1.1", "b": "101", "c": "1\\.1"})
    kept = s.contains("1.1", regex=regex, escape_special_chars=chars)
    assert [r.value for r in kept] == expected


@pytest.mark.parametrize(
    "chars, expected",
    [([".", "\\"], "a\\\\.b"), (["\\", "."], "a\\.b"), (".", "a\\.b"), ([], "a.b")],
    ids=["dot-then-backslash", "backslash-then-dot", "text-of-chars", "nothing"],
)
def test_escape_special_chars(chars, expected):
    assert Sift()._escape_special_chars("a.b", chars) == expected


def test_escaping_errors():
    s = Sift({"a": 5})
    with pytest.raises(AttributeError, match="Special characters cannot be skipped when the input is not a string. "):
        s.contains(5, escape_special_chars=["."])
    assert s.contains(5, escape_special_chars=[]).count() == 1
    with pytest.raises(TypeError):
        s.contains("5", escape_special_chars=True)
    with pytest.raises(TypeError):
        s.contains("5", escape_special_chars=[5])


def test_invalid_regex_fails_with_the_regex_error(intf):
    with pytest.raises(re.error):
        intf.contains("(", regex=True)


def test_not_contains_arguments(intf):
    assert paths(intf.not_contains("u.", True)) == paths(intf.contains("u.", True, False))
    with pytest.raises(TypeError):
        intf.not_contains("up", True, False)
    with pytest.raises(TypeError):
        intf.not_contains("up", _contains=True)


def test_chaining(intf):
    assert intf.contains("intf").contains("up", level=2).contains("mtu").reconstruct() == {
        "intf": {"Eth1": {"mtu": 1500}}
    }


# --- contains_key_value / not_contains_key_value --------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, kept",
    [
        (("vrf", "default"), {}, True),
        (("vrf", "neighbor"), {}, False),
        (("state", "up"), {}, True),
        (("up", "state"), {}, False),
        (("ne.*", "peer[0-9]"), {"key_regex": True, "value_regex": True}, True),
        (("ne", "peer1"), {"key_regex": True}, False),
        (("vrf", {"default": 1}), {}, False),
    ],
    ids=["next-key", "two-after", "last-key-then-value", "value-then-key", "regexes", "regex-full-match",
         "dict-value"],
)
def test_contains_key_value(args, kwargs, kept):
    s = Sift(BGP)
    assert s.contains_key_value(*args, **kwargs).count() == (1 if kept else 0)
    assert s.not_contains_key_value(*args, **kwargs).count() == (0 if kept else 1)


def test_key_value_repeated_key():
    s = Sift({"a": {"k": {"b": {"k": {"c": 1}}}}})
    assert s.contains_key_value("k", "c").count() == 1
    assert s.contains_key_value("k", "b").count() == 1


def test_key_value_number_by_text_with_regex():
    s = Sift({"x": {"mtu": 1500}, "y": {"mtu": "1500"}})
    assert s.contains_key_value("mtu", 1500, value_regex=True).count() == 2
    assert s.contains_key_value("mtu", 1500).count() == 1


LIST_KV = {"a": {"b": ["x", "y"]}, "c": 3}


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s: s.contains_key_value("b", ["x", "y"]), [("a", "b", M(0)), ("a", "b", M(1))]),
        (lambda s: s.contains_key_value("b", ["x"]), []),
        (lambda s: s.contains_key_value("a", ["x", "y"]), []),
        (lambda s: s.not_contains_key_value("b", ["x", "y"]), [("a", "b", M(0)), ("a", "b", M(1)), ("c",)]),
        (lambda s: s.contains_key_value("b", "x"), []),
    ],
    ids=["list", "part-of-list", "not-held-directly", "not-list", "single-element"],
)
def test_key_value_lists(call, expected):
    assert paths(call(Sift(LIST_KV))) == expected


def test_key_value_escaping_is_independent():
    s = Sift({"a.b": "x.y", "aXb": "xzy"})
    assert s.contains_key_value("a.b", "x.y", key_regex=True, value_regex=True,
                                escape_special_chars_key=["."]).count() == 1
    assert s.contains_key_value("a.b", "x.y", key_regex=True, value_regex=True,
                                escape_special_chars_value=["."]).count() == 1
    assert s.contains_key_value("a.b", "x.y", key_regex=True, value_regex=True).count() == 2
    with pytest.raises(AttributeError, match="Special characters"):
        s.contains_key_value(1, 2, escape_special_chars_key=["."], escape_special_chars_value=5)


def test_key_value_regex_errors_only_when_used():
    assert Sift().contains_key_value("(", "x", key_regex=True).count() == 0
    with pytest.raises(re.error):
        Sift(BGP).contains_key_value("(", "x", key_regex=True)
    assert Sift(BGP).contains_key_value("zzz", "(", value_regex=True).count() == 0


def test_not_contains_key_value_arguments():
    s = Sift(BGP)
    with pytest.raises(TypeError):
        s.not_contains_key_value("a", "b", False, False, True)
    with pytest.raises(TypeError):
        s.not_contains_key_value("a", "b", _contains=True)


def test_private_row_helpers():
    s = Sift(BGP)
    full = s[0].path + (s[0].value,)
    assert sorted(s._item_matched_full_path("up", full, False)) == [5]
    assert sorted(s._item_matched_full_path("ne.*", full, True)) == [2]
    assert s._index_collector("x", ("x", 1, "x")) == [0, 2]
    assert s._contains_key_value("up", full, [4], False, True) is True
    assert s._contains(1, Sift({"a": 1})[0]) is False  # _contains defaults to false
    assert s._item_in_full_path_regex("u.", full, True) is True


def test_list_value_inside_a_list_whose_earlier_elements_were_filtered_out():
    s = Sift({"a": [{"b": [1, 2]}, {"b": [3, 4]}]})
    later = s.not_contains(1).not_contains(2)
    assert paths(later.contains([3, 4])) == [("a", M(1), "b", M(0)), ("a", M(1), "b", M(1))]
    assert later.get_values("b") == [3, 4]


def test_pickles_and_copies():
    import copy
    import pickle

    s = Sift({"a": [{"b": 1}, {"b": 2}]})
    for clone in (pickle.loads(pickle.dumps(s)), copy.deepcopy(s)):
        assert clone == s and clone.get_values("b") == [1, 2] and clone.reconstruct() == s.var


def test_conflicting_rows_are_reported_not_merged():
    s = Sift({"a": 1})
    s.paths.append(Sift({"a": {"b": 2}})[0])
    with pytest.raises(ValueError):
        s.reconstruct()


def test_another_store_is_obeyed(monkeypatch):
    class Store(ListDict):
        def reconstruct(self):
            return {"rebuilt": len(self)}

    monkeypatch.setattr(sift_module, "ListDict", Store)
    s = Sift(INTF)
    assert type(s.paths) is Store and s.count() == 4
    assert s.reconstruct() == {"rebuilt": 4}
    assert type(s.contains("up").paths) is Store


def test_filters_follow_the_store_iteration(monkeypatch):
    class Store(ListDict):
        def __iter__(self):
            return reversed(self[:])

    monkeypatch.setattr(sift_module, "ListDict", Store)
    s = Sift(INTF)
    expected = [r.path for r in reversed(s.paths[:])]
    assert [r.path for r in s.not_contains("zzz").paths[:]] == expected
    assert [r.path for r in s.contains_key_value("zzz", 1, _contains=False).paths[:]] == expected
