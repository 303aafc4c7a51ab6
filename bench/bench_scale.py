"""How the commands' time and memory grow with the testbed: `pelorin parse`, `pelorin learn` (workers
and --single-process) and `pelorin kelmo` as users run them, each a fresh process under
`ulimit -n 1024`, on generated testbeds of 1,000, 5,000 and 10,000 moraine devices.

- parse: `pelorin parse "show version" --output DIR -q` on devices replaying R1's recording
  (examples/recordings/);
- learn: `pelorin learn interface --output DIR -q`, with its workers and with --single-process, on
  the same devices; both write the same ops files (checked);
- kelmo: `pelorin kelmo interface --output DIR -q` on devices whose REST connection reaches a small
  HTTP server this script runs on a loopback port.

Each figure is the median of the runs at that size (the spread beside it); the growth from the first
size to the last is the exponent of the time ratio over the size ratio (1 is linear; goal: at most
n^1.05). For learn with workers the memory is the whole process tree's: the sum of every process's
proportional set size (PSS: a page shared by k processes counts 1/k to each), sampled while the
program runs, its peak reported (goal at the largest size: under 1,000 MB and under twice the figure
at 1,000 devices). `--quick` runs 200 and 1,000 devices; `--sizes 1000,5000` picks others;
`--repeat N` (3) and `--repeat-large N` (1) set the runs at up to 1,000 devices and above; `--only
learn,kelmo` picks commands.
"""
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import yaml

from data import process_tree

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


def tree_pss_mb(pid):
    """The summed proportional set size of `pid`'s process tree, in MB."""
    total = 0
    for p in process_tree(pid):
        try:
            with open("/proc/%d/smaps_rollup" % p) as fh:
                for line in fh:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total / 1024.0


def run(argv, tmp, pss=False):
    """The program in a fresh process under `ulimit -n 1024`: (seconds, peak tree PSS in MB or None,
    output directory)."""
    out = tempfile.mkdtemp(dir=tmp, prefix="out")
    argv = [PROGRAM] + argv + ["--output", out, "-q"]
    started = time.perf_counter()
    proc = subprocess.Popen(["bash", "-c", 'ulimit -n 1024 && exec "$@"', "bench"] + argv,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = [0.0]
    done = threading.Event()

    def watch():
        while not done.wait(0.25):
            peak[0] = max(peak[0], tree_pss_mb(proc.pid))

    sampler = threading.Thread(target=watch) if pss else None
    if sampler:
        sampler.start()
    errors = proc.stderr.read().decode(errors="replace")
    proc.wait()
    seconds = time.perf_counter() - started
    done.set()
    if sampler:
        sampler.join()
    proc.stderr.close()
    assert proc.returncode == 0, errors
    return seconds, (peak[0] if pss else None), out


def files_of(out, ending):
    found = {}
    for name in sorted(os.listdir(out)):
        if name.endswith(ending):
            with open(os.path.join(out, name)) as fh:
                found[name] = fh.read()
    return found


def exponent(sizes, values):
    return math.log(values[-1] / values[0]) / math.log(sizes[-1] / sizes[0])


def median_spread(values):
    return statistics.median(values), min(values), max(values)


def main():
    argv = sys.argv[1:]
    sizes = QUICK if "--quick" in argv else SIZES
    if "--sizes" in argv:
        sizes = tuple(int(n) for n in argv[argv.index("--sizes") + 1].split(","))
    # runs at each size: --repeat at 1,000 devices and below, --repeat-large above (a run at 10,000
    # devices takes a minute or two)
    repeat = int(argv[argv.index("--repeat") + 1]) if "--repeat" in argv else 3
    repeat_large = int(argv[argv.index("--repeat-large") + 1]) if "--repeat-large" in argv else 1
    only = argv[argv.index("--only") + 1].split(",") if "--only" in argv else None
    print("Commands as programs, growth with the testbed (a shared machine: figures vary with its load)",
          flush=True)
    tmp = tempfile.mkdtemp(prefix="pelorin-bench-scale-")
    try:
        with Controller() as port:
            cases = [
                ("parse", lambda n: ["parse", "show version", "--testbed-file", replay_testbed(tmp, n)],
                 "_parsed.txt", 1),
                ("learn", lambda n: ["learn", "interface", "--testbed-file", replay_testbed(tmp, n)],
                 "_ops.txt", 1),
                ("learn --single-process", lambda n: ["learn", "interface", "--testbed-file",
                                                      replay_testbed(tmp, n), "--single-process"],
                 "_ops.txt", 1),
                ("kelmo", lambda n: ["kelmo", "interface", "--testbed-file", rest_testbed(tmp, n, port)],
                 "_feature.txt", 1),
            ]
            learnt = {}
            for label, make, ending, per_device in cases:
                if only and label.split()[0] not in only and label not in only:
                    continue
                medians, pss_peaks = [], []
                for n in sizes:
                    args = make(n)
                    times, peaks = [], []
                    for _ in range(repeat if n <= 1000 else repeat_large):
                        seconds, pss, out = run(args, tmp, pss=(label == "learn"))
                        files = files_of(out, ending)
                        assert len(files) == n * per_device, (label, n, len(files))
                        if label.startswith("learn"):
                            # both modes write the same ops files
                            assert learnt.setdefault(n, files) == files, (label, n)
                        shutil.rmtree(out)
                        times.append(seconds)
                        if pss is not None:
                            peaks.append(pss)
                    mid, low, high = median_spread(times)
                    medians.append(mid)
                    line = "  %-24s %6d devices  %7.2f s  (%.2f-%.2f, %d runs)" % (label, n, mid, low, high,
                                                                                   len(times))
                    if peaks:
                        pss_peaks.append(statistics.median(peaks))
                        line += "  tree PSS %.0f MB" % pss_peaks[-1]
                    print(line, flush=True)
                if len(sizes) > 1:
                    growth = exponent(sizes, medians)
                    print("  %-24s growth %d -> %d devices: n^%.2f (goal: at most n^%.2f) %s"
                          % (label, sizes[0], sizes[-1], growth, GROWTH_GOAL,
                             "met" if growth <= GROWTH_GOAL else "NOT met"), flush=True)
                if pss_peaks and len(sizes) > 1:
                    ok = pss_peaks[-1] < PSS_GOAL_MB and pss_peaks[-1] < 2 * pss_peaks[0]
                    print("  %-24s tree PSS %.0f MB at %d devices, %.0f MB at %d (goal: under %d MB and "
                          "under 2x) %s" % (label, pss_peaks[-1], sizes[-1], pss_peaks[0], sizes[0],
                                            PSS_GOAL_MB, "met" if ok else "NOT met"), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
