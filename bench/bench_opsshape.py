"""The ops schema generator on a hostile page: a code block that nests 3,000 levels deep, each level
indented four blanks further (a 36 MB page). The program as installed (`pelorin-opsshape`) must refuse
it with a clear error before any expression runs; goal: refused within 1 s. The answer is checked: exit
status 1, the refusal names the page, and no output file is written.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from data import figure, goal, goals_status, measure

PROGRAM = os.path.join(os.path.dirname(sys.executable), "pelorin-opsshape")
LEVELS, INDENT = 3000, 4


def hostile_block():
    opening = ["%s'k%d': {" % (" " * INDENT * (i + 1), i) for i in range(LEVELS)]
    closing = [" " * INDENT * i + "}" for i in range(LEVELS, 0, -1)]
    return "\n".join(["self.info = {"] + opening + ["%s'leaf': str" % (" " * INDENT * (LEVELS + 1))]
                     + closing + ["}"])


def main():
    work = tempfile.mkdtemp(prefix="bench-opsshape-")
    try:
        pages = os.path.join(work, "pages")
        os.mkdir(pages)
        with open(os.path.join(pages, "Deep.htm"), "w") as f:
            f.write('<html><body><h1>Model</h1><pre class="syntaxhighlighter-pre">%s</pre></body></html>'
                    % hostile_block())
        size = os.path.getsize(os.path.join(pages, "Deep.htm"))

        def refuse():
            done = subprocess.run([PROGRAM, "--html_path", pages], cwd=work, capture_output=True, text=True)
            assert done.returncode == 1, done.returncode
            assert "Deep.htm' is refused: " in done.stderr, done.stderr[-500:]
            assert not os.path.exists(os.path.join(work, "ops_schema.py"))

        timing = measure(refuse, repeat=5)
        figure("pelorin-opsshape, %d levels (%.0f MB page)" % (LEVELS, size / 1e6), timing,
               "goal: refused within 1 s: %s" % goal(timing.median <= 1.0, "deep page refused within 1 s"))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
    sys.exit(goals_status())
