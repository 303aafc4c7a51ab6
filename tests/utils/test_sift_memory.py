"""Sift memory: the rows a query holds go with it, also when its own data refers back to it."""

import copy
import gc
import pickle
import weakref

import pytest

from pelorin.utils import Sift


class Box:
    """A leaf value that can be pointed back at the query holding it."""


class Mine(Sift):
    pass


def box_refers_to_query(make):
    box = Box()
    s = make({"a": {"b": box, "c": "up"}})
    box.query = s
    return s


def empty_list_gets_the_query(make):
    bag = []
    s = make({"a": {"b": bag, "c": "up"}})
    bag.append(s)
    return s


def empty_dict_gets_the_query(make):
    inner = {}
    s = make({"a": inner, "c": "up"})
    inner["me"] = s
    return s


def filtered_query_in_its_own_data(make):
    box = Box()
    s = make({"a": {"b": box, "c": "up"}, "x": 1})
    box.query = s.contains("a")
    return box.query


def shown_paths(make):
    s = box_refers_to_query(make)
    s.paths
    return s


def row_kept_by_a_value(make):
    box = Box()
    s = make({"a": {"b": box, "c": "up"}})
    box.row = s.paths[0]
    box.query = s.contains("up")
    return box.query


CYCLES = [box_refers_to_query, empty_list_gets_the_query, empty_dict_gets_the_query,
          filtered_query_in_its_own_data, shown_paths, row_kept_by_a_value]


@pytest.fixture
def collected():
    """Collect with the collector paused in between, so only the explicit collection frees cycles."""
    gc.collect()
    gc.disable()
    yield lambda: gc.collect()
    gc.enable()


@pytest.mark.parametrize("cls", [Sift, Mine], ids=["Sift", "subclass"])
@pytest.mark.parametrize("cycle", CYCLES, ids=lambda f: f.__name__)
def test_query_in_a_cycle_through_its_own_data_is_collected(cycle, cls, collected):
    s = cycle(cls)
    gone = weakref.ref(s)
    del s
    collected()
    assert gone() is None


def test_copies_in_a_cycle_are_collected(collected):
    box = Box()
    s = Sift({"a": {"b": box}})
    box.copies = [copy.copy(s), copy.deepcopy(s), s.contains("a")]
    gone = [weakref.ref(o) for o in [s] + box.copies]
    del s, box
    collected()
    assert [ref() for ref in gone] == [None] * len(gone)


@pytest.mark.parametrize("clone", [copy.deepcopy, lambda s: pickle.loads(pickle.dumps(s))], ids=["deepcopy", "pickle"])
def test_a_clone_of_a_query_in_its_own_data_refers_to_itself_and_is_collected(clone, collected):
    twin = clone(box_refers_to_query(Sift))
    assert twin.get_values("b")[0].query is twin and twin.contains("up").count() == 1
    gone = weakref.ref(twin)
    del twin
    collected()
    assert gone() is None


def test_values_go_with_the_query():
    box = Box()
    s = Sift({"a": {"b": box}})
    t = s.contains("a")
    gone = weakref.ref(box)
    del box, s
    assert gone() is not None  # the filtered query still holds the rows
    del t
    assert gone() is None


def test_many_queries_in_cycles_leave_nothing_behind(collected):
    def churn(times):
        for i in range(times):
            s = CYCLES[i % len(CYCLES)](Sift)
            s.get_values("c") if i % 2 else s.contains("up").count()
            del s
        return collected()

    churn(60)
    before = len(gc.get_objects())
    churn(600)
    assert len(gc.get_objects()) - before < 100
