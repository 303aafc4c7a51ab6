"""The ops structure builder's fast paths against the straightforward build, on generated parser
outputs and leaves: leaves made together against the same leaves made one by one, and the direct
build of a leaf against the long way. Each side is compared on what a user can see: the structure
(types, key order, records, shared levels), the keys noted, the log records, the error, the parser
runs, the attribute sets on the ops object and the calls into the user's own code."""

import logging

import pytest

from pelorin.ops.base import maker
from pelorin.ops.base.maker import Leaf, Maker

from opsfakes import Conn
from test_maker import Watched, shape

import hypothesis
from hypothesis import strategies as st

# the calls into the user's code made during one build
CALLS = []


class Key(str):
    """A key of the user's own type: its text form is the user's code."""

    def __str__(self):
        CALLS.append(("str", str.__str__(self)))
        return str.__str__(self)

    def __repr__(self):
        return "Key(%s)" % str.__repr__(self)


class Tagged(object):
    """A value of the user's own type: its copies and comparisons are the user's code."""

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        CALLS.append(("eq", self.n))
        return isinstance(other, Tagged) and other.n == self.n

    __hash__ = None

    def __deepcopy__(self, memo):
        CALLS.append(("copy", self.n))
        return Tagged(self.n)

    def __repr__(self):
        return "Tagged(%d)" % self.n


class OneByOne(Leaf):
    """A leaf of another class: never made together with others, each one made on its own."""


def build(output, leaves, leaf_class, action):
    """Everything a user can see of one build of `leaves` over `output`."""
    del CALLS[:]
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda record: records.append((record.levelno, record.getMessage()))
    logger = logging.getLogger("pelorin.ops.base.maker")
    old_level, old_leaf = logger.level, maker.Leaf
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    maker.Leaf = leaf_class
    conn = Conn(outputs={"show a": output, "show b": output})
    ops = Watched(seen=[])
    try:
        m = Maker(ops)
        for cmd, src, dest in leaves:
            m.add_leaf(cmd=cmd, device=conn, src=src, dest=dest, action=action)
        try:
            m.make()
            error = None
        except Exception as e:
            error = (type(e), str(e), type(e.__cause__), str(e.__cause__))
    finally:
        maker.Leaf = old_leaf
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    names = sorted(n for n in vars(ops) if n not in ("callables", "context_manager", "seen"))
    return ({n: shape(getattr(ops, n)) for n in names}, list(m._keys), records, error, conn.ran, ops.seen,
            list(CALLS))


def pass_through(value):
    return value


# mostly plain text keys, now and then one of the user's own type, None or a number
keys = st.sampled_from(["a", "b", "c", "a", "b", "c", Key("a"), Key("b"), None, 7])
fields = st.sampled_from(["x", "y", "z"])
atoms = st.sampled_from([0, 1, 2, 0, 1, 2, None]) | st.integers(0, 2).map(Tagged)
values = st.recursive(atoms, lambda inner: st.one_of(
    st.dictionaries(st.one_of(fields, keys), inner, max_size=3),
    st.lists(inner, max_size=2)), max_leaves=6)
outputs = st.dictionaries(keys, st.dictionaries(fields, values, min_size=1, max_size=3), min_size=1, max_size=4)
sources = st.one_of(
    fields.map(lambda f: "[(?P<k>.*)][%s]" % f),
    st.just("[(?P<k>.*)]"),
    st.just("[(?P<k>[ab])][x]"),
    fields.map(lambda f: "[(?P<k>.*)][%s][(?P<n>.*)]" % f),
    fields.map(lambda f: "[a][%s]" % f))
dests = st.one_of(
    fields.map(lambda g: "info[(?P<k>.*)][%s]" % g),
    st.just("flat[(?P<k>.*)]"),
    fields.map(lambda g: "info[(?P<k>.*)][%s][deep]" % g),
    st.just("info[(?P<k>[ab])][n]"),
    st.just("nested[(?P<k>.*)][(?P<n>.*)]"),
    st.just("info[fixed]"))
leaf_lists = st.lists(st.tuples(st.sampled_from(["show a", "show b"]), sources, dests), min_size=1, max_size=5)
BUDGET = hypothesis.settings(max_examples=120, deadline=None, derandomize=True, database=None,
                             suppress_health_check=list(hypothesis.HealthCheck))


def test_leaves_made_together_build_what_leaves_made_one_by_one_build(parsers):
    @BUDGET
    @hypothesis.given(outputs, leaf_lists)
    def check(output, leaves):
        assert build(output, leaves, Leaf, None) == build(output, leaves, OneByOne, None)

    check()


def test_the_direct_build_builds_what_the_long_way_builds(parsers):
    # a leaf with an action never takes the direct build: a pass-through action gives the long way
    @BUDGET
    @hypothesis.given(outputs, leaf_lists)
    def check(output, leaves):
        assert build(output, leaves, OneByOne, None) == build(output, leaves, OneByOne, pass_through)

    check()

