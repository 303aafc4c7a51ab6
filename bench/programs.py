"""The program as users run it, measured from outside: one run is either timed or sampled, never both.

- `timed(argv)` -> `Timed`: the program in a fresh process under `ulimit -n 1024`; its wall time
  (start-up included) and its CPU time (user + system, of the program and of every worker it waited
  for, as the kernel adds them up for `wait4`), and the system's load average when it ended.
- `sampled(argv)` -> `Sampled`: the same run, untimed, while a thread reads the proportional set size
  (PSS: a page shared by k processes counts 1/k to each) of every process of the program's tree from
  /proc/<pid>/smaps_rollup every `SAMPLE_SECONDS` and keeps the largest sum, and the most processes
  seen at once (the program's included; `pss=False` counts them alone, at a finer interval if need
  be). The kernel walks a process's page tables for each read, which takes milliseconds for a large
  process: the processes of one sample are read at once by a pool of threads, so that one sample is
  close to one moment, and the time samples took is reported (`sample_ms`: their median and
  slowest, the truth of "every 20 ms"). The sampler's own reads cost the program time: that is why
  a sampled run is not timed.
- `load()`: the load averages now, "load 5.2/4.9/3.1", to print beside a figure (the machine is shared).
- `exponent(sizes, values)`: log(last/first value) / log(last/first size); 1 is linear.

Every run must end with status 0, or the status a timed run is given (its standard error is shown
otherwise).
"""
import math
import os
import statistics
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from data import process_tree

SAMPLE_SECONDS = 0.02
DESCRIPTORS = 1024
READERS = 32  # threads reading the processes of one sample (a program has up to 4 workers a CPU)


def load():
    return "load %.1f/%.1f/%.1f" % os.getloadavg()


def exponent(sizes, values):
    return math.log(values[-1] / values[0]) / math.log(sizes[-1] / sizes[0])


def _start(argv):
    return subprocess.Popen(["bash", "-c", 'ulimit -n %d && exec "$@"' % DESCRIPTORS, "program"] + list(argv),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _finish(proc, status=0):
    """Waits for the program (its standard error read meanwhile): its resource usage. It must end
    with exit status `status`."""
    errors = []
    reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()))
    reader.start()
    _, wait_status, usage = os.wait4(proc.pid, 0)
    reader.join()
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(wait_status)
    assert proc.returncode == status, "exit status %d, not %d: %s" % (
        proc.returncode, status, b"".join(errors).decode(errors="replace")[-3000:])
    return usage


class Timed(object):
    def __init__(self, seconds, cpu, load):
        self.seconds, self.cpu, self.load = seconds, cpu, load


def timed(argv, status=0):
    """`status`: the exit status the run must end with."""
    started = time.perf_counter()
    proc = _start(argv)
    usage = _finish(proc, status)
    seconds = time.perf_counter() - started
    return Timed(seconds, usage.ru_utime + usage.ru_stime, load())


def _pss_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid, "rb") as fh:
            for line in fh:
                if line.startswith(b"Pss:"):
                    return int(line.split()[1])
    except OSError:  # ended meanwhile
        pass
    return 0


def tree_pss_kb(pid, readers=None):
    """The summed PSS (kB) of `pid`'s process tree now, and how many processes it has; `readers`, a
    thread pool, reads the processes at once."""
    processes = process_tree(pid)
    sizes = readers.map(_pss_kb, processes) if readers is not None else map(_pss_kb, processes)
    return sum(sizes), len(processes)


class Sampled(object):
    def __init__(self, peak_mb, most_processes, samples, load, sample_ms):
        self.peak_mb, self.most_processes, self.samples, self.load = peak_mb, most_processes, samples, load
        self.sample_ms = sample_ms  # (median, slowest) time one sample took


def sampled(argv, interval=SAMPLE_SECONDS, pss=True):
    """`pss=False` counts the processes alone (a quick read, for a finer `interval`)."""
    proc = _start(argv)
    peak = [0, 0]  # kB, processes
    took = []
    done = threading.Event()

    def watch(readers):
        next_at = time.monotonic()
        while not done.is_set():
            started = time.monotonic()
            kb, count = tree_pss_kb(proc.pid, readers) if pss else (0, len(process_tree(proc.pid)))
            took.append(time.monotonic() - started)
            peak[0] = max(peak[0], kb)
            peak[1] = max(peak[1], count)
            next_at += interval
            pause = next_at - time.monotonic()
            if pause > 0:
                done.wait(pause)
            else:
                next_at = time.monotonic()

    with ThreadPoolExecutor(READERS) as readers:
        sampler = threading.Thread(target=watch, args=(readers,))
        sampler.start()
        try:
            _finish(proc)
        finally:
            done.set()
            sampler.join()
    sample_ms = (statistics.median(took) * 1000, max(took) * 1000) if took else (0.0, 0.0)
    return Sampled(peak[0] / 1024.0, peak[1], len(took), load(), sample_ms)
