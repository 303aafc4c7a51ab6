"""Run every bench/bench_*.py in turn with this interpreter; exit non-zero if one of them fails."""

import glob
import os
import subprocess
import sys


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    failed = []
    for script in sorted(glob.glob(os.path.join(here, "bench_*.py"))):
        print("=== %s" % os.path.basename(script), flush=True)
        if subprocess.call([sys.executable, script], cwd=here) != 0:
            failed.append(os.path.basename(script))
    if failed:
        print("failed: %s" % ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
