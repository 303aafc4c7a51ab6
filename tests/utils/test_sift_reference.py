"""Sift against a plain recursive reference, on random nested data (seeded), over both row stores."""

import random
import re
from collections.abc import Mapping

import pytest

from olvane.datastructures.listdict import IndexMarker, ListDict
from pelorin.utils import Sift

KEYS = ["a", "b", "c", "up", 1, 2]
LEAVES = ["up", "down", 1, 2, 1500, "a", None, True, 2.5, "10", [], {}]
SEEDS = range(40)


class Pos:
    """A list position in the reference's paths (never equal to a key or a value)."""

    def __init__(self, index):
        self.index = index

    def __repr__(self):
        return "Pos(%d)" % self.index


def random_tree(rng, depth):
    roll = rng.random()
    if depth == 0 or roll < 0.3:
        return rng.choice(LEAVES)
    if roll < 0.5:
        return [random_tree(rng, depth - 1) for _ in range(rng.randint(1, 3))]
    return {k: random_tree(rng, depth - 1) for k in rng.sample(KEYS, rng.randint(1, 3))}


def random_data(seed):
    rng = random.Random(seed)
    return {k: random_tree(rng, 4) for k in rng.sample(KEYS, rng.randint(1, 4))}


def leaves(node, path=()):
    """(path, value) of every leaf, depth first; empty containers are leaves."""
    if isinstance(node, dict) and node:
        for k, v in node.items():
            yield from leaves(v, path + (k,))
    elif isinstance(node, list) and node:
        for i, v in enumerate(node):
            yield from leaves(v, path + (Pos(i),))
    else:
        yield path, node


def as_sift_path(path):
    return tuple(IndexMarker(e.index) if isinstance(e, Pos) else e for e in path)


def prune(node, keep, path=()):
    """The structure with only the leaves that `keep` accepts (lists keep their order, compacted)."""
    if isinstance(node, dict) and node:
        out = {}
        for k, v in node.items():
            sub = prune(v, keep, path + (k,))
            if sub is not DROP:
                out[k] = sub
        return out if out else DROP
    if isinstance(node, list) and node:
        out = [s for i, v in enumerate(node) for s in [prune(v, keep, path + (Pos(i),))] if s is not DROP]
        return out if out else DROP
    return node if keep(path, node) else DROP


DROP = object()


def pruned(data, keep):
    out = prune(data, keep)
    return {} if out is DROP else out


def equal(a, b):
    return not isinstance(a, Pos) and not isinstance(b, Pos) and a == b


@pytest.fixture(params=SEEDS, ids=lambda s: "seed%d" % s)
def data(request):
    return random_data(request.param)


def rows_taken_apart(data):
    return Sift(data)


def row_objects(data):
    """The same rows in a store set by the caller: every operation then walks row objects."""
    s = Sift(data)
    store = ListDict()
    store.extend(s.paths)
    s.paths = store
    return s


@pytest.fixture(params=[rows_taken_apart, row_objects], ids=["taken-apart", "row-objects"])
def make(request):
    return request.param


def test_rows_and_reconstruction(make, data):
    s = make(data)
    assert [(r.path, r.value) for r in s] == [(as_sift_path(p), v) for p, v in leaves(data)]
    assert s.reconstruct() == data


@pytest.mark.parametrize("value", ["up", 1, "a", 2.5, None, "zz"])
def test_contains(make, data, value):
    def holds(path, leaf):
        return any(equal(e, value) for e in path + (leaf,))

    assert make(data).contains(value).reconstruct() == pruned(data, holds)
    assert make(data).not_contains(value).reconstruct() == pruned(data, lambda p, v: not holds(p, v))


@pytest.mark.parametrize("pattern", ["u.", "[0-9]+", "a|b", "d.*"])
def test_contains_regex(make, data, pattern):
    def holds(path, leaf):
        return any(not isinstance(e, Pos) and re.fullmatch(pattern, str(e)) for e in path + (leaf,))

    assert make(data).contains(pattern, regex=True).reconstruct() == pruned(data, holds)


@pytest.mark.parametrize("key, value", [("a", "up"), (1, 2), ("b", "a"), ("up", 1500), ("c", None)])
def test_contains_key_value(make, data, key, value):
    def holds(path, leaf):
        full = path + (leaf,)
        return any(equal(full[i], key) and equal(full[i + 1], value) for i in range(len(full) - 1))

    assert make(data).contains_key_value(key, value).reconstruct() == pruned(data, holds)
    expected_not = pruned(data, lambda p, v: not holds(p, v))
    assert make(data).not_contains_key_value(key, value).reconstruct() == expected_not


def long_chains(seed):
    """Rows far longer than usual, each key and value repeated many times along one path."""
    rng = random.Random(seed)
    data = {}
    for top in ("a", "b"):
        node = rng.choice(LEAVES)
        for _ in range(rng.randint(17, 40)):
            roll = rng.random()
            if roll < 0.15:
                node = [node] if roll < 0.1 else [rng.choice(LEAVES), node]
            else:
                node = {rng.choice(KEYS + [1.0, True, None]): node}
        data[top] = node
    return data


@pytest.mark.parametrize("seed", range(10), ids=lambda s: "seed%d" % s)
@pytest.mark.parametrize("key, value, key_regex", [("a", "up", False), (1, 2, False), (1, True, False),
                                                   (None, "c", False), ("[ab]|up", "a", True)])
def test_contains_key_value_on_long_paths(make, seed, key, value, key_regex):
    data = long_chains(seed)

    def holds(path, leaf):
        full = path + (leaf,)
        if key_regex:
            keys = [e for e in full if not isinstance(e, Pos) and re.fullmatch(key, str(e))]
            at_key = [any(equal(f, k) for k in keys) for f in full]
        else:
            at_key = [equal(f, key) for f in full]
        return any(at_key[i] and equal(full[i + 1], value) for i in range(len(full) - 1))

    query = make(data)
    assert query.contains_key_value(key, value, key_regex=key_regex).reconstruct() == pruned(data, holds)
    expected_not = pruned(data, lambda p, v: not holds(p, v))
    assert query.not_contains_key_value(key, value, key_regex=key_regex).reconstruct() == expected_not


def ref_get_values(node, key):
    out = []

    def walk(n):
        if isinstance(n, dict):
            for k, v in n.items():
                if equal(k, key):
                    if isinstance(v, dict):
                        if not v:
                            raise IndexError("empty dictionary under the key")
                        out.extend(v)
                    elif isinstance(v, list) and v:
                        out.extend(v)
                    else:
                        out.append(v)
                else:
                    walk(v)
        elif isinstance(n, list):
            for v in n:
                walk(v)

    walk(node)
    return out


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as exc:  # the kind of failure is part of the outcome
        return type(exc)


@pytest.mark.parametrize("key", ["a", "b", "c", "up"])
def test_get_values(make, data, key):
    assert outcome(make(data).get_values, key) == outcome(ref_get_values, data, key)


@pytest.mark.parametrize("position", [0, 1, 2, 3])
def test_get_values_position(make, data, position):
    expected, seen = [], []
    for path, _ in leaves(data):
        if len(path) > position:
            head = as_sift_path(path[: position + 1])
            if head not in seen:
                seen.append(head)
                expected.append(head[-1])
    assert make(data).get_values("[%d]" % position) == expected


@pytest.mark.parametrize("op", [">", "<", ">=", "<=", "==", "!="])
def test_value_operator(make, data, op):
    compare = {">": int.__gt__, "<": int.__lt__, ">=": int.__ge__, "<=": int.__le__, "==": int.__eq__,
               "!=": int.__ne__}[op]

    def found(path, leaf, key):
        i = next(i for i, e in enumerate(path) if equal(e, key))
        if i == len(path) - 1:
            if isinstance(leaf, dict):
                return list(leaf)[0]
            return [] if isinstance(leaf, list) else leaf
        return [] if isinstance(path[i + 1], Pos) else path[i + 1]

    def reference(key):
        kept = []
        for path, leaf in leaves(data):
            if any(equal(e, key) for e in path):
                value = found(path, leaf, key)
                try:
                    number = int(value)
                except ValueError:
                    raise Exception("%s must be of type int" % value)
                kept_if = compare(number, 1)
                if kept_if:
                    kept.append(as_sift_path(path))
        return kept

    for key in ["a", 1, "up"]:
        got = outcome(lambda: [r.path for r in make(data).value_operator(key, op, 1)])
        assert got == outcome(reference, key)


@pytest.mark.parametrize("level", [1, 2, -1])
def test_contains_level(make, data, level):
    rows = [(as_sift_path(p), v) for p, v in leaves(data)]
    matched = [r for r in rows if "up" in r[0] + (r[1],)]
    expected = []
    for path, _ in matched:
        cut = path[:level]
        element = cut[-1] if cut else path[-1]
        for row in rows:
            if element in row[0] + (row[1],) and row not in expected:
                expected.append(row)
    assert [(r.path, r.value) for r in make(data).contains("up", level=level)] == expected


def test_chained_filters_compose(make, data):
    once = make(data).contains("up").contains_key_value("a", "up")
    both = pruned(
        data,
        lambda p, v: any(equal(e, "up") for e in p + (v,))
        and any(equal((p + (v,))[i], "a") and equal((p + (v,))[i + 1], "up") for i in range(len(p))),
    )
    assert once.reconstruct() == both


# ---------------------------------------------------------------------------------------------
# Generated data (hypothesis, fixed seed): the rows Sift takes apart against the straightforward
# store (ListDict of the data, whose rows every operation then walks) and the recursive walk above,
# with mappings of other kinds and objects of the user's own, whose calls are part of the outcome.

import hypothesis  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

CALLS = []


class Word(str):
    """A key or value of the user's own type: its comparisons are the user's code."""

    def __eq__(self, other):
        CALLS.append(("eq", str(self)))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class Box(Mapping):
    """A mapping that is no dict: its items() is the user's code."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        CALLS.append(("iter", len(self.data)))
        return iter(self.data)

    def __len__(self):
        return len(self.data)

    def items(self):
        CALLS.append(("items", len(self.data)))
        return self.data.items()


class Items(dict):
    """A dictionary whose items() is the user's own: it gives the items in reverse order."""

    def items(self):
        CALLS.append(("items", len(self)))
        return list(dict.items(self))[::-1]


class Seq(list):
    """A list of the user's own type."""


gen_keys = st.sampled_from(["a", "b", "up", 1, 2, None, True, 2.5]) | st.sampled_from(["a", "up"]).map(Word)
gen_leaves = (st.sampled_from(["up", "down", 1, 2, 1500, None, True, 2.5, (), (1, "up")])
              | st.sampled_from(["up", "a"]).map(Word) | st.builds(list) | st.builds(dict))


def _containers(inner):
    mapping = st.dictionaries(gen_keys, inner, max_size=3)
    return st.one_of(mapping, mapping.map(Box), mapping.map(Items), st.lists(inner, max_size=3),
                     st.lists(inner, max_size=2).map(Seq))


gen_data = st.dictionaries(gen_keys, st.recursive(gen_leaves, _containers, max_leaves=10), min_size=1, max_size=4)
GEN = hypothesis.settings(max_examples=150, deadline=None, derandomize=True, database=None,
                          suppress_health_check=list(hypothesis.HealthCheck))


def watched(fn, *args):
    """What `fn(*args)` gives (or the kind and text of its error) and the user's code it called."""
    del CALLS[:]
    try:
        result = fn(*args)
    except Exception as exc:
        result = ("raised", type(exc), str(exc))
    return result, list(CALLS)


def taken_rows(data):
    return [(r.path, r.value) for r in Sift(data)]


def store_rows(data):
    return [(r.path, r.value) for r in ListDict(data)]


def test_generated_rows_are_the_straightforward_stores_rows_and_share_its_leaves():
    @GEN
    @hypothesis.given(gen_data)
    def check(data):
        taken, by_store = watched(taken_rows, data), watched(store_rows, data)
        assert taken == by_store
        # the leaves are the very objects of the data, never copies
        assert [id(value) for _, value in taken[0]] == [id(value) for _, value in by_store[0]]

    check()


def straightforward(data):
    """A Sift whose store is the straightforward one: ListDict of the data, walked row by row."""
    s = Sift(data)
    s.paths = ListDict(data)
    return s


QUERIES = [
    ("contains", lambda s: [(r.path, r.value) for r in s.contains("up")]),
    ("contains-word", lambda s: [(r.path, r.value) for r in s.contains(Word("a"))]),
    ("not-contains", lambda s: [(r.path, r.value) for r in s.not_contains(1)]),
    ("level", lambda s: [(r.path, r.value) for r in s.contains("up", level=1)]),
    ("key-value", lambda s: [(r.path, r.value) for r in s.contains_key_value("a", "up")]),
    ("operator", lambda s: [(r.path, r.value) for r in s.value_operator("a", ">", 0)]),
    ("values", lambda s: s.get_values("a")),
    ("positions", lambda s: s.get_values("[1]")),
    ("reconstruct", lambda s: s.reconstruct()),
    ("count", lambda s: s.count()),
]


@pytest.mark.parametrize("name, query", QUERIES, ids=[name for name, _ in QUERIES])
def test_generated_queries_over_taken_rows_match_queries_over_the_straightforward_store(name, query):
    @GEN
    @hypothesis.given(gen_data)
    def check(data):
        assert watched(query, Sift(data)) == watched(query, straightforward(data))

    check()
