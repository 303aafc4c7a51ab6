"""How the commands' time and memory grow with the testbed: `pelorin parse`, `pelorin learn` (workers
and --single-process) and `pelorin kelmo` as users run them, each a fresh process under
`ulimit -n 1024`, on generated testbeds of 1,000, 5,000 and 10,000 moraine devices.

- parse: `pelorin parse "show version" --output DIR -q` on devices replaying R1's recording
  (examples/recordings/);
- learn: `pelorin learn interface --output DIR -q`, with its workers and with --single-process, on
  the same devices; both write the same ops files (checked);
- kelmo: `pelorin kelmo interface --output DIR -q` on devices whose REST connection reaches a small
  HTTP server this script runs on a loopback port.

Time and memory come from separate runs (programs.py): a timed run gives the wall time and the CPU
time (user + system of the program and of every worker it waited for); a sampled run, untimed, gives
the peak of the whole process tree's memory: the sum of every process's proportional set size (PSS:
a page shared by k processes counts 1/k to each), read from /proc every 20 ms (the processes of one
sample read at once; how long a sample took is shown beside the figure). Every run's files are
counted (and learn's two modes compared). Each figure is the median of the runs at that size (the
spread beside it), with the machine's load averages when the last run ended (the machine is
shared: prefer the CPU figures when the load is high). The growth from the first size to the last
is the exponent of the ratio over the size ratio (1 is linear). Goals, for every command: wall and
CPU time grow at most n^1.05; for learn with its workers: the tree's peak PSS at the largest size
under 1,000 MB and under twice the figure at the first size (with --single-process the tree is the
program alone, whose memory is mostly the testbed it loaded: shown, no goal). The script exits with
status 1 when a goal is missed. `--quick` runs 200 and 1,000 devices; `--sizes 1000,5000` picks
others; `--repeat N` (3) and `--repeat-large N` (1) set the timed runs at up to 1,000 devices and
above, `--samples N` (1) the sampled runs at each size; `--only learn,kelmo` picks commands (`learn`
is both modes; `"learn --single-process"` one of them).
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import yaml

from programs import exponent, sampled, timed

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDING = os.path.abspath(os.path.join(HERE, "..", "examples", "recordings", "r1-moraine.yaml"))
PROGRAM = os.path.join(os.path.dirname(os.path.abspath(sys.executable)), "pelorin")
SIZES = (1000, 5000, 10000)
QUICK = (200, 1000)
GROWTH_GOAL = 1.05
PSS_GOAL_MB = 1000
INTERFACES = {"response": [{"portName": "Ethernet1/1", "adminStatus": "UP", "status": "up", "mtu": "1500",
                            "ipv4Address": "10.0.12.1", "ipv4Mask": "255.255.255.0"}]}


def replay_testbed(tmp, count):
    devices = {"R%d" % i: {"os": "moraine", "type": "router", "connections": {
        "defaults": {"via": "replay"}, "replay": {"protocol": "replay", "recording": RECORDING}}}
        for i in range(1, count + 1)}
    path = os.path.join(tmp, "replay%d.yaml" % count)
    with open(path, "w") as fh:
        yaml.safe_dump({"testbed": {"name": "bench"}, "devices": devices}, fh)
    return path


def rest_testbed(tmp, count, port):
    devices = {"C%d" % i: {"os": "vexlo", "type": "router", "connections": {"rest": {
        "class": "tidewire.Rest", "protocol": "http", "host": "127.0.0.1", "port": port}}}
        for i in range(1, count + 1)}
    path = os.path.join(tmp, "rest%d.yaml" % count)
    with open(path, "w") as fh:
        yaml.safe_dump({"testbed": {"name": "bench"}, "devices": devices}, fh)
    return path


class Controller(object):
    """A controller on a loopback port: "ok" at /, the interfaces at every other path."""

    def __enter__(self):
        body = json.dumps(INTERFACES).encode()

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                data, kind = (b"ok", "text/plain") if self.path == "/" else (body, "application/json")
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()
        return self.server.server_address[1]

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def run(argv, tmp, sample=False):
    """The program in a fresh process: (Timed or Sampled, output directory)."""
    out = tempfile.mkdtemp(dir=tmp, prefix="out")
    argv = [PROGRAM] + argv + ["--output", out, "-q"]
    return (sampled(argv) if sample else timed(argv)), out


def files_of(out, ending):
    found = {}
    for name in sorted(os.listdir(out)):
        if name.endswith(ending):
            with open(os.path.join(out, name)) as fh:
                found[name] = fh.read()
    return found


def median_spread(values):
    return statistics.median(values), min(values), max(values)


def verdict(ok):
    return "met" if ok else "NOT met"


def report(label, n, runs):
    """Prints the figures of one command at one size: (median wall, median CPU, median PSS peak or None)."""
    times = [r for r in runs if not hasattr(r, "peak_mb")]
    wall, low, high = median_spread([r.seconds for r in times])
    cpu, cpu_low, cpu_high = median_spread([r.cpu for r in times])
    print("  %-24s %6d devices  wall %6.2f s (%.2f-%.2f)  CPU %6.2f s (%.2f-%.2f), %d runs, %s"
          % (label, n, wall, low, high, cpu, cpu_low, cpu_high, len(times), times[-1].load), flush=True)
    pss = [r for r in runs if hasattr(r, "peak_mb")]
    if not pss:
        return wall, cpu, None
    peak = statistics.median([r.peak_mb for r in pss])
    last = pss[-1]
    print("  %-24s %6d devices  tree PSS peak %.0f MB (%s; at most %d processes; %d samples, each taking "
          "%.0f ms, at most %.0f; %s)" % (label, n, peak, ", ".join("%.0f" % r.peak_mb for r in pss),
                                          max(r.most_processes for r in pss), last.samples, last.sample_ms[0],
                                          last.sample_ms[1], last.load), flush=True)
    return wall, cpu, peak


def option(argv, name, default):
    return argv[argv.index(name) + 1] if name in argv else default


def main():
    argv = sys.argv[1:]
    sizes = QUICK if "--quick" in argv else SIZES
    if "--sizes" in argv:
        sizes = tuple(int(n) for n in option(argv, "--sizes", "").split(","))
    # timed runs at each size: --repeat at 1,000 devices and below, --repeat-large above (a run at
    # 10,000 devices takes a minute or so); --samples sampled runs at each size
    repeat = int(option(argv, "--repeat", 3))
    repeat_large = int(option(argv, "--repeat-large", 1))
    samples = int(option(argv, "--samples", 1))
    only = option(argv, "--only", "").split(",") if "--only" in argv else None
    print("Commands as programs, growth with the testbed (a shared machine: the load averages are "
          "beside each figure)", flush=True)
    missed = []
    tmp = tempfile.mkdtemp(prefix="pelorin-bench-scale-")
    try:
        with Controller() as port:
            cases = [
                ("parse", lambda n: ["parse", "show version", "--testbed-file", replay_testbed(tmp, n)],
                 "_parsed.txt"),
                ("learn", lambda n: ["learn", "interface", "--testbed-file", replay_testbed(tmp, n)],
                 "_ops.txt"),
                ("learn --single-process", lambda n: ["learn", "interface", "--testbed-file",
                                                      replay_testbed(tmp, n), "--single-process"],
                 "_ops.txt"),
                ("kelmo", lambda n: ["kelmo", "interface", "--testbed-file", rest_testbed(tmp, n, port)],
                 "_feature.txt"),
            ]
            learnt = {}
            for label, make, ending in cases:
                if only and label.split()[0] not in only and label not in only:
                    continue
                walls, cpus, peaks = [], [], []
                for n in sizes:
                    args = make(n)
                    runs = []
                    for sample in [False] * (repeat if n <= 1000 else repeat_large) + [True] * samples:
                        measured, out = run(args, tmp, sample)
                        files = files_of(out, ending)
                        shutil.rmtree(out)
                        assert len(files) == n, (label, n, len(files))
                        if label.startswith("learn"):
                            # both modes write the same ops files
                            assert learnt.setdefault(n, files) == files, (label, n)
                        runs.append(measured)
                    wall, cpu, peak = report(label, n, runs)
                    walls.append(wall)
                    cpus.append(cpu)
                    if peak is not None:
                        peaks.append(peak)
                if len(sizes) > 1:
                    for what, values in (("wall", walls), ("CPU", cpus)):
                        growth = exponent(sizes, values)
                        ok = growth <= GROWTH_GOAL
                        if not ok:
                            missed.append("%s %s growth" % (label, what))
                        print("  %-24s %-4s growth %d -> %d devices: n^%.2f (goal: at most n^%.2f) %s"
                              % (label, what, sizes[0], sizes[-1], growth, GROWTH_GOAL, verdict(ok)),
                              flush=True)
                if label == "learn" and len(peaks) > 1:
                    ok = peaks[-1] < PSS_GOAL_MB and peaks[-1] < 2 * peaks[0]
                    if not ok:
                        missed.append("%s tree PSS" % label)
                    print("  %-24s tree PSS %.0f MB at %d devices, %.0f MB at %d: %.2fx (goal: under %d MB "
                          "and under 2x) %s" % (label, peaks[-1], sizes[-1], peaks[0], sizes[0],
                                                peaks[-1] / peaks[0], PSS_GOAL_MB, verdict(ok)), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if missed:
        print("goals missed: %s" % "; ".join(missed), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
