"""Start-up of the program: `pelorin --help`, `pelorin parse --help` and `pelorin learn --help`
against `python -c pass`.

Each run is a new process of this interpreter. Warm: bytecode caches as they are. Cold: every run
gets an empty bytecode cache (PYTHONPYCACHEPREFIX), so every module it imports, the interpreter's own
included, is compiled again, on both sides. The program is started as its console script starts it
(the launcher's `main` with the process's arguments), with the editable install's rebuild check
switched off: an installed wheel has none, and it would time the build tool, not the program.
Use `python -X importtime` on the same line to see where the time goes.
"""
import os
import subprocess
import sys
import tempfile

from data import compare, measure_pair

PROGRAM = r'''
import sys
for finder in sys.meta_path:
    if hasattr(finder, "rebuild_flag"):
        finder.rebuild_flag = False
sys.argv[0] = "/usr/local/bin/pelorin"
from pelorin.cli.launcher import main
sys.exit(main())
'''
REPEAT = 9
COLD_REPEAT = 5


def process(args, cold):
    env = dict(os.environ, SKBUILD_EDITABLE_VERBOSE="0")
    env.pop("PYTHONPYCACHEPREFIX", None)

    def run():
        if cold:
            with tempfile.TemporaryDirectory(prefix="pelorin-pycache-") as cache:
                env["PYTHONPYCACHEPREFIX"] = cache
                return subprocess.run(args, env=env, capture_output=True, text=True)
        return subprocess.run(args, env=env, capture_output=True, text=True)

    def once():
        proc = run()
        assert proc.returncode == 0, proc.stderr
        return proc.stdout
    return once


def main():
    bare = [sys.executable, "-c", "pass"]
    cases = [("pelorin --help", ["--help"], "learn"), ("pelorin parse --help", ["parse", "--help"], "--testbed-file"),
             ("pelorin learn --help", ["learn", "--help"], "--testbed-file")]
    for cold in (False, True):
        for label, words, expected in cases:
            ours, theirs = measure_pair(process([sys.executable, "-c", PROGRAM] + words, cold),
                                        process(bare, cold), repeat=COLD_REPEAT if cold else REPEAT)
            # the same answer every run: the help text, and nothing from the bare interpreter
            assert expected in ours.result and theirs.result == ""
            compare("%s (%s)" % (label, "cold" if cold else "warm"), ours, theirs, "python -c pass",
                    "start-up %.1fx the bare interpreter's; goal under 3x" % (ours.median / theirs.median))
    return 0


if __name__ == "__main__":
    sys.exit(main())
