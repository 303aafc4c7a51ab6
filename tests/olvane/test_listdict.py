import copy
import pickle
import random

import pytest

from olvane.datastructures.listdict import IndexMarker, ListDict, Row

M = IndexMarker


def test_rows_depth_first_with_markers_for_list_positions():
    d = {"a": {"b": [{"c": 1}, {"c": 2}], "e": {}}, 1: "x", "f": [], "g": [[1, 2]]}
    assert [tuple(r) for r in ListDict(d)] == [
        (("a", "b", M(0), "c"), 1),
        (("a", "b", M(1), "c"), 2),
        (("a", "e"), {}),
        ((1,), "x"),
        (("f",), []),
        (("g", M(0), M(0)), 1),
        (("g", M(0), M(1)), 2),
    ]


def test_row_fields_and_pair_form():
    row = ListDict({"a": {"b": 3}})[0]
    assert row.path == ("a", "b") and row.value == 3 and row[0] == row.path


@pytest.mark.parametrize("data", [None, {}], ids=["none", "empty-dict"])
def test_empty_store(data):
    store = ListDict(data)
    assert len(store) == 0 and store.reconstruct() == {} and store == ListDict()


@pytest.mark.parametrize("data", [5, "abc", [1, 2]], ids=["int", "str", "list"])
def test_non_dictionary_is_refused(data):
    with pytest.raises(TypeError, match="ListDict needs a dictionary"):
        ListDict(data)


def test_markers_equal_by_position_hashable_and_copy_safe():
    assert M(2) == M(2) and M(2) is M(2) and M(1) != M(2)
    assert M(0) != 0 and {M(3): 1}[M(3)] == 1
    assert copy.deepcopy(M(4)) is M(4) and pickle.loads(pickle.dumps(M(4))) is M(4)
    assert M(5).index == 5 and repr(M(5)) == "IndexMarker(5)"
    with pytest.raises(AttributeError):
        M(5).index = 6


@pytest.mark.parametrize("bad", [-1, "1", 1.0, True], ids=["negative", "text", "float", "bool"])
def test_marker_needs_a_position(bad):
    with pytest.raises((TypeError, ValueError)):
        M(bad)


def test_append_keeps_the_row_object_and_membership():
    src = ListDict({"a": 1, "b": 2})
    dst = ListDict()
    dst.append(src[1])
    assert dst[0] is src[1] and src[1] in dst and src[0] not in dst


def test_single_row_reconstructs_one_element_lists():
    src = ListDict({"a": [{"x": 1}, {"x": [7, 8, 9]}]})
    one = ListDict()
    one.append(src[-1])
    assert one.reconstruct() == {"a": [{"x": [9]}]}


def test_filtered_store_keeps_only_remaining_elements_in_order():
    src = ListDict({"a": [{"x": 1}, {"x": 2}, {"x": 3}]})
    kept = ListDict()
    kept.extend([src[2], src[0]])
    assert kept.reconstruct() == {"a": [{"x": 3}, {"x": 1}]}


def test_reconstruct_places_leaf_objects_without_writing_into_them():
    leaf = {}
    store = ListDict({"a": leaf})
    store.append(Row(("a", "b"), 1))
    with pytest.raises(ValueError, match="conflicts"):
        store.reconstruct()
    assert leaf == {}


@pytest.mark.parametrize(
    "row",
    [Row((), 1), Row((M(0),), 1)],
    ids=["empty-path", "marker-at-top"],
)
def test_reconstruct_rejects_malformed_rows(row):
    store = ListDict()
    store.append(row)
    with pytest.raises(ValueError):
        store.reconstruct()


def _random_tree(rng, depth):
    kind = rng.random()
    if depth == 0 or kind < 0.3:
        return rng.choice([1, "up", 2.5, None, True, [], {}])
    if kind < 0.6:
        return [_random_tree(rng, depth - 1) for _ in range(rng.randint(1, 3))]
    keys = rng.sample(["a", "b", "c", "d", 7], rng.randint(1, 3))
    return {k: _random_tree(rng, depth - 1) for k in keys}


@pytest.mark.parametrize("seed", range(30))
def test_round_trip_on_random_data(seed):
    rng = random.Random(seed)
    data = {k: _random_tree(rng, 4) for k in rng.sample(["x", "y", "z", 0], 3)}
    assert ListDict(data).reconstruct() == data
