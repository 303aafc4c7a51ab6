"""Sift of deeply nested data: RecursionError or the right answer, never a crash, whatever the limit."""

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
    from pelorin.utils import Sift
    def run():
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


def setup(nesting):
    return textwrap.dedent(NESTINGS[nesting]) + textwrap.dedent(QUERIES)


@pytest.mark.parametrize("nesting", NESTINGS)
def test_deeper_than_the_limit_raises_recursion_error(deep_walk, nesting):
    last = deep_walk(setup(nesting), DEPTH, 20_000)
    assert last.startswith("RecursionError: maximum recursion depth exceeded while flattening"), last


@pytest.mark.parametrize("nesting", NESTINGS)
@pytest.mark.parametrize("in_thread", [False, True], ids=["main-thread", "small-thread"])
def test_a_high_limit_gives_an_answer_or_recursion_error(deep_walk, nesting, in_thread):
    last = deep_walk(setup(nesting), DEPTH, 10**6, in_thread)
    assert last == "done" or last.startswith("RecursionError: "), last
