"""Shared benchmark inputs and the one way every script times and reports.

Inputs (deterministic, built once per process; shared objects: copy them before changing anything):
- `interface_tree()`: 5,000 interfaces as a parser returns them (about 45,000 leaves: per interface
  its status, counters and IPv4 addresses), under the top-level key "interface".
- `show_text()`: a 2,000-row show-style table, one interface per row, with `SHOW_COMMAND` as its
  command and `SHOW_COLUMNS` as the names of its columns.

Timing and reporting:
- `measure(fn, repeat, number)` -> `Timing`: per-call seconds of `repeat` runs; `.median`, `.low`,
  `.high` (the spread: fastest and slowest run), `.result` (what the last call returned, to check both sides agree).
- `measure_pair(ours, theirs, repeat, number)` -> `(Timing, Timing)`: the two sides' runs interleaved,
  so both see the same machine load.
- `ratio(ours, theirs)` -> "pelorin is 2.3x faster" / "pelorin is 1.4x slower": the one convention,
  from the medians. `compare(label, ours, theirs, peer)` prints one line with both medians, their
  spreads and that ratio. `peak_memory(fn)` -> (bytes, result): the peak Python allocation of one call.
- `process_tree(pid)`: `pid` and every process below it now (read from /proc), for the programs'
  worker counts and their whole tree's memory.
- `goal(ok, what)` -> "met" / "NOT met" for a goal the script states, remembering a miss;
  `goals_status()` prints the goals missed and gives the script's exit status (1 when one was).
- `best` and `best_with_result` are the older helpers (best of several runs), kept for scripts that
  still call them.
"""

import functools
import gc
import os
import random
import statistics
import time
import tracemalloc

INTERFACE_COUNT = 5000
ROW_COUNT = 2000
SHOW_COMMAND = "show interfaces brief"
SHOW_COLUMNS = ("interface", "ip", "status", "protocol", "mtu", "in_pkts", "out_pkts", "in_errors", "out_errors")

_SPEEDS = (1000, 10000, 25000, 100000)
_MTUS = (1500, 1500, 1500, 9000, 9216)


def _name(i):
    return "Ethernet%d/%d" % (i // 48 + 1, i % 48 + 1)


def _address(i, n=0):
    return "10.%d.%d.%d" % ((i >> 8) & 0xFF, i & 0xFF, 1 + n)


@functools.lru_cache(maxsize=None)
def interface_tree():
    """{'interface': {name: {'status': {...}, 'counters': {...}, 'ipv4': {prefix: {...}}}}}."""
    rng = random.Random(5000)
    interfaces = {}
    for i in range(INTERFACE_COUNT):
        enabled = rng.random() > 0.1
        entry = {
            "status": {
                "enabled": enabled,
                "oper_status": "up" if enabled and rng.random() > 0.2 else "down",
                "mtu": rng.choice(_MTUS),
                "speed": rng.choice(_SPEEDS),
            },
            "counters": {
                "in_pkts": rng.randrange(10**9),
                "out_pkts": rng.randrange(10**9),
                "in_errors": rng.randrange(100) if rng.random() < 0.05 else 0,
            },
            "ipv4": {},
        }
        addresses = 2 if i % 10 == 0 else 1
        for n in range(addresses):
            ip = _address(i, n)
            address = {"ip": ip, "prefix_length": 24}
            if n:
                address["secondary"] = True
            entry["ipv4"]["%s/24" % ip] = address
        interfaces[_name(i)] = entry
    return {"interface": interfaces}


@functools.lru_cache(maxsize=None)
def show_text():
    """The output of SHOW_COMMAND on a device with ROW_COUNT interfaces: a header and one row each."""
    rng = random.Random(2000)
    lines = [
        "Interface            IP-Address         Status      Protocol  MTU    Input-Pkts   Output-Pkts  In-Err Out-Err",
        "-" * 106,
    ]
    for i in range(ROW_COUNT):
        status = rng.choice(("up", "up", "up", "down", "admin-down"))
        protocol = "up" if status == "up" else "down"
        ip = "%s/24" % _address(i) if rng.random() > 0.1 else "unassigned"
        lines.append("%-20s %-18s %-11s %-9s %-6d %-12d %-12d %-6d %d" % (
            _name(i), ip, status, protocol, rng.choice(_MTUS), rng.randrange(10**9), rng.randrange(10**9),
            rng.randrange(10), rng.randrange(10)))
    lines.append("")
    return "\n".join(lines)


# -- timing --------------------------------------------------------------------------------------------


class Timing:
    """Per-call times of several runs: the median and the spread (fastest and slowest run)."""

    def __init__(self, times, result=None):
        self.times = sorted(times)
        self.result = result

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def low(self):
        return self.times[0]

    @property
    def high(self):
        return self.times[-1]

    def __str__(self):
        scale, _ = _unit(self.median)
        return "%s [%s-%s]" % (_duration(self.median, scale=scale), _duration(self.low, False, scale),
                               _duration(self.high, False, scale))

    __repr__ = __str__


def _unit(seconds):
    for scale, name in ((1, "s"), (1e-3, "ms"), (1e-6, "us")):
        if seconds >= scale:
            return scale, name
    return 1e-9, "ns"


def _duration(seconds, unit=True, scale=None):
    if scale is None:
        scale, name = _unit(seconds)
    else:
        name = {1: "s", 1e-3: "ms", 1e-6: "us", 1e-9: "ns"}[scale]
    value = seconds / scale
    text = "%.3g" % value if value < 100 else "%.0f" % value
    return "%s %s" % (text, name) if unit else text


def _once(fn, number):
    # The collector's pauses land on whichever side happens to trigger them: keep them out of both.
    enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(number):
            result = fn()
        return (time.perf_counter() - start) / number, result
    finally:
        if enabled:
            gc.enable()


def measure(fn, repeat=7, number=1):
    """Run `fn` once to warm up, then `repeat` times `number` calls: a Timing of the per-call times."""
    result = fn()
    times = []
    for _ in range(repeat):
        t, result = _once(fn, number)
        times.append(t)
    return Timing(times, result)


def measure_pair(ours, theirs, repeat=7, number=1, number_theirs=None):
    """Time both sides with their runs interleaved; `number_theirs` lets a slow peer run fewer calls."""
    number_theirs = number if number_theirs is None else number_theirs
    r_ours, r_theirs = ours(), theirs()
    t_ours, t_theirs = [], []
    for _ in range(repeat):
        t, r_ours = _once(ours, number)
        t_ours.append(t)
        t, r_theirs = _once(theirs, number_theirs)
        t_theirs.append(t)
    return Timing(t_ours, r_ours), Timing(t_theirs, r_theirs)


def _median(t):
    return t.median if isinstance(t, Timing) else t


def ratio(ours, theirs):
    """"pelorin is Nx faster" or "pelorin is Nx slower", from the two medians (Timing or seconds)."""
    a, b = _median(ours), _median(theirs)
    if a <= b:
        return "pelorin is %s faster" % _times(b / a if a else float("inf"))
    return "pelorin is %s slower" % _times(a / b if b else float("inf"))


def _times(x):
    return ("%.1fx" if x < 10 else "%.0fx") % x


def compare(label, ours, theirs, peer, note=""):
    """Print one line: the label, both medians with their spread, the ratio in the one convention and
    an optional note."""
    line = "  %-40s pelorin %-22s %s %-22s %s" % (label, ours, peer, theirs, ratio(ours, theirs))
    if note:
        line += "  (%s)" % note
    print(line, flush=True)
    return line


def figure(label, timing, note=""):
    """Print one timing that has no peer: the label, the median with its spread, and a note."""
    line = "  %-40s %-22s %s" % (label, timing, note)
    print(line.rstrip(), flush=True)
    return line


def peak_memory(fn):
    """The peak Python allocation (bytes) while `fn` runs once, and what it returned."""
    gc.collect()
    tracemalloc.start()
    try:
        result = fn()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak, result


_missed = []


def goal(ok, what):
    """ "met" when `ok`, else "NOT met" (and `what` is remembered among the goals missed)."""
    if not ok:
        _missed.append(what)
    return "met" if ok else "NOT met"


def goals_status():
    """The script's exit status: 1 when a goal was missed (they are printed), else 0."""
    if _missed:
        print("goals missed: %s" % "; ".join(_missed), flush=True)
        return 1
    return 0


def megabytes(n):
    return "%.1f MB" % (n / 1e6)


# -- the older helpers ---------------------------------------------------------------------------------


def best(fn, repeat=7, number=1):
    """The best time of `repeat` runs of `number` calls, per call."""
    return measure(fn, repeat, number).low


def best_with_result(fn, repeat=7):
    """The best time of `repeat` single calls, and what the last call returned."""
    t = measure(fn, repeat)
    return t.low, t.result


def process_tree(pid):
    """`pid` and every process below it now, read from /proc (a process that ends meanwhile is left out
    with what is below it)."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        found.append(parent)
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (parent, task)) as fh:
                    todo.extend(int(k) for k in fh.read().split())
            except OSError:
                continue
    return found
