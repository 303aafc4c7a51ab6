"""`pelorin learn` as users run it: the program started as a fresh process, its workers against the
same run with --single-process (every device after the other in the program's own process), the
bound on its workers, and how time and memory grow with the number of devices.

Every run is `pelorin learn <features> --testbed-file <tb> --output <dir> -q` in a new process under
`ulimit -n 1024` (programs.py); a run is either timed (its wall time, start-up included, and its CPU
time: the program's and its workers') or sampled (untimed: the most processes of its tree at once,
or the peak of the tree's memory, the sum of every process's proportional set size read every 20
ms). The devices are copies of R1 replaying its recording from examples/; both sides of a comparison
write the same ops files (asserted), and every run writes its devices' files (counted).
- 10 devices x 3 recorded features (`interface`, `routing`, `config`) answered at once: the workers'
  own cost against the work they share out; goal: workers no slower (median of interleaved runs, at
  most 1.05x the single process's wall time).
- 10 devices x 1 feature whose commands each take 50 ms on the device (a recording with delays);
  goal: workers at least 2x faster (the program's start, shown on its own, counts on both sides).
- 200 such devices: the most workers alive at once, sampled every millisecond from the kernel's
  list of the program's children, against the bound (`worker_bound(waits=True)`; goal: never above).
- 200, 1,000 and 5,000 devices: wall and CPU time and the tree's peak memory of each, and their
  growth exponents (log of the ratio over log of the size ratio; 1 is linear; goal: at most n^1).
  `--quick` stops at 1,000. bench_scale.py has the growth from 1,000 to 10,000 devices.
The script exits with status 1 when a goal is missed. The machine is shared: the load averages are
printed beside the figures.
"""
import os
import shutil
import sys
import tempfile

import yaml

from data import Timing, compare, figure
from olvane.async_ import worker_bound
from programs import exponent, load, sampled, timed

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


def learn(tmp, testbed, features, single=False, devices=(), sample=None, status=0):
    """`pelorin learn` in a fresh process: (Timed, or Sampled when `sample` holds the sampler's
    keywords; its output directory). A timed run must end with exit status `status`."""
    out = tempfile.mkdtemp(dir=tmp, prefix="out")
    argv = [PROGRAM, "learn"] + features + ["--testbed-file", testbed, "--output", out, "-q"]
    if devices:
        argv += ["--devices"] + list(devices)
    if single:
        argv.append("--single-process")
    return (timed(argv, status) if sample is None else sampled(argv, **sample)), out


def ops_files(out):
    found = {}
    for name in sorted(os.listdir(out)):
        if name.endswith("_ops.txt"):
            with open(os.path.join(out, name)) as fh:
                found[name] = fh.read()
    return found


def pair(tmp, testbed, features, count):
    """Both sides, their runs interleaved; the files of each run checked against the first's:
    (wall Timing, CPU Timing) of each side."""
    runs = {False: [], True: []}
    expected = None
    for _ in range(REPEAT + 1):
        for single in (False, True):
            run, out = learn(tmp, testbed, features, single)
            files = ops_files(out)
            shutil.rmtree(out)
            if expected is None:
                expected = files
                assert len(files) == count * len(features), sorted(files)
            assert files == expected
            runs[single].append(run)
    # the first round warms the file system's caches: left out on both sides
    return [(Timing([r.seconds for r in runs[side][1:]]), Timing([r.cpu for r in runs[side][1:]]))
            for side in (False, True)]


def goal(ours, theirs, most, missed, what):
    """Whether the median of `ours` is at most `most` times that of `theirs` ("met"/"NOT met"); a
    miss is added to `missed`."""
    if ours.median <= most * theirs.median:
        return "met"
    missed.append(what)
    return "NOT met"


def main():
    quick = "--quick" in sys.argv[1:]
    missed = []
    tmp = tempfile.mkdtemp(prefix="pelorin-bench-learn-")
    try:
        slow = slow_recording(tmp)
        instant = build(tmp, DEVICES)
        start = []
        for _ in range(REPEAT):
            # a device the testbed does not have: refused (exit status 1) once the testbed is loaded
            run, out = learn(tmp, instant, ["interface"], devices=["nosuch"], status=1)
            shutil.rmtree(out)
            start.append(run.seconds)
        figure("program start, testbed load, no device", Timing(start),
               "the part of every run below that both sides share (%s)" % load())
        pair_runs = pair(tmp, instant, ["interface", "routing", "config"], DEVICES)
        (ours, ours_cpu), (theirs, theirs_cpu) = pair_runs
        compare("learn 3 recorded features, %d devices" % DEVICES, ours, theirs, "--single-process",
                note="whole programs, wall; goal: workers at most 1.05x (%s; %s)"
                % (goal(ours, theirs, 1.05, missed, "workers no slower"), load()))
        compare("  the same runs' CPU time", ours_cpu, theirs_cpu, "--single-process",
                note="the program's and its workers'")
        (ours, _), (theirs, _) = pair(tmp, build(tmp, DEVICES, slow), ["interface"], DEVICES)
        compare("learn, %d ms a command, %d devices" % (DELAY * 1000, DEVICES), ours, theirs,
                "--single-process", note="whole programs, wall; goal: workers at least 2x faster (%s; %s)"
                % (goal(ours, theirs, 0.5, missed, "workers 2x faster"), load()))

        run, out = learn(tmp, build(tmp, MANY, slow), ["interface"], sample={"interval": 0.001, "pss": False})
        assert len(ops_files(out)) == MANY
        shutil.rmtree(out)
        bound = worker_bound(waits=True)
        workers = run.most_processes - 1
        if workers > bound:
            missed.append("worker bound")
        print("  %-40s most workers at once: %d, bound %d (goal: never above: %s)"
              % ("learn on %d slow devices" % MANY, workers, bound, "met" if workers <= bound else "NOT met"),
              flush=True)

        sizes = [n for n in SCALE if not quick or n <= 1000]
        seconds, cpus, megabytes = [], [], []
        for count in sizes:
            testbed = build(tmp, count)
            run, out = learn(tmp, testbed, ["interface"])
            assert len(ops_files(out)) == count
            shutil.rmtree(out)
            memory, out = learn(tmp, testbed, ["interface"], sample={})
            assert len(ops_files(out)) == count
            shutil.rmtree(out)
            seconds.append(run.seconds)
            cpus.append(run.cpu)
            megabytes.append(memory.peak_mb)
            figure("learn interface, %d devices" % count, Timing([run.seconds]),
                   "CPU %.2f s; tree PSS peak %.0f MB (a separate run, samples taking %.0f ms); %s"
                   % (run.cpu, memory.peak_mb, memory.sample_ms[0], run.load))
        for what, values in (("wall time", seconds), ("CPU time", cpus), ("tree PSS peak", megabytes)):
            growth = exponent(sizes, values)
            if growth > 1:
                missed.append("%s growth" % what)
            print("  growth of the %s from %d to %d devices: n^%.2f (goal: at most n^1: %s)"
                  % (what, sizes[0], sizes[-1], growth, "met" if growth <= 1 else "NOT met"), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if missed:
        print("goals missed: %s" % "; ".join(missed), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
