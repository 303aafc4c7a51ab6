"""Sift of deeply nested data: RecursionError or the right answer, never a crash, whatever the limit."""

import subprocess
import sys
import textwrap

import pytest

DEPTH = 40_000

NESTINGS = {
    "dict": """
        data = node = {}
        for _ in range(DEPTH):
            node["k"] = node = {}
        node["k"] = "leaf"
        depth = DEPTH + 1
    """,
    "list": """
        inner = ["leaf"]
        for _ in range(DEPTH - 1):
            inner = [inner]
        data = {"k": inner}
        depth = DEPTH + 1
    """,
}

# Every query walks the one row; when the construction gets through, each must answer.
QUERIES = """
    s = Sift(data)
    assert len(s) == 1 and s[0].value == "leaf" and len(s[0].path) == depth
    assert s.get_values("[%d]" % (depth - 1)) == [s[0].path[-1]]
    assert s.contains("leaf").count() == 1 and s.not_contains("leaf").count() == 0
    assert s.contains("leaf", level=depth - 2).count() == 1
    assert s.contains_key_value("k", "leaf").count() == int(s[0].path[-1] == "k")
    assert s.get_values("k") != []
    rebuilt = s.reconstruct()
    for _ in range(depth):
        rebuilt = rebuilt["k"] if isinstance(rebuilt, dict) else rebuilt[0]
    assert rebuilt == "leaf"
"""


def run(nesting, limit, in_thread):
    code = f"DEPTH = {DEPTH}\n" + textwrap.dedent(NESTINGS[nesting]) + textwrap.dedent(f"""
        import sys, threading
        from pelorin.utils import Sift
        sys.setrecursionlimit({limit})
        def attempt():
            try:
    """) + textwrap.indent(textwrap.dedent(QUERIES), " " * 8) + textwrap.dedent(f"""
            except RecursionError as e:
                print("RecursionError:", e)
            else:
                print("answered")
        if {in_thread}:
            threading.stack_size(4 * 1024 * 1024)
            t = threading.Thread(target=attempt)
            t.start()
            t.join()
        else:
            attempt()
    """)
    # A crash must fail this test, not take the test session down with it.
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


def outcome(done):
    """The attempt's own last line (a rebuild on import may print before it)."""
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.splitlines()[-1]


@pytest.mark.parametrize("nesting", NESTINGS)
def test_deeper_than_the_limit_raises_recursion_error(nesting):
    last = outcome(run(nesting, 20_000, False))
    assert last.startswith("RecursionError: maximum recursion depth exceeded while flattening"), last


@pytest.mark.parametrize("nesting", NESTINGS)
@pytest.mark.parametrize("in_thread", [False, True], ids=["main-thread", "small-thread"])
def test_a_high_limit_gives_an_answer_or_recursion_error(nesting, in_thread):
    last = outcome(run(nesting, 10**6, in_thread))
    assert last == "answered" or last.startswith("RecursionError: "), last
