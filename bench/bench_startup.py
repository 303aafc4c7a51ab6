"""Start-up of the program as the README installs it: the console script `pelorin` beside this
interpreter (`make bench` installs the package as users get it, with no build step at import),
run as `pelorin --help`, `pelorin parse --help` and `pelorin learn --help`, against `python -c pass`.

Each run is a new process; both sides run in the same scratch directory with the same environment.
Three measures:
- Warm: files in the page cache, bytecode caches as the install left them.
- Cold (disk): what a user meets after a reboot or a long idle. Before every run of either side, the
  files either side reads (the interpreter and the shared libraries it maps, every module file it
  imports, every file it opens, as a recording run of each side lists them) are evicted from the
  page cache (posix_fadvise DONTNEED), so the run reads them from the disk again. Pages that another
  process keeps mapped (the interpreter's own library, while other Pythons run) stay: the same ones
  for both sides. The eviction is not timed.
- Cold (bytecode): every run gets an empty bytecode cache (PYTHONPYCACHEPREFIX), so every module it
  imports, the interpreter's own included, is compiled again, on both sides. No install runs like this
  (pip and the interpreter ship compiled bytecode): a command's help needs argparse, and argparse with
  the modules it loads costs about 7x the bare interpreter here by itself (the "argparse's help alone"
  figure), so this figure is shown for information, not judged.
Goals: warm `pelorin --help` at most 2.5x the bare interpreter, `pelorin parse --help` (and `learn`) at
most 3x; cold at most 4x, judged on the cold (disk) figure. Use `python -X importtime -m pelorin ...`
to see where the time goes.

Beside them, for scale, one figure that is not the program's: the bare interpreter printing argparse's help
of a one-option parser (argparse, with the modules it loads, is what a command's help cannot do without).
"""
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

from data import Timing, compare, figure, measure_pair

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
WARM, DISK, BYTECODE = "warm", "cold (disk)", "cold (bytecode)"

# Runs a command line as its own program would run (a script, or -c code) and, on the way out, writes
# to the file named first every file the process read: the files it opened, its modules' files and the
# files it maps (the interpreter, shared libraries, extension modules).
RECORDER = r'''
import atexit, json, sys
out, args = sys.argv[1], sys.argv[2:]
opened = set()

def hook(event, details):
    if event == "open" and isinstance(details[0], (str, bytes)):
        opened.add(details[0] if isinstance(details[0], str) else details[0].decode("utf-8", "surrogateescape"))

def write():
    files = set(opened)
    for module in list(sys.modules.values()):
        for name in ("__file__", "__cached__"):
            value = getattr(module, name, None)
            if isinstance(value, str):
                files.add(value)
    with open("/proc/self/maps") as fh:
        for line in fh:
            path = line.split(None, 5)[5:]
            if path and path[0].startswith("/"):
                files.add(path[0].strip())
    files.add(sys.executable)
    with open(out, "w") as fh:
        json.dump(sorted(files), fh)

atexit.register(write)
sys.addaudithook(hook)
if args[0] == "-c":
    sys.argv = ["-c"] + args[2:]
    exec(compile(args[1], "<string>", "exec"), {"__name__": "__main__"})
else:
    import runpy
    sys.argv = args
    runpy.run_path(args[0], run_name="__main__")
'''


def environment(mode, cache=None):
    env = dict(os.environ)
    for name in ("PYTHONPYCACHEPREFIX", "PYTHONPATH", "SKBUILD_EDITABLE_VERBOSE"):
        env.pop(name, None)
    if mode == BYTECODE:
        env["PYTHONPYCACHEPREFIX"] = cache
    return env


def run(args, env, cwd):
    proc = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def process(args, mode, cwd):
    def once():
        if mode == BYTECODE:
            with tempfile.TemporaryDirectory(prefix="pelorin-pycache-") as cache:
                return run(args, environment(mode, cache), cwd)
        return run(args, environment(mode), cwd)
    return once


def files_read(args, cwd):
    """The regular files a run of `args` (a script or -c code and its arguments) reads."""
    with tempfile.NamedTemporaryFile(prefix="pelorin-files-", suffix=".json") as out:
        run([sys.executable, "-c", RECORDER, out.name] + args, environment(WARM), cwd)
        with open(out.name) as fh:
            names = json.load(fh)
    found = set()
    for name in names:
        path = os.path.realpath(os.path.join(cwd, name))
        if os.path.isfile(path):
            found.add(path)
    return sorted(found)


def evict(files):
    for path in files:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def measure_from_disk(ours, theirs, files, cwd, repeat):
    """Both sides' runs interleaved, the files evicted before each run and only the run timed."""
    env = environment(DISK)

    def once(args):
        evict(files)
        enabled = gc.isenabled()
        gc.disable()
        try:
            start = time.perf_counter()
            result = run(args, env, cwd)
            return time.perf_counter() - start, result
        finally:
            if enabled:
                gc.enable()
    t_ours, t_theirs = [], []
    for _ in range(repeat):
        t, r_ours = once(ours)
        t_ours.append(t)
        t, r_theirs = once(theirs)
        t_theirs.append(t)
    return Timing(t_ours, r_ours), Timing(t_theirs, r_theirs)


def main():
    if not os.path.exists(PELORIN):
        print("bench_startup: %s is missing: install the package first (make bench)" % PELORIN)
        return 1
    bare = [sys.executable, "-c", "pass"]
    argparse_help = [sys.executable, "-c", ARGPARSE_HELP]
    failed = []
    with tempfile.TemporaryDirectory(prefix="pelorin-startup-") as cwd:
        # what either side reads, for the cold (disk) runs: both sides' files, evicted before each run
        bare_files = files_read(["-c", "pass"], cwd)
        for mode in (WARM, DISK, BYTECODE):
            repeat = REPEAT if mode == WARM else COLD_REPEAT
            for label, words, expected, goal in CASES:
                goal = goal if mode == WARM else COLD_GOAL
                if mode == DISK:
                    files = sorted(set(bare_files) | set(files_read([PELORIN] + words, cwd)))
                    ours, theirs = measure_from_disk([PELORIN] + words, bare, files, cwd, repeat)
                else:
                    ours, theirs = measure_pair(process([PELORIN] + words, mode, cwd), process(bare, mode, cwd),
                                                repeat=repeat)
                # the same answer every run: the help text, and nothing from the bare interpreter
                assert expected in ours.result and theirs.result == ""
                times = ours.median / theirs.median
                judged = mode != BYTECODE
                note = "%.1fx the bare interpreter's start-up; goal at most %.1fx%s" % (
                    times, goal, "" if judged else ", not judged (see argparse's help alone)")
                compare("%s (%s)" % (label, mode), ours, theirs, "python -c pass", note)
                if judged and times > goal:
                    failed.append("%s (%s)" % (label, mode))
            if mode == DISK:
                files = sorted(set(bare_files) | set(files_read(["-c", ARGPARSE_HELP], cwd)))
                floor, theirs = measure_from_disk(argparse_help, bare, files, cwd, repeat)
            else:
                floor, theirs = measure_pair(process(argparse_help, mode, cwd), process(bare, mode, cwd),
                                             repeat=repeat)
            assert "--option" in floor.result and theirs.result == ""
            figure("argparse's help alone (%s)" % mode, floor,
                   "%.1fx the bare interpreter's start-up, for scale" % (floor.median / theirs.median))
    if failed:
        print("  over the goal: %s" % ", ".join(failed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
