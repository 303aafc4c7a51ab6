"""Sift against jsonpath-ng and JMESPath on the shared 5,000-interface dictionary.

1. First query, flattening included: Sift(d).contains('up').get_values('mtu') against jsonpath-ng's
   parse of an equivalent expression alone (no search).
2. Further chained queries on an existing Sift against compiled JMESPath expressions doing the
   same selection.
3. get_values on list-heavy data, 50,000 to 200,000 rows: growth per row (1.0 = linear).
"""

import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import jmespath  # noqa: E402
from jsonpath_ng.ext import parse as jsonpath_parse  # noqa: E402

from pelorin.utils import Sift  # noqa: E402

try:
    from data import interface_tree  # the shared bench input
except ImportError:  # the shared input has not landed in this tree: same shape, built here
    import random

    def interface_tree():
        rng = random.Random(5000)
        interfaces = {}
        for i in range(5000):
            enabled = rng.random() > 0.1
            ip = "10.%d.%d.1" % ((i >> 8) & 0xFF, i & 0xFF)
            interfaces["Ethernet%d/%d" % (i // 48 + 1, i % 48 + 1)] = {
                "status": {
                    "enabled": enabled,
                    "oper_status": "up" if enabled and rng.random() > 0.2 else "down",
                    "mtu": rng.choice((1500, 1500, 1500, 9000, 9216)),
                    "speed": rng.choice((1000, 10000, 25000, 100000)),
                },
                "counters": {"in_pkts": rng.randrange(10**9), "out_pkts": rng.randrange(10**9),
                             "in_errors": 0},
                "ipv4": {"%s/24" % ip: {"ip": ip, "prefix_length": 24}},
            }
        return {"interface": interfaces}


def best(fn, repeat=7, number=1):
    """Best time of one call, in seconds."""
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - start) / number)
    return min(times)


def line(label, ours, theirs, peer):
    ratio = ours / theirs
    verdict = "ok" if ratio <= 1.0 else "SLOWER"
    print("%-58s sift %8.3f ms  %-22s %8.3f ms  ratio %5.2f  %s"
          % (label, ours * 1e3, peer, theirs * 1e3, ratio, verdict))
    return ratio


def first_query(d):
    print("-- first query, flattening included, against jsonpath-ng parse alone")
    rows = sum(1 for _ in Sift(d))
    print("   %d rows" % rows)
    cases = [
        ("Sift(d).contains('up').get_values('mtu')",
         lambda: Sift(d).contains("up").get_values("mtu"),
         "$.interface.*.status[?oper_status='up'].mtu"),
        ("Sift(d).contains('up', level=2).get_values('mtu')",
         lambda: Sift(d).contains("up", level=2).get_values("mtu"),
         "$.interface.*[?status.oper_status='up'].status.mtu"),
        ("Sift(d) alone (flattening)", lambda: Sift(d), "$.interface.*"),
    ]
    for label, ours, expression in cases:
        line(label, best(ours), best(lambda: jsonpath_parse(expression)), "jsonpath-ng parse")


def chained(d):
    print("-- further queries on an existing Sift, against compiled JMESPath")
    s = Sift(d)
    cases = [
        ("contains('up', level=2).get_values('mtu')",
         lambda: s.contains("up", level=2).get_values("mtu"),
         "values(interface)[?status.oper_status=='up'].status.mtu"),
        ("contains('up')",
         lambda: s.contains("up"),
         "values(interface)[*].status[?oper_status=='up']"),
        ("contains_key_value('mtu', 9000).count()",
         lambda: s.contains_key_value("mtu", 9000).count(),
         "length(values(interface)[?status.mtu==`9000`])"),
        ("value_operator('mtu', '>', 1500).get_values('mtu')",
         lambda: s.value_operator("mtu", ">", 1500).get_values("mtu"),
         "values(interface)[?status.mtu > `1500`].status.mtu"),
        ("get_values('in_errors')",
         lambda: s.get_values("in_errors"),
         "values(interface)[*].counters.in_errors"),
        ("get_values('[1]')  (the interface names)",
         lambda: s.get_values("[1]"),
         "keys(interface)"),
    ]
    for label, ours, expression in cases:
        compiled = jmespath.compile(expression)
        line(label, best(ours), best(lambda: compiled.search(d)), "JMESPath compiled")


def list_heavy(rows):
    """About `rows` rows: VRFs with lists of routes, each with a list of next hops."""
    vrfs = []
    per_vrf = 100
    count = 0
    v = 0
    while count < rows:
        routes = []
        for r in range(per_vrf):
            routes.append({"prefix": "10.%d.%d.0/24" % (v % 256, r), "nexthops": ["192.0.2.%d" % (r % 250), "198.51.100.1"]})
            count += 3
        vrfs.append({"name": "vrf%d" % v, "routes": routes})
        count += 1
        v += 1
    return {"vrf": vrfs}


def growth():
    print("-- get_values on list-heavy data: time per row, relative to 50,000 rows (1.0 = linear)")
    print("   (flattening, one plain pass over the same data, is shown as the machine's own growth)")
    base = {}
    for rows in (50000, 100000, 200000):
        d = list_heavy(rows)
        s = Sift(d)
        timings = [
            ("get_values('nexthops')", best(lambda: s.get_values("nexthops"), repeat=3)),
            ("get_values('routes')", best(lambda: s.get_values("routes"), repeat=3)),
            ("Sift(d) flattening", best(lambda: Sift(d), repeat=3)),
        ]
        for label, t in timings:
            per_row = t / len(s)
            base.setdefault(label, per_row)
            print("   %7d rows  %-24s %8.2f ms  per-row growth %.2f"
                  % (len(s), label, t * 1e3, per_row / base[label]))


def main():
    d = interface_tree()
    first_query(d)
    chained(d)
    growth()


if __name__ == "__main__":
    main()
