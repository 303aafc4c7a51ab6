"""Configuration text: CliConfigBuilder against a plain list of strings joined.

Builds 100,000 configuration lines inside submodes nested 5 deep (plus the submode command and exit
lines), and the same text with a plain Python list of pre-indented strings and "\n".join. Then shows
the cost of one line at several depths: it must grow linearly with the depth.
"""
import sys

from data import best_with_result
from pelorin.conf.base.cli import CliConfigBuilder

LINES = 100_000
DEPTH = 5
PER_SUBMODE = 100          # lines appended in each innermost submode
REPEAT = 5


def best(fn):
    return best_with_result(fn, REPEAT)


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
    print(f"CliConfigBuilder: {LINES:,} lines at submode depth {DEPTH} ({PER_SUBMODE} lines per submode)")
    for unconfig in (False, True):
        t_b, text_b = best(lambda: with_builder(unconfig=unconfig))
        t_p, text_p = best(lambda: with_plain_list(unconfig=unconfig))
        assert text_b == text_p, "builder and plain list disagree"
        mode = "unconfig" if unconfig else "config  "
        print(f"  {mode}  builder {t_b * 1e3:8.1f} ms   plain list+join {t_p * 1e3:8.1f} ms   "
              f"ratio {t_b / t_p:5.2f}x")

    print("Cost of one line by submode depth (100 lines per innermost submode); each level a line "
          "passes through gives it one more indent, so the extra cost per level stays flat:")
    prev = None
    for depth in (1, 2, 4, 8, 16, 32):
        t, _ = best(lambda: with_builder(depth=depth, total=50_000))
        tp, _ = best(lambda: with_plain_list(depth=depth, total=50_000))
        per_line = t / 50_000 * 1e9
        extra = "" if prev is None else f"   +{(per_line - prev[1]) / (depth - prev[0]):5.0f} ns per extra level"
        print(f"  depth {depth:3d}: builder {per_line:6.0f} ns/line   plain {tp / 50_000 * 1e9:6.0f} ns/line{extra}")
        prev = (depth, per_line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
