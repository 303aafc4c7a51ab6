"""Structural diff: Diff against `==`, DeepDiff and jsondiff on the shared 5,000-interface tree.

Inputs, the same for every side:
- the tree and an independent copy of it (a JSON round trip: equal, but no object shared);
- the tree and a copy with 1% of its leaves changed (465 of about 46,500: a counter of every 11th
  interface and the MTU of every 500th).
Work: each library computes the difference of the pair (Diff: the object and findDiff; DeepDiff:
its result; jsondiff: diff); a second set of rows adds each result's text form (str). For the
equal pair the reference is Python's own `a == b`, which finds no more than that they are equal.
Every side must find the same changed leaves; the script checks that before it times anything.

List comparison by membership (Diff(..., list_order=True)): a route table of n entries against the
same entries reversed, at 10,000 and 100,000 entries; the same work at both sizes, and both must
find no difference. The figure is how the time grows: near-linear when 100,000 takes at most 20x
the time of 10,000 (a quadratic comparison would take about 100x).
"""

import json
import re
import sys

import data
from pelorin.utils.diff import Diff


def pair():
    first = data.interface_tree()
    equal = json.loads(json.dumps(first))
    changed = json.loads(json.dumps(first))
    names = sorted(changed["interface"])
    for name in names[::11]:
        changed["interface"][name]["counters"]["in_pkts"] += 1
    for name in names[::500]:
        changed["interface"][name]["status"]["mtu"] += 8
    return first, equal, changed


def leaves(tree):
    if isinstance(tree, dict):
        return sum(leaves(v) for v in tree.values())
    return 1


def ours(first, second):
    d = Diff(first, second)
    d.findDiff()
    return d.diffs


# -- the changed leaves each library reports, as tuples of keys -------------------------------


def ours_changed(diffs):
    found = set()

    def visit(items):
        for it in items:
            if hasattr(it, "items") and isinstance(it.items, list):
                members = it.items
                if len(members) == 2 and all(hasattr(m, "sign") for m in members):
                    found.add(tuple(members[0].path.split("\n")) + (members[0].item,))
                else:
                    visit(members)

    visit(diffs)
    return found


def deepdiff_changed(result):
    return {tuple(re.findall(r"\['([^']*)'\]", path)) for path in result.get("values_changed", {})}


def jsondiff_changed(result, prefix=()):
    found = set()
    for key, value in result.items():
        if isinstance(value, dict):
            found |= jsondiff_changed(value, prefix + (key,))
        else:
            found.add(prefix + (key,))
    return found


def routes(n):
    return {"routes": ["10.%d.%d.0/24 via 192.0.2.%d" % (i // 256 % 256, i % 256, i % 250) for i in range(n)]}


def reversed_pair(n):
    first = routes(n)
    return first, {"routes": first["routes"][::-1]}


def ours_list_order(first, second):
    d = Diff(first, second, list_order=True)
    d.findDiff()
    return d.diffs


def list_order_growth():
    print("Membership comparison of a reversed route table (list_order=True)")
    timings = {}
    for n, repeat in ((10_000, 7), (100_000, 5)):
        first, second = reversed_pair(n)
        assert not ours_list_order(first, second)  # the same entries: no difference
        changed = {"routes": second["routes"][:-1] + ["198.51.100.0/24 via 192.0.2.1"]}
        found = [line for line in str(ours_list_order(first, changed)).splitlines() if "index[" in line]
        assert found == ["- index[0]: 10.0.0.0/24 via 192.0.2.0",
                         "+ index[%d]: 198.51.100.0/24 via 192.0.2.1" % (n - 1)], found  # one each side
        timings[n] = data.measure(lambda: ours_list_order(first, second), repeat=repeat)
        data.figure("%d entries" % n, timings[n])
    growth = timings[100_000].median / timings[10_000].median
    print("  100,000 entries take %.1fx the time of 10,000 (goal: at most 20x; linear is 10x): %s"
          % (growth, data.goal(growth <= 20, "list order growth")))


def main():
    list_order_growth()
    import deepdiff
    import jsondiff

    first, equal, changed = pair()
    total = leaves(first)

    # the same answer from every side
    assert not ours(first, equal) and first == equal
    expected = ours_changed(ours(first, changed))
    assert len(expected) == 465, len(expected)
    assert deepdiff_changed(deepdiff.DeepDiff(first, changed)) == expected
    assert jsondiff_changed(jsondiff.diff(first, changed)) == expected

    print("Diff, 5,000 interfaces (%d leaves); median [fastest-slowest] of the runs" % total)
    print("Equal pair (an independent copy)")
    t_ours, t_eq = data.measure_pair(lambda: ours(first, equal), lambda: first == equal, repeat=15, number=5)
    data.compare("difference of an equal pair", t_ours, t_eq, "a == b")

    print("1%% of the leaves changed (%d)" % len(expected))
    t_ours, t_json = data.measure_pair(lambda: ours(first, changed), lambda: jsondiff.diff(first, changed),
                                       repeat=9, number=3)
    data.compare("difference", t_ours, t_json, "jsondiff")
    t_ours, t_deep = data.measure_pair(lambda: ours(first, changed), lambda: deepdiff.DeepDiff(first, changed),
                                       repeat=5, number=3, number_theirs=1)
    data.compare("difference", t_ours, t_deep, "DeepDiff")
    t_ours, t_json = data.measure_pair(lambda: str(ours(first, changed)),
                                       lambda: str(jsondiff.diff(first, changed)), repeat=9, number=3)
    data.compare("difference and its text", t_ours, t_json, "jsondiff")
    t_ours, t_deep = data.measure_pair(lambda: str(ours(first, changed)),
                                       lambda: str(deepdiff.DeepDiff(first, changed)), repeat=5, number=3,
                                       number_theirs=1)
    data.compare("difference and its text", t_ours, t_deep, "DeepDiff")

    print("Peak Python allocation during one difference (1% changed)")
    for name, fn in (("pelorin", lambda: ours(first, changed)),
                     ("jsondiff", lambda: jsondiff.diff(first, changed)),
                     ("DeepDiff", lambda: deepdiff.DeepDiff(first, changed))):
        peak, _ = data.peak_memory(fn)
        print("  %-10s %s" % (name, data.megabytes(peak)))


if __name__ == "__main__":
    main()
    sys.exit(data.goals_status())
