"""The learn command's fan-out: 5 features on 10 recorded devices, one worker process per device for
each feature, against the same run with --single-process (every device after the other in the
program's own process).

Both sides run `LearnCommand._learn_ops` on the same 10 connected replay devices with the same
features and write the same files (asserted: every ops file of one side equals the other's). The
features are the recorded `interface`, `routing` and `config` and two features whose learn costs a
fixed time per device (50 ms: the point where workers must win). A run with a feature that costs
nothing gives the per-worker overhead: (workers' wall time - single-process time) / devices.
"""
import logging
import os
import shutil
import sys
import tempfile
import time

import yaml

from data import compare, figure, measure_pair
import pelorin.cli.commands.learn as learn_module
from pelorin.cli.commands.learn import LearnCommand
from pelorin.conf import Pelorin

DEVICES = 10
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


def build(tmp):
    devices = {"R%d" % i: {"os": "moraine", "type": "router", "connections": {
        "replay": {"protocol": "replay", "recording": os.path.abspath(RECORDING)}}} for i in range(1, DEVICES + 1)}
    path = os.path.join(tmp, "testbed.yaml")
    with open(path, "w") as fh:
        yaml.safe_dump({"testbed": {"name": "bench"}, "devices": devices}, fh)
    return path


def main():
    tmp = tempfile.mkdtemp(prefix="pelorin-bench-learn-")
    testbed = Pelorin.init(build(tmp))
    names = list(testbed.devices)
    real_get_ops = learn_module.get_ops
    synthetic = {"slow_a": costly(COST), "slow_b": costly(COST), "free": costly(0.0)}
    learn_module.get_ops = lambda feature, device: synthetic[feature] if feature in synthetic \
        else real_get_ops(feature, device)
    # the summaries and the progress bar are the same on both sides: keep them off the screen
    learn_module.tqdm = lambda items: items
    logging.getLogger().setLevel(logging.WARNING)
    quiet = logging.getLogger("pelorin.utils.summary")
    quiet.disabled = True
    runs = []

    def run(features, single):
        out = os.path.join(tmp, "out%d" % len(runs))
        runs.append(out)
        os.makedirs(out)
        cmd = LearnCommand()
        cmd.vias = {}
        cmd._learn_ops(features, names, out, testbed, single, False, False)
        return out

    features = ["interface", "routing", "config", "slow_a", "slow_b"]
    ours, theirs = measure_pair(lambda: run(features, False), lambda: run(features, True), repeat=REPEAT)
    a, b = ours.result, theirs.result
    files = sorted(f for f in os.listdir(a) if f.endswith("_ops.txt"))
    assert files == sorted(f for f in os.listdir(b) if f.endswith("_ops.txt")) and len(files) == 5 * DEVICES
    for name in files:
        with open(os.path.join(a, name)) as x, open(os.path.join(b, name)) as y:
            assert x.read() == y.read(), name
    compare("learn 5 features on %d devices" % DEVICES, ours, theirs, "--single-process",
            note="2 of them cost %d ms per device; goal: workers faster" % (COST * 1000))

    for cost in (0.010, 0.025, COST):
        synthetic["slow_a"] = costly(cost)
        ours, theirs = measure_pair(lambda: run(["slow_a"], False), lambda: run(["slow_a"], True), repeat=REPEAT)
        compare("one feature of %d ms per device" % (cost * 1000), ours, theirs, "--single-process")

    ours, theirs = measure_pair(lambda: run(["free"], False), lambda: run(["free"], True), repeat=REPEAT)
    overhead = type(ours)([max(t - theirs.median, 0.0) / DEVICES for t in ours.times])
    figure("overhead per worker (start + results)", overhead, "goal: under 30 ms")

    for device in testbed.devices.values():
        device.disconnect_all()
    quiet.disabled = False
    shutil.rmtree(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
