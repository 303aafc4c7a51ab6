"""Plain forms of what pelorin computes, written with the host's own tools: the benchmarks time
pelorin against them and the tests check pelorin's answers against them (tests/conftest.py loads
this file as the `reference` fixture)."""
import collections
import re


def str_to_list(string):
    """The key-path steps written plainly with the host's re and str methods (the definition of what
    a key path means); their cost grows at least with the square of the number of keys."""
    parts = {m.start(): m.group() for m in re.finditer(r"\(.*?\)", string)}
    work = list(string)
    for pos, part in parts.items():
        work[pos:pos + len(part)] = " " * len(part)
    blanked = working = "".join(work)
    for m in re.finditer(r"[\(\w\)]+\s+[\(\w)\)]+.*?]", blanked):
        inner = m.group()[:-1]
        working = working.replace(inner, inner.replace(" ", "~"))
    work = list(working.replace("[", " ").replace("]", " "))
    for pos, part in parts.items():
        work[pos:pos + len(part)] = part
    keys = collections.deque()
    for piece in "".join(work).split():
        piece = piece.replace("~", " ")
        try:
            keys.append(int(piece))
        except ValueError:
            keys.append(piece)
    return keys
