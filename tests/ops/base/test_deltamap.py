"""DeltaMap: add, remove and change items between an older and a newer nested dictionary."""

import collections
import sys

import pytest

from pelorin.ops.base.deltamap import (
    DeltaMap,
    DictDiffAddItem,
    DictDiffDiffItem,
    DictDiffItem,
    DictDiffRemoveItem,
    DiffList,
)


def diffed(old, new, path=""):
    dm = DeltaMap(old, new)
    dm.findDiff(path)
    return dm


def test_worked_example():
    old = {"a": 1, "b": {"c": 2, "d": 3}}
    new = {"a": 1, "b": {"c": 5, "e": 4}, "f": 6}
    dm = diffed(old, new)
    assert [type(i) for i in dm.diffs] == [DictDiffAddItem, DictDiffAddItem, DictDiffRemoveItem, DictDiffDiffItem]
    assert str(dm) == " +f: 6\n +b['e']: 4\n -b['d']: 3\n +b['c']: 5\n -b['c']: 2"
    assert str(dm.added()) == " +b['e']: 4\n +f: 6"
    assert str(dm.removed()) == " -b['d']: 3"
    assert str(dm.modified()) == " +b['c']: 5\n -b['c']: 2"
    assert isinstance(dm.added(), DiffList) and dm.added() is not dm.added()
    assert dm.added()[0] is dm.diffs[1]


@pytest.mark.parametrize("old,new,text", [
    ({}, {}, ""),
    ({"a": {"b": [1]}}, {"a": {"b": [1]}}, ""),
    ({}, {"a": 1}, " +a: 1"),
    ({"a": 1}, {}, " -a: 1"),
    ({"a": 1}, {"a": 2}, " +a: 2\n -a: 1"),
    ({"a": 1, "t": True}, {"a": 1.0, "t": 1}, ""),
    ({"x": {"y": 1}}, {"x": 3}, " +x: 3\n -x: {'y': 1}"),
    ({"l": [1, 2]}, {"l": [1, 3]}, " +l: [1, 3]\n -l: [1, 2]"),
    ({"x": {"k'[": 1}}, {"x": {}}, " -x['k'[']: 1"),
], ids=["empty", "equal", "added", "removed", "changed", "equal-across-types", "dict-against-number",
        "list-whole", "key-unescaped"])
def test_text_forms(old, new, text):
    assert str(diffed(old, new)) == text


def test_change_item_fields():
    item = diffed({"a": 1}, {"a": 2}).diffs[0]
    assert (item.item, item.new_value, item.old_value, item.path) == (None, 2, 1, "a")
    assert not hasattr(item, "value")


def test_derived_dicts_are_compared_whole():
    old = {"x": collections.OrderedDict(a=1)}
    assert str(diffed(old, {"x": collections.OrderedDict(a=2)})) == (
        " +x: OrderedDict([('a', 2)])\n -x: OrderedDict([('a', 1)])")
    assert diffed(old, {"x": collections.OrderedDict(a=1)}).diffs == []
    # a derived mapping is fine at the top level
    assert str(diffed(collections.OrderedDict(a=1), collections.OrderedDict(a=2))) == " +a: 2\n -a: 1"


def test_starting_path_prefixes_every_path():
    assert str(diffed({"a": 1, "x": {"y": 1}}, {"a": 2, "x": {"y": 2}, "n": 0}, "root")) == (
        " +root['n']: 0\n +root['a']: 2\n -root['a']: 1\n +root['x']['y']: 2\n -root['x']['y']: 1")


@pytest.mark.parametrize("old,new,text", [
    ({"x": {}}, {"x": {5: "v"}}, " +x['5']: v"),
    ({"x": {5: 1}}, {"x": {5: 2}}, " +x['5']: 2\n -x['5']: 1"),
    ({7: {5: {1: "a"}}}, {7: {5: {1: "b"}}}, " +7['5']['1']: b\n -7['5']['1']: a"),
    ({"x": {"y": 1}}, {"x": {"y": 2}}, " +x['y']: 2\n -x['y']: 1"),
], ids=["added", "changed", "nested", "text-keys"])
def test_number_keys_below_the_top_level_are_written_like_text(old, new, text):
    # a changed value under a number key is reported, not a TypeError for the whole diff
    assert str(diffed(old, new)) == text


def test_sorted_lists_and_ordering():
    dm = diffed({"a": {"b": 1}}, {"a": {"b": 1, "c": 2}, "a2": 1, "Z": 0})
    assert [i.path for i in dm.added()] == ["Z", "a2", "a['c']"]
    first, second = sorted(dm.added())[:2]
    assert first < second and second > first and first <= first and first >= first
    assert not (first > first) and first != DictDiffAddItem(value=0, path="", item="Z")


def test_results_before_find_and_bad_input():
    dm = DeltaMap({"a": 1}, {"a": 2})
    with pytest.raises(AttributeError):
        str(dm)
    with pytest.raises(AttributeError):
        dm.added()
    with pytest.raises(AttributeError):
        DeltaMap([1], {}).findDiff()
    with pytest.raises(AttributeError):
        DictDiffItem(1, "p") < DictDiffItem(2, "q")


class Unordered:
    def __ne__(self, other):
        raise TypeError("cannot compare")


def test_a_failed_find_keeps_the_previous_result():
    old, new = {"a": 1}, {"a": 2}
    dm = diffed(old, new)
    before = dm.diffs
    old["a"] = Unordered()
    with pytest.raises(TypeError, match="cannot compare"):
        dm.findDiff()
    assert dm.diffs is before
    old["a"] = 1
    new["b"] = 3
    dm.findDiff(ignored=True)
    assert str(dm.added()) == " +b: 3"


def test_override_of_the_walk_is_obeyed():
    calls = []

    class Traced(DeltaMap):
        def _findDiff(self, d1, d2, path=""):
            calls.append(path)
            return super()._findDiff(d1, d2, path)

    dm = Traced({"x": {"y": 1}}, {"x": {"y": 2}})
    dm.findDiff()
    assert calls == ["", "x"] and str(dm) == " +x['y']: 2\n -x['y']: 1"


def test_deep_nesting_raises_recursion_error():
    def deep(n, leaf):
        d = {"k": leaf}
        for _ in range(n):
            d = {"k": d}
        return d

    old_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100000)
    try:
        with pytest.raises(RecursionError):
            diffed(deep(60000, 1), deep(60000, 2))
    finally:
        sys.setrecursionlimit(old_limit)


@pytest.mark.parametrize("path", [None, 5], ids=["none", "number"])
def test_a_starting_path_that_is_no_text_is_a_type_error_and_keeps_diffs(path):
    dm = DeltaMap({"a": 1, "x": {"y": 1}}, {"a": 2, "x": {"y": 2}})
    dm.findDiff()
    before = dm.diffs
    with pytest.raises(TypeError):
        dm.findDiff(path)
    assert dm.diffs is before
    fresh = DeltaMap({"a": 1}, {"a": 2})
    with pytest.raises(TypeError):
        fresh.findDiff(path=path)
    assert not hasattr(fresh, "diffs")


@pytest.mark.parametrize("receiver", [object(), {}, "text"], ids=["object", "dict", "str"])
def test_difflist_text_refuses_a_receiver_that_is_no_list(receiver):
    with pytest.raises(TypeError, match="doesn't apply to a"):
        DiffList.__str__(receiver)


def self_holding_values():
    items = DiffList()
    items.append(items)
    add = DictDiffAddItem(value=None, path="", item="k")
    add.value = add
    change = DictDiffDiffItem(1, 2, "p")
    change.new_value = DiffList([change])
    dm = DeltaMap({}, {})
    dm.diffs = DiffList([dm])
    return [items, add, change, dm]


@pytest.mark.parametrize("index", range(4), ids=["difflist", "add-item", "diff-item", "deltamap"])
def test_text_of_a_value_that_holds_itself_is_a_recursion_error(index, high_recursion_limit):
    value = self_holding_values()[index]
    with pytest.raises(RecursionError):
        str(value)
