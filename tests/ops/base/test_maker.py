"""The ops structure builder: leaves, the build run, source walks, destinations and branches."""

import collections
import collections.abc
import logging
import os
import sys

import pytest

from olvane.connections.pool import ConnectionPool
from pelorin.lexica.util.schemaengine import Any
from pelorin.ops.base import maker
from pelorin.ops.base.exceptions import InvalidDest
from pelorin.ops.base.maker import (
    AttributesOptions,
    CmdDict,
    Leaf,
    Maker,
    _list_to_dict,
    _merge_dict,
    _product_dict,
    keep_going,
)

from opsfakes import Conn, Ops, ShowA, ShowB

VRFS = {"vrf": {"default": {"interface": {"Eth1": {"mtu": 10}, "Eth2": {"mtu": 20}}},
                "mgmt": {"interface": {"Mgmt0": {"mtu": 30}}}}}


def leaf(src="a", dest="info", **kw):
    base = dict(parent=Ops(), cmd=ShowA, device=Conn(), src=src, dest=dest, attributes=[], outputs={}, keys=[])
    base.update(kw)
    return Leaf(**base)


def built(src, dest, output, ops=None, **kw):
    """The ops object after one leaf of `src` -> `dest` was made over `output`."""
    ops = ops or Ops()
    one = leaf(src, dest, parent=ops, **kw)
    one._normalize(ops.callables)
    one.output = output
    one.make()
    return ops


# ---------------------------------------------------------------------------------------------
# Leaf declaration


@pytest.mark.parametrize("kwargs,text", [
    ({}, ""),
    ({"vrf": "default"}, "{'vrf':'default'}"),
    ({"x": 5}, "{'x':'5'}"),
    ({"x": None}, "{'x':'None'}"),
    ({"vrf": "default", "address_family": "ipv4"}, "{'address_family':'ipv4','vrf':'default'}"),
], ids=["none", "text", "integer", "None", "sorted"])
def test_keyword_text(kwargs, text):
    one = leaf(**kwargs)
    assert one._str_kwargs == text and one.kwargs == kwargs


@pytest.mark.parametrize("src,dest,message", [
    (["a"], "info", "'Leaf' 'src' needs to be a 'str'. ['a'] is of type '<class 'list'>'"),
    (type("Text", (str,), {})("a"), "info", "'Leaf' 'src' needs to be a 'str'. a is of type"),
    (["a"], 5, "'Leaf' 'src'"),
    ("a", 5, "'Leaf' 'dest' needs to be a 'str'. 5 is of type '<class 'int'>'"),
], ids=["src-list", "src-derived", "src-first", "dest"])
def test_paths_must_be_text(src, dest, message):
    with pytest.raises(AssertionError) as err:
        leaf(src, dest)
    assert str(err.value).startswith(message)


def test_construction_defaults_and_argument_errors():
    one, two = leaf(callables=None), leaf(callables={})
    assert one.callables == {} and one.callables is not two.callables
    assert one.action("x") == "x" and leaf(action=0).action == 0
    assert (one.pcall_kwargs, one._made, one.command) == ({}, False, "")
    with pytest.raises(TypeError):
        Leaf(Ops(), cmd=ShowA, device=None, src="a", dest="b", attributes=[], outputs={})
    with pytest.raises(TypeError, match="outputs"):
        Leaf(parent=Ops(), cmd=ShowA, device=None, src="a", dest="b", attributes=[])


def test_normalize_shares_the_ops_callables():
    g, h, j = (lambda v: v), (lambda v: v), (lambda v: v)
    one = leaf("info[vrf]", "", callables={"f": g})
    given = {"f": h, "k": j}
    one._normalize(given)
    assert one.callables is given and given == {"f": g, "k": j}
    assert list(one.src) == ["info", "vrf"] and list(one.dest) == [] and one._made is True
    other = leaf(callables={"f": g})
    other._normalize({})
    assert other.callables == {"f": g}


@pytest.mark.parametrize("text,keys", [
    ("info", ["info"]),
    ("info[vrf][(?P<vrf>.*)][interfaces]", ["info", "vrf", "(?P<vrf>.*)", "interfaces"]),
    ("[interfaces][Ethernet 1/1][mtu]", ["interfaces", "Ethernet 1/1", "mtu"]),
    ("[(?P<id>[0-9]+)]", ["(?P<id>[0-9]+)"]),
    ("[a][][b]", ["a", "b"]),
    ("[(?P<x>.*)][y][(?P<x>.*)]", ["(?P<x>.*)", "y", "(?P<x>.*)"]),
    ("[(?P<x>(a|b))]", ["(?P<x>(a|b))"]),
    ("[(?P<d>a b)]", ["(?P<d>a", "b)"]),
    ("", []),
])
def test_path_split(text, keys):
    assert list(Leaf._str_to_list(text)) == keys
    first = Leaf._str_to_list(text)
    assert isinstance(first, collections.deque)
    # each split is the caller's own to change
    first.append("more")
    assert list(Leaf._str_to_list(text)) == keys


COMBINATIONS = [
    ({}, [{}]),
    ({"vrf": "a,b", "af": "x"}, [{"vrf": "a", "af": "x"}, {"vrf": "b", "af": "x"}]),
    ({"a": "1,2", "b": "3,4"}, [{"a": "1", "b": "3"}, {"a": "1", "b": "4"}, {"a": "2", "b": "3"},
                                {"a": "2", "b": "4"}]),
    ({"a": ""}, [{"a": ""}]),
    ({"a": None}, [{"a": ""}]),
    ({"a": 7}, [{"a": 7}]),
    ({"a": False}, [{"a": False}]),
    ({"a": "x, y"}, [{"a": "x"}, {"a": " y"}]),
    ({"a": "x,,y"}, [{"a": "x"}, {"a": ""}, {"a": "y"}]),
    ({"a": "x,"}, [{"a": "x"}, {"a": ""}]),
    ({"a": []}, []),
    ({"a": ("p", "q")}, [{"a": "p"}, {"a": "q"}]),
]


@pytest.mark.parametrize("kwargs,combos", COMBINATIONS)
def test_keyword_combinations(kwargs, combos):
    given = dict(kwargs)
    assert list(_product_dict(kwargs)) == combos
    assert kwargs == given


def test_exhausted_combinations_stop_as_a_generator_does():
    combos = _product_dict({"a": "x"})
    assert next(combos) == {"a": "x"}
    for _ in range(2):
        with pytest.raises(StopIteration) as stop:
            next(combos)
        assert stop.value.args == ()


class Splits(str):
    """A text whose split gives an iterator."""

    def split(self, sep=None, maxsplit=-1):
        return iter(str.split(self, sep, maxsplit))


@pytest.mark.parametrize("dicts", [[("a", "1")], None, "a=1"], ids=["pairs", "None", "text"])
def test_combinations_of_something_that_is_no_dictionary(dicts):
    with pytest.raises(TypeError, match="_product_dict"):
        _product_dict(dicts)


def test_combinations_of_a_text_whose_split_gives_no_list():
    assert list(_product_dict({"a": Splits("x,y")})) == [{"a": "x"}, {"a": "y"}]


def test_combinations_are_lazy():
    sequence = _product_dict({"a": 1.5})
    with pytest.raises(TypeError):
        next(iter(sequence))


@pytest.mark.parametrize("kwargs,combos", COMBINATIONS)
def test_add_leaf_declares_the_leaves_of_the_combinations(kwargs, combos):
    m = Maker(Ops())
    m.add_leaf(cmd=ShowA, device=Conn(), src="a", dest="info", **kwargs)
    assert [l.kwargs for l in m.leafs] == combos


def test_add_leaf_obeys_a_product_dict_of_the_users(monkeypatch):
    def product(dicts):
        yield {"vrf": "one"}
        yield {"vrf": "two"}
        raise LookupError("no more")

    monkeypatch.setattr(maker, "_product_dict", product)
    m = Maker(Ops())
    with pytest.raises(LookupError):
        m.add_leaf(cmd=ShowA, device=Conn(), src="a", dest="info", vrf="x,y,z")
    assert [l.kwargs for l in m.leafs] == [{"vrf": "one"}, {"vrf": "two"}]


def test_add_leaf_declares_one_leaf_per_combination():
    ops = Ops()
    m = Maker(ops)
    m.add_leaf(cmd=ShowA, device=Conn(), src="a", dest="info", keys=["ignored"], vrf="x,y", af="4,6,7")
    assert [l.kwargs for l in m.leafs][:3] == [{"vrf": "x", "af": "4"}, {"vrf": "x", "af": "6"},
                                                {"vrf": "x", "af": "7"}]
    assert len(m.leafs) == 6 and all(l._keys is m._keys and l.outputs is m.outputs for l in m.leafs)
    m.add_leaf(cmd=ShowA, device=Conn(), src="a", dest="info", vrf=[])
    assert len(m.leafs) == 6
    with pytest.raises(TypeError, match="multiple values for keyword argument 'parent'"):
        m.add_leaf(cmd=ShowA, device=Conn(), src="a", dest="info", parent=1)
    with pytest.raises(TypeError):
        m.add_leaf(ShowA, device=Conn(), src="a", dest="info")


# ---------------------------------------------------------------------------------------------
# Maker state


def test_maker_construction():
    ops, wanted = Ops(), ["info"]
    m = Maker(ops, wanted, ())
    assert m.attributes is wanted and m.commands == [] and m.parent is ops
    assert (m.leafs, m.outputs, m._keys) == ([], {}, [])
    assert list(m.summary_table) == ["Learn commands", "Executed Fine", "Not accepted", "Empty"]
    first = m.summary_table
    m.reset_parameters()
    assert m.summary_table is not first
    with pytest.raises(AssertionError, match=r"'attributes' needs to be a 'list'. \('a',\) is of type"):
        Maker(ops, ("a",))
    with pytest.raises(AssertionError, match="'commands' needs to be a 'list'"):
        Maker(ops, None, "show a")


# ---------------------------------------------------------------------------------------------
# The build run


def test_each_distinct_command_runs_once_and_outputs_are_kept(parsers):
    ops, conn = Ops(), Conn(outputs={"show a": {"x": {"y": 1}, "z": 2}, "show b": {"q": 3}})
    m = Maker(ops)
    m.add_leaf(cmd="show a", device=conn, src="[x][y]", dest="info[y]")
    m.add_leaf(cmd="show a", device=conn, src="[z]", dest="info[z]")
    m.add_leaf(cmd="show b", device=conn, src="[z]", dest="other", vrf="1,2")
    m.make()
    assert ops.info == {"y": 1, "z": 2} and ops.info.leaf_dict == {"y": ShowA, "z": ShowA}
    assert [r[0] for r in conn.ran] == ["show a", "show b", "show b"]
    assert conn.ran[1][1] == {"vrf": "1"} and conn.ran[2][1] == {"vrf": "2"}
    assert m.leafs[0].output is m.leafs[1].output
    assert set(m.outputs) == {ShowA, ShowB}
    assert len(m.outputs[ShowB]) == 2
    # a later run reuses what an earlier one obtained
    m.add_leaf(cmd="show a", device=conn, src="[x]", dest="more")
    m.make()
    assert len(conn.ran) == 3 and ops.more == {"y": 1}
    assert parsers.count("show a") == 3


@pytest.mark.parametrize("second", [
    dict(cmd="show a 1/2", conn="same"),
    dict(cmd="show a", conn="other"),
], ids=["another-command-text", "another-connection"])
def test_a_run_is_shared_only_with_the_same_command_text_and_connection(parsers, second):
    one = Conn("R1", outputs={"show a": {"v": 1}, "show a 1/2": {"v": 2}})
    other = Conn("R2", outputs={"show a": {"v": 3}})
    ops = Ops()
    m = Maker(ops)
    m.add_leaf(cmd="show a", device=one, src="[v]", dest="first")
    m.add_leaf(cmd=second["cmd"], device=one if second["conn"] == "same" else other, src="[v]", dest="second")
    m.make()
    assert ops.first == 1 and ops.second == (2 if second["conn"] == "same" else 3)
    assert len(one.ran) + len(other.ran) == 2
    # each run is filed under its keyword text, command text and connection
    runs = {("", "show a", one), ("", second["cmd"], one if second["conn"] == "same" else other)}
    assert set(m.outputs[ShowA]) == runs and set(m.learned[ShowA]) == runs


def test_command_text_is_squeezed_and_final_call_never_reaches_parsers(parsers, caplog):
    caplog.set_level(logging.INFO)
    conn = Conn(outputs={"show a x ": {"v": 1}})
    ops = Ops()
    m = Maker(ops)
    m.add_leaf(cmd="show   a  x ", device=conn, src="[v]", dest="v", extra=1)
    m.make(final_call=False, mode="fast")
    assert m.leafs[0].command == "show a x " and m.print is False
    assert conn.ran == [("show a x ", {"extra": 1, "mode": "fast"}, None)]
    lines = [r.getMessage() for r in caplog.records if r.name == "pelorin.utils.summary"]
    assert lines == []


def test_status_words_and_the_command_report(parsers, caplog):
    caplog.set_level(logging.INFO)
    conn = Conn(outputs={"show a": {"v": 1}})
    ops = Ops()
    m = Maker(ops)
    m.add_leaf(cmd="show empty", device=conn, src="[v]", dest="e")
    m.add_leaf(cmd="show refused", device=conn, src="[v]", dest="r")
    m.add_leaf(cmd="show refused", device=conn, src="[w]", dest="r2")
    m.add_leaf(cmd="show a", device=conn, src="[v]", dest="a", vrf="x")
    m.make(final_call=True)
    assert ops.a == 1 and not hasattr(ops, "e") and not hasattr(ops, "r")
    assert [l.output for l in m.leafs] == ["empty", "invalid", "invalid", {"v": 1}]
    learn = [r.getMessage() for r in caplog.records if r.name == "pelorin.ops.base.maker"]
    assert any(t.startswith("Could not learn <class 'opsfakes.Empty'>\n") for t in learn)
    box = [r.getMessage() for r in caplog.records if r.name == "pelorin.utils.summary"]
    texts = [line[2:].rstrip(" |") for line in box if line.startswith("| ")]
    assert texts == ["Commands for learning feature 'Ops'",
                     "- Parsed commands", "  cmd: <class 'opsfakes.ShowA'>, arguments: {'vrf':'x'}",
                     "- Commands not accepted on the device", "  cmd: <class 'opsfakes.Refused'>",
                     "- Commands with empty output", "  cmd: <class 'opsfakes.Empty'>"]
    assert box[0] == "+" + "=" * 148 + "+" and len(box) == 3 + 3 * 4
    assert m.summary_table["Executed Fine"] == []
    m.summarize_show_commands()
    assert len([r for r in caplog.records if r.name == "pelorin.utils.summary"]) == len(box) + 3


def test_a_command_without_output_makes_no_destination_invalid(parsers):
    conn = Conn(outputs={"show a": {"x": {"v": 1}}})
    ops = Ops()
    m = Maker(ops)
    m.add_leaf(cmd="show empty", device=conn, src="[(?P<k>.*)]", dest="gone[(?P<k>.*)]")
    m.add_leaf(cmd="show a", device=conn, src="[(?P<k>.*)][v]", dest="info[(?P<k>.*)]")
    m.make()
    assert ops.info == {"x": 1} and not hasattr(ops, "gone")


def test_a_failing_parser_ends_the_run(parsers):
    conn = Conn(outputs={"show a": RuntimeError("lost the session")})
    m = Maker(Ops())
    m.add_leaf(cmd="show a", device=conn, src="[v]", dest="v")
    with pytest.raises(RuntimeError, match="lost the session"):
        m.make()


def test_requested_commands(parsers):
    conn = Conn(outputs={"show a": {"v": 1}, "show b": {"v": 2}})
    ops = Ops()
    m = Maker(ops, commands=[ShowB])
    m.add_leaf(cmd="show a", device=conn, src="[v]", dest="a")
    m.add_leaf(cmd="show b", device=conn, src="[v]", dest="b")
    m.make()
    assert not hasattr(ops, "a") and ops.b == 2 and m.leafs[0]._made is False
    wrong = Maker(Ops(), commands=[ShowB, ShowA, "show c"])
    wrong.add_leaf(cmd="show b", device=conn, src="[v]", dest="b")
    with pytest.raises(ValueError) as err:
        wrong.make()
    assert str(err.value) == ("Provided commands '[<class 'opsfakes.ShowA'>, 'show c']' is not part "
                              "of the '<Ops>' ops structure.")
    assert wrong.leafs[0]._made is True and not hasattr(wrong, "learned")


def test_a_command_without_parser(parsers):
    m = Maker(Ops())
    m.add_leaf(cmd="show zzz", device=Conn(), src="[v]", dest="v")
    with pytest.raises(Exception, match=r"^Could not find parser class for command 'show zzz'$") as err:
        m.make()
    assert isinstance(err.value.__cause__, KeyError)


def test_a_leaf_whose_keyword_arguments_are_no_dictionary(parsers):
    conn = Conn(outputs={"show a": {"v": 1}})
    m = Maker(Ops())
    m.add_leaf(cmd="show a", device=conn, src="[v]", dest="v")
    m.leafs[0].kwargs = [("vrf", "x")]
    with pytest.raises(TypeError, match="^the keyword arguments of a leaf must be a dict, not list$"):
        m.make()
    assert conn.ran == []


def test_parser_context_and_keywords():
    conn = Conn(outputs={"ShowA": {"v": 1}, "ShowB": {"v": 2}})
    Entry = collections.namedtuple("Entry", "value")
    ops = Ops(context_manager={ShowA: Entry("xml"), ShowB: [Entry("yang"), Entry("cli")]})
    m = Maker(ops)
    a = leaf(parent=ops, cmd=ShowA, device=conn, vrf="x")
    b = leaf(parent=ops, cmd=ShowB, device=conn)
    assert m._call_parser(a, vrf="y", af="4") == {"v": 1}
    assert m._call_parser(b) == {"v": 2}
    assert conn.ran == [("ShowA", {"vrf": "y", "af": "4"}, "xml"), ("ShowB", {}, ["yang", "cli"])]
    assert a.kwargs == {"vrf": "x"}
    a.pcall_kwargs["mode"] = "m"
    m._call_parser(a, vrf="ignored", device=Conn(outputs={"ShowA": {}}))
    other = Conn(outputs={"ShowA": {"v": 9}})
    assert m._call_parser(a, device=other) == {"v": 9}
    assert other.ran[0][1] == {"vrf": "x", "mode": "m"}


def test_commands_on_a_connection_pool_run_in_worker_processes(parsers):
    def answer(**kwargs):
        return {"pid": os.getpid(), "kwargs": kwargs}

    pool = ConnectionPool([Conn(outputs={"show a": answer, "show b": answer}) for _ in range(2)])
    pool.device = Conn()
    ops = Ops()
    m = Maker(ops)
    m.add_leaf(cmd="show a", device=pool, src="[pid]", dest="a")
    m.add_leaf(cmd="show b", device=pool, src="[pid]", dest="b")
    m.add_leaf(cmd="show b", device=pool, src="[kwargs]", dest="kw")
    m.make(mode="fast")
    assert ops.a != os.getpid() and ops.b != os.getpid() and ops.a != ops.b
    assert ops.kw == {"mode": "fast"} and m.leafs[0].pcall_kwargs == {"mode": "fast"}
    assert m.summary_table["Executed Fine"] == m.leafs[:2]


def test_the_schema_is_checked_on_the_final_call_only(parsers):
    from pelorin.lexica.util.exceptions import SchemaError
    conn = Conn(outputs={"show a": {"v": "text"}})
    ops = Ops(schema={"info": {"v": int}, "absent": {}})
    m = Maker(ops)
    m.add_leaf(cmd="show a", device=conn, src="", dest="info")
    m.make()
    with pytest.raises(SchemaError):
        m._verify_schema()
    assert Maker(Ops())._verify_schema() is False
    assert Maker(ops, ["info"])._verify_schema() is False


# ---------------------------------------------------------------------------------------------
# Source walks


def test_regular_expression_walk_gives_flat_branches():
    one = leaf()
    one._normalize({})
    found = one._parse_single_src(VRFS, Leaf._str_to_list("[vrf][(?P<vrf>.*)][interface][(?P<intf>.*)][mtu]"))
    assert isinstance(found, AttributesOptions)
    assert [(list(o.variables), list(o.key), o.output) for o in found.items] == [
        (["vrf", "intf"], ["default", "Eth1"], 10), (["vrf", "intf"], ["default", "Eth2"], 20),
        (["vrf", "intf"], ["mgmt", "Mgmt0"], 30)]


def test_built_structure_and_a_branch_that_lacks_a_key():
    data = {"vrf": {"default": VRFS["vrf"]["default"], "mgmt": {}}}
    ops = built("[vrf][(?P<vrf>.*)][interface][(?P<intf>.*)][mtu]", "info[(?P<vrf>.*)][(?P<intf>.*)][mtu]", data)
    assert ops.info == {"default": {"Eth1": {"mtu": 10}, "Eth2": {"mtu": 20}}}
    assert isinstance(ops.info["default"], CmdDict) and ops.info["default"]["Eth1"].leaf_dict == {"mtu": ShowA}


@pytest.mark.parametrize("keys,accepted", [
    ({"1": 1, "10": 2, "2": 3}, ["1", "10"]),
    ({100: 1, 200: 2}, [100]),
], ids=["from-the-start", "number-keys"])
def test_keys_match_from_their_start(keys, accepted):
    pattern = "(?P<id>1)" if "1" in keys else "(?P<vlan>1.*)"
    ops = built("[%s]" % pattern, "info[%s]" % pattern, keys)
    assert sorted(ops.info, key=str) == sorted(accepted, key=str)


def test_a_group_that_dest_does_not_use_must_take_one_key():
    with pytest.raises(InvalidDest, match="'vrf' was not provided in 'dest' but was provided in 'src'.*has 2 branches"):
        built("[vrf][(?P<vrf>.*)][interface]", "info", VRFS)
    one = {"vrf": {"default": {"interface": 1}}}
    assert built("[vrf][(?P<vrf>.*)][interface]", "info", one).info == 1
    # only the innermost level counts its own branches
    ops = built("[vrf][(?P<vrf>.*)][interface][(?P<intf>.*)][mtu]", "info[(?P<intf>.*)]", VRFS)
    assert ops.info == {"Eth1": 10, "Eth2": 20, "Mgmt0": 30}


def test_callables_compute_the_keys():
    ops = Ops(callables={"short": lambda k: None if k.startswith("M") else k.lower()})
    found = built("[vrf][default][interface][(?P<intf>{short})][mtu]", "info[(?P<intf>{short})]", VRFS, ops=ops)
    assert found.info == {"eth1": 10, "eth2": 20}
    with pytest.raises(ValueError, match="'nope' is not defined in 'callables' dictionary"):
        built("[vrf][(?P<v>{nope})]", "info[(?P<v>.*)]", VRFS)


def test_repetition_counts_are_not_callables():
    data = {"vlans": {"10": {"name": "a"}, "20000": {"name": "b"}, "x": {"name": "c"}}}
    ops = built(r"[vlans][(?P<vlan>\d{1,4})][name]", r"info[(?P<vlan>\d{1,4})][name]", data)
    # the key matches from its start: 20000 is taken, x is not
    assert ops.info == {"10": {"name": "a"}, "20000": {"name": "b"}}


def test_a_level_that_is_a_list_keeps_its_value():
    data = {"vlans": [1, 2]}
    ops = built("[vlans][(?P<vlan>.*)]", "info[vlans][(?P<vlan>.*)]", data)
    assert ops.info == {"vlans": [1, 2]} and ops.info["vlans"] is not data["vlans"]
    assert built("[vlans][(?P<vlan>.*)]", "info[all]", data).info == {"all": [1, 2]}
    with pytest.raises(InvalidDest, match="there is no key to store its value under"):
        built("[vlans][(?P<vlan>.*)]", "info[(?P<vlan>.*)]", data)
    # an outer variable ending dest keeps its key: the list goes under it
    nested = {"x": {"vlans": [1, 2]}, "y": {"vlans": [3]}}
    assert built("[(?P<a>.*)][vlans][(?P<v>.*)]", "info[vl][(?P<a>.*)]", nested).info == {
        "vl": {"x": [1, 2], "y": [3]}}


def test_a_value_that_reads_like_a_marker_is_an_ordinary_value():
    ops = built("[(?P<k>.*)][state]", "info[(?P<k>.*)][state]", {"a": {"state": "__remove__"}})
    assert ops.info == {"a": {"state": "__remove__"}}


@pytest.mark.parametrize("src,dest,kind,words", [
    ("[a][b]", "info", NameError, "Cannot find 'b' in '{'c': 1}'"),
    ("[{self.vrf}]", "info", KeyError, "default is not a valid key for"),
    ("[{vrf}]", "info", TypeError, "Attribute substitution is only possible for 'self' object, not for '{vrf}' object"),
    ("[x][list][key]", "info", NameError, "Cannot find 'key' in '[1]'"),
], ids=["missing-key", "missing-template", "template-without-self", "list-by-key"])
def test_source_walk_errors(src, dest, kind, words):
    ops = Ops(vrf="default")
    with pytest.raises(kind) as err:
        built(src, dest, {"a": {"c": 1}, "x": {"list": [1]}}, ops=ops)
    assert words in str(err.value)
    assert not hasattr(ops, "info")


class Pairs(collections.abc.Mapping):
    """A parser output that is a mapping but no dictionary, whose items() gives `pairs`."""

    def __init__(self, pairs):
        self.pairs = pairs

    def __getitem__(self, key):
        return dict((k, v) for k, v in self.pairs)[key]

    def __iter__(self):
        return iter([p[0] for p in self.pairs])

    def __len__(self):
        return len(self.pairs)

    def items(self):
        return list(self.pairs)


def test_a_mapping_whose_items_are_lists_is_walked():
    output = {"intf": Pairs([["Eth1", {"v": 1}], ("Eth2", {"v": 2})])}
    ops = built("[intf][(?P<i>.*)][v]", "info[(?P<i>.*)][v]", output)
    assert ops.info == {"Eth1": {"v": 1}, "Eth2": {"v": 2}}


@pytest.mark.parametrize("entry", [["Eth1"], ("Eth1", {"v": 1}, 3), 5, "ab"], ids=["one", "three", "int", "text"])
def test_a_mapping_whose_items_are_no_pairs_is_refused(entry):
    output = {"intf": Pairs([entry])}
    with pytest.raises(TypeError, match=r"items\(\) of a parser output must give \(key, value\) pairs"):
        built("[intf][(?P<i>.*)][v]", "info[(?P<i>.*)][v]", output)


def test_template_keys_read_the_ops_object():
    ops = built("[vrf][{self.vrf}][interface]", "info[{self.vrf}]", VRFS, ops=Ops(vrf="mgmt"))
    assert ops.info == {"mgmt": {"Mgmt0": {"mtu": 30}}}


@pytest.mark.parametrize("dest,result", [
    ("info[(?P<b>.*)][(?P<a>.*)]", {"y": {"x": 1}}),
    ("info[(?P<a>x)][const]", {"x": {"const": 1}}),
    ("info[(?P<a>z)]", {}),
], ids=["keys-follow-dest-order", "literal-after-regex", "all-dropped"])
def test_destination_keys(dest, result):
    assert built("[(?P<a>.*)][(?P<b>.*)]", dest, {"x": {"y": 1}}).info == result


def test_destination_errors():
    with pytest.raises(ValueError, match=r"'q' is not in the possible group of choice: 'deque\(\['a'\]\)'"):
        built("[(?P<a>.*)]", "info[(?P<q>.*)]", {"x": 1})
    two = AttributesOptions()
    two.create_branch("a", "x")
    two.create_branch("a", "y")
    with pytest.raises(InvalidDest, match="The output contains more than 1 branch, but no regex was provided"):
        leaf()._build_dest(collections.deque(), two)
    with pytest.raises(Exception, match=r"No matching output for 'deque\(\[\]\)'"):
        built("[(?P<a>z)]", "info", {"x": 1})
    with pytest.raises(ValueError, match=r"'\(\?P<a>\[\)' is not a valid regex expression"):
        built("[(?P<a>.*)]", "info[(?P<a>[)]", {"x": 1})


# ---------------------------------------------------------------------------------------------
# Storing and merging into the ops object


def test_second_leaf_merges_into_a_copy():
    ops = built("[a]", "info[a]", {"a": 1})
    first = ops.info
    built("[b]", "info[b]", {"b": 2}, ops=ops)
    assert ops.info == {"a": 1, "b": 2} and first == {"a": 1}
    built("[b]", "info[b]", {"b": 2}, ops=ops, cmd=ShowB)
    assert ops.info.leaf_dict == {"a": ShowA, "b": ShowA}
    # a nested level someone holds is not changed either
    built("[n]", "info[n]", {"n": {"x": 1}}, ops=ops)
    nested = ops.info["n"]
    built("[n]", "info[n]", {"n": {"y": 2}}, ops=ops)
    assert nested == {"x": 1} and ops.info["n"] == {"x": 1, "y": 2} and ops.info["n"].leaf_dict == {"x": ShowA,
                                                                                                   "y": ShowA}


def test_a_conflicting_value_is_refused_and_the_first_kept():
    ops = built("[a]", "info[a]", {"a": 1})
    with pytest.raises(ValueError, match="^Cannot set info to the object$") as err:
        built("[a]", "info[a]", {"a": 2}, ops=ops)
    assert str(err.value.__cause__) == "a cannot be merged as it already exists with type <class 'int'>."
    assert ops.info == {"a": 1}
    ops.none = None
    with pytest.raises(ValueError, match="'None' cannot be merged as it is not a dictionary but of type"):
        built("[a]", "none[a]", {"a": 2}, ops=ops)


def test_merging_keeps_the_order_of_the_merge_and_the_records():
    # each leaf's branches join the last first; new keys follow the ones already there
    ops = built("[(?P<i>.*)][a]", "info[(?P<i>.*)][a]", {"x": {"a": 1}, "y": {"a": 2}})
    built("[(?P<i>.*)][b]", "info[(?P<i>.*)][b]", {"z": {"b": 3}, "x": {"b": 4}, "w": {"b": 5}}, ops=ops, cmd=ShowB)
    assert list(ops.info) == ["y", "x", "w", "z"] and list(ops.info["x"]) == ["a", "b"]
    assert ops.info["x"].leaf_dict == {"a": ShowA, "b": ShowB} and ops.info["w"].leaf_dict == {"b": ShowB}
    # dictionary values merge level by level, the earlier leaf's records kept where values agree
    built("[(?P<i>.*)]", "info[(?P<i>.*)]", {"x": {"b": 4, "c": {"d": 6}}}, ops=ops)
    assert ops.info["x"] == {"a": 1, "b": 4, "c": {"d": 6}} and ops.info["x"].leaf_dict["b"] is ShowB
    assert isinstance(ops.info["x"]["c"], CmdDict) and ops.info["x"]["c"].leaf_dict == {"d": ShowA}


@pytest.mark.parametrize("output", [
    {"n": {"a": 9}, "x": {"a": 2}, "m": {"a": 8}},
    {"n": {"a": 9}, "m": {"a": 8}, "x": {"a": 2}},
    {"q": {"a": {"deep": 1}}, "x": {"a": 1, "new": 5}, "m": {"a": {"deep": 2, "more": 3}, "b": 1}, "n": {"a": 9}},
], ids=["conflict-in-the-middle", "conflict-first-joined", "conflict-below-a-new-key"])
def test_a_conflict_anywhere_leaves_the_structure_as_it_was(output):
    ops = built("[(?P<i>.*)][a]", "info[(?P<i>.*)][a]", {"x": {"a": 1}, "m": {"a": {"deep": 2}}})
    ops.info["q"] = CmdDict(a=CmdDict(deep=2))
    before = repr(ops.info)
    records = {k: dict(v.leaf_dict) for k, v in ops.info.items()}
    with pytest.raises(ValueError, match="^Cannot set info to the object$"):
        built("[(?P<i>.*)]", "info[(?P<i>.*)]", output, ops=ops)
    assert repr(ops.info) == before and {k: v.leaf_dict for k, v in ops.info.items()} == records
    assert ops.info["m"]["a"].leaf_dict == {"deep": ShowA} and ops.info.leaf_dict == {}


def test_bad_leaves_in_a_run(parsers, caplog):
    caplog.set_level(logging.DEBUG, logger="pelorin.ops.base.maker")
    conn = Conn(outputs={"show a": {"Eth1": {"v": 1}, "eth1": {"v": 2}, "Eth2": {"v": 3}}})
    ops = Ops(callables={"lower": str.lower})
    m = Maker(ops)
    m.add_leaf(cmd="show a", device=conn, src="[([)]", dest="bad_regex")
    m.add_leaf(cmd="show a", device=conn, src="[(?P<i>{lower})][v]", dest="merged[(?P<i>{lower})]")
    m.add_leaf(cmd="show a", device=conn, src="[missing]", dest="missing")
    m.add_leaf(cmd="show a", device=conn, src="[(?P<i>.*)][v]", dest="good[(?P<i>.*)]")
    m.make()
    assert ops.good == {"Eth1": 1, "eth1": 2, "Eth2": 3}
    assert not any(hasattr(ops, n) for n in ("bad_regex", "merged", "missing"))
    skipped = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Creation of leaf with src")]
    assert len(skipped) == 3
    assert "eth1 cannot be merged as it already exists with type <class 'int'>." in skipped[1]
    # an uncompilable named group stops the run, after what was built
    m.add_leaf(cmd="show a", device=conn, src="[(?P<i>[)]", dest="stop")
    with pytest.raises(Exception, match=r"Creation of the leaf with 'src' \['\(\?P<i>\[\)'\] failed to be created.") as err:
        m.make()
    assert isinstance(err.value.__cause__, ValueError)


def test_reset_removes_what_was_built(parsers):
    conn = Conn(outputs={"show a": {"v": 1}})
    ops = Ops()
    m = Maker(ops)
    m.add_leaf(cmd="show a", device=conn, src="[v]", dest="v")
    m.make()
    m._reset()
    m._reset()
    assert not hasattr(ops, "v") and (m.leafs, m.outputs, m._keys) == ([], {}, [])
    m.add_leaf(cmd="show a", device=conn, src="[v]", dest="v")
    m.make()
    assert ops.v == 1 and len(conn.ran) == 2


# ---------------------------------------------------------------------------------------------
# The same structure whatever way a leaf is joined


def shape(value):
    """Everything a user can read of a built value: types, key order, records, and which levels are shared."""
    seen = {}

    def walk(v):
        if isinstance(v, (dict, list)):
            if id(v) in seen:
                return ("seen", seen[id(v)])
            seen[id(v)] = len(seen)
        if isinstance(v, dict):
            records = list(v.leaf_dict.items()) if hasattr(v, "leaf_dict") else None
            return (type(v).__name__, [(k, walk(x)) for k, x in v.items()], records)
        if isinstance(v, list):
            return ("list", [walk(x) for x in v])
        return (type(v).__name__, v)

    return walk(value)


class Tagged(object):
    """A value of the user's own type: copied by copy.deepcopy."""

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        return isinstance(other, Tagged) and other.n == self.n

    def __repr__(self):
        return "Tagged(%d)" % self.n


INTERFACES = {"interface": {
    "Eth1": {"status": {"mtu": 1500, "up": True}, "ipv4": {"10.0.0.1/24": {"ip": "10.0.0.1", "len": 24},
                                                          "10.0.1.1/24": {"ip": "10.0.1.1", "sec": True}}},
    "Eth2": {"status": {"mtu": 9000, "up": False}, "ipv4": {}},
    "Mgmt0": {"status": {"mtu": 1500, "up": True}, "ipv4": {"1.1.1.1/32": {"ip": "1.1.1.1", "tags": [1, {"t": 2}],
                                                                        "vrf": {"name": "mgmt", "id": 2}}}},
    "Eth3": {"status": {"mtu": 1500}},
}}
INTF = "[interface][(?P<i>.*)]"
FEATURE = [
    ("show a", INTF + "[status][mtu]", "info[(?P<i>.*)][mtu]"),
    ("show a", INTF + "[status][up]", "info[(?P<i>.*)][up]"),
    ("show a", INTF + "[ipv4][(?P<ip>.*)][ip]", "info[(?P<i>.*)][ipv4][(?P<ip>.*)][ip]"),
    ("show b", INTF + "[ipv4][(?P<ip>.*)]", "info[(?P<i>.*)][addresses][(?P<ip>.*)]"),
    ("show b", INTF + "[status]", "info[(?P<i>.*)][status]"),
    ("show b", INTF + "[status][mtu]", "mtus[(?P<i>E.*)]"),
    ("show a", INTF + "[ipv4][(?P<ip>.*)]", "by_address[(?P<ip>10.*)][(?P<i>.*)]"),
]
CASES = {
    "feature": (INTERFACES, FEATURE),
    # the second leaf meets what the first stored: equal values keep the first record, others conflict
    "equal-and-conflicting": ({"a": {"x": 1, "y": {"z": 2}}, "b": {"x": 1, "y": {"z": 3}}}, [
        ("show a", "[(?P<k>.*)][x]", "info[(?P<k>.*)][x]"),
        ("show b", "[(?P<k>.*)][x]", "info[(?P<k>.*)][x]"),
        ("show b", "[(?P<k>.*)][y]", "info[(?P<k>.*)][same][y]"),
        ("show a", "[(?P<k>.*)][y]", "info[(?P<k>.*)][y]"),
        ("show b", "[(?P<k>.*)][y][z]", "info[(?P<k>.*)][x]")]),
    # levels that are lists, keys that are None or numbers, values of the user's own type
    "unusual-levels": ({"a": {"v": [1, 2], "n": Tagged(1)}, None: {"v": 3, "n": Tagged(2)}, 7: {"v": (4,), "n": 5}}, [
        ("show a", "[(?P<k>.*)][v]", "info[(?P<k>.*)][v]"),
        ("show a", "[(?P<k>.*)][n]", "info[(?P<k>.*)][n]"),
        ("show b", "[a][v][(?P<x>.*)]", "info[a][w][(?P<x>.*)]"),
        ("show b", "[(?P<k>a)]", "copy[(?P<k>.*)]"),
        ("show a", "[(?P<k>.*)][n]", "numbers[(?P<k>[0-9])]")]),
    # a dest key that narrows the source keys; a source level that is missing for some entries
    # keys that are None are not taken; number keys are
    "none-and-number-keys": ({"a": {"v": 1}, None: {"v": 2}, 7: {"v": 3}}, [
        ("show a", "[(?P<k>.*)][v]", "info[(?P<k>.*)][v]"),
        ("show a", "[(?P<k>.*)]", "copy[(?P<k>.*)]")]),
    # a group that dest does not use, which takes two keys, ends the run
    "unused-group": ({"a": {"x": 1}, "b": {"x": 2}}, [
        ("show a", "[(?P<k>.*)][x]", "info[(?P<k>.*)][x]"),
        ("show b", "[(?P<k>.*)][x]", "info[all]")]),
    # leaves over one output that each add keys of the attribute that the ones before lacked:
    # the attribute takes its keys leaf by leaf, the levels below it key by key
    "later-leaves-add-keys": ({"a": {"x": 1}, "b": {"y": 2}, "c": {"x": 3, "y": 4}, "d": {"z": [5]}}, [
        ("show a", "[(?P<k>.*)][x]", "info[(?P<k>.*)][x]"),
        ("show b", "[(?P<k>.*)][y]", "info[(?P<k>.*)][y]"),
        ("show a", "[(?P<k>.*)][z]", "info[(?P<k>.*)][z]"),
        ("show b", "[(?P<k>.*)][x]", "flat[(?P<k>.*)]"),
        ("show a", "[(?P<k>.*)][z]", "flat[(?P<k>.*)]")]),
    # the same leaves over entries that the first leaf has all of
    "first-leaf-has-every-key": ({"a": {"x": 1, "y": 2}, "c": {"x": 3}, "b": {"x": 5, "y": {"n": 6}}}, [
        ("show a", "[(?P<k>.*)][x]", "info[(?P<k>.*)][x]"),
        ("show b", "[(?P<k>.*)][y]", "info[(?P<k>.*)][y]"),
        ("show a", "[(?P<k>.*)][y]", "info[(?P<k>.*)][again][y]"),
        ("show b", "[(?P<k>.*)]", "info[(?P<k>.*)][all]")]),
    # leaves made together into an attribute that the leaves before them built
    "after-other-leaves": ({"a": {"x": 1, "y": 2}, "b": {"y": 3, "z": 4}}, [
        ("show a", "[(?P<k>.*)][x]", "info[(?P<k>.*)][x]"),
        ("show b", "[a][y]", "info[a][w]"),
        ("show a", "[(?P<k>.*)][y]", "info[(?P<k>.*)][y]"),
        ("show b", "[(?P<k>.*)][z]", "info[(?P<k>.*)][z]")]),
    "after-other-leaves-adding-keys": ({"a": {"x": 1, "y": 2}, "b": {"y": 3, "z": 4}, "c": {"q": 5}}, [
        ("show a", "[(?P<k>.*)][x]", "info[(?P<k>.*)][x]"),
        ("show b", "[a][y]", "info[a][w]"),
        ("show a", "[(?P<k>.*)][y]", "info[(?P<k>.*)][y]"),
        ("show b", "[(?P<k>.*)][z]", "info[(?P<k>.*)][z]"),
        ("show a", "[(?P<k>.*)][q]", "info[(?P<k>.*)][q]")]),
    # two leaves that store different values under one key of the attribute
    "conflict-between-leaves": ({"a": {"x": 1, "z": 1}, "b": {"x": 2, "z": 3}}, [
        ("show a", "[(?P<k>.*)][x]", "flat[(?P<k>.*)]"),
        ("show b", "[(?P<k>.*)][z]", "flat[(?P<k>.*)]")]),
    # a leaf among others that finds nothing
    "a-leaf-finds-nothing": ({"a": {"x": 1}, "b": {"x": 2}}, [
        ("show a", "[(?P<k>.*)][x]", "info[(?P<k>.*)][x]"),
        ("show b", "[(?P<k>.*)][nothing]", "info[(?P<k>.*)][n]"),
        ("show a", "[(?P<k>.*)][x]", "info[(?P<k>.*)][again]")]),
    "narrowed": (INTERFACES, [
        ("show a", INTF + "[ipv4][(?P<ip>10.*)][len]", "info[(?P<i>Eth1)][(?P<ip>.*0.1/24)][len]"),
        ("show a", INTF + "[ipv4][(?P<ip>.*)][sec]", "info[(?P<i>.*)][(?P<ip>.*)][sec]"),
        ("show a", INTF + "[nothing][(?P<ip>.*)]", "none[(?P<i>.*)][(?P<ip>.*)]")]),
}


def build_case(output, leaves, action, before=None):
    conn = Conn(outputs={"show a": output, "show b": output})
    ops = Ops()
    if before is not None:
        ops.info = before
    m = Maker(ops)
    for cmd, src, dest in leaves:
        m.add_leaf(cmd=cmd, device=conn, src=src, dest=dest, action=action)
    try:
        m.make()
        m.error = None
    except Exception as e:
        m.error = (type(e), str(e), type(e.__cause__), str(e.__cause__))
    return ops, m


def built_state(ops, m, caplog):
    names = sorted(n for n in vars(ops) if n not in ("callables", "context_manager"))
    logged = [r.getMessage() for r in caplog.records if r.name == "pelorin.ops.base.maker"]
    caplog.clear()
    return {n: shape(getattr(ops, n)) for n in names}, list(m._keys), logged, m.error


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("before", [None, {"Eth1": {"old": 1}}], ids=["new", "existing"])
def test_a_pass_through_action_builds_the_same_structure(parsers, caplog, case, before):
    # a leaf with an action takes every value through it, one without stores them as found:
    # with an action that hands back what it is given, the two build the same
    caplog.set_level(logging.DEBUG, logger="pelorin.ops.base.maker")
    output, leaves = CASES[case]
    plain = built_state(*build_case(output, leaves, None, before and keep_going(before, "old")), caplog)
    through = built_state(*build_case(output, leaves, lambda v: v, before and keep_going(before, "old")), caplog)
    assert plain == through and plain[0]
    # a conflict between leaves and a group that takes two keys end the run, after what was built
    assert (plain[3] is None) == (case not in ("equal-and-conflicting", "unused-group", "conflict-between-leaves"))


@pytest.mark.parametrize("case", list(CASES))
def test_a_leaf_made_on_its_own_builds_what_a_run_builds(case):
    output, leaves = CASES[case]
    for n, (cmd, src, dest) in enumerate(leaves):
        # one leaf on a new ops object: no earlier leaf shares its levels
        found = {}
        for action in (None, lambda v: v):
            ops = Ops()
            try:
                built(src, dest, output, ops=ops, action=action)
                found[action is None] = shape(getattr(ops, dest.split("[")[0]))
            except Exception as e:
                found[action is None] = (type(e), str(e))
        assert found[True] == found[False], (n, src, dest)


class Watched(Ops):
    """An ops object that notes what its attributes hold each time one is set."""

    def __setattr__(self, name, value):
        if name not in ("callables", "context_manager", "seen"):
            self.seen.append((name, shape(value)))
        object.__setattr__(self, name, value)


def test_each_leaf_sets_its_attribute_as_it_is_made(parsers):
    output, leaves = CASES["later-leaves-add-keys"]
    seen = {}
    for action in (None, lambda v: v):
        conn = Conn(outputs={"show a": output, "show b": output})
        ops = Watched(seen=[])
        m = Maker(ops)
        for cmd, src, dest in leaves:
            m.add_leaf(cmd=cmd, device=conn, src=src, dest=dest, action=action)
        m.make()
        seen[action is None] = ops.seen
    assert seen[True] == seen[False] and len(seen[True]) == len(leaves)
    assert [name for name, _ in seen[True]] == ["info", "info", "info", "flat", "flat"]
    assert list(ops.info) == ["c", "a", "b", "d"] and list(ops.flat) == ["c", "a", "d"]


def test_a_leaf_class_of_the_users_makes_every_leaf(parsers, caplog, monkeypatch):
    made = []

    class Noted(Leaf):
        def make(self):
            made.append(list(self.dest))
            return super().make()

    output, leaves = CASES["first-leaf-has-every-key"]
    plain = built_state(*build_case(output, leaves, None), caplog)
    monkeypatch.setattr(maker, "Leaf", Noted)
    noted = built_state(*build_case(output, leaves, None), caplog)
    assert noted == plain and made == [["info", "(?P<k>.*)", "x"], ["info", "(?P<k>.*)", "y"],
                                       ["info", "(?P<k>.*)", "again", "y"], ["info", "(?P<k>.*)", "all"]]


def test_a_run_keeps_a_level_that_others_hold(parsers):
    # a level of the attribute from before the run is copied before it changes, a new one is not
    held = keep_going({"Eth1": {"old": 1}}, "old")
    ops, _ = build_case(INTERFACES, FEATURE, None, held)
    assert held == {"Eth1": {"old": 1}} and ops.info is not held
    assert ops.info["Eth1"]["old"] == 1 and ops.info["Eth1"]["mtu"] == 1500
    assert list(ops.info) == ["Eth1", "Eth3", "Mgmt0", "Eth2"]


# ---------------------------------------------------------------------------------------------
# Requested attributes


@pytest.mark.parametrize("attributes,src,dest,answer,src_after,dest_after", [
    (None, "[a]", "info[a]", True, ["a"], ["info", "a"]),
    (["info[vrf]"], "[vrf][(?P<vrf>.*)][name]", "info[vrf][(?P<vrf>.*)][name]", "[info][vrf]",
     ["vrf", "(?P<vrf>.*)", "name"], ["info", "vrf", "(?P<vrf>.*)", "name"]),
    (["info[vrf][default]"], "[vrf][(?P<vrf>.*)][name]", "info[vrf][(?P<vrf>.*)]", "[info][vrf]",
     ["vrf", "default", "name"], ["info", "vrf", "default"]),
    (["(.*)"], "[a]", "info[y]", "", ["a"], ["info", "y"]),
    (["info[x]", "(.*)"], "[a]", "info[y]", "[info]", ["a"], ["info", "y"]),
    (["info[(def.*)]"], "[a]", "info[(?P<vrf>.*)]", None, ["a"], ["info", "(?P<vrf>.*)"]),
    (["info[a][b][c]"], "[a]", "info[a]", None, ["a"], ["info", "a"]),
    (["info[default]"], "[a]", "info[{self.vrf}]", "[info][default]", ["a"], ["info", "{self.vrf}"]),
    (["info[vrf][default][x]", "info[vrf][other]"], "[vrf][(?P<vrf>.*)][name]", "info[vrf][(?P<vrf>.*)][name]",
     None, ["vrf", "default", "name"], ["info", "vrf", "default", "name"]),
], ids=["none", "shorter", "narrows", "patterns-only", "second-path", "pattern-mismatch", "longer",
        "template", "narrowed-then-given-up"])
def test_validate(attributes, src, dest, answer, src_after, dest_after):
    one = leaf(src, dest, parent=Ops(vrf="default"), attributes=attributes)
    one._normalize({})
    assert one._validate() == answer
    assert (list(one.src), list(one.dest)) == (src_after, dest_after)


def test_validate_errors():
    one = leaf("[vrf][name]", "info[vrf][(?P<vrf>.*)]", attributes=["info[vrf][default]"])
    one._normalize({})
    with pytest.raises(ValueError, match=r"'\(\?P<vrf>\.\*\)' does not exists in 'src'"):
        one._validate()
    assert list(one.dest) == ["info", "vrf", "default"]
    bad = leaf("[a]", "info[a]", attributes=["info[(]"])
    bad._normalize({})
    with pytest.raises(ValueError, match=r"'\(' is not a valid regex expression"):
        bad._validate()


def test_requested_attributes_narrow_a_build(parsers):
    conn = Conn(outputs={"show a": VRFS})
    ops = Ops()
    m = Maker(ops, attributes=["info[mgmt]"])
    m.add_leaf(cmd="show a", device=conn, src="[vrf][(?P<vrf>.*)][interface]", dest="info[(?P<vrf>.*)]")
    m.add_leaf(cmd="show a", device=conn, src="[vrf]", dest="other")
    m.make(final_call=True)
    assert ops.info == {"mgmt": {"Mgmt0": {"mtu": 30}}} and not hasattr(ops, "other")


# ---------------------------------------------------------------------------------------------
# Branches


def test_keep_going_records_every_leaf():
    data = {"a": {"b": 1}, "c": [{"d": 2}]}
    out = keep_going(data, "C")
    assert out == data and out.leaf_dict == {"c": "C"} and out["a"].leaf_dict == {"b": "C"}
    assert type(out["c"][0]) is dict and out["c"] is data["c"] and data == {"a": {"b": 1}, "c": [{"d": 2}]}
    assert keep_going({}, "C").leaf_dict == {}


def test_list_to_dict():
    out = _list_to_dict([["a", "b"], ["a", "c"]], 5, "C")
    assert out == {"a": {"b": 5, "c": 5}} and out.leaf_dict == {} and out["a"].leaf_dict == {"b": "C", "c": "C"}
    nested = _list_to_dict([["a"]], {"b": 1}, "C")
    assert nested.leaf_dict == {} and nested["a"].leaf_dict == {"b": "C"}
    assert _list_to_dict([], 1, "C") == {} and _list_to_dict([[]], 1, "C") == {}


def test_merge_dict():
    a = CmdDict(x=1)
    assert _merge_dict(a, CmdDict(x=1)) is a and a == {"x": 1}
    with pytest.raises(Exception, match=r"^x cannot be merged as it already exists with type <class 'int'>\.$"):
        _merge_dict(CmdDict(x=1), CmdDict(x=2))
    with pytest.raises(Exception, match="with type <class 'int'>"):
        _merge_dict(CmdDict(x=1), CmdDict(x={"y": 1}))
    with pytest.raises(Exception, match="with type <class 'dict'>"):
        _merge_dict(CmdDict(x={"y": 1}), CmdDict(x=1))
    b = keep_going({"n": {"k": 1}}, "C")
    target = CmdDict()
    _merge_dict(target, b)
    assert target.leaf_dict == {} and target["n"] is b["n"] and target["n"].leaf_dict == {"k": "C"}


def test_deep_nesting_raises_recursion_error():
    deep = {"k": 1}
    for _ in range(100000):
        deep = {"k": deep}
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(200000)
    try:
        with pytest.raises(RecursionError):
            keep_going(deep, "C")
    finally:
        sys.setrecursionlimit(old)


def test_a_build_run_changes_nothing_that_others_hold(parsers):
    answer_a, answer_b = {"x": {"y": 1}}, {"x": {"z": 2}, "n": {"m": 3}}
    conn = Conn(outputs={"show a": answer_a, "show b": answer_b})
    ops = Ops()
    m = Maker(ops)
    kept = []

    def keep(output):
        kept.append(keep_going(output, ShowA))
        return kept[-1]

    # the first leaf stores its action's result whole, which the action keeps; the others merge into it
    m.add_leaf(cmd="show a", device=conn, src="", dest="info", action=keep)
    m.add_leaf(cmd="show b", device=conn, src="[x][z]", dest="info[x][z]")
    m.add_leaf(cmd="show b", device=conn, src="[n]", dest="info[n]")
    m.make()
    assert ops.info == {"x": {"y": 1, "z": 2}, "n": {"m": 3}} and kept == [{"x": {"y": 1}}]
    assert answer_a == {"x": {"y": 1}} and answer_b == {"x": {"z": 2}, "n": {"m": 3}}
    # what a user holds after one run is not changed by the next
    held, held_x, held_n = ops.info, ops.info["x"], ops.info["n"]
    m.add_leaf(cmd="show b", device=conn, src="[n][m]", dest="info[x][m]")
    m.add_leaf(cmd="show b", device=conn, src="[x][z]", dest="info[n][z]")
    m.make()
    assert ops.info == {"x": {"y": 1, "z": 2, "m": 3}, "n": {"m": 3, "z": 2}}
    assert held == {"x": {"y": 1, "z": 2}, "n": {"m": 3}} and held is not ops.info
    assert held_x == {"y": 1, "z": 2} and held_n == {"m": 3} and kept == [{"x": {"y": 1}}]
    assert answer_a == {"x": {"y": 1}} and answer_b == {"x": {"z": 2}, "n": {"m": 3}}


def test_a_structure_that_holds_itself_is_copied_with_its_cycle():
    ops = Ops()
    looped = {"x": 1}
    looped["self"] = looped
    ring = [1]
    ring.append(ring)
    ops.info = CmdDict(a=looped, twice=[looped, looped], ring=ring)
    built("[b]", "info[b]", {"b": 2}, ops=ops)
    copy = ops.info["a"]
    assert copy is not looped and copy["self"] is copy and copy["x"] == 1
    assert ops.info["twice"][0] is copy and ops.info["twice"][1] is copy and ops.info["b"] == 2
    assert ops.info["ring"] is not ring and ops.info["ring"][1] is ops.info["ring"]
    assert looped["self"] is looped and "b" not in looped and ring[1] is ring


# ---------------------------------------------------------------------------------------------
# Dictionary to configuration object


class Child(object):
    pass


class Conf(object):
    def __init__(self, device):
        self.per_device = Child()
        self.per_device.devices = []
        self.per_device.vrfs = collections.defaultdict(Child)
        self.per_device.bgp = Child()
        self.device_attr = {device: self.per_device}


def test_dict_to_obj_fills_the_per_device_object():
    device = "R1"
    m = Maker(Ops(device=device))
    conf = Conf(device)
    got = m.dict_to_obj(conf, {"asn": 65000, "bgp": {"id": "1.1.1.1"},
                               "vrfs": {"red": {"rd": "1:1"}, "blue": {}}}, struct=["bgp", "vrfs"])
    assert got is conf.per_device and got.asn == 65000 and got.bgp.id == "1.1.1.1"
    assert got.vrfs["red"].rd == "1:1" and "blue" in got.vrfs and got.devices == [device]
    m.dict_to_obj(conf, {}, struct=["bgp"])
    assert got.devices == [device, device] and m.old_struct == ["bgp"] and m.device == device
    with pytest.raises(TypeError):  # a nested key outside the structural names is a keyed child
        m.dict_to_obj(got, {"vrfs": {"blue": {}}})
    assert m.dict_to_obj(got, {}) is got
    with pytest.raises(AttributeError):
        Maker(Ops()).dict_to_obj(Child(), {"x": {}})


class Link(object):
    """A configuration object whose attribute `n` is the next one down."""


def test_dict_to_obj_on_very_deep_input_raises_recursion_error():
    depth = 20000
    conf, deep = Link(), {}
    conf.device_attr = {"R1": Link()}
    obj, level = conf.device_attr["R1"], deep
    for _ in range(depth):
        obj.n = Link()
        obj = obj.n
        level["n"] = {}
        level = level["n"]
    with pytest.raises(RecursionError):
        Maker(Ops(device="R1")).dict_to_obj(conf, deep, struct=["n"])


# ---------------------------------------------------------------------------------------------
# Any leaves over any small output: stored as found or through a pass-through action, the same


def _random_build(output, leaves, action):
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda record: records.append(record.getMessage())
    logger = logging.getLogger("pelorin.ops.base.maker")
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        ops, m = build_case(output, leaves, action)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    names = sorted(n for n in vars(ops) if n not in ("callables", "context_manager"))
    return {n: shape(getattr(ops, n)) for n in names}, list(m._keys), records, m.error


def test_any_leaves_build_the_same_structure_with_a_pass_through_action(monkeypatch):
    import hypothesis
    from hypothesis import strategies as st

    monkeypatch.setattr(maker, "get_parser", lambda command, device: ({"show a": ShowA, "show b": ShowB}[command], {}))
    fields = st.sampled_from(["x", "y", "z"])
    values = st.one_of(st.integers(0, 2), st.dictionaries(st.sampled_from(["n", "m"]), st.integers(0, 2), max_size=2))
    outputs = st.dictionaries(st.sampled_from(["a", "b", "c", "d"]), st.dictionaries(fields, values, max_size=3),
                              max_size=4)
    sources = st.one_of(fields.map(lambda f: "[(?P<k>.*)][%s]" % f), st.just("[(?P<k>.*)]"),
                        fields.map(lambda f: "[(?P<k>.*)][%s][n]" % f))
    dests = st.one_of(fields.map(lambda g: "info[(?P<k>.*)][%s]" % g), st.just("flat[(?P<k>.*)]"),
                      fields.map(lambda g: "info[(?P<k>.*)][%s][deep]" % g), st.just("info[(?P<k>[ab])][n]"))
    leaves = st.lists(st.tuples(st.sampled_from(["show a", "show b"]), sources, dests), min_size=1, max_size=6)

    @hypothesis.settings(max_examples=150, deadline=None, derandomize=True, database=None)
    @hypothesis.given(outputs, leaves)
    def check(output, leaves):
        assert _random_build(output, leaves, None) == _random_build(output, leaves, lambda v: v)

    check()
