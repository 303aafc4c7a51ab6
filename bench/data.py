"""Shared benchmark inputs, deterministic and built once per process.

- `interface_tree()`: 5,000 interfaces as a parser returns them (about 45,000 leaves: per interface
  its status, counters and IPv4 addresses), under the top-level key "interface".
- `show_text()`: a 2,000-row show-style table, one interface per row, with `SHOW_COMMAND` as its
  command and `SHOW_COLUMNS` as the names of its columns.
- `best(fn, repeat, number)`: the timing every script reports, the best of several runs.

Both return shared objects: copy them before changing anything.
"""

import functools
import random
import time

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


def best(fn, repeat=7, number=1):
    """The best time of `repeat` runs of `number` calls, per call."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - start) / number)
    return min(times)


def best_with_result(fn, repeat=7):
    """The best time of `repeat` single calls, and what the last call returned."""
    times = []
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result
