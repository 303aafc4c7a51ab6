"""The connect section on 10, 100 and 500 devices whose connection takes a fixed latency L: the
wall time of connecting all of them (a worker thread per device) against L, the peak number of
threads, and the same section connecting one device after another.

The post-run configuration check on configurations of 1,000 to 100,000 lines with the fixed
exclusions, against doing its comparison by hand in-process. Like with like:
- same input: the setup configuration as the setup section leaves it (a `Config` made from the
  setup text, its tree not yet read) and the device's new configuration text;
- same work: both sides build both trees, compare them with `Diff` under the same exclusions and
  write the listing; the section in addition takes the new snapshot in its worker process (the
  cost this measures), writes its summary box and sets its result;
- same answer: the section's listing equals the hand-made one and shows every changed line, the
  new configuration it keeps equals the hand-made one, and the section ends failed.
A second line for 10,000 lines gives the section a setup configuration whose tree has already
been read (the hand-made side then builds only the new tree)."""

import logging
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from data import compare, measure, measure_pair  # noqa: E402

from olvane.caseloom import CommonCleanup  # noqa: E402
from olvane.caseloom.signals import ResultSignal  # noqa: E402
from pelorin.harness import _stagework  # noqa: E402
from pelorin.utils.config import Config  # noqa: E402
from pelorin.utils.diff import Diff  # noqa: E402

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


# What the section leaves out of every comparison (its fixed exclusions).
FIXED_EXCLUDE = [
    "device", "maker", "diff_ignore", "callables", "(Current configuration.*)", "(.*Load for.*)",
    "(.*[tT]ime source.*)",
    r"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) +(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) +\d{1,2} +"
    r"\d{1,2}:\d{1,2}:\d{1,2}\.\d{1,3} +[A-Z]{3})",
]


def running_config(lines, stamp, changed=()):
    """A configuration of about `lines` lines: a header that differs from run to run, then
    interfaces of five lines each; the interfaces in `changed` have another description."""
    out = ["Current configuration : %d bytes" % (lines * 31 + stamp),
           "%s Mar 13 14:02:%02d.372 UTC" % ("Wed" if stamp else "Thu", stamp),
           "Load for five secs: %d%%/0%%; one minute: 4%%" % stamp]
    for i in range(max(1, lines // 5)):
        out.append("interface Ethernet%d/%d" % (i // 48 + 1, i % 48 + 1))
        out.append(" description %s %d" % ("moved" if i in changed else "link", i))
        out.append(" ip address 10.%d.%d.1 255.255.255.0" % (i // 256 % 256, i % 256))
        out.append(" mtu 9000")
        out.append(" no shutdown")
    return "\n".join(out) + "\n"


class Router:
    name, type, os, platform, custom = "R1", "router", "moraine", None, {}

    def __init__(self, text):
        self.text = text

    def execute(self, command):
        return self.text


class Script:
    url = "http://docs.invalid"
    config_data = {}

    def __init__(self):
        self.parameters = {}


def configuration_check(lines, setup_read=False):
    """One ratio line: the section's check against the same comparison by hand, same pair, same
    differences."""
    changed = {i * 97 % max(1, lines // 5) for i in range(5)}
    setup_text = running_config(lines, 11)
    router = Router(running_config(lines, 42, changed))
    bed = type("Bed", (), {"devices": {"R1": router}})()
    seen = []
    script = Script()
    cleanup = CommonCleanup(parent=script)
    read = Config(setup_text)
    read.config

    def setup_config():
        """The setup configuration as the setup section's worker makes it."""
        if setup_read:
            return read
        config = Config(setup_text)
        config.tree()
        return config

    def recording_diff(*args, **kwargs):
        diff = Diff(*args, **kwargs)
        seen.append(diff)
        return diff

    def section():
        # what the last round left (its comparison and its new snapshot with the tree read) goes
        # now, as the hand-made side's goes when it returns: a real run has none to free later
        del seen[:]
        script.parameters.pop("post_configs", None)
        try:
            _stagework.check_post_config(cleanup, bed, script, None, {"R1": setup_config()})
        except ResultSignal as signal:
            assert signal.result.name == "failed", signal.reason
        else:
            raise AssertionError("the section did not fail")
        return str(seen[-1])

    def by_hand():
        new = Config(router.text)
        new.tree()
        diff = Diff(setup_config(), new, exclude=list(FIXED_EXCLUDE))
        diff.findDiff()
        return str(diff)

    _stagework.Diff = recording_diff
    try:
        ours, theirs = measure_pair(section, by_hand, repeat=7)
    finally:
        _stagework.Diff = Diff
    assert ours.result == theirs.result and ours.result.count("moved") == len(changed)
    assert script.parameters["post_configs"]["R1"] == Config(router.text)
    label = "configuration check, %d lines%s" % (lines, ", setup tree read" if setup_read else "")
    compare(label, ours, theirs, "by hand")


def main():
    logging.disable(logging.CRITICAL)
    print("post-run configuration check, the section against building both trees and diffing them by hand")
    for lines in (1000, 10000, 100000):
        configuration_check(lines)
    configuration_check(10000, setup_read=True)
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
