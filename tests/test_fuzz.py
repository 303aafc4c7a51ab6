"""Hostile input never crashes the interpreter: the public entry points of the C++ modules, driven
with deep nesting, huge numbers, NaN, keys that are no text, bytes where text is expected, objects
whose __eq__/__hash__/__len__/__str__ raise or empty the container that holds them, and callbacks
that call the same entry point again. Any result or ordinary Python exception passes; a crash, a
sanitizer report or a SystemError (an internal error of ours) fails.

The run is reproducible (fixed seed) and bounded: PELORIN_FUZZ_EXAMPLES examples per entry point
(a handful in the ordinary suite; the sanitizer gate raises it).
"""
import os
import sys

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

EXAMPLES = int(os.environ.get("PELORIN_FUZZ_EXAMPLES", "12"))
FUZZ = settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None,
                suppress_health_check=list(HealthCheck), print_blob=True)
DEEP = 20_000  # deeper than the default recursion limit allows any recursive walk to go


class Boom(Exception):
    """What the hostile objects raise."""


class EqRaises:
    def __eq__(self, other):
        raise Boom("eq")

    __ne__ = __lt__ = __gt__ = __eq__

    def __hash__(self):
        return 7


class HashRaises:
    def __hash__(self):
        raise Boom("hash")


class StrRaises:
    def __str__(self):
        raise Boom("str")

    __repr__ = __format__ = __str__


class LenRaises(list):
    def __len__(self):
        raise Boom("len")


class LenLies(list):
    def __len__(self):
        return 10**6


class Emptier:
    """Compares equal to nothing, and empties the container it was put in when compared or hashed."""

    def __init__(self):
        self.home = None

    def _empty(self):
        if self.home is not None:
            self.home.clear()

    def __eq__(self, other):
        self._empty()
        return False

    def __hash__(self):
        self._empty()
        return 11


class ItemsAsLists(dict):
    def items(self):
        return [[k, v, "extra"] for k, v in dict.items(self)]


class KeysRaise(dict):
    def keys(self):
        raise Boom("keys")


class OddStr(str):
    def split(self, *args, **kwargs):
        return ("not", "a", "list")

    def __str__(self):
        return self


def deep_list(n=DEEP):
    v = []
    for _ in range(n):
        v = [v]
    return v


def deep_dict(n=DEEP):
    v = {}
    for _ in range(n):
        v = {"k": v}
    return v


def self_list():
    v = ["x"]
    v.append(v)
    return v


def self_dict():
    v = {"a": 1}
    v["self"] = v
    return v


def emptied_list():
    e = Emptier()
    v = ["a", e, "b", {"c": e}]
    e.home = v
    return v


def emptied_dict():
    e = Emptier()
    v = {"a": e, e: "x", "b": [e]}
    e.home = v
    return v


FACTORIES = [deep_list, deep_dict, self_list, self_dict, emptied_list, emptied_dict,
             lambda: {"a": EqRaises(), "b": [EqRaises()]}, lambda: [HashRaises(), {"k": StrRaises()}],
             lambda: LenRaises([1, 2]), lambda: LenLies(["x", "y"]), lambda: ItemsAsLists(a={"b": 1}),
             lambda: KeysRaise(a=1), lambda: OddStr("a,b"), lambda: {1: {2: [3]}, (4, 5): None, None: b"x"},
             lambda: {float("nan"): float("nan"), "inf": float("inf")}, lambda: [10**5000, -(10**5000)]]

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.sampled_from([10**400, -(10**400), 2**63, -2**63 - 1]),
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=20), st.binary(max_size=20),
    st.sampled_from(["", "\udc80", "\x00", "a" * 5000, "show version", "a.b.c", "(", "[", "%s%n", "{}"]),
)
plain = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner),
                            st.dictionaries(st.one_of(scalars.filter(lambda k: not isinstance(k, float)),
                                                      st.tuples(st.integers(), st.text(max_size=3))),
                                            inner, max_size=4)),
    max_leaves=12,
)
hostile = st.one_of(plain, st.sampled_from(FACTORIES).map(lambda make: make()))


def reentering(entry):
    """A callable that runs `entry` again on itself (a few levels deep) and then answers a value."""
    depth = {"n": 0}

    def callback(*args, **kwargs):
        if depth["n"] < 3:
            depth["n"] += 1
            try:
                entry(callback, callback)
            except Exception:
                pass
            finally:
                depth["n"] -= 1
        return args[0] if args else None

    return callback


values = st.one_of(hostile, st.just("reenter"))


def ordinary(entry, a, b):
    """Run one entry point; an ordinary exception is a fine answer, an internal error is not."""
    if isinstance(a, str) and a == "reenter":
        a = reentering(entry)
    if isinstance(b, str) and b == "reenter":
        b = reentering(entry)
    old = sys.getrecursionlimit()
    try:
        entry(a, b)
    except SystemError:
        raise
    except Exception:
        pass
    finally:
        sys.setrecursionlimit(old)


def attempt(step):
    """One step of an entry point: its result, or None after an ordinary exception (so that the
    steps after it still run); an internal error (SystemError) fails the test."""
    try:
        return step()
    except SystemError:
        raise
    except Exception:
        return None


# -- the entry points, one or more per module --------------------------------------------------------


def _diff(a, b):
    from pelorin.utils.diff import Diff, expand
    for order in (False, True):
        d = attempt(lambda: Diff(a, b, list_order=order))
        attempt(lambda: d.findDiff())
        attempt(lambda: str(d))
        attempt(lambda: d.diffs.diff_string("+"))
    attempt(lambda: expand(a, 0))


def _sift(a, b):
    from pelorin.utils.sift import Sift
    s = attempt(lambda: Sift(a))
    attempt(lambda: s.contains(b))
    attempt(lambda: s.contains(b, regex=True))
    attempt(lambda: s.get_values(b))
    attempt(lambda: Sift.str_to_sift_query(a, b))
    attempt(lambda: Sift.query_validator(b))
    attempt(lambda: repr(s))


def _attrfetch(a, b):
    from pelorin.utils import attrfetch
    attempt(lambda: attrfetch.str_to_list(a))
    attempt(lambda: attrfetch.structure_verifier(a, b))


def _summary(a, b):
    from pelorin.utils.summary import Summary
    s = attempt(lambda: Summary(a, b))
    attempt(lambda: s.add_message(a))
    attempt(lambda: s.add_indent(b))


def _profile(a, b):
    from pelorin.utils.profile import Profile
    attempt(lambda: Profile.compare(a, b, pts_data={"x": {}}))


def _deltamap(a, b):
    from pelorin.ops.base.deltamap import DeltaMap, DiffList
    dm = attempt(lambda: DeltaMap(a, b))
    attempt(lambda: dm.findDiff())
    attempt(lambda: str(dm))
    attempt(lambda: dm.added())
    attempt(lambda: str(DiffList([a, b])))


def _keyledger(a, b):
    from pelorin.lexica.util.keyledger import KeyLedger
    KeyLedger.tracer.setdefault("tests.fuzz", set())
    ledger = attempt(lambda: KeyLedger.convert(a, "tests.fuzz"))
    attempt(lambda: ledger.keys())
    attempt(lambda: ledger.get(b))
    attempt(lambda: KeyLedger(a).copy())


def _dictmerge(a, b):
    from pelorin.lexica.util.dictmerge import merge_dict
    attempt(lambda: merge_dict(a, b))
    attempt(lambda: merge_dict(a, b, update=True))


def _schemaengine(a, b):
    from pelorin.lexica.util.schemaengine import Any, Optional, Or, Schema, Use
    attempt(lambda: Schema(a).validate(b))
    attempt(lambda: Schema({Optional(a): Or(b, str), Any(): Use(str)}).validate(b))
    attempt(lambda: repr(Schema(Or(a, b))))


def _exceptions(a, b):
    from pelorin.lexica.util import exceptions
    attempt(lambda: str(exceptions.SchemaMissingKeyError(a, b)))
    attempt(lambda: str(exceptions.SchemaTypeError(a, b, a)))


def _lexica(a, b):
    from pelorin.lexica import _lexica
    attempt(lambda: _lexica.Lexica(a, context=b))


def _textmine(a, b):
    from pelorin.textmine import _textmine as tm
    attempt(lambda: tm.isstr(a))
    attempt(lambda: tm.get_os_type(a, b))
    attempt(lambda: str(tm.oper_check(device_output=a, device_os=b, attrvalpairs=[("x", a)])))


def _trawl(a, b):
    import pelorin.trawl as trawl
    r = trawl.recorder
    with r.capture():
        attempt(lambda: r.reset())
        attempt(lambda: r.compile(a).match(b))
        attempt(lambda: r.compile(b).match(a))
        attempt(lambda: r.colour_output())
        attempt(lambda: r.percentage())


def _conf_attributes(a, b):
    from pelorin.conf.base import attributes
    attempt(lambda: attributes.SubAttributesDict(a)[b])
    attempt(lambda: repr(attributes.AttributesHelper(a, b)))
    attempt(lambda: attributes.SanitizedDict(a))


def _conf_objects(a, b):
    from pelorin.conf.base.device import Device
    from pelorin.conf.base.link import Link
    from pelorin.conf.base.testbed import Testbed
    attempt(lambda: Testbed(a))
    d = attempt(lambda: Device(a))
    attempt(lambda: setattr(d, "b", b))
    attempt(lambda: Link(a))


def _conf_cli(a, b):
    from pelorin.conf.base.cli import CliConfigBuilder
    c = attempt(lambda: CliConfigBuilder(unconfig=bool(a)))
    attempt(lambda: c.append_line(a))

    def submode():
        with c.submode_context(b):
            c.append_line(b)

    attempt(submode)
    attempt(lambda: str(c))
    attempt(lambda: repr(c))


def _converter(a, b):
    from pelorin.conf.utils.converter import Converter
    attempt(lambda: Converter.convert_tb(a))


def _decorator(a, b):
    from pelorin.decorator import managedattribute, mixedmethod

    def holder():
        class Holder:
            m = mixedmethod(a)
            attr = managedattribute(name="attr", default=b, type=a if callable(a) else None)
        return Holder()

    h = attempt(holder)
    attempt(lambda: h.m)
    attempt(lambda: setattr(h, "attr", a))
    attempt(lambda: h.attr)


def _abstract(a, b):
    from pelorin.abstract import token
    chain = attempt(lambda: token.TokenChain(a))
    attempt(lambda: str(chain))
    attempt(lambda: token.AbstractToken(a).module)


def _indexread(a, b):
    from pelorin import indexread
    if not isinstance(a, int):  # an int is a file descriptor to open(): not a path this test owns
        attempt(lambda: indexread.yaml_to_json(a))


def _harness_schema(a, b):
    from pelorin.harness.datafile import schema
    attempt(lambda: schema.str_to_list(a))
    attempt(lambda: schema.devices(a))
    attempt(lambda: schema.processors(a))
    attempt(lambda: schema.subsections(a))
    attempt(lambda: schema.load_to_objects(a))


def _harness_discovery(a, b):
    from pelorin.harness import discovery
    attempt(lambda: discovery.deep_dict_update(a, b))


def _mint(a, b):
    from pelorin.cli.commands import mintact, mintread
    attempt(lambda: mintact.string_in(a, b))
    attempt(lambda: mintread.string_in(a, b))


def _sprinkler(a, b):
    from pelorin.conf.base.sprinkler import Ip, IpUtils
    attempt(lambda: IpUtils.ip_to_mac(a))
    attempt(lambda: Ip(a, b).next_network())


def _truthkit(a, b):
    from pelorin.truthkit import _truthkit as tk
    attempt(lambda: tk.flatten(a))
    attempt(lambda: tk.DictEqualPredicate(a, b).test())
    attempt(lambda: tk.IterableEqualPredicate(a, b).test())
    attempt(lambda: tk.IsSubsetPredicate(a, b).test())
    attempt(lambda: tk.InPredicate(a, b).test())


def _maker(a, b):
    from pelorin.ops.base import maker
    attempt(lambda: maker._merge_dict(a, b))
    attempt(lambda: maker.keep_going(a, b))
    attempt(lambda: maker._product_dict(a))


ENTRIES = {
    "utils.diff": _diff,
    "utils.sift": _sift,
    "utils.attrfetch": _attrfetch,
    "utils.summary": _summary,
    "utils.profile": _profile,
    "ops.base.deltamap": _deltamap,
    "lexica.util.keyledger": _keyledger,
    "lexica.util.dictmerge": _dictmerge,
    "lexica.util.schemaengine": _schemaengine,
    "lexica.util.exceptions": _exceptions,
    "lexica._lexica": _lexica,
    "textmine._textmine": _textmine,
    "trawl": _trawl,
    "conf.base.attributes": _conf_attributes,
    "conf.base.objects": _conf_objects,
    "conf.base.cli": _conf_cli,
    "conf.utils.converter": _converter,
    "decorator": _decorator,
    "abstract.token": _abstract,
    "indexread": _indexread,
    "harness.datafile.schema": _harness_schema,
    "harness.discovery": _harness_discovery,
    "cli.commands.mint": _mint,
    "conf.base.sprinkler": _sprinkler,
    "truthkit": _truthkit,
    "ops.base.maker": _maker,
}


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_hostile_input_gives_an_answer_or_an_ordinary_error(name):
    entry = ENTRIES[name]

    @FUZZ
    @given(a=values, b=values)
    def run(a, b):
        ordinary(entry, a, b)

    run()

