"""Deep data raises RecursionError, never crashes, however high the recursion limit is set."""
import subprocess
import sys
import textwrap

import pytest

# Each walk gets data far deeper than the C stack could take one frame per level.
DEPTH = 200_000

WALKS = {
    "glue-probe": """
        from pelorin import _native_probe as probe
        deep = []
        for _ in range(DEPTH):
            deep = [deep]
        run = lambda: probe.depth(deep)
    """,
    "merge-dict": """
        from pelorin.lexica.util import merge_dict
        def chain():
            top = node = {}
            for _ in range(DEPTH):
                node["n"] = node = {}
            return top
        a, b = chain(), chain()
        run = lambda: merge_dict(a, b)
    """,
    "schema": """
        from pelorin.lexica.util.schemaengine import Optional, Schema
        schema = {}
        schema[Optional("n")] = schema
        deep = node = {}
        for _ in range(DEPTH):
            node["n"] = node = {}
        run = lambda: Schema(schema).validate(deep)
    """,
}


def run_walk(setup, limit, in_thread):
    code = f"DEPTH = {DEPTH}\n" + textwrap.dedent(setup) + textwrap.dedent(f"""
        import sys, threading
        sys.setrecursionlimit({limit})
        def attempt():
            try:
                run()
            except RecursionError as e:
                print("RecursionError:", e)
            else:
                print("no error")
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


@pytest.mark.parametrize("walk", WALKS)
@pytest.mark.parametrize("limit,in_thread", [(20_000, False), (10**6, False), (10**6, True)],
                         ids=["limit-20000", "limit-1000000", "limit-1000000-small-thread"])
def test_deep_data_raises_recursion_error_whatever_the_limit(walk, limit, in_thread):
    done = run_walk(WALKS[walk], limit, in_thread)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("RecursionError: maximum recursion depth exceeded while "), done.stdout
