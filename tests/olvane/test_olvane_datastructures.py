import gc

import pytest

from olvane.datastructures import AttrDict, WeakList
from olvane.datastructures.logic import And, Not, Or, logic_str


class Obj:
    def __init__(self, name):
        self.name = name


def test_attrdict_reads_and_writes_keys_as_attributes():
    d = AttrDict(a=1)
    d.b = 2
    assert d.a == 1 and d["b"] == 2
    with pytest.raises(AttributeError, match="'AttrDict' object has no attribute 'missing'"):
        d.missing
    assert getattr(d, "missing", 7) == 7 and not hasattr(d, "missing") and hasattr(d, "b")
    del d.a
    assert "a" not in d


def test_attrdict_from_nested_converts_inner_dicts_and_lists():
    d = AttrDict.from_nested({"x": {"y": [{"z": 1}]}})
    assert d.x.y[0].z == 1


def test_weaklist_keeps_order_and_drops_dead_objects():
    a, b, c = Obj("a"), Obj("b"), Obj("c")
    wl = WeakList([a, b, c])
    assert [o.name for o in wl] == ["a", "b", "c"]
    del b
    gc.collect()
    assert [o.name for o in wl] == ["a", "c"]
    assert a in wl and len(wl) == 2


class Named(Obj):
    def __eq__(self, other):
        return isinstance(other, Named) and other.name == self.name

    __hash__ = object.__hash__


def test_weaklist_membership_by_identity_or_equality_of_live_objects():
    a, twin, b = Named("a"), Named("a"), Named("b")
    wl = WeakList([a, b])
    assert a in wl and twin in wl and Named("c") not in wl
    del a
    gc.collect()
    assert twin not in wl and b in wl


def test_weaklist_remove_and_truth():
    a = Obj("a")
    wl = WeakList()
    assert not wl
    wl.append(a)
    assert wl
    wl.remove(a)
    assert not wl
    with pytest.raises(ValueError):
        wl.remove(a)


def test_weaklist_is_false_when_only_dead_objects_remain():
    wl = WeakList([Obj("gone")])
    gc.collect()
    assert not wl and list(wl) == []


@pytest.mark.parametrize("test,value,expected", [
    (Or("P1", "P2"), "P2", True),
    (Or("P1", "P2"), "PE3", False),
    (And("^P", "1$"), "PE1", True),
    (And("^P", "1$"), "PE2", False),
    (Not("mgmt"), "Ethernet1", True),
    (Not("mgmt"), "mgmt0", False),
    (Or("a", Not("b")), "c", True),
], ids=["or-match", "or-miss", "and-match", "and-miss", "not-match", "not-miss", "nested"])
def test_logic_tests(test, value, expected):
    assert test(value) is expected


def test_logic_str_parses_nested_tests_and_rejects_other_text():
    t = logic_str("And('^R', Not('2'))")
    assert t("R1") and not t("R2") and not t("S1")
    with pytest.raises(ValueError):
        logic_str("__import__('os')")
