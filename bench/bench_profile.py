"""Profile learning over 20 devices with a stub feature: the cost of one worker process per device.

Reports the time to learn the feature on 20 devices (one worker each), the same work done in
this process without workers, the bare parallel call of a function that does nothing, and from
them the overhead per worker.
"""

import os
import sys

from data import best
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
        for name in names:
            asynchronous_profile(testbed.devices[name], "stub", pts["stub"], {"stub": {}})

    def learn():
        snapshot = Profile.learn_features(["stub"], testbed, pts_data=pts, file=True)
        assert len(snapshot["stub"]) == DEVICES

    def bare():
        pcall(noop, device=tuple(testbed.devices[n] for n in names))

    learn()
    t_inline = best(inline, repeat=5)
    t_bare = best(bare, repeat=5)
    t_learn = best(learn, repeat=5)
    print("Profile learning, %d devices, stub feature (%d CPUs)" % (DEVICES, os.cpu_count()))
    print("  learn_features, one worker per device  %8.2f ms" % (t_learn * 1e3))
    print("  the same work in this process          %8.2f ms" % (t_inline * 1e3))
    print("  bare parallel call of a no-op          %8.2f ms  (%.2f ms per worker)"
          % (t_bare * 1e3, t_bare * 1e3 / DEVICES))
    print("  overhead per worker                    %8.2f ms" % ((t_learn - t_inline) * 1e3 / DEVICES))


if __name__ == "__main__":
    main()
