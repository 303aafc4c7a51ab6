"""Structural diff speed and memory: Diff(a, b) plus its text against DeepDiff and jsondiff, as ratios.

The pair: the shared 5,000-interface tree and a copy of it with one status change and 2,500 counter
changes. Each library computes its difference and its text form (str of its result). Memory is the
peak of the Python heap during one run (tracemalloc; our text is built outside that heap and is
reported by its size).
"""

import copy
import tracemalloc

import data
from data import best
from pelorin.utils.diff import Diff


def peak(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def pair():
    first = data.interface_tree()
    second = copy.deepcopy(first)
    names = sorted(second["interface"])
    second["interface"][names[7]]["status"]["oper_status"] = (
        "down" if second["interface"][names[7]]["status"]["oper_status"] == "up" else "up")
    for name in names[::2]:
        second["interface"][name]["counters"]["in_pkts"] += 1
    return first, second


def ours(first, second, **kwargs):
    d = Diff(first, second, **kwargs)
    d.findDiff()
    return str(d)


def main():
    first, second = pair()
    listing = ours(first, second)
    changed = sum(1 for line in listing.split("\n") if line.startswith("-"))
    assert changed == 2501, changed
    assert ours(first, second, exclude=["counters"]).count("\n") == 4  # the status change alone

    import deepdiff
    import jsondiff

    t_ours = best(lambda: ours(first, second), repeat=9)
    t_excl = best(lambda: ours(first, second, exclude=["counters"]), repeat=9)
    t_json = best(lambda: str(jsondiff.diff(first, second)), repeat=5)
    t_deep = best(lambda: str(deepdiff.DeepDiff(first, second)), repeat=3)

    m_ours = peak(lambda: ours(first, second))
    m_json = peak(lambda: str(jsondiff.diff(first, second)))
    m_deep = peak(lambda: str(deepdiff.DeepDiff(first, second)))

    print("Diff + text, 5,000 interfaces (1 status, 2,500 counter changes; %d lines)" % (listing.count("\n") + 1))
    print("  ours                 %8.2f ms" % (t_ours * 1e3))
    print("  ours, exclude=counters %6.2f ms  (%.1fx faster than without)" % (t_excl * 1e3, t_ours / t_excl))
    print("  jsondiff             %8.2f ms  -> ours %.2fx faster   (target >= 1x)  %s"
          % (t_json * 1e3, t_json / t_ours, "ok" if t_json >= t_ours else "BELOW TARGET"))
    print("  DeepDiff             %8.2f ms  -> ours %.1fx faster   (target >= 80x) %s"
          % (t_deep * 1e3, t_deep / t_ours, "ok" if t_deep / t_ours >= 80 else "BELOW TARGET"))
    print("Peak Python heap during one run")
    print("  ours     %7.1f MiB  (+ %.1f MiB of text built natively)" % (m_ours / 2**20, len(listing) / 2**20))
    print("  jsondiff %7.1f MiB" % (m_json / 2**20))
    print("  DeepDiff %7.1f MiB" % (m_deep / 2**20))


if __name__ == "__main__":
    main()
