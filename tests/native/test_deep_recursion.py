"""Deep data raises RecursionError, never crashes, however high the recursion limit is set."""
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


@pytest.mark.parametrize("walk", WALKS)
@pytest.mark.parametrize("limit,in_thread", [(20_000, False), (10**6, False), (10**6, True)],
                         ids=["limit-20000", "limit-1000000", "limit-1000000-small-thread"])
def test_deep_data_raises_recursion_error_whatever_the_limit(deep_walk, walk, limit, in_thread):
    last = deep_walk(WALKS[walk], DEPTH, limit, in_thread)
    assert last.startswith("RecursionError: maximum recursion depth exceeded while "), last
