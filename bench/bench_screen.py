"""The memory of a run whose devices answer a command with as much as the answer bound lets through,
whatever that answer holds: `pelorin parse "uname -a"` as users run it, in a fresh process, on two
linux devices over local shells whose `uname` prints without end (the default bound, 64 MiB).

The answers: lines (`yes`); one endless line; one endless line that carriage returns rewrite; a
backspace and then endless two-byte characters; a window title that never ends; colours and carriage
returns on one endless line. Each run must fail that command on both devices with the bound's error
and end with status 0. Reported: the program's peak resident set size (exact, from the kernel) and
the process tree's proportional set size sampled every 20 ms (its peak), with the run's time. Goal:
the peak at most 6 times the bound, for every answer.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

import yaml

from programs import tree_pss_kb

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(sys.executable)), "pelorin")
BOUND_MB = 64
GOAL = 6
ANSWERS = [
    ("lines", "yes"),
    ("one endless line", "tr '\\0' x < /dev/zero"),
    ("carriage returns, one line", "yes $'ab\\r' | tr -d '\\n'"),
    ("backspace, two-byte characters", "printf 'Linux\\b'; yes $'\\xc4\\x81' | tr -d '\\n'"),
    ("a title that never ends", "printf '\\e]0;'; yes $'ab\\r' | tr -d '\\n'"),
    ("colours and carriage returns", "yes $'\\e[1;32mok\\e[0m 50%\\r' | tr -d '\\n'"),
]


def run(tmp, command):
    """One run of the program whose devices' `uname` runs `command`: (seconds, peak RSS in MB, peak
    tree PSS in MB)."""
    bin_dir = tempfile.mkdtemp(dir=tmp, prefix="bin")
    with open(os.path.join(bin_dir, "uname"), "w") as fh:
        fh.write("#!/bin/bash\n%s\n" % command)
    os.chmod(os.path.join(bin_dir, "uname"), 0o755)
    testbed = os.path.join(tmp, "testbed.yaml")
    with open(testbed, "w") as fh:
        yaml.safe_dump({"testbed": {"name": "floods"}, "devices": {
            name: {"os": "linux", "type": "server", "connections": {"local": {"protocol": "local"}}}
            for name in ("linux1", "linux2")}}, fh)
    out = tempfile.mkdtemp(dir=tmp, prefix="out")
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
    started = time.perf_counter()
    proc = subprocess.Popen([PROGRAM, "parse", "uname -a", "--testbed-file", testbed, "--output", out,
                             "--timeout", "600", "-q"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pss = [0.0]
    done = threading.Event()

    def watch():
        while not done.wait(0.02):
            pss[0] = max(pss[0], tree_pss_kb(proc.pid)[0] / 1024.0)

    sampler = threading.Thread(target=watch)
    sampler.start()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - started
    done.set()
    sampler.join()
    assert proc.returncode == 0, "the program ended with status %d" % proc.returncode
    for name in ("linux1", "linux2"):
        with open(os.path.join(out, "%s_uname--a_exception.txt" % name)) as fh:
            text = fh.read()
        assert "on %s passed %d MiB" % (name, BOUND_MB) in text, text[-2000:]
    return seconds, usage.ru_maxrss / 1024.0, pss[0]


def main():
    missed = []
    with tempfile.TemporaryDirectory() as tmp:
        for label, command in ANSWERS:
            seconds, rss, pss = run(tmp, command)
            ok = rss <= GOAL * BOUND_MB
            if not ok:
                missed.append(label)
            print("  %-32s peak RSS %4.0f MB (%.1fx the bound)  tree PSS %4.0f MB  %5.1f s  %s"
                  % (label, rss, rss / BOUND_MB, pss, seconds, "met" if ok else "NOT met"), flush=True)
    print("  goal: peak RSS at most %dx the %d MiB bound for every answer: %s"
          % (GOAL, BOUND_MB, "met" if not missed else "NOT met (%s)" % ", ".join(missed)))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
