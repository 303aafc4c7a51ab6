"""Harness discovery on synthetic trigger and verification datafiles of 10, 100 and 1,000 trigger
entries (two global verifications), with trivial trigger and verification stand-ins and a source
record that reads no files: the time and
peak memory of one whole discovery walk (common setup, a sweep of the verifications before every
trigger and after the last, common cleanup) and the growth exponent of the time per trigger from the
smallest to the largest datafile (1.00 is linear; the output itself grows linearly). Then the
ordering of 1,000 common subsections against the same algorithm in plain Python.

First, with the engine's real source record: 1,000 triggers from a 6,000-line module against the
same from a small one, and the engine's time per trivial testcase from 20 to 2,000 testcases."""

import math
import os
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from data import (compare, figure, goal, goals_status, measure, measure_pair, megabytes,  # noqa: E402
                  peak_memory)

from pelorin.conf.base.device import Device  # noqa: E402
from pelorin.conf.base import testbed as testbed_module  # noqa: E402
from pelorin.harness import discovery  # noqa: E402
from pelorin.harness.discovery import PelorinScriptDiscover  # noqa: E402
import olvane.caseloom.container as engine_container  # noqa: E402

STANDINS = '''
from olvane.caseloom import test
from pelorin.harness.base import Trigger


class Quick(Trigger):
    @test
    def act(self):
        pass


def check(device, **kwargs):
    return True
'''

SIZES = (10, 100, 1000)
VERIFICATIONS = ("VerifyA", "VerifyB")


class Script(object):
    def __init__(self, testbed, triggers, verifications):
        self.uid, self.parent = "script", None
        self.parameters = {"testbed": testbed}
        self.triggers, self.verifications = triggers, verifications
        self.trigger_uids = lambda name: True
        self.verification_uids = list(VERIFICATIONS)
        self.trigger_groups = self.verification_groups = None
        self.random = False
        self.subsection_data = None


class QuickSource(object):
    """A source record that reads no source file: the engine's own parses the class's source text,
    which would swamp what discovery itself costs."""

    def __init__(self, obj, objcls=None):
        self.name = getattr(obj, "__qualname__", "unknown")
        self.location = "unknown"
        self.objcls = objcls


def datafiles(n):
    source = {"pkg": "bench_discovery_standins", "class": "Quick"}
    triggers = {"Trigger%04d" % i: {"source": dict(source), "devices": ["R1"], "groups": ["g"]} for i in range(n)}
    triggers["order"] = ["Trigger%04d" % i for i in reversed(range(n))]
    verifications = {name: {"source": {"pkg": "bench_discovery_standins", "class": "check"}, "devices": ["R1"]}
                     for name in VERIFICATIONS}
    return triggers, verifications


def walk(testbed, n):
    triggers, verifications = datafiles(n)
    disc = PelorinScriptDiscover(Script(testbed, triggers, verifications))
    uids = [obj.uid for obj in disc]
    return uids, dict(disc.uid_counter)


def expected(n):
    names = ["Trigger%04d" % i for i in reversed(range(n))]
    uids = ["common_setup"]
    for sweep, name in enumerate(names, 1):
        uids += ["%s.R1.%d" % (v, sweep) for v in VERIFICATIONS] + ["%s.R1" % name]
    uids += ["%s.R1.%d" % (v, n + 1) for v in VERIFICATIONS] + ["common_cleanup"]
    counters = dict.fromkeys(names)
    counters.update(dict.fromkeys(VERIFICATIONS, n + 1))
    return uids, counters


def python_order(items, orderer, type_):
    """The same filtering and ordering of common subsections, written directly in Python."""
    import re
    if not orderer:
        return items
    if orderer == ["None"]:
        return []
    seen, dups = set(), set()
    for entry in orderer:
        (dups if entry in seen else seen).add(entry)
    if dups:
        raise ValueError("duplicates %s" % dups)
    ids = [getattr(i, "uid", None) or i.__name__ for i in items]
    placed, result = set(), []
    for entry in orderer:
        if entry.startswith("("):
            pattern = re.compile(entry)
            taken = [i for i, ident in zip(items, ids) if id(i) not in placed and pattern.match(ident)]
            named = False
        else:
            named = entry in ids
            taken = [i for i, ident in zip(items, ids) if ident == entry and id(i) not in placed]
        if not taken and not named:
            raise ValueError("%s '%s' does not exist" % (type_, entry))
        for i in taken:
            placed.add(id(i))
            result.append(i)
    for i, ident in zip(items, ids):
        if id(i) not in placed and ident.startswith("profile_") and ident != "profile_traffic":
            placed.add(id(i))
            result.append(i)
    return result


def ordering():
    """order_common_subsection on 1,000 subsections and an order list of 200 names and 5 patterns,
    against the same algorithm in plain Python."""
    def section(name):
        def run(self):
            pass
        run.__name__ = name
        return run
    items = [section("sub_%04d" % i) for i in range(900)] + [section("profile_f%03d_pre" % i) for i in range(100)]
    orderer = ["sub_%04d" % i for i in range(0, 900, 9)][::-1] + ["(sub_00[0-4].*)", "(sub_01.*)", "(sub_05.*)",
                                                                  "(sub_08.*)", "(sub_07[0-3].*)"]
    orderer += ["sub_%04d" % i for i in range(1, 900, 9)]
    ours, theirs = measure_pair(lambda: discovery.order_common_subsection(items, orderer, "setup"),
                                lambda: python_order(items, orderer, "setup"), repeat=7, number=20)
    assert ours.result == theirs.result
    compare("order 1,000 subsections (%d entries)" % len(orderer), ours, theirs, "plain Python")


def large_module(lines):
    """The stand-ins followed by unrelated classes up to about `lines` lines."""
    text = [textwrap.dedent(STANDINS)]
    count = text[0].count("\n")
    index = 0
    while count < lines:
        text.append("\n\nclass Filler%05d(object):\n    \"\"\"Filler.\"\"\"\n\n"
                    "    def one(self):\n        return %d\n\n    def two(self):\n        return %d\n"
                    % (index, index, index + 1))
        count += 10
        index += 1
    return "".join(text)


def source_scale(folder, testbed):
    """1,000 triggers whose class comes from a 6,000-line module against the same from a small
    module, with the engine's real source record (its per-file index is cleared before each walk,
    so each walk reads its module's source once)."""
    from olvane.caseloom import base
    with open(os.path.join(folder, "bench_discovery_large.py"), "w") as f:
        f.write(large_module(6000))

    def walk_from(module):
        triggers, verifications = datafiles(1000)
        for entry in triggers.values():
            if isinstance(entry, dict):
                entry["source"]["pkg"] = module
        for entry in verifications.values():
            entry["source"]["pkg"] = module
        base._CLASS_LINES.clear()
        disc = PelorinScriptDiscover(Script(testbed, triggers, verifications))
        return [obj.uid for obj in disc]

    large, small = measure_pair(lambda: walk_from("bench_discovery_large"),
                                lambda: walk_from("bench_discovery_standins"), repeat=5)
    assert large.result == small.result == expected(1000)[0]
    compare("1,000 triggers, 6,000-line module", large, small, "small module",
            "goal: at most 1.5x slower: %s"
            % goal(large.median <= 1.5 * small.median, "source records at scale"))


ENGINE_SIZES = (20, 200, 2000)


def engine_script(folder, n):
    path = os.path.join(folder, "bench_engine_%d.py" % n)
    with open(path, "w") as f:
        f.write("from olvane import caseloom\n")
        for i in range(n):
            f.write("\n\nclass Case%05d(caseloom.Testcase):\n    @caseloom.test\n    def check(self):\n"
                    "        pass\n" % i)
    return path


def engine_scale(folder):
    """The test engine running a testscript of N trivial testcases (load, discovery, the run, the
    results report): the time per testcase and its growth exponent from 20 to 2,000."""
    import contextlib
    import io
    from olvane.caseloom import base
    from olvane.caseloom.main import Caseloom
    from olvane.caseloom.reporter import StandaloneReporter

    def run(path, n):
        base._CLASS_LINES.clear()
        reporter = StandaloneReporter()
        with contextlib.redirect_stdout(io.StringIO()):
            result = Caseloom(argv=[]).run(path, reporter=reporter)
        return result.name, len(reporter.records)

    print("test engine, trivial testcases (one whole run; no peer: figures only)")
    per_case = []
    for n in ENGINE_SIZES:
        path = engine_script(folder, n)
        timing = measure(lambda: run(path, n), repeat=5)
        assert timing.result == ("passed", n), timing.result
        per_case.append(timing.median / n)
        figure("%5d testcases" % n, timing, "%s per testcase" % _per(timing.median / n))
    exponent = math.log((per_case[-1] * ENGINE_SIZES[-1]) / (per_case[0] * ENGINE_SIZES[0])) / \
        math.log(ENGINE_SIZES[-1] / ENGINE_SIZES[0])
    print("  growth exponent of the time from %d to %d testcases: %.2f (goal: at most 1.10: %s)"
          % (ENGINE_SIZES[0], ENGINE_SIZES[-1], exponent, goal(exponent <= 1.10, "test engine growth")))


def _per(seconds):
    return "%.1f us" % (seconds * 1e6)


def main():
    folder = tempfile.mkdtemp()
    with open(os.path.join(folder, "bench_discovery_standins.py"), "w") as f:
        f.write(textwrap.dedent(STANDINS))
    sys.path.insert(0, folder)
    testbed = testbed_module.Testbed("bench")
    Device("R1", os="moraine", testbed=testbed)
    print("source records at scale (the engine's own source record)")
    source_scale(folder, testbed)
    engine_scale(folder)
    engine_container.Source = discovery.Source = QuickSource
    print("harness discovery (one whole walk per run; no peer: figures only)")
    per_trigger = []
    for n in SIZES:
        timing = measure(lambda: walk(testbed, n), repeat=5)
        uids, counters = timing.result
        want_uids, want_counters = expected(n)
        assert uids == want_uids, "uids differ at %d triggers" % n
        assert counters == want_counters, "counters differ at %d triggers" % n
        peak, _ = peak_memory(lambda: walk(testbed, n))
        per_trigger.append(timing.median / n)
        figure("%5d triggers (%d sections)" % (n, len(uids)), timing, "peak %s" % megabytes(peak))
    exponent = math.log((per_trigger[-1] * SIZES[-1]) / (per_trigger[0] * SIZES[0])) / math.log(SIZES[-1] / SIZES[0])
    print("  growth exponent of the time from %d to %d triggers: %.2f (1.00 is linear)"
          % (SIZES[0], SIZES[-1], exponent))
    ordering()
    return goals_status()


if __name__ == "__main__":
    sys.exit(main())
