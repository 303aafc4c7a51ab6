"""Deep input never crashes the interpreter, once the recursion limit has been raised above what
the C stack could hold one frame per level: a walk either completes or raises RecursionError."""
import pytest

WALKS = {
    "keyledger-convert": """
        from pelorin.lexica.util.keyledger import KeyLedger
        deep = node = {}
        for _ in range(DEPTH):
            node["n"] = node = {}
        run = lambda: KeyLedger.convert(deep, "deep")
    """,
    "schema-compile": """
        from pelorin.lexica.util.schemaengine import Schema
        schema = node = {}
        for _ in range(DEPTH):
            node["n"] = node = {}
        run = lambda: Schema(schema)
    """,
    "schema-nested-words": """
        from pelorin.lexica.util.schemaengine import Or, Schema
        schema = str
        for _ in range(DEPTH):
            schema = Or(schema)
        run = lambda: Schema(schema).validate("x")
    """,
    "schema-show-nested-words": """
        from pelorin.lexica.util.schemaengine import And, Schema
        schema = str
        for _ in range(DEPTH):
            schema = And(schema)
        run = lambda: repr(Schema(schema))
    """,
    "schema-validate-lists": """
        from pelorin.lexica.util.schemaengine import Schema
        schema = []
        schema.append(schema)
        deep = []
        for _ in range(DEPTH):
            deep = [deep]
        run = lambda: Schema(schema).validate(deep)
    """,
    "merge-dict-shared-levels": """
        from pelorin.lexica.util import merge_dict
        def chain():
            top = node = {}
            for _ in range(DEPTH):
                node["n"] = node = {}
            return top
        a, b = chain(), chain()
        run = lambda: merge_dict(a, b)
    """,
    "credentials-reparent": """
        from pelorin.conf.utils.converter import Converter
        deep = node = {}
        for _ in range(DEPTH):
            node["n"] = node = {}
        run = lambda: Converter.reparent_credentials(deep, None)
    """,
    "device-hash-name-chain": """
        from pelorin.conf.base.device import Device
        node = "top"
        for _ in range(DEPTH):
            device = Device.__new__(Device)
            device.name = node
            node = device
        run = lambda: hash(node)
    """,
    "interface-compare-name-chain": """
        from pelorin.conf.base.interface import BaseInterface
        def chain():
            node = "top"
            for _ in range(DEPTH):
                intf = BaseInterface.__new__(BaseInterface)
                intf.name, intf.device = node, None
                node = intf
            return node
        a, b = chain(), chain()
        run = lambda: a == b
    """,
    "sanitized-dict-hook-chain": """
        from pelorin.conf.base.attributes import SanitizedDict
        class Link(SanitizedDict):
            def _sanitize_key(self, key):
                if self.inner is not None:
                    key in self.inner
                return key
        node = None
        for _ in range(DEPTH):
            link = Link()
            link.inner = node
            node = link
        run = lambda: "k" in node
    """,
    "attribute-parent-chain": """
        from pelorin.conf.base.attributes import AttributesInheriter
        class Top(object):
            value = "top"
        node = Top()
        for _ in range(DEPTH):
            node = AttributesInheriter(parent=node)
        run = lambda: node.value
    """,
}


# The parent chain is walked again from every level it passes, so only the second case, which
# must stop early, is quick enough for it.
CASES = [pytest.param(20_000, 19_000, walk, id="limit-20000-" + walk) for walk in WALKS
         if walk != "attribute-parent-chain"]
CASES += [pytest.param(10**6, 200_000, walk, id="limit-1000000-" + walk) for walk in WALKS]


@pytest.mark.parametrize("limit, depth, walk", CASES)
def test_deep_input_never_crashes(deep_walk, limit, depth, walk):
    out = deep_walk(WALKS[walk], depth, limit, debug_memory=True)
    if depth < 100_000 and out == "done":
        return
    # far deeper than any C stack holds: the walk must stop with the host's error
    assert out.startswith("RecursionError: maximum recursion depth exceeded while "), out
