"""The learn command's fan-out over workers against the same run with --single-process (every device
after the other in the program's own process), and the bound on its workers.

Both sides run `LearnCommand._learn_ops` on the same connected replay devices with the same features
and write the same files (asserted: every ops file of one side equals the other's).
- 10 devices x 3 recorded features (`interface`, `routing`, `config`) answered at once: the workers'
  own cost against the work they share out; goal: workers never slower.
- 10 devices x 3 features whose learning waits 50 ms per device (the device's round trips); goal:
  workers at least 5x faster.
- 200 devices, one feature that waits: the most workers alive at once, sampled from the kernel's
  list of this process's children, against the bound (`worker_bound(waits=True)`).
The fan-out runs one worker a device for all its features. What both sides share, the devices'
connections made one after another, the summaries and the release, is shown on its own (the same
run with no feature): the ratios cannot exceed what that part leaves.
"""
import logging
import os
import shutil
import sys
import tempfile
import threading
import time

import yaml

from data import Timing, compare, figure, measure, measure_pair
import pelorin.cli.commands.learn as learn_module
from olvane.async_ import worker_bound
from pelorin.cli.commands.learn import LearnCommand
from pelorin.conf import Pelorin

DEVICES = 10
MANY = 200
REPEAT = 5
COST = 0.050
HERE = os.path.dirname(os.path.abspath(__file__))
RECORDING = os.path.join(HERE, "..", "examples", "recordings", "r1-moraine.yaml")


def costly(seconds):
    class Costly(object):
        """A feature whose learning takes `seconds` on every device (the device's round trips)."""
        exclude = []

        def __init__(self, device):
            self.device = device

        def learn(self):
            time.sleep(seconds)
            self.info = {"cost_ms": int(seconds * 1000)}

        def to_dict(self):
            return {"device": self.device, "info": self.info}
    return Costly


def build(tmp, count):
    devices = {"R%d" % i: {"os": "moraine", "type": "router", "connections": {
        "replay": {"protocol": "replay", "recording": os.path.abspath(RECORDING)}}} for i in range(1, count + 1)}
    path = os.path.join(tmp, "testbed%d.yaml" % count)
    with open(path, "w") as fh:
        yaml.safe_dump({"testbed": {"name": "bench"}, "devices": devices}, fh)
    return path


def children():
    """How many child processes this process has now."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as fh:
                count += len(fh.read().split())
        except OSError:
            pass
    return count


def main():
    tmp = tempfile.mkdtemp(prefix="pelorin-bench-learn-")
    real_get_ops = learn_module.get_ops
    synthetic = {"slow_a": costly(COST), "slow_b": costly(COST), "slow_c": costly(COST)}
    learn_module.get_ops = lambda feature, device: synthetic[feature] if feature in synthetic \
        else real_get_ops(feature, device)
    # the summaries are the same on both sides: keep them off the screen
    logging.getLogger().setLevel(logging.WARNING)
    quiet = logging.getLogger("pelorin.utils.summary")
    quiet.disabled = True
    runs = []

    def run(testbed, features, single):
        out = os.path.join(tmp, "out%d" % len(runs))
        runs.append(out)
        os.makedirs(out)
        cmd = LearnCommand()
        cmd.vias = {}
        cmd._learn_ops(features, list(testbed.devices), out, testbed, single, False, False)
        return out

    def same_files(a, b, count):
        files = sorted(f for f in os.listdir(a) if f.endswith("_ops.txt"))
        assert files == sorted(f for f in os.listdir(b) if f.endswith("_ops.txt")) and len(files) == count
        for name in files:
            with open(os.path.join(a, name)) as x, open(os.path.join(b, name)) as y:
                assert x.read() == y.read(), name

    testbed = Pelorin.init(build(tmp, DEVICES))
    figure("learn no feature on %d devices" % DEVICES, measure(lambda: run(testbed, [], False), repeat=REPEAT),
           "connections, summaries, release: the part both sides share")
    for label, features, goal in (
            ("3 recorded features", ["interface", "routing", "config"], "goal: workers not slower"),
            ("3 features of %d ms a device" % (COST * 1000), ["slow_a", "slow_b", "slow_c"],
             "goal: workers at least 5x faster")):
        ours, theirs = measure_pair(lambda: run(testbed, features, False), lambda: run(testbed, features, True),
                                    repeat=REPEAT)
        same_files(ours.result, theirs.result, len(features) * DEVICES)
        compare("learn %s on %d devices" % (label, DEVICES), ours, theirs, "--single-process", note=goal)

    many = Pelorin.init(build(tmp, MANY))
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], children())
            time.sleep(0.001)
    sampler = threading.Thread(target=sample)
    synthetic["slow_a"] = costly(0.020)
    started = time.perf_counter()
    sampler.start()
    try:
        run(many, ["slow_a"], False)
    finally:
        done.set()
        sampler.join()
    figure("learn on %d devices" % MANY, Timing([time.perf_counter() - started]),
           "most workers at once: %d, bound %d (goal: never above)" % (peak[0], worker_bound(waits=True)))
    assert peak[0] <= worker_bound(waits=True)

    quiet.disabled = False
    shutil.rmtree(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
