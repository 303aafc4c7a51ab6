"""Sift rows: taken at construction, shown as `paths`, shared between queries, and the store obeyed."""

import copy
import pickle
import random
from collections.abc import Mapping

import pytest

from olvane.datastructures.listdict import IndexMarker, ListDict
from pelorin.utils import Sift

M = IndexMarker

DATA = {
    "intf": {
        "Eth1": {"status": "up", "mtu": 1500, "ips": ["10.0.0.1", "10.0.0.2"]},
        "Eth2": {"status": "down", "mtu": 9000, "ips": []},
        1: {"status": "up", "mtu": 1500.0, "flags": {True: None}},
    },
    "names": [["a", "b"], {"n": "up"}],
}


def rows(sift):
    return [(r.path, r.value) for r in sift]


def store_of(sift):
    """The same rows, in a store of their own: every operation then reads row objects."""
    store = ListDict()
    store.extend(sift.paths)
    sift.paths = store
    return sift


QUERIES = [
    lambda s: s.contains("up"),
    lambda s: s.contains(1500),
    lambda s: s.contains(True),
    lambda s: s.contains(None),
    lambda s: s.contains(M(1)),
    lambda s: s.not_contains("up"),
    lambda s: s.contains("up", level=2),
    lambda s: s.contains("up", level=-1),
    lambda s: s.contains(1500, level=3),
    lambda s: s.not_contains("up", level=2),
    lambda s: s.contains("Eth1").contains("10.0.0.2"),
    lambda s: s.contains_key_value("mtu", 1500),
    lambda s: s.value_operator("mtu", ">", 1000),
]
QUERY_IDS = ["text", "int", "true", "none", "marker", "not", "level", "level-negative", "level-number",
             "not-level", "chained", "key-value", "operator"]
VALUES = ["status", "mtu", "ips", "intf", "names", "n", "[0]", "[1]", "[2]", "[3]", "flags", True]
VALUE_IDS = ["status", "mtu", "ips", "intf", "names", "n", "pos0", "pos1", "pos2", "pos3", "dict", "bool-key"]


@pytest.mark.parametrize("query", QUERIES, ids=QUERY_IDS)
def test_filters_give_the_same_rows_whether_or_not_the_store_was_shown(query):
    taken, shown = query(Sift(DATA)), query(store_of(Sift(DATA)))
    assert rows(taken) == rows(shown)
    assert taken.reconstruct() == shown.reconstruct()


@pytest.mark.parametrize("key", VALUES, ids=VALUE_IDS)
def test_values_are_the_same_whether_or_not_the_store_was_shown(key):
    def outcome(sift):
        try:
            return sift.get_values(key)
        except Exception as exc:  # the kind of failure is part of the outcome
            return type(exc)

    assert outcome(Sift(DATA)) == outcome(store_of(Sift(DATA)))
    assert outcome(Sift(DATA).contains("up")) == outcome(store_of(Sift(DATA)).contains("up"))


def test_mixed_number_kinds_in_level_elements():
    data = {"a": {1: "x", 1.0 + 1: "y"}, "b": {True: "x"}, "c": {2: "z", "1": "x"}}
    assert rows(Sift(data).contains("x", level=2)) == rows(store_of(Sift(data)).contains("x", level=2))
    assert rows(Sift(data).not_contains("z", level=2)) == rows(store_of(Sift(data)).not_contains("z", level=2))


@pytest.mark.parametrize("seed", range(20), ids=lambda s: "seed%d" % s)
def test_random_chains_agree_with_a_shown_store(seed):
    rng = random.Random(seed)
    words = ["up", "down", 1, 2, 0, True, None, 2.0, "a", "b"]

    def tree(depth):
        roll = rng.random()
        if depth == 0 or roll < 0.3:
            return rng.choice(words + [[], {}])
        if roll < 0.5:
            return [tree(depth - 1) for _ in range(rng.randint(1, 3))]
        return {k: tree(depth - 1) for k in rng.sample(words[:8], rng.randint(1, 3))}

    data = {k: tree(4) for k in rng.sample(["a", "b", "up", 1], 3)}
    for _ in range(5):
        word = rng.choice(words)
        level = rng.choice([None, 1, 2, -1])
        chain = [lambda s: s.contains(word, level=level), lambda s: s.not_contains(word, level=level)]
        step = rng.choice(chain)
        fast, slow = step(Sift(data)), step(store_of(Sift(data)))
        assert rows(fast) == rows(slow)
        key = rng.choice(["a", "b", "up", "[1]", "[2]"])
        try:
            expected = slow.get_values(key)
        except Exception as exc:
            with pytest.raises(type(exc)):
                fast.get_values(key)
        else:
            assert fast.get_values(key) == expected


def test_rows_are_taken_at_construction_all_the_way_down():
    d = {"a": {"b": [1, 2], "c": {"d": "x"}}}
    s = Sift(d)
    d["a"]["b"].append(3)
    d["a"]["c"]["d"] = "changed"
    d["a"]["new"] = 1
    assert s.reconstruct() == {"a": {"b": [1, 2], "c": {"d": "x"}}}
    assert s.get_values("b") == [1, 2] and s.contains("changed").count() == 0


def test_paths_is_an_attribute_of_the_object():
    s = Sift(DATA)
    assert set(vars(s)) == {"var", "paths"} and vars(s)["paths"] is s.paths
    assert type(s.paths) is ListDict and s.paths == ListDict(DATA)
    assert not hasattr(Sift, "paths")
    assert s.__getstate__() == {"var": DATA, "paths": s.paths}


def test_rows_are_the_same_objects_everywhere():
    s = Sift(DATA)
    up = s.contains("up")
    level = s.contains("up", level=2)
    first = s[3]
    assert s.paths[3] is first and list(s)[3] is first
    for result in (up, level):
        assert all(any(r is mine for mine in s.paths) for r in result.paths)
    assert up[0] is s.paths[[r.path for r in s.paths].index(up[0].path)]


def test_copies_and_pickles_of_an_untouched_query():
    s = Sift(DATA)
    for clone in (copy.copy(s), copy.deepcopy(s), pickle.loads(pickle.dumps(s))):
        assert clone == Sift(DATA) and clone.get_values("mtu") == [1500, 9000, 1500.0]
    assert copy.copy(s).paths is s.paths


def test_a_shown_store_decides_from_then_on():
    s = Sift(DATA)
    store = s.paths
    removed = store.pop(0)
    assert s.count() == len(store) and removed.path not in [r.path for r in s.contains("up")]
    store.append(removed)
    assert s.count() == len(ListDict(DATA)) and s[-1] is removed
    store[0] = Sift({"x": 1})[0]
    assert s.get_values("x") == [1]


def test_setting_and_deleting_paths():
    s = Sift(DATA)
    s.paths = ListDict({"z": 1})
    assert s.count() == 1 and s.get_values("z") == [1]
    t = Sift(DATA)
    del t.paths
    with pytest.raises(AttributeError):
        t.paths
    with pytest.raises(AttributeError):
        t.count()
    with pytest.raises(AttributeError):
        del t.paths


def test_setting_the_whole_attribute_dictionary():
    s = Sift(DATA)
    s.__dict__ = {"var": {}, "paths": ListDict({"k": 2})}
    assert s.get_values("k") == [2]


def test_constructing_again_takes_the_new_rows():
    s = Sift(DATA)
    s.paths  # shown
    s.__init__({"k": 1})
    assert rows(s) == [(("k",), 1)] and s.var == {"k": 1}


def test_subclass_with_its_own_attribute_hook():
    class Mine(Sift):
        def __getattr__(self, name):
            raise AttributeError(name)

    s = Mine(DATA)
    assert s.paths == ListDict(DATA) and s.contains("up").count() == Sift(DATA).contains("up").count()


def test_subclass_made_without_our_constructor():
    class Bare(Sift):
        def __init__(self, rows):
            self.var = {}
            self.paths = rows

    s = Bare(ListDict(DATA))
    assert s.get_values("status") == Sift(DATA).get_values("status")


def test_other_leaf_values_keep_their_own_comparison():
    class Loud:
        seen = 0

        def __eq__(self, other):
            Loud.seen += 1
            return other == "up"

        __hash__ = object.__hash__

    s = Sift({"a": Loud(), "b": "up"})
    assert s.contains("up").count() == 2 and Loud.seen >= 1


def test_a_dictionary_changed_while_it_is_flattened_is_refused_as_python_refuses_it():
    class Meddling(Mapping):
        """A mapping whose reading adds a key to the dictionary that holds it."""

        def __init__(self, outer):
            self.outer = outer

        def __getitem__(self, key):
            return 1

        def __iter__(self):
            self.outer["added"] = 1
            return iter(["x"])

        def __len__(self):
            return 1

    for make in (Sift, ListDict):
        outer = {"a": 1}
        outer["m"] = Meddling(outer)
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            make(outer)
