"""`pelorin learn` as users run it: the program started as a fresh process, its workers against the
same run with --single-process (every device after the other in the program's own process), the
bound on its workers, and how time and memory grow with the number of devices.

Every run is `pelorin learn <features> --testbed-file <tb> --output <dir> -q` in a new process; its
time is the whole process's, start-up included, and its memory the peak resident size of the
program (or of its largest worker). The devices are copies of R1 replaying its recording from
examples/; both sides of a comparison write the same ops files (asserted).
- 10 devices x 3 recorded features (`interface`, `routing`, `config`) answered at once: the workers'
  own cost against the work they share out; goal: workers no slower (median of interleaved runs, at
  most 1.05x the single process's time).
- 10 devices x 1 feature whose commands each take 50 ms on the device (a recording with delays);
  goal: workers at least 2x faster (the program's start, shown on its own, counts on both sides).
bench_scale.py has the growth from 1,000 to 10,000 devices and the tree's memory.
- 200 such devices: the most workers alive at once, sampled from the kernel's list of the
  program's children, against the bound (`worker_bound(waits=True)`).
- 200, 1,000 and 5,000 devices under `ulimit -n 1024`: time and peak memory of each, and their
  growth exponents (log of the ratio over log of the size ratio; 1 is linear). `--quick` stops at
  1,000.
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import yaml

from data import Timing, compare, figure, process_tree
from olvane.async_ import worker_bound

REPEAT = 5
DEVICES = 10
MANY = 200
SCALE = (200, 1000, 5000)
DELAY = 0.050
HERE = os.path.dirname(os.path.abspath(__file__))
RECORDING = os.path.abspath(os.path.join(HERE, "..", "examples", "recordings", "r1-moraine.yaml"))
PROGRAM = os.path.join(os.path.dirname(os.path.abspath(sys.executable)), "pelorin")


def slow_recording(tmp):
    """R1's recording with every command taking DELAY seconds on the device."""
    with open(RECORDING) as fh:
        recording = yaml.safe_load(fh)
    recording["commands"] = {command: {"delay": DELAY, "output": entry if isinstance(entry, str) else
                                       entry["output"]} for command, entry in recording["commands"].items()}
    path = os.path.join(tmp, "slow.yaml")
    with open(path, "w") as fh:
        yaml.safe_dump(recording, fh)
    return path


def build(tmp, count, recording=RECORDING):
    devices = {"R%d" % i: {"os": "moraine", "type": "router", "connections": {
        "defaults": {"via": "replay"}, "replay": {"protocol": "replay", "recording": recording}}}
        for i in range(1, count + 1)}
    path = os.path.join(tmp, "testbed%d_%s.yaml" % (count, os.path.basename(recording)))
    with open(path, "w") as fh:
        yaml.safe_dump({"testbed": {"name": "bench"}, "devices": devices}, fh)
    return path


class Run(object):
    """One run of the program: its time, the peak resident size (MB) and the output directory."""

    def __init__(self, seconds, megabytes, out):
        self.seconds, self.megabytes, self.out = seconds, megabytes, out


def learn(tmp, testbed, features, single=False, sample=None, devices=()):
    """`pelorin learn` in a fresh process under `ulimit -n 1024`; `sample(pid)` is called every
    millisecond while it runs."""
    out = tempfile.mkdtemp(dir=tmp, prefix="out")
    argv = [PROGRAM, "learn"] + features + ["--testbed-file", testbed, "--output", out, "-q"]
    if devices:
        argv += ["--devices"] + list(devices)
    if single:
        argv.append("--single-process")
    started = time.perf_counter()
    proc = subprocess.Popen(["bash", "-c", 'ulimit -n 1024 && exec "$@"', "learn"] + argv,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    done = threading.Event()
    sampler = None
    if sample is not None:
        def watch():
            while not done.is_set():
                sample(proc.pid)
                time.sleep(0.001)
        sampler = threading.Thread(target=watch)
        sampler.start()
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        done.set()
        if sampler is not None:
            sampler.join()
    seconds = time.perf_counter() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    errors = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    assert proc.returncode == 0, errors
    return Run(seconds, usage.ru_maxrss / 1024.0, out)


def ops_files(out):
    found = {}
    for name in sorted(os.listdir(out)):
        if name.endswith("_ops.txt"):
            with open(os.path.join(out, name)) as fh:
                found[name] = fh.read()
    return found


def pair(tmp, testbed, features, count):
    """Both sides, their runs interleaved; the files of each run checked against the first's."""
    ours, theirs, expected = [], [], None
    for _ in range(REPEAT + 1):
        for side, single in ((ours, False), (theirs, True)):
            run = learn(tmp, testbed, features, single)
            files = ops_files(run.out)
            shutil.rmtree(run.out)
            if expected is None:
                expected = files
                assert len(files) == count * len(features), sorted(files)
            assert files == expected
            side.append(run.seconds)
    # the first round warms the file system's caches: left out on both sides
    return Timing(ours[1:]), Timing(theirs[1:])


def goal(ours, theirs, most):
    """Whether the median of `ours` is at most `most` times that of `theirs`."""
    return "met" if ours.median <= most * theirs.median else "NOT met"


def exponent(sizes, values):
    return math.log(values[-1] / values[0]) / math.log(sizes[-1] / sizes[0])


def main():
    quick = "--quick" in sys.argv[1:]
    tmp = tempfile.mkdtemp(prefix="pelorin-bench-learn-")
    try:
        slow = slow_recording(tmp)
        instant = build(tmp, DEVICES)
        start = []
        for _ in range(REPEAT):
            run = learn(tmp, instant, ["interface"], devices=["nosuch"])
            shutil.rmtree(run.out)
            start.append(run.seconds)
        figure("program start, testbed load, no device", Timing(start),
               "the part of every run below that both sides share")
        ours, theirs = pair(tmp, instant, ["interface", "routing", "config"], DEVICES)
        compare("learn 3 recorded features, %d devices" % DEVICES, ours, theirs, "--single-process",
                note="whole programs; goal: workers at most 1.05x (%s)" % goal(ours, theirs, 1.05))
        ours, theirs = pair(tmp, build(tmp, DEVICES, slow), ["interface"], DEVICES)
        compare("learn, %d ms a command, %d devices" % (DELAY * 1000, DEVICES), ours, theirs,
                "--single-process",
                note="whole programs; goal: workers at least 2x faster (%s)" % goal(ours, theirs, 0.5))

        peak = [0]
        run = learn(tmp, build(tmp, MANY, slow), ["interface"],
                    sample=lambda pid: peak.__setitem__(0, max(peak[0], len(process_tree(pid)) - 1)))
        shutil.rmtree(run.out)
        figure("learn on %d slow devices" % MANY, Timing([run.seconds]),
               "most workers at once: %d, bound %d (goal: never above)" % (peak[0], worker_bound(waits=True)))
        assert peak[0] <= worker_bound(waits=True)

        sizes = [n for n in SCALE if not quick or n <= 1000]
        seconds, megabytes = [], []
        for count in sizes:
            run = learn(tmp, build(tmp, count), ["interface"])
            assert len(ops_files(run.out)) == count
            shutil.rmtree(run.out)
            seconds.append(run.seconds)
            megabytes.append(run.megabytes)
            figure("learn interface, %d devices" % count, Timing([run.seconds]),
                   "peak %.0f MB, under ulimit -n 1024" % run.megabytes)
        print("  growth from %d to %d devices: time n^%.2f, memory n^%.2f (goal: at most n^1)"
              % (sizes[0], sizes[-1], exponent(sizes, seconds), exponent(sizes, megabytes)), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
