"""KeyLedger: a dictionary that records which key paths its readers use."""
import threading

import pytest

from pelorin.lexica.util.keyledger import KeyLedger


@pytest.fixture
def name():
    # A fresh trace name per test: the tracer is process-wide and only grows.
    key = "tests.keyledger.%d" % id(object())
    KeyLedger.tracer[key] = set()
    return key


@pytest.fixture
def out(name):
    return KeyLedger.convert({"a": {"aa": "xxx"}, "b": [{"c": 1}], "d": 5}, name)


def test_reading_a_leaf_records_only_its_full_path(out, name):
    assert out["a"]["aa"] == "xxx"
    assert KeyLedger.tracer[name] == {("a", "aa")}


def test_dicts_inside_lists_stay_plain(out, name):
    assert type(out["b"][0]) is dict
    out["b"][0]["c"]
    assert KeyLedger.tracer[name] == {("b",)}


@pytest.mark.parametrize("view", ["keys", "values", "items"])
def test_views_record_every_key_of_the_level(out, name, view):
    getattr(out, view)()
    assert KeyLedger.tracer[name] == {("a",), ("b",), ("d",)}


def test_membership_length_iteration_record_nothing(out, name):
    assert "a" in out and len(out) == 3 and list(out) == ["a", "b", "d"]
    assert KeyLedger.tracer[name] == set()


def test_get_with_and_without_default(out, name):
    assert out.get("zz") is None
    assert out.get("zz", 7) == 7
    assert KeyLedger.tracer[name] == set()
    assert out.get("d", 7) == 5
    assert KeyLedger.tracer[name] == {("d",)}


def test_pop_records_then_removes(out, name):
    nested = out.pop("a")
    assert isinstance(nested, KeyLedger)
    assert KeyLedger.tracer[name] == {("a",)}
    assert "a" not in out and "a" in out.key_map


def test_pop_with_default_behaves_as_a_dict(out, name):
    assert out.pop("zz", "dflt") == "dflt"
    assert out.pop("d", "dflt") == 5
    assert KeyLedger.tracer[name] == {("d",)}
    with pytest.raises(KeyError):
        out.pop("never-there")
    with pytest.raises(TypeError):
        out.pop("d", 1, 2)


def test_missing_key_raises_and_records_nothing(out, name):
    with pytest.raises(KeyError):
        out["zz"]
    assert KeyLedger.tracer[name] == set()


def test_key_added_after_conversion_has_no_path(out):
    out["new"] = 1
    with pytest.raises(KeyError) as info:
        out["new"]
    assert info.value.args == ("new",)


def test_ledger_without_tracer_entry():
    ledger = KeyLedger({"a": 1})
    assert ledger.key_map == {} and ledger.dictname is None
    with pytest.raises(KeyError) as info:
        ledger["a"]
    assert info.value.args == (None,)
    assert KeyLedger().keys() == {}.keys()


def test_copy_restarts_paths_at_the_copied_level(out, name):
    copy = out["a"].copy()
    assert KeyLedger.tracer[name] == set()
    assert copy.key_map == {"aa": ("aa",)} and copy.dictname == name
    copy["aa"]
    assert KeyLedger.tracer[name] == {("aa",)}


def test_convert_of_a_ledger_records_nothing_and_copies_every_level(out, name):
    again = KeyLedger.convert(out, name)
    assert KeyLedger.tracer[name] == set()
    assert again == out and again is not out and again["a"] is not out["a"]


def test_convert_of_dict_subclass_values_and_given_parent(name):
    class Sub(dict):
        pass

    parent = ["top"]
    ledger = KeyLedger.convert({"s": Sub(x=1)}, name, parent)
    assert isinstance(ledger["s"], KeyLedger)
    assert ledger["s"].key_map == {"x": ("top", "s", "x")}
    assert parent == ["top"]


def test_convert_needs_items():
    with pytest.raises(AttributeError):
        KeyLedger.convert(None, "n")


def test_convert_of_self_referencing_dict_fails_at_once():
    d = {}
    d["me"] = d
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        KeyLedger.convert(d, "n")


def test_subclass_records_into_the_one_tracer(name):
    class Mine(KeyLedger):
        tracer = {}

    ledger = Mine({"k": 1})
    ledger.key_map = {"k": ("k",)}
    ledger.dictname = name
    assert ledger["k"] == 1
    assert KeyLedger.tracer[name] == {("k",)} and Mine.tracer == {}


def test_records_from_threads_are_not_lost(name):
    ledger = KeyLedger.convert({"k%d" % i: i for i in range(200)}, name)

    def read(start):
        for i in range(start, 200, 4):
            ledger["k%d" % i]

    threads = [threading.Thread(target=read, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(KeyLedger.tracer[name]) == 200


def test_subclass_initialises_cooperatively():
    class Mixin(dict):
        def __init__(self, *args, **kwargs):
            self.seen = (args, kwargs)
            super().__init__(*args, **kwargs)

    class Mine(KeyLedger, Mixin):
        pass

    ledger = Mine({"a": 1}, b=2)
    assert ledger == {"a": 1, "b": 2} and ledger.seen == (({"a": 1},), {"b": 2})
    assert ledger.key_map == {} and ledger.dictname is None


@pytest.mark.parametrize("method, args", [
    ("__init__", ()),
    ("__getitem__", ("a",)),
    ("get", ("a",)),
    ("keys", ()),
    ("values", ()),
    ("items", ()),
    ("copy", ()),
    ("pop", ("a",)),
])
def test_methods_refuse_a_receiver_that_is_not_a_dict_as_dict_does(isolated, method, args):
    out = isolated("""
        import collections, json
        from pelorin.lexica.util.keyledger import KeyLedger

        def outcome(cls):
            try:
                getattr(cls, %r)(collections.UserDict(a=1), *%r)
            except Exception as e:
                return [type(e).__name__, str(e)]
            return None

        print(json.dumps([outcome(KeyLedger), outcome(dict)]))
    """ % (method, args))
    import json
    ours, theirs = json.loads(out)
    assert theirs[0] == "TypeError"
    assert ours == theirs


def test_convert_of_an_output_that_holds_itself_fails_at_once(name):
    chain = {}
    for _ in range(400):
        chain = {"next": chain}
    output = {"chain": chain}
    output["self"] = output
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        KeyLedger.convert(output, name)
    shared = {"leaf": 1}
    ledger = KeyLedger.convert({"a": shared, "b": shared}, name)  # met twice, never inside itself
    assert ledger["a"] == ledger["b"] == {"leaf": 1}
