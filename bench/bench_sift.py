"""Sift against JMESPath and jsonpath-ng on the shared 5,000-interface dictionary.

1. First query on the raw dictionary: `Sift(d)` and its first query, flattening included, against
   the peer's whole first query (JMESPath: compile and search; jsonpath-ng: parse and find).
2. Further queries on one Sift: the flattening is paid once, and shown on its own line; each query
   then runs on the existing Sift, against the search of an already compiled JMESPath expression.
3. get_values on list-heavy data, 50,000 to 200,000 rows: time per row (1.0 = linear).

Both sides of a line return the same, non-empty values (checked before timing). For each query the
JMESPath expression is the fastest of the equivalent ones listed (several spellings give the same
answer at different speeds). JMESPath keeps compiled expressions in a cache, so its compile costs
about 2 us after the first call (an uncached parse is about 30 us, under 1% of its searches here).
Figures are medians of interleaved runs, with the spread (fastest-slowest run) in brackets.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import jmespath  # noqa: E402
from jsonpath_ng import parse as jsonpath_parse  # noqa: E402

from data import compare, figure, interface_tree, measure, measure_pair  # noqa: E402
from pelorin.utils import Sift  # noqa: E402

REPEAT = 15

# (label, Sift query on a Sift, the JMESPath spellings of the same query, a jsonpath-ng path or None)
QUERIES = [
    ("get_values('mtu')", lambda s: s.get_values("mtu"),
     ["interface.*.status | [*].mtu", "interface.*.status[].mtu", "values(interface)[*].status.mtu"],
     "interface.*.status.mtu"),
    ("get_values('ip')", lambda s: s.get_values("ip"),
     ["interface.*.ipv4 | [].*[].ip", "interface.*.ipv4 | [*].*[].ip", "values(interface)[].ipv4.*[].ip"],
     "interface.*.ipv4.*.ip"),
    ("get_values('[1]')  (the interface names)", lambda s: s.get_values("[1]"),
     ["keys(interface)"], None),
    ("contains('up', level=2).get_values('mtu')", lambda s: s.contains("up", level=2).get_values("mtu"),
     ["interface.* | [?status.oper_status=='up'].status.mtu",
      "values(interface)[?status.oper_status=='up'].status.mtu"], None),
    ("value_operator('mtu', '>', 1500).get_values('mtu')",
     lambda s: s.value_operator("mtu", ">", 1500).get_values("mtu"),
     ["interface.*.status | [?mtu > `1500`].mtu", "values(interface)[?status.mtu > `1500`].status.mtu"], None),
    ("contains_key_value('oper_status', 'down').count()",
     lambda s: s.contains_key_value("oper_status", "down").count(),
     ["length(interface.*.status | [?oper_status=='down'])",
      "length(values(interface)[?status.oper_status=='down'])"], None),
]


def fastest_jmespath(d, spellings, expected):
    """The fastest of the spellings that give `expected`, compiled."""
    best = None
    for text in spellings:
        compiled = jmespath.compile(text)
        if compiled.search(d) != expected:
            continue
        t = measure(lambda: compiled.search(d), repeat=3).median
        if best is None or t < best[0]:
            best = (t, text)
    assert best is not None, "no JMESPath spelling gives the same answer: %r" % (spellings,)
    return best[1]


def check(ours, theirs, label):
    assert ours.result == theirs.result, label
    assert ours.result not in ([], 0, None), label


def first_query(d, expressions):
    print("-- first query on the raw dictionary, flattening included, against the peer's whole first query")
    for label, query, _, path in QUERIES:
        text = expressions[label]
        ours, theirs = measure_pair(lambda: query(Sift(d)), lambda: jmespath.compile(text).search(d),
                                    repeat=REPEAT)
        check(ours, theirs, label)
        compare("Sift(d)." + label, ours, theirs, "JMESPath", note=text)
        if path:
            ours, theirs = measure_pair(lambda: query(Sift(d)),
                                        lambda: [m.value for m in jsonpath_parse(path).find(d)], repeat=REPEAT)
            check(ours, theirs, label)
            compare("Sift(d)." + label, ours, theirs, "jsonpath-ng", note=path)


def chained(d, expressions):
    print("-- further queries on one Sift: the flattening once, then each query against a compiled JMESPath search")
    flattening = measure(lambda: Sift(d), repeat=REPEAT)
    figure("Sift(d)  (the flattening, paid once)", flattening, "%d rows" % len(flattening.result))
    s = Sift(d)
    for label, query, _, _ in QUERIES:
        text = expressions[label]
        compiled = jmespath.compile(text)
        ours, theirs = measure_pair(lambda: query(s), lambda: compiled.search(d), repeat=REPEAT)
        check(ours, theirs, label)
        compare(label, ours, theirs, "JMESPath", note=text)


def list_heavy(rows):
    """About `rows` rows: VRFs with lists of routes, each with a list of next hops."""
    vrfs = []
    count = v = 0
    while count < rows:
        routes = []
        for r in range(100):
            routes.append({"prefix": "10.%d.%d.0/24" % (v % 256, r),
                           "nexthops": ["192.0.2.%d" % (r % 250), "198.51.100.1"]})
            count += 3
        vrfs.append({"name": "vrf%d" % v, "routes": routes})
        count += 1
        v += 1
    return {"vrf": vrfs}


def growth():
    print("-- get_values on list-heavy data: time per row against 50,000 rows (1.0 = linear), no peer")
    base = {}
    for rows in (50000, 100000, 200000):
        d = list_heavy(rows)
        s = Sift(d)
        for label, fn in [("Sift(d)  (flattening)", lambda: Sift(d)),
                          ("get_values('nexthops')", lambda: s.get_values("nexthops")),
                          ("get_values('routes')", lambda: s.get_values("routes"))]:
            t = measure(fn, repeat=5)
            per_row = t.median / len(s)
            base.setdefault(label, per_row)
            figure("%7d rows  %s" % (len(s), label), t, "per-row growth %.2f" % (per_row / base[label]))


def main():
    d = interface_tree()
    expected = Sift(d)
    expressions = {label: fastest_jmespath(d, spellings, query(expected))
                   for label, query, spellings, _ in QUERIES}
    first_query(d, expressions)
    chained(d, expressions)
    growth()


if __name__ == "__main__":
    main()
