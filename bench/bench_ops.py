"""Ops structure builder and ops diff: speed against what a user would write or pick instead.

1. A feature of 50 leaves (one regular-expression path per interface key) over the parsed output of
   1,000 to 20,000 interfaces, against a plain Python loop that builds the same structure; the growth
   exponent of our time from the smallest to the largest input (1.0 is linear).
   Then the shape of a real interface feature: 13 leaves on an ops class built on the ops base
   (status and counters one level down, addresses under a nested regular-expression key, whole
   dictionaries stored as values), over 1,000 to 20,000 interfaces, against a loop that builds the
   same structure with copies of the same dictionaries.
2. A feature of k distinct commands on a recording that answers each command after 50 ms: the commands
   it issues (counted at the connection), and its time with one session and with a pool of k sessions,
   against the slowest single command. It runs first: a fork costs in proportion to the caller's
   memory, and the other sections leave the process holding ~100 MB more heap (a fork then takes
   ~4 ms instead of ~1), which would be measured here as well.
3. DeltaMap of the 5,000-interface ops dictionary against a copy with 1% of its leaves changed,
   against DeepDiff and jsondiff: the same changed paths found by all three; peak Python heap.
"""

import copy
import math
import os
import sys
import tempfile
import tracemalloc

import yaml

import data
from data import compare, measure, measure_pair
from pelorin.ops.base.deltamap import DeltaMap
from pelorin.ops.base.maker import Maker

LEAF_KEYS = ["k%02d" % i for i in range(50)]


# -- 1. building a feature ------------------------------------------------------------------------


def parsed(count):
    """What a parser returns for `count` interfaces with 50 keys each."""
    return {"interface": {"Ethernet%d/%d" % (i // 48 + 1, i % 48 + 1): {k: (i * 7 + j) % 1000 for j, k in
                                                                     enumerate(LEAF_KEYS)}
                          for i in range(count)}}


class Given(object):
    """A parser that hands back output prepared in advance (the parsing itself is not measured)."""

    output = None

    def __init__(self, device, command="", context="cli"):
        pass

    def parse(self, **kwargs):
        return Given.output


class Conn(object):
    device = None


class Ops(object):
    def __init__(self):
        self.callables = {}
        self.context_manager = {}


def with_maker(output):
    Given.output = output
    ops = Ops()
    maker = Maker(ops)
    conn = Conn()
    for key in LEAF_KEYS:
        maker.add_leaf(cmd=Given, device=conn, src="[interface][(?P<intf>.*)][%s]" % key,
                       dest="info[(?P<intf>.*)][%s]" % key)
    maker.make()
    return ops.info


def by_hand(output):
    info = {}
    for name, entry in output["interface"].items():
        built = info.setdefault(name, {})
        for key in LEAF_KEYS:
            if key in entry:
                built[key] = entry[key]
    return info


def bench_build():
    print("1. A feature of 50 leaves over N interfaces, against a hand-written loop building the same structure")
    growth((1000, 5000, 20000), parsed, with_maker, by_hand, repeat=5)


def growth(sizes, make_output, ours, loop, repeat):
    """Both sides over each size's output, the same answer checked; then the growth exponent of each
    side's median time from the smallest to the largest size. The sizes take turns, one run of each
    per round, so that every size meets the same load of a shared machine."""
    outputs = [make_output(count) for count in sizes]
    runs = [([], []) for _ in sizes]
    for _ in range(repeat):
        for output, (mine, theirs) in zip(outputs, runs):
            a, b = measure_pair(lambda: ours(output), lambda: loop(output), repeat=1)
            mine.append(a)
            theirs.append(b)
    medians = {"pelorin": [], "loop": []}
    for count, (mine, theirs) in zip(sizes, runs):
        mine = data.Timing([t for run in mine for t in run.times], mine[-1].result)
        theirs = data.Timing([t for run in theirs for t in run.times], theirs[-1].result)
        assert mine.result == theirs.result and len(mine.result) == count
        compare("%d interfaces" % count, mine, theirs, "loop")
        medians["pelorin"].append(mine.median)
        medians["loop"].append(theirs.median)

    def exponent(side):
        return math.log(medians[side][-1] / medians[side][0]) / math.log(sizes[-1] / sizes[0])

    print("  growth exponent of pelorin's time from %d to %d interfaces: %.2f (1.00 is linear; the loop's: %.2f)"
          % (sizes[0], sizes[-1], exponent("pelorin"), exponent("loop")))


FEATURE_SIZES = (1000, 5000, 20000)
INTF = "[interface][(?P<intf>.*)]"
ADDRESS = "[ipv4][(?P<ip>.*)]"
# (src below the interface, dest below the interface)
FEATURE_LEAVES = [("[status][%s]" % k, "[%s]" % k) for k in ("enabled", "oper_status", "mtu", "speed")] + [
    ("[counters][%s]" % k, "[counters][%s]" % k) for k in ("in_pkts", "out_pkts", "in_errors")] + [
    (ADDRESS + "[%s]" % k, "[ipv4][(?P<ip>.*)][%s]" % k) for k in ("ip", "prefix_length", "secondary")] + [
    (ADDRESS, "[addresses][(?P<ip>.*)]"), ("[status]", "[status]"), ("[counters][in_errors]", "[errors]")]


def interfaces(count):
    """`count` interfaces as a parser returns them: status, counters and IPv4 addresses."""
    tree = data.interface_tree()["interface"]
    names = sorted(tree)
    return {"interface": {"Ethernet%d/%d" % (i // 48 + 1, i % 48 + 1): copy.deepcopy(tree[names[i % len(names)]])
                          for i in range(count)}}


def with_feature(output):
    from pelorin.ops.base.base import Base

    class Interface(Base):
        def learn(self):
            for src, dest in FEATURE_LEAVES:
                self.maker.add_leaf(cmd=Given, device=Conn(), src=INTF + src, dest="info[(?P<intf>.*)]" + dest)
            self.maker.make()
            return self

    Given.output = output
    return Interface(device=None).learn().info


def feature_by_hand(output):
    info = {}
    for name, entry in output["interface"].items():
        built = info[name] = {}
        status, counters = entry["status"], entry["counters"]
        for key in ("enabled", "oper_status", "mtu", "speed"):
            built[key] = status[key]
        built["counters"] = {key: counters[key] for key in ("in_pkts", "out_pkts", "in_errors")}
        ipv4 = built["ipv4"] = {}
        for ip, address in entry["ipv4"].items():
            ipv4[ip] = {key: address[key] for key in ("ip", "prefix_length", "secondary") if key in address}
        built["addresses"] = {ip: dict(address) for ip, address in entry["ipv4"].items()}
        built["status"] = dict(status)
        built["errors"] = counters["in_errors"]
    return info


def bench_feature():
    print("1b. A feature of 13 leaves (a nested regular-expression key among them) over N interfaces, against a"
          " hand-written loop building the same structure")
    growth(FEATURE_SIZES, interfaces, with_feature, feature_by_hand, repeat=7)


# -- 2. commands ------------------------------------------------------------------------------------

COMMANDS = ["show interfaces", "show ip interface brief", "show ip route", "show ip route vrf mgmt"]
DELAY = 0.05


def slow_recording(directory):
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "examples", "recordings", "r1-moraine.yaml")) as fh:
        recording = yaml.safe_load(fh)
    for command in COMMANDS:
        recording["commands"][command] = {"output": recording["commands"][command], "delay": DELAY}
    path = os.path.join(directory, "slow.yaml")
    with open(path, "w") as fh:
        yaml.safe_dump(recording, fh)
    return path


def count_commands(log):
    """Count every command a connection sends, in any process, by appending a line to `log`."""
    import wirelet

    original = wirelet.Connection.execute

    def execute(self, command, *args, **kwargs):
        fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        try:
            os.write(fd, (command + "\n").encode())
        finally:
            os.close(fd)
        return original(self, command, *args, **kwargs)

    wirelet.Connection.execute = execute


def learn_commands(device):
    from pelorin.ops.base.base import Base

    class Four(Base):
        def learn(self):
            for i, command in enumerate(COMMANDS):
                # the parser builds the command from its keyword arguments
                words = {"vrf": command.split()[-1]} if " vrf " in command else {}
                text = "show ip route vrf {vrf}" if words else command
                self.maker.add_leaf(cmd=text, device=self.connection(), src="", dest="out%d" % i, **words)
                self.maker.add_leaf(cmd=text, device=self.connection(), src="", dest="again%d" % i, **words)
            self.maker.make()
            return self

    return Four(device).learn()


def bench_commands():
    import warnings

    from pelorin.conf.base.device import Device

    warnings.simplefilter("ignore")
    k = len(COMMANDS)
    print("2. A feature of %d distinct commands (8 leaves) on a recording that answers after %d ms"
          % (k, DELAY * 1000))
    with tempfile.TemporaryDirectory() as directory:
        recording = slow_recording(directory)
        log = os.path.join(directory, "sent.log")
        count_commands(log)

        def device(pool):
            dev = Device("R1", os="moraine", connections={"replay": {"protocol": "replay", "recording": recording}})
            dev.connect(via="replay", pool_size=pool)
            return dev

        single = device(None)
        slowest = max(measure(lambda c=c: single.parse(c), repeat=5).median for c in COMMANDS)
        open(log, "w").close()
        serial = measure(lambda: learn_commands(single), repeat=5)
        runs = 6
        assert len(open(log).read().splitlines()) == k * runs, "expected %d commands per learn" % k
        pooled_device = device(k)
        open(log, "w").close()
        pooled = measure(lambda: learn_commands(pooled_device), repeat=5)
        sent = open(log).read().splitlines()
        assert len(sent) == k * runs and sorted(set(sent)) == sorted(COMMANDS), sent
        assert pooled.result.out2 == serial.result.out2
        print("  commands issued per learn: %d (one per distinct command)" % (len(sent) // runs))
        compare("pool of %d sessions vs one session" % k, pooled, serial, "one session")
        print("  pool of %d sessions: %.2fx the slowest single command (%s against %.1f ms)"
              % (k, pooled.median / slowest, pooled, slowest * 1000))
        pooled_device.connectionmgr.disconnect_all()
        single.connectionmgr.disconnect_all()


# -- 3. DeltaMap ------------------------------------------------------------------------------------


def changed_pair():
    first = data.interface_tree()
    second = copy.deepcopy(first)
    names = sorted(second["interface"])
    leaves = sum(len(v) for e in first["interface"].values() for v in e.values() if isinstance(v, dict)) + sum(
        len(a) for e in first["interface"].values() for a in e["ipv4"].values())
    changes = leaves // 100
    for name in names[:changes]:
        second["interface"][name]["counters"]["in_pkts"] += 1
    return first, second, changes


def ours(first, second):
    delta = DeltaMap(first, second)
    delta.findDiff("root")
    return delta.diffs


def peak(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def bench_deltamap():
    import deepdiff
    import jsondiff

    first, second, changes = changed_pair()
    print("3. DeltaMap, 5,000 interfaces, %d changed leaves (1%%)" % changes)
    found = {item.path for item in ours(first, second)}
    deep = deepdiff.DeepDiff(first, second)
    assert found == set(deep["values_changed"]) and len(found) == changes
    jd = jsondiff.diff(first, second)
    assert sum(len(entry["counters"]) for entry in jd["interface"].values()) == changes

    mine, theirs = measure_pair(lambda: ours(first, second), lambda: deepdiff.DeepDiff(first, second), repeat=5)
    compare("against DeepDiff", mine, theirs, "DeepDiff")
    mine, theirs = measure_pair(lambda: ours(first, second), lambda: jsondiff.diff(first, second), repeat=7)
    compare("against jsondiff", mine, theirs, "jsondiff")
    print("  peak Python heap: pelorin %.2f MiB, DeepDiff %.2f MiB, jsondiff %.2f MiB" % (
        peak(lambda: ours(first, second)) / 2**20, peak(lambda: deepdiff.DeepDiff(first, second)) / 2**20,
        peak(lambda: jsondiff.diff(first, second)) / 2**20))


SECTIONS = {"commands": lambda: bench_commands(), "build": lambda: bench_build(),
            "feature": lambda: bench_feature(), "deltamap": lambda: bench_deltamap()}


def main(argv=None):
    """Every section, or the ones named on the command line (commands, build, feature, deltamap)."""
    names = (sys.argv[1:] if argv is None else argv) or list(SECTIONS)
    for name in names:
        SECTIONS[name]()


if __name__ == "__main__":
    sys.exit(main())
