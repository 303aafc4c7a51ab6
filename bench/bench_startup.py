"""Start-up of the program as the README installs it: the console script `pelorin` beside this
interpreter (`make bench` installs the package as users get it, with no build step at import),
run as `pelorin --help`, `pelorin parse --help` and `pelorin learn --help`, against `python -c pass`.

Each run is a new process. Warm: bytecode caches as the install left them. Cold: every run gets an
empty bytecode cache (PYTHONPYCACHEPREFIX), so every module it imports, the interpreter's own
included, is compiled again, on both sides. Both sides run in the same scratch directory with the
same environment. Goals: warm `pelorin --help` at most 2.5x the bare interpreter, `pelorin parse
--help` at most 3x, cold at most 4x. Use `python -X importtime -m pelorin ...` to see where the time
goes.

Beside them, for scale, one figure that is not the program's: the bare interpreter printing argparse's help
of a one-option parser (argparse, with the modules it loads, is what a command's help cannot do without).
"""
import os
import subprocess
import sys
import tempfile

from data import compare, figure, measure_pair

PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")
REPEAT = 15
COLD_REPEAT = 7
# (label, arguments, a text the help must show, the goal as a multiple of the bare interpreter)
CASES = [("pelorin --help", ["--help"], "learn", 2.5),
         ("pelorin parse --help", ["parse", "--help"], "--testbed-file", 3.0),
         ("pelorin learn --help", ["learn", "--help"], "--testbed-file", 3.0)]
COLD_GOAL = 4.0
ARGPARSE_HELP = ("import argparse\n"
                 "parser = argparse.ArgumentParser(prog='probe')\n"
                 "parser.add_argument('--option', help='an option')\n"
                 "parser.print_help()\n")


def process(args, cold, cwd):
    env = dict(os.environ)
    for name in ("PYTHONPYCACHEPREFIX", "PYTHONPATH", "SKBUILD_EDITABLE_VERBOSE"):
        env.pop(name, None)

    def once():
        if cold:
            with tempfile.TemporaryDirectory(prefix="pelorin-pycache-") as cache:
                env["PYTHONPYCACHEPREFIX"] = cache
                proc = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True)
        else:
            proc = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout
    return once


def main():
    if not os.path.exists(PELORIN):
        print("bench_startup: %s is missing: install the package first (make bench)" % PELORIN)
        return 1
    bare = [sys.executable, "-c", "pass"]
    failed = []
    with tempfile.TemporaryDirectory(prefix="pelorin-startup-") as cwd:
        for cold in (False, True):
            for label, words, expected, goal in CASES:
                goal = COLD_GOAL if cold else goal
                ours, theirs = measure_pair(process([PELORIN] + words, cold, cwd), process(bare, cold, cwd),
                                            repeat=COLD_REPEAT if cold else REPEAT)
                # the same answer every run: the help text, and nothing from the bare interpreter
                assert expected in ours.result and theirs.result == ""
                times = ours.median / theirs.median
                label = "%s (%s)" % (label, "cold" if cold else "warm")
                compare(label, ours, theirs, "python -c pass",
                        "%.1fx the bare interpreter's start-up; goal at most %.1fx" % (times, goal))
                if times > goal:
                    failed.append(label)
            floor, theirs = measure_pair(process([sys.executable, "-c", ARGPARSE_HELP], cold, cwd),
                                         process(bare, cold, cwd), repeat=COLD_REPEAT if cold else REPEAT)
            assert "--option" in floor.result and theirs.result == ""
            figure("argparse's help alone (%s)" % ("cold" if cold else "warm"), floor,
                   "%.1fx the bare interpreter's start-up, for scale" % (floor.median / theirs.median))
    if failed:
        print("  over the goal: %s" % ", ".join(failed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
