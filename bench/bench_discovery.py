"""Harness discovery on synthetic trigger and verification datafiles of 10, 100 and 1,000 trigger
entries (two global verifications), with trivial trigger and verification stand-ins and a source
record that reads no files: the time and
peak memory of one whole discovery walk (common setup, a sweep of the verifications before every
trigger and after the last, common cleanup) and the growth exponent of the time per trigger from the
smallest to the largest datafile (1.00 is linear; the output itself grows linearly)."""

import math
import os
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from data import figure, measure, megabytes, peak_memory  # noqa: E402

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


def main():
    folder = tempfile.mkdtemp()
    with open(os.path.join(folder, "bench_discovery_standins.py"), "w") as f:
        f.write(textwrap.dedent(STANDINS))
    sys.path.insert(0, folder)
    engine_container.Source = discovery.Source = QuickSource
    testbed = testbed_module.Testbed("bench")
    Device("R1", os="moraine", testbed=testbed)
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


if __name__ == "__main__":
    main()
