"""Profile learning over 20 devices with a stub feature: the cost of one worker process per device.

Reports, as medians of several runs with their spread: the time to learn the feature on 20 devices
(one worker each), the same work done in this process without workers, the bare parallel call of a
function that does nothing, the overhead per worker that follows from them, and the comparison of
two such snapshots. There is no peer library for this work, so no ratio is printed. Both ways of
learning must give the same snapshot; the script checks that first.
"""

import os
import sys

import data
from olvane.async_ import pcall
from pelorin.base import Base
from pelorin.utils.profile import Profile, asynchronous_profile

DEVICES = 20


class Device(object):
    def __init__(self, name):
        self.name = name
        self.alias = name
        self.testbed = None

    def __eq__(self, other):
        return isinstance(other, Device) and self.name == other.name

    def __hash__(self):
        return hash(self.name)


class Testbed(object):
    def __init__(self, count):
        self.devices = {}
        for i in range(count):
            device = Device("R%d" % i)
            device.testbed = self
            self.devices[device.name] = device

    def find_devices(self, aliases=None):
        return []


class StubFeature(Base):
    """Learns a small routing table (about 200 leaves) for the device."""

    def __init__(self, device):
        self.device_name = device.name

    def learn(self):
        self.info = {"routes": {"10.%d.%d.0/24" % (i // 256, i % 256): {"next_hop": "192.0.2.1", "metric": i}
                                for i in range(100)}}

    def pickle(self, obj):
        return obj.info

    def unpickle(self, value):
        learned = StubFeature.__new__(StubFeature)
        learned.info = value
        return learned


def noop(device):
    return device


def main():
    sys.modules.setdefault("bench_profile", sys.modules[__name__])
    testbed = Testbed(DEVICES)
    names = sorted(testbed.devices)
    pts = {"stub": {"source": {"class": "bench_profile.StubFeature"}, "devices": names}}

    def inline():
        learnt = {"stub": {}}
        for name in names:
            asynchronous_profile(testbed.devices[name], "stub", pts["stub"], learnt)
        return {"stub": {k: v for k, v in learnt["stub"].items() if k != "obj"}}

    def learn():
        return Profile.learn_features(["stub"], testbed, pts_data=pts, file=True)

    def bare():
        pcall(noop, device=tuple(testbed.devices[n] for n in names))

    learnt = learn()
    assert sorted(learnt["stub"]) == names
    pickled = inline()["stub"]
    assert {n: StubFeature.unpickle(None, pickled[n]).info for n in names} == \
        {n: learnt["stub"][n].info for n in names}
    other = learn()
    assert not Profile.compare(learnt, other, pts_data=pts, testbed=testbed)["stub"]["failed"]

    t_learn = data.measure(learn, repeat=7)
    t_inline = data.measure(inline, repeat=7)
    t_bare = data.measure(bare, repeat=7)
    t_compare = data.measure(lambda: Profile.compare(learnt, other, pts_data=pts, testbed=testbed), repeat=7)
    print("Profile learning, %d devices, stub feature (%d CPUs); median [fastest-slowest] of the runs"
          % (DEVICES, os.cpu_count()))
    data.figure("learn_features, one worker per device", t_learn)
    data.figure("the same work in this process", t_inline)
    data.figure("bare parallel call of a no-op", t_bare, "%.2f ms per worker" % (t_bare.median * 1e3 / DEVICES))
    print("  %-40s %.2f ms (from the medians)" % ("overhead per worker",
                                                 (t_learn.median - t_inline.median) * 1e3 / DEVICES))
    data.figure("compare two snapshots", t_compare)


if __name__ == "__main__":
    main()
