"""Structural diff: construction, exclusions, the walk, list differences, items and their texts."""

import re
from collections import OrderedDict

import pytest

from pelorin.base import Base
from pelorin.conf.base.attributes import KeyedSubAttributes, SubAttributesDict
from pelorin.utils.config import Config
from pelorin.utils.diff import (
    AddedItem,
    BaseItem,
    Diff,
    DiffList,
    ExcludeList,
    ModifiedItem,
    RemovedItem,
    UnchangedItem,
    expand,
)


def text(first, second, **kwargs):
    d = Diff(first, second, **kwargs)
    d.findDiff()
    return str(d)


def lines(first, second, **kwargs):
    return text(first, second, **kwargs).split("\n")


# ---------------------------------------------------------------------------------------------
# Construction


def test_objects_of_two_kinds_are_refused_with_both_types():
    with pytest.raises(TypeError) as err:
        Diff({}, [])
    assert str(err.value) == (
        "Both object are not of the same type, cannot be compared\n <class 'dict'>\n<class 'list'>"
    )


def test_subclass_instance_is_accepted_only_as_first_object():
    Diff(OrderedDict(), {})
    with pytest.raises(TypeError):
        Diff({}, OrderedDict())


class Proxy(object):
    """Stands in for the container it wraps, naming the container's class as its own."""

    def __init__(self, target):
        self._target = target

    @property
    def __class__(self):
        return type(self._target)

    def keys(self):
        return self._target.keys()

    def items(self):
        return self._target.items()

    def __getitem__(self, key):
        return self._target[key]

    def __iter__(self):
        return iter(self._target)

    def __len__(self):
        return len(self._target)


def test_objects_that_name_a_class_of_their_own_are_compared_as_that_class():
    wrapped = Proxy({"a": 1, "b": {"c": 2}})
    assert text(wrapped, {"a": 2, "b": {"c": 2}}) == "-a: 1\n+a: 2"
    assert text({"x": wrapped}, {"x": {"a": 1, "b": {"c": 3}}}) == " x:\n  b:\n-  c: 2\n+  c: 3"
    assert text({"l": Proxy([1, 2])}, {"l": [1, 3]}) == " l:\n- index[1]: 2\n+ index[1]: 3"
    assert expand(wrapped, 1) == "\n a: 1\n b: \n  c: 2"


@pytest.mark.parametrize(
    "mode, stored", [(None, ""), ("add", "add"), ("remove", "remove"), ("modified", "modified")]
)
def test_mode_is_stored(mode, stored):
    assert Diff({}, {}, mode=mode).mode == stored


@pytest.mark.parametrize("mode, shown", [("all", "'all'"), ("", "''")], ids=["all", "empty"])
def test_unknown_mode_is_refused(mode, shown):
    with pytest.raises(ValueError) as err:
        Diff({}, {}, mode=mode)
    assert str(err.value) == shown + " is not part of the available mode ['add', 'remove', 'modified', None]"


def test_kind_is_checked_before_mode():
    with pytest.raises(TypeError):
        Diff({}, [], mode="bad")


@pytest.mark.parametrize("exclude", [None, [], ""], ids=["none", "empty-list", "empty-text"])
def test_no_exclusions_leave_the_two_parent_keys(exclude):
    d = Diff({}, {}, exclude=exclude)
    assert isinstance(d.exclude, ExcludeList)
    assert d.exclude == ["_parent", "parent"]
    assert d._callables == []


def test_exclusions_are_converted():
    d = Diff({}, {}, exclude="mtu")
    assert d.exclude == ["_parent", "parent", "mtu"]
    d = Diff({}, {}, exclude=["mtu", "(bfd.*)"])
    assert d.exclude[:3] == ["_parent", "parent", "mtu"]
    assert isinstance(d.exclude[3], re.Pattern) and d.exclude[3].pattern == "(bfd.*)"


def test_callable_exclusion_is_kept_twice_and_not_called_by_membership():
    calls = []

    def skip(key, _path=None):
        calls.append(key)
        return True

    d = Diff({}, {}, exclude=[skip])
    assert d._callables == [skip]
    assert skip in d.exclude
    assert "x" not in d.exclude
    assert calls == []


@pytest.mark.parametrize("bad, error", [(("mtu", "bfd"), AttributeError), (["mtu", 5], AttributeError)],
                         ids=["tuple-taken-whole", "integer"])
def test_exclusion_without_text_operations_fails(bad, error):
    with pytest.raises(error):
        Diff({}, {}, exclude=bad)


def test_invalid_regular_expression():
    with pytest.raises(ValueError) as err:
        Diff({}, {}, exclude="(bfd")
    assert str(err.value) == "'(bfd' is not a valid regex expression"
    assert isinstance(err.value.__cause__, re.error)


@pytest.mark.parametrize(
    "exclusion, key, excluded",
    [
        ("(mtu)", "mtu", True),
        ("(mtu)", "mtu_v6", True),
        ("(.*time)", "uptime", True),
        ("(time)", "uptime", False),
        ("(Current configuration.*)", "Current configuration : 1234 bytes", True),
        ("(Current configuration.*)", "! Current configuration", False),
        ("(5)", 5, True),
        ("(5)", 15, False),
        ("mtu", "mtu", True),
        ("mtu", "mtu_v6", False),
        (None, "parent", True),
        (None, "_parent", True),
    ],
)
def test_membership(exclusion, key, excluded):
    d = Diff({}, {}, exclude=exclusion)
    assert (key in d.exclude) is excluded


def test_diff_docstrings():
    assert Diff.__doc__.startswith("Class to compare objects together.\n\n    At the moment")
    assert Diff.__doc__.endswith("'+f: 7\n-b: 7'\n    ")
    assert Diff.__init__.__doc__ == "Accepts two objects to compare"
    assert DiffList.__doc__ == "List with a modified __str__ to print each item of the diff"
    assert ExcludeList.__doc__ == "List with a regexp capable __contains__"
    assert BaseItem.__doc__ == "Parent for Add/Remove for dictionary comparison "
    assert AddedItem.__doc__ is None
    assert Diff.allowed_mode == ["add", "remove", "modified", None]
    assert isinstance(Diff.allowed_mode, list)


# ---------------------------------------------------------------------------------------------
# The walk


def test_added_before_removed():
    a = {"a": 5, "b": 7, "c": {"ca": 8, "cb": 9}}
    b = {"a": 5, "f": 7, "c": {"ca": 8, "cb": 9}}
    assert lines(a, b) == ["+f: 7", "-b: 7"]


def test_changed_value_and_nested_addition():
    assert lines({"a": 1, "c": {"x": 1}}, {"a": 2, "c": {"x": 1, "y": 3}, "d": 4}) == [
        "+d: 4",
        "-a: 1",
        "+a: 2",
        " c:",
        "+ y: 3",
    ]


def test_verbose_lists_unchanged_positions_in_order():
    assert lines({"l": [1, 2, 3]}, {"l": [1, 5, 3]}, verbose=True) == [
        " l:",
        "  index[0]: 1",
        "- index[1]: 2",
        "+ index[1]: 5",
        "  index[2]: 3",
    ]
    assert lines({"l": [1, 2, 3]}, {"l": [1, 5, 3]}) == [" l:", "- index[1]: 2", "+ index[1]: 5"]


@pytest.mark.parametrize(
    "first, second, expected",
    [([1, 2], [1, 2, 3], ["+index[2]: 3"]), ([1, 2], [1, 3], ["-index[1]: 2", "+index[1]: 3"])],
)
def test_lists_compared_directly(first, second, expected):
    assert lines(first, second) == expected


def test_equal_objects_and_the_same_object_give_nothing():
    a = {"x": [1, {"y": 2}]}
    d = Diff(a, a, verbose=True)
    d.findDiff()
    assert d.diffs == [] and isinstance(d.diffs, DiffList) and str(d) == "" and d
    d = Diff(a, {"x": [1, {"y": 2}]})
    d.findDiff()
    assert not d.diffs


def test_keys_are_visited_in_ascending_order_and_mixed_keys_do_not_fail():
    assert lines({}, {10: "a", 9: "b"}) == ["+9: b", "+10: a"]
    assert sorted(lines({}, {1: "a", "b": 2})) == ["+1: a", "+b: 2"]


@pytest.mark.parametrize(
    "mode, expected",
    [
        ("add", ["+d: 4", " c:", "+ y: 3"]),
        ("remove", ["-e: 5"]),
        ("modified", ["-a: 1", "+a: 2"]),
    ],
)
def test_modes(mode, expected):
    first = {"a": 1, "c": {"x": 1}, "e": 5}
    second = {"a": 2, "c": {"x": 1, "y": 3}, "d": 4}
    assert lines(first, second, mode=mode) == expected


def test_exclusions_apply_at_every_depth_and_hide_what_is_below():
    first = {"a": {"mtu": 1, "counters": {"x": 1}}, "counters": 1}
    second = {"a": {"mtu": 2, "counters": {"x": 2}}, "counters": 2}
    assert lines(first, second, exclude=["counters"]) == [" a:", "- mtu: 1", "+ mtu: 2"]
    assert text(first, second, exclude=["counters", "(mt)"]) == ""


@pytest.mark.parametrize("exclude", [["counters"], ["(count.*)"], lambda key, _path: key == "counters"],
                         ids=["key", "expression", "callable"])
@pytest.mark.parametrize("first, second", [
    ({"a": 1, "counters": {"in": 5}}, {"a": 2}),
    ({"a": 1}, {"a": 2, "counters": {"in": 5}}),
    ({"n": {"a": 1, "counters": 5}}, {"n": {"a": 2}}),
    ({"n": {"a": 1}}, {"n": {"a": 2, "counters": 5}}),
], ids=["only-first", "only-second", "only-first-nested", "only-second-nested"])
def test_an_excluded_key_that_one_side_has_is_not_listed(first, second, exclude):
    listed = text(first, second, exclude=exclude)
    assert "counters" not in listed and "a: 1" in listed and "a: 2" in listed
    assert text(first, second) != listed  # without the exclusion the key is listed


def test_callables_receive_key_and_holder_path():
    seen = []

    def skip(key, _path):
        seen.append((key, _path))
        return key == "b"

    assert lines({"a": {"b": 1, "c": 1}}, {"a": {"b": 2, "c": 2}}, exclude=skip) == [" a:", "- c: 1", "+ c: 2"]
    assert seen == [("a", ""), ("b", "a"), ("c", "a")]


def test_values_of_different_kinds_are_one_changed_value():
    assert lines({"k": [1]}, {"k": (1,)}) == ["-k: ", "- index[0]: 1", "+k: ", "+ index[0]: 1"]
    assert lines({"k": {"a": 1}}, {"k": None}) == ["-k: ", "- a: 1", "+k: None"]


def test_verbose_flag_stays_raised_for_later_keys_of_the_same_object():
    first = {"a": [1, 2], "b": {"x": 1, "y": 2}}
    second = {"a": [1, 3], "b": {"x": 1, "y": 3}}
    assert lines(first, second, verbose=True) == [
        " a:",
        "  index[0]: 1",
        "- index[1]: 2",
        "+ index[1]: 3",
        " b:",
        "  x: 1",
        "- y: 2",
        "+ y: 3",
    ]


@pytest.mark.parametrize("verbose", [False, True], ids=["plain", "verbose"])
def test_groups_outside_lists_print_ordered_by_item_text_even_when_verbose(verbose):
    # stored order: the added key, the removed key, then the changed one; printed: the changed value's
    # group (its item text is empty) first, then the items by their text
    first = {"g": {"m": 1, "z": 1}}
    second = {"g": {"a": 1, "m": 2}}
    assert lines(first, second, verbose=verbose) == [" g:", "- m: 1", "+ m: 2", "+ a: 1", "- z: 1"]
    # below a list, a verbose diff's groups keep their stored order
    below = lines({"l": [first["g"]]}, {"l": [second["g"]]}, verbose=verbose)
    assert below[2:] == (["+  a: 1", "-  z: 1", "-  m: 1", "+  m: 2"] if verbose
                         else ["-  m: 1", "+  m: 2", "+  a: 1", "-  z: 1"])


# Equal parts of the two objects: whatever the walk consults still sees them as it walks them.


def test_callables_see_every_key_of_equal_parts():
    seen = []

    def watch(key, _path):
        seen.append((key, _path))
        return False

    first = {"a": {"b": [1, {"c": 2}]}, "d": 1}
    assert text(first, {"a": {"b": [1, {"c": 2}]}, "d": 2}, exclude=watch) == "-d: 1\n+d: 2"
    assert seen == [("a", ""), ("b", "a"), (0, "a\nb"), (1, "a\nb"), ("c", "a\nb\nindex[1]"), ("d", "")]


def test_exclusions_of_other_kinds_are_asked_about_every_key_of_equal_parts():
    asked = []

    class Key:
        def startswith(self, prefix):
            return False

        def __eq__(self, other):
            asked.append(other)
            return False

        __hash__ = object.__hash__

    equal = {"a": {"b": 1}}
    assert text(equal, {"a": {"b": 1}}, exclude=[Key()]) == ""
    assert asked == ["a", "b"]


class Loose(dict):
    """A dictionary that claims to equal anything."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = None


def test_parts_that_only_claim_to_be_equal_are_still_walked():
    assert lines({"a": {"n": Loose(x=1)}}, {"a": {"n": Loose(x=2)}}) == [" a:", "  n:", "-  x: 1", "+  x: 2"]


@pytest.mark.parametrize(
    "first, second",
    [({"a": 1, "b": 2}, {"a": True, "b": 2.0}), ({"k": {1: "x"}}, {"k": {True: "x"}}), ({"t": (1, [2])}, {"t": (1, [2])})],
    ids=["numbers-of-other-types", "keys-of-other-types", "tuples"],
)
def test_parts_equal_by_value_give_nothing(first, second):
    assert text(first, second) == "" and text(first, second, verbose=True) == ""


def test_equal_list_pairs_raise_the_verbose_flag_for_later_keys_unless_excluded():
    first = {"a": [1, 2], "b": {"x": 1, "y": 2}}
    second = {"a": [1, 2], "b": {"x": 1, "y": 3}}
    assert lines(first, second, verbose=True) == [" b:", "  x: 1", "- y: 2", "+ y: 3"]
    assert lines(first, second, verbose=True, exclude=["a"]) == [" b:", "- y: 2", "+ y: 3"]


def test_overridden_methods_see_equal_parts():
    class Counting(Diff):
        calls = 0

        def _is_recursive(self, obj1, obj2):
            Counting.calls += 1
            return super()._is_recursive(obj1, obj2)

    d = Counting({"a": {"b": {"c": 1}}}, {"a": {"b": {"c": 1}}})
    d.findDiff()
    assert d.diffs == [] and Counting.calls == 3


def test_list_order_compares_by_membership():
    assert text({"l": [1, 2]}, {"l": [2, 1]}, list_order=True) == ""
    assert lines({"l": [1, 2, 3]}, {"l": [1, 4, 3]}, list_order=True) == [
        "-l:",
        "- index[1]: 2",
        "+l:",
        "+ index[1]: 4",
    ]
    # a list against a tuple is still a changed value
    assert lines({"l": [1]}, {"l": (1,)}, list_order=True)[0] == "-l: "


@pytest.mark.parametrize(
    "first, second",
    [
        ({"n": {"l": [1, 2]}}, {"n": {"l": [2, 1]}}),
        ({"a": {"b": {"l": [1, 2, 2]}}, "c": 1}, {"a": {"b": {"l": [2, 1]}}, "c": 1}),
        ({"n": ({"l": [1, 2]},)}, {"n": ({"l": [2, 1]},)}),
    ],
    ids=["one-level-down", "two-levels-down", "inside-a-tuple"],
)
@pytest.mark.parametrize("verbose", [False, True], ids=["plain", "verbose"])
def test_list_order_below_the_top_finds_nothing_in_reordered_lists(first, second, verbose):
    d = Diff(first, second, list_order=True, verbose=verbose)
    d.findDiff()
    assert d.diffs == [] and str(d) == ""


def test_list_order_below_the_top_reports_missing_members_under_their_path():
    first = {"n": {"l": [1, 2], "x": 1}}
    second = {"n": {"l": [3, 1], "x": 1}}
    # the group prints its members ordered by item text
    assert lines(first, second, list_order=True) == [" n:", "  l:", "+  index[0]: 3", "-  index[1]: 2"]


def test_findDiff_replaces_diffs_and_keeps_them_on_error():
    d = Diff({"a": 1}, {"a": 2})
    d.findDiff()
    first = d.diffs
    d.mode = "add"
    d.findDiff()
    assert d.diffs == [] and d.diffs is not first

    def boom(key, _path):
        raise RuntimeError("no")

    d._callables = [boom]
    with pytest.raises(RuntimeError):
        d.findDiff()
    assert d.diffs == []


def test_unsupported_objects_at_the_top():
    with pytest.raises(TypeError, match=r"^Type <class 'int'> is not supported$"):
        Diff(1, 2).findDiff()
    d = Diff({1, 2}, {1, 2})
    with pytest.raises(TypeError, match="set"):
        d.findDiff()


def test_self_containing_structures_raise_recursion_error():
    a, b = {}, {}
    a["x"], b["x"] = a, b
    with pytest.raises(RecursionError):
        Diff(a, b).findDiff()


def test_overridden_access_methods_are_used():
    class Upper(Diff):
        def _convert(self, obj, var):
            return var.upper() if isinstance(var, str) else var

    d = Upper({"a": 1}, {"a": 2, "b": 3})
    d.findDiff()
    assert str(d).split("\n") == ["+B: 3", "-A: 1", "+A: 2"]


# ---------------------------------------------------------------------------------------------
# Objects: configuration objects, managed-attribute names, walking without changing anything


class Feature(Base):
    mtu = property(lambda self: self._mtu)


def test_base_objects_show_storage_keys_under_their_declared_names():
    a, b = Feature(_mtu=1500, _secret=1, name="x"), Feature(_mtu=9000, _secret=2, name="x")
    assert lines(a, b) == ["-mtu: 1500", "+mtu: 9000", "-_secret: 1", "+_secret: 2"]
    # exclusions match the stored key, not the shown name
    assert lines(a, b, exclude=["_mtu"]) == ["-_secret: 1", "+_secret: 2"]
    assert lines(a, b, exclude=["mtu"]) == ["-mtu: 1500", "+mtu: 9000", "-_secret: 1", "+_secret: 2"]


def test_parent_keys_are_never_compared():
    top1, top2 = Base(name="t1"), Base(name="t2")
    a, b = Base(parent=top1, v=1), Base(parent=top2, v=2)
    assert lines(a, b) == ["-v: 1", "+v: 2"]


def test_convert_uses_the_class_at_the_top_of_the_parent_chain():
    d = Diff({}, {})
    child = Base(parent=Feature())
    assert d._convert(child, "_mtu") == "mtu"
    assert d._convert(Base(), "_mtu") == "_mtu"
    assert d._convert(child, "_") == "_"
    assert d._convert(child, 3) == 3
    assert d._find_parent_class(child) is Feature
    assert d._find_parent_class(Base(parent=None)) is type(None)


def test_config_objects_print_without_colons():
    a = Config({"interface Gi1": {"shutdown": {}}, "hostname R1": {}})
    b = Config({"interface Gi1": {}, "hostname R1": {}, "ntp server 1.1.1.1": {}})
    d = Diff(a, b)
    assert d.config is True
    d.findDiff()
    assert str(d).split("\n") == ["+ntp server 1.1.1.1 ", " interface Gi1", "- shutdown "]


def test_dictionary_keys_beginning_with_underscore_are_read_as_keys():
    # "_keys" is shown as "keys" (the dictionary class has such an attribute) but read as stored
    assert lines({"_keys": 1}, {}) == ["-keys: 1"]
    assert lines({"_keys": 1}, {"_keys": 2}) == ["-keys: 1", "+keys: 2"]


class Owner(object):
    """The owner of keyed children; `devices` lists the keys that its dictionaries offer."""

    def __init__(self, devices):
        self.devices = devices


class DeviceAttributes(KeyedSubAttributes):
    def __init__(self, parent, key):
        self.device_name = key
        super().__init__(parent=parent)


def test_walking_keyed_children_creates_none():
    a = SubAttributesDict(DeviceAttributes, Owner(["R1", "R2"]), "devices")
    b = SubAttributesDict(DeviceAttributes, Owner(["R1", "R2", "R3"]), "devices")
    a["R1"].mtu = 1500
    b["R1"]
    d = Diff(a, b)
    d.findDiff()
    listing = str(d).split("\n")
    assert listing[0].startswith("+R3: <")
    assert listing[1:] == [" R1:", "- mtu: 1500"]
    # R2 (listed by both, held by neither) and R3 were read without being created
    assert list(a.data) == ["R1"] and list(b.data) == ["R1"]


class Unmade(SubAttributesDict):
    """Keyed children that cannot be made: the dictionary lists keys it holds no child for."""

    @property
    def _new_item(self):
        raise AttributeError("_new_item")


def test_a_listed_child_that_cannot_be_made_is_a_key_error_of_its_key():
    a = Unmade(DeviceAttributes, Owner(["R1"]), "devices")
    b = Unmade(DeviceAttributes, Owner(["R1"]), "devices")
    d = Diff(a, b)
    with pytest.raises(KeyError) as raised:
        d.findDiff()
    # as `data[key]` raises it: the key itself, shown once by its repr
    assert raised.value.args == ("R1",) and str(raised.value) == "'R1'"


# ---------------------------------------------------------------------------------------------
# List differences


@pytest.mark.parametrize(
    "first, second, expected",
    [
        ([1, 2, 3], [1, 4, 3], [("-", "index[1]", 2), ("+", "index[1]", 4)]),
        ([1, 2], [2, 1], []),
        ([1, 1], [1], []),
        ([7, 7], [], [("-", "index[0]", 7), ("-", "index[1]", 7)]),
        ([1, 2], [3], [("-", "index[0]", 1), ("+", "index[0]", 3), ("-", "index[1]", 2)]),
        (["x", "y", "x"], [], [("-", "index[0]", "x"), ("-", "index[2]", "x"), ("-", "index[1]", "y")]),
        ([{"a": 1}], [{"a": 2}], [("-", "index[0]", {"a": 1}), ("+", "index[0]", {"a": 2})]),
        ([1], [1.0], []),
        ([True], [1], []),
    ],
)
def test_membership_list_comparison(first, second, expected):
    d = Diff({}, {})
    items = DiffList()
    out = d._diff_of_lists_with_list_indices_move(second, first, items, "l")
    assert out is items
    assert [(i.sign, i.item, i.value) for i in out] == expected
    assert all(i.path == "l" for i in out)


def test_positions_come_in_set_order():
    values = [1, 0, 0, 1, 0, 0, 0, 0, 0, 1]
    assert Diff({}, {})._index_collector(1, values) == [0, 9, 3]


# ---------------------------------------------------------------------------------------------
# Items and their texts


def test_item_text_table():
    value = {"x": 1, "y": [3, 4]}
    plain = AddedItem(value=value, path="c\nca", item="cb", config=False)
    conf = AddedItem(value=value, path="c\nca", item="cb", config=True)
    assert str(plain).split("\n") == [
        "+c:", "+ ca:", "+  cb: ", "+   x: 1", "+   y: ", "+    index[0]: 3", "+    index[1]: 4",
    ]
    assert str(conf).split("\n") == [
        "+c", "+ ca", "+  cb ", "+   x 1", "+   y ", "+    index[0] 3", "+    index[1] 4",
    ]
    expected_plain = ["c", " ca", "  cb ", "   x 1", "   y ", "    index[0] 3", "    index[1] 4"]
    assert plain.diff_string().split("\n") == expected_plain
    assert conf.diff_string().split("\n") == expected_plain


def test_single_item_texts():
    assert str(AddedItem(value=7, path="", item="f", config=False)) == "+f: 7"
    assert str(UnchangedItem(value=7, path="", item="f", config=False)) == " f: 7"
    assert str(AddedItem(value={}, path="", item="f", config=False)) == "+f: "
    assert str(AddedItem(value="a\nb", path="", item="f", config=False)) == "+f: a\nb"
    item = RemovedItem(7, "", "f", False)
    assert (item.sign, item.exclude, item.config) == ("-", [], False)
    with pytest.raises(AttributeError):
        str(BaseItem(7, "", "f", False))


def test_expand_orders_by_pair_text():
    assert expand({"a": 1, "a b": 2}, 0) == "\na b: 2\na: 1"
    assert expand({10: "x", 9: "y", "k": 1}, 1, sign="+") == "\n+ 'k': 1".replace("'", "") + "\n+ 10: x\n+ 9: y"
    assert expand(OrderedDict([("b", 1), ("a", 2)]), 0, colon=False) == "\na 2\nb 1"
    assert expand([], 0) == "" and expand(5, 3) == "5"
    assert expand.__doc__.startswith(" expand datastructure into line by line")


def test_group_texts():
    cb9 = RemovedItem(value=9, path="c", item="cb", config=False)
    cb10 = AddedItem(value=10, path="c", item="cb", config=False)
    cc = AddedItem(value=1, path="c", item="cc", config=False)
    expected = [" c:", "- cb: 9", "+ cb: 10", "+ cc: 1"]
    group = ModifiedItem([cb9, cb10, cc])
    assert group.path == "c" and group.item == "" and str(group).split("\n") == expected
    nested = ModifiedItem([cc, ModifiedItem([cb9, cb10])])
    assert str(nested).split("\n") == expected
    assert str(ModifiedItem([])) == "" and ModifiedItem([]).path == ""
    pair = ModifiedItem([RemovedItem(value=5, path="", item="a", config=False),
                         AddedItem(value=6, path="", item="a", config=False)])
    assert str(pair) == "-a: 5\n+a: 6"
    positions = ModifiedItem([AddedItem(value=1, path="l", item="index[2]", config=False),
                              AddedItem(value=2, path="l", item="index[10]", config=False)])
    assert str(positions).split("\n") == [" l:", "+ index[10]: 2", "+ index[2]: 1"]


def test_group_with_different_member_paths_keeps_every_line():
    deep = AddedItem(value=1, path="a\nb", item="x", config=False)
    shallow = AddedItem(value=2, path="a\nc\nd", item="y", config=False)
    group = ModifiedItem([shallow, deep])
    assert group.path == "a"
    assert str(group).split("\n") == [" a:", "+ b:", "+  x: 1", "+ c:", "+  d:", "+   y: 2"]
    assert ModifiedItem([deep, AddedItem(value=3, path="z", item="w", config=False)]).path == ""


@pytest.mark.parametrize(
    "first, second, expected",
    [
        ({"c": {"v": "a\r\nb"}}, {"c": {"v": "x\u2028y\x1cz"}}, " c:\n- v: a\nb\n+ v: x\ny\nz"),
        ({"v": "a\r\nb"}, {"v": "x\u2028y\n"}, "-v: a\nb\n+v: x\ny"),
        ({"c": {"l": [1, "p\x85q"]}}, {"c": {"l": [1, "r\vs"]}}, " c:\n  l:\n-  index[1]: p\nq\n+  index[1]: r\ns"),
        ({"c": {"d": {"v": "t\n"}}}, {"c": {"d": {"v": "u\f"}}}, " c:\n  d:\n-  v: t\n+  v: u"),
        ({"c\rd": {"x": {"v": 1}}}, {"c\rd": {"x": {"v": 2}}}, " c:\n  d:\n   x:\n-   v: 1\n+   v: 2"),
        ({"c\rd": {"e\u2029f": {"v": 1}}}, {"c\rd": {"e\u2029f": {"v": 2}}},
         " c:\n  d:\n   e:\n    f:\n-    v: 1\n+    v: 2"),
    ],
    ids=["values", "top-level-pair", "list-positions", "trailing-breaks", "ascii-path", "unicode-path"],
)
def test_group_texts_break_lines_at_every_line_boundary(first, second, expected):
    assert text(first, second) == expected
    assert text(first, second, verbose=True).replace("\n   index[0]: 1", "") == expected


def test_get_path():
    d = Diff({}, {})
    assert d._get_path({}, "c", "ca") == "c\nca"
    assert d._get_path([], "vlans", 3) == "vlans\nindex[3]"
    assert d._get_path([], "", 3) == "3"
    with pytest.raises(TypeError, match="Type <class 'int'> is not supported"):
        d._get_path(5, "p", "k")


# ---------------------------------------------------------------------------------------------
# Difference lists and access methods


def test_diff_string_by_sign():
    d = Diff({"a": 5, "b": 7}, {"a": 5, "f": 7})
    assert d.diff_string("x") == ""  # nothing found yet
    with pytest.raises(AttributeError):
        str(d)
    d.findDiff()
    assert (d.diff_string("+"), d.diff_string("-")) == ("f 7", "b 7")
    d = Diff({"a": 5}, {"a": 6})
    d.findDiff()
    assert (d.diff_string("+"), d.diff_string("-")) == ("", "")
    for bad in ("x", " ", None):
        with pytest.raises(ValueError, match=r"^diff_type must be either '\+' or '-'\.$"):
            d.diff_string(bad)
        with pytest.raises(ValueError):
            DiffList().diff_string(bad)


def test_unchanged_only_list():
    dl = DiffList([UnchangedItem(value=1, path="", item="a", config=False)])
    assert str(dl) == " a: 1" and dl.diff_string("+") == "" and dl.diff_string("-") == ""


def test_access_methods():
    d = Diff({}, {})
    assert d._get_keys([7, 8, 9]) == [0, 1, 2] and d._get_keys(()) == []
    for bad, name in (({1}, "set"), (5, "int")):
        with pytest.raises(TypeError, match=r"Type <class '%s'> is not supported" % name):
            d._get_keys(bad)
    assert sorted(d._get_keys(Base(_mtu=1, parent=None))) == ["_mtu", "parent"]
    assert d._get_attr(Config({"x": {}}), "x") == {}
    assert d._is_recursive({}, {}) and d._is_recursive([], []) and d._is_recursive((), ())
    assert not d._is_recursive([], ()) and not d._is_recursive({}, None) and not d._is_recursive(1, 1)
    assert d._is_recursive(Base(), Base()) and not d._is_recursive(Config(), Config())


def test_features_are_walked_at_the_top_and_compared_whole_when_nested():
    from pelorin.conf.base.base import DeviceFeature

    class Vlan(DeviceFeature):
        pass

    a, b = Vlan(), Vlan()
    a.vlan_id, b.vlan_id = 10, 20
    a.names, b.names = {"x": 1}, {"x": 2}
    assert lines(a, b) == [" names:", "- x: 1", "+ x: 2", "-vlan_id: 10", "+vlan_id: 20"]
    nested = lines({"f": a}, {"f": b})
    assert len(nested) == 2 and nested[0].startswith("-f: <") and nested[1].startswith("+f: <")


# ---------------------------------------------------------------------------------------------
# Exclusion texts are matched by their hash first: a text whose hash is not yet known (one made at
# run time, as an --exclude text read from the command line is) must still match an equal key.

def fresh(text):
    """An equal text made anew: a new object whose hash has not been computed yet."""
    return "".join(list(text))


@pytest.mark.parametrize("key", ["mtu", "d\u00e9bit", "Current configuration : 1234 bytes", "\U0001f600 x"],
                         ids=["word", "latin", "spaces", "astral"])
@pytest.mark.parametrize("made", [fresh, lambda text: text], ids=["made-at-run-time", "known-hash"])
def test_an_exclusion_text_matches_an_equal_key_whatever_its_hash(key, made):
    first, second = {key: 1, "a": 1}, {key: 2, "a": 2}
    exclusion = made(key)
    assert exclusion is not key or made is not fresh
    assert lines(first, second, exclude=[exclusion]) == ["-a: 1", "+a: 2"]
    assert lines({"n": first}, {"n": second}, exclude=[made(key)]) == [" n:", "- a: 1", "+ a: 2"]


@pytest.mark.parametrize("exclusion, item", [
    (lambda: "mtu", lambda: fresh("mtu")),
    (lambda: fresh("mtu"), lambda: "mtu"),
    (lambda: fresh("mtu"), lambda: fresh("mtu")),
], ids=["known-exclusion-new-item", "new-exclusion-known-item", "both-new"])
def test_membership_of_equal_texts_whatever_their_hash(exclusion, item):
    hash("mtu")  # the literal's hash is known
    d = Diff({}, {}, exclude=[exclusion()])
    assert item() in d.exclude
    assert fresh("mtv") not in d.exclude and "mtv" not in d.exclude


def test_a_text_with_another_hash_is_no_match():
    key, other = fresh("mtu"), fresh("mtx")
    hash(key), hash(other)
    assert lines({key: 1}, {key: 2}, exclude=[other]) == ["-mtu: 1", "+mtu: 2"]
