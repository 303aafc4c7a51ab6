"""The connect section on 10, 100 and 500 devices whose connection takes a fixed latency L: the
wall time of connecting all of them (a worker thread per device) against L, the peak number of
threads, and the same section connecting one device after another."""

import logging
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from data import compare, measure  # noqa: E402

from pelorin.harness import _stagework  # noqa: E402

LATENCY = 0.02
PEAK = [0]


class Device:
    def __init__(self, name):
        self.name, self.type, self.mapping, self.connections = name, "router", {}, {}
        self.open = False

    def connect(self, alias=None, via=None, pool_size=None):
        PEAK[0] = max(PEAK[0], threading.active_count())
        time.sleep(LATENCY)
        self.open = True
        return self


class Bed:
    def __init__(self, n):
        self.devices = {"R%d" % i: Device("R%d" % i) for i in range(n)}


class Section:
    def __init__(self, testbed):
        self.parent = type("Script", (), {})()
        self.parent.mapping_data = {"devices": {name: {} for name in testbed.devices}}
        self.parent.url = "http://docs.invalid"


def run(n, parallel):
    testbed = Bed(n)
    _stagework.connect(Section(testbed), testbed, None, parallel)
    assert all(d.open for d in testbed.devices.values())
    return n


def main():
    logging.disable(logging.CRITICAL)
    print("connect, fake connection latency L = %g s" % LATENCY)
    for n in (10, 100, 500):
        PEAK[0] = 0
        ours = measure(lambda: run(n, True), repeat=5)
        line = "  %4d devices: all at once %s, %.1f x L, peak threads %d" % (
            n, ours, ours.median / LATENCY, PEAK[0])
        print(line)
        if n <= 100:
            theirs = measure(lambda: run(n, False), repeat=3)
            compare("%d devices, at once vs one by one" % n, ours, theirs, "one by one")


if __name__ == "__main__":
    main()
