"""Predicates, show-output checks and address generators against the plain Python a user would write.

0. A tree of And/Or/Not/In/InRange predicates tested 100,000 times, logging off, against the same
   conditions written as plain lambdas.
1. AndPredicate over 10,000 predicates against a plain loop doing the same test (each object's
   report text built for the debug log, its truth taken, passed/failed/untested kept), logging on
   at debug level with no handler showing the records.
2. ListEqualPredicate on 1,000,000 items against a recursive generator and two sets.
3. flatten on deep and on wide data against a recursive generator.
4. oper_check over a 10,000-line output with 50 attributes (device I/O stubbed) against a plain
   regular-expression walk doing the same entry selection and comparisons.
5. Ip / Ipv6: 50,000 host addresses against the same walk with ipaddress (hosts() and the interface
   built from "{ip}/{prefixlen}"); the exhausted Ipv6.next_network against the step-by-step walk.
Every pair is checked to give the same answer before it is timed.
"""

import ipaddress
import logging
import os
import re
import sys
from collections.abc import Iterable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from data import compare, figure, measure_pair  # noqa: E402

from pelorin.conf.base.sprinkler import Ip, Ipv6  # noqa: E402
from pelorin.textmine import core, extend, oper_check  # noqa: E402
from pelorin.truthkit import (AndPredicate, InPredicate, InRangePredicate, ListEqualPredicate,  # noqa: E402
                              NotPredicate, OrPredicate, flatten)

log = logging.getLogger("pelorin.truthkit._truthkit")


def py_flatten(seq):
    for item in seq:
        if isinstance(item, Iterable) and not isinstance(item, str):
            yield from py_flatten(item)
        else:
            yield item


# -- 0. a predicate tree --------------------------------------------------------------------------

def bench_tree():
    members = set(range(100))
    ranges = (range(1, 3), range(7, 15))
    tree = AndPredicate(InPredicate(5, members),
                        OrPredicate(InRangePredicate(8, *ranges), NotPredicate(InPredicate(200, members))))
    in_members = lambda: 5 in members  # noqa: E731
    in_ranges = lambda: any(8 in r for r in ranges)  # noqa: E731
    not_member = lambda: not (200 in members)  # noqa: E731
    either = lambda: in_ranges() or not_member()  # noqa: E731
    both = lambda: in_members() and either()  # noqa: E731

    def ours():
        held = 0
        for _ in range(100000):
            if tree():
                held += 1
        return held

    def theirs():
        held = 0
        for _ in range(100000):
            if both():
                held += 1
        return held

    level = log.level
    log.setLevel(logging.INFO)
    try:
        a, b = measure_pair(ours, theirs, repeat=7)
    finally:
        log.setLevel(level)
    assert a.result == b.result == 100000
    compare("And/Or/Not/In/InRange tree, 100,000 tests", a, b, "lambdas")


# -- 1. AND ----------------------------------------------------------------------------------------

def bench_and():
    members = range(10000)
    preds = [InPredicate(i, members) for i in range(10000)]

    def ours():
        a = AndPredicate(preds)
        return a.test(), len(a.last_passed)

    def theirs():
        objects = list(py_flatten([preds]))
        passed, failed = [], []
        untested = list(objects)
        while untested:
            obj = untested.pop(0)
            if hasattr(obj, "dump"):
                text = "AndPredicate is checking predicate: {}, {}".format(obj.dump(), str(obj))
            else:
                text = "AndPredicate is checking predicate: {}".format(obj)
            if log.isEnabledFor(logging.DEBUG):
                log.debug(text)
            if obj:
                passed.append(obj)
            else:
                failed.append(obj)
                return False, len(passed)
        return True, len(passed)

    level = log.level
    log.setLevel(logging.DEBUG)
    try:
        a, b = measure_pair(ours, theirs, repeat=7)
    finally:
        log.setLevel(level)
    assert a.result == b.result == (True, 10000)
    compare("AND over 10,000 predicates", a, b, "plain loop")


# -- 2. ListEqualPredicate ---------------------------------------------------------------------------

def bench_list_equal():
    actual = [[i, [i + 1]] for i in range(0, 1000000, 2)]
    expected = list(range(1000000))[::-1]

    def ours():
        return ListEqualPredicate(actual, expected).test()

    def theirs():
        return set(py_flatten(actual)) == set(py_flatten(expected))

    a, b = measure_pair(ours, theirs, repeat=5)
    assert a.result is b.result is True
    compare("ListEqualPredicate, 1,000,000 items", a, b, "generator+sets")


# -- 3. flatten ----------------------------------------------------------------------------------

def bench_flatten():
    wide = [list(range(i, i + 100)) for i in range(0, 1000000, 100)]
    deep = 0
    for depth in range(1, 500):
        deep = [depth, deep, "t%d" % depth]
    for label, data in (("flatten, wide (1,000,000 items)", wide), ("flatten, deep (500 levels)", deep)):
        a, b = measure_pair(lambda: list(flatten(data)), lambda: list(py_flatten(data)),
                            repeat=7, number=1 if data is wide else 200)
        assert a.result == b.result
        compare(label, a, b, "generator")


# -- 4. oper_check ------------------------------------------------------------------------------------

class StubDevice:
    name = "bench"
    os = "tarn"

    def __init__(self, text):
        self.text = text

    def is_connected(self, alias=None):
        return True

    def execute(self, command):
        return self.text


def bench_oper_check():
    fields = ["field%02d" % j for j in range(50)]
    lines = []
    for n in range(200):
        lines.append("entry %d" % n)
        lines.extend("  %s: value%d_%d" % (f, n, j) for j, f in enumerate(fields[1:], 1))
    text = "\n".join(lines)
    assert len(lines) == 10000
    regex = {"tarn": {"field00": r"^entry (\d+)$"}}
    regex["tarn"].update({f: r"^\s+%s: (\S+)" % f for f in fields[1:]})
    extend(regex, {"tarn": {"big": "show big table"}}, {"tarn": fields})
    target = 199
    pairs = [("field00", str(target))] + [(f, "value%d_%d" % (target, j)) for j, f in enumerate(fields[1:], 1)]
    dev = StubDevice(text)
    compiled = [re.compile(regex["tarn"][f]) for f in fields]

    def ours():
        return bool(oper_check(dev, "big", pairs, refresh_cache=True))

    def theirs():
        output = dev.execute("show big table").split("\n")
        start = next(i for i, line in enumerate(output)
                     if (m := compiled[0].search(line)) and m.group(1) == pairs[0][1])
        end = next((i for i in range(start + 1, len(output)) if compiled[0].search(output[i])), len(output))
        for (attr, want), expr in zip(pairs[1:], compiled[1:]):
            found = next((m.group(1) for line in output[start:end] if (m := expr.search(line))), None)
            if found != want:
                return False
        return True

    a, b = measure_pair(ours, theirs, repeat=7)
    assert a.result is b.result is True
    compare("oper_check, 10,000 lines, 50 attributes", a, b, "plain re walk")
    core.text_to_parse.clear()


# -- 5. Ip / Ipv6 ---------------------------------------------------------------------------------------

def bench_addresses():
    for label, cls, root, mask in (("Ip, 50,000 addresses", Ip, "10.0.0.0", "16"),
                                   ("Ipv6, 50,000 addresses", Ipv6, "2001:db8::", "64")):
        def ours():
            gen = cls(root, mask)
            return [gen.next_ip() for _ in range(50000)]

        def theirs():
            net = ipaddress.ip_network("{n}/{m}".format(n=root, m=mask))
            hosts = net.hosts()
            make = ipaddress.IPv4Interface if net.version == 4 else ipaddress.IPv6Interface
            return [make("{ip}/{m}".format(ip=next(hosts), m=net.prefixlen)) for _ in range(50000)]

        a, b = measure_pair(ours, theirs, repeat=7)
        assert a.result == b.result
        compare(label, a, b, "ipaddress")

    def ours():
        gen = Ipv6("2001:db8:0:fffe::", "64")
        try:
            gen.next_network()
        except StopIteration:
            return "exhausted"

    def theirs():
        # the step-by-step walk: every remaining step of the stepped hextet, in hexadecimal text
        hextet = "fffe"
        for _ in range(0, 65535, 1):
            hextet = hex(int(hextet, 16) + int(hex(1), 16))
            if int(hextet, 16) < 0xffff:
                return "produced"
        return "exhausted"

    a, b = measure_pair(ours, theirs, repeat=7)
    assert a.result == b.result == "exhausted"
    compare("Ipv6.next_network, exhausted sequence", a, b, "step walk")
    figure("  (worst case, absolute)", a, "milliseconds, not seconds")


def main():
    bench_tree()
    bench_and()
    bench_list_equal()
    bench_flatten()
    bench_oper_check()
    bench_addresses()


if __name__ == "__main__":
    main()
