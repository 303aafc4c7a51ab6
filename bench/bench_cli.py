"""Configuration text: CliConfigBuilder against a plain list of strings joined.

Builds 100,000 configuration lines inside submodes nested 5 deep (plus the submode command and exit
lines), and the same text with a plain Python list of pre-indented strings and "\n".join. Then shows
the cost of one line at several depths: it must grow linearly with the depth.
"""
import sys

from data import compare, measure_pair
from pelorin.conf.base.cli import CliConfigBuilder

LINES = 100_000
DEPTH = 5
PER_SUBMODE = 100          # lines appended in each innermost submode
REPEAT = 5


def with_builder(depth=DEPTH, total=LINES, unconfig=False, per=PER_SUBMODE):
    b = CliConfigBuilder(unconfig=unconfig)
    groups = total // per
    append_line = b.append_line
    ctx = b.submode_context

    def nest(level, g):
        if level == depth:
            for i in range(per):
                append_line(f"ip address 10.{g % 250}.{i}.1/24")
            return
        with ctx(f"submode {level} {g}"):
            nest(level + 1, g)

    for g in range(groups):
        nest(0, g)
    return b.joinlines()


def with_plain_list(depth=DEPTH, total=LINES, unconfig=False, per=PER_SUBMODE):
    out = []
    groups = total // per
    append = out.append
    prefix = "no " if unconfig else ""

    def nest(level, g):
        pad = " " * level
        if level == depth:
            for i in range(per):
                append(pad + prefix + f"ip address 10.{g % 250}.{i}.1/24")
            return
        append(pad + f"submode {level} {g}")
        nest(level + 1, g)
        append(pad + " exit")

    for g in range(groups):
        nest(0, g)
    return "\n".join(out)


def main():
    print(f"CliConfigBuilder: {LINES:,} lines at submode depth {DEPTH} ({PER_SUBMODE} lines per submode), "
          f"against a plain list of pre-indented strings joined")
    for unconfig in (False, True):
        ours, theirs = measure_pair(lambda: with_builder(unconfig=unconfig),
                                    lambda: with_plain_list(unconfig=unconfig), REPEAT)
        assert ours.result == theirs.result, "builder and plain list disagree"
        compare("unconfig" if unconfig else "config", ours, theirs, "list+join")

    print("Cost of one line by submode depth (100 lines per innermost submode); each level a line "
          "passes through gives it one more indent, so the extra cost per level stays flat:")
    prev = None
    total = 50_000
    for depth in (1, 2, 4, 8, 16, 32):
        ours, theirs = measure_pair(lambda: with_builder(depth=depth, total=total),
                                    lambda: with_plain_list(depth=depth, total=total), REPEAT)
        assert ours.result == theirs.result
        for t in (ours, theirs):
            t.times = [x / total for x in t.times]
        extra = "" if prev is None else "+%.0f ns per extra level" % ((ours.median - prev[1]) / (depth - prev[0]) * 1e9)
        compare(f"depth {depth:2d}, per line", ours, theirs, "list+join", extra)
        prev = (depth, ours.median)
    return 0


if __name__ == "__main__":
    sys.exit(main())
