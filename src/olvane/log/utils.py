"""Stand-in: olvane.log.utils, framed headings for the log."""

WIDTH = 80


def banner(msg, width=WIDTH, align="left", symbol="+"):
    """Frame `msg` in a box of `symbol` characters and return the text (lines joined by newlines)."""
    lines = str(msg).splitlines() or [""]
    inner = max(width - 4, max(len(line) for line in lines))
    edge = symbol * (inner + 4)
    out = [edge]
    for line in lines:
        if align == "center":
            text = line.center(inner)
        elif align == "right":
            text = line.rjust(inner)
        else:
            text = line.ljust(inner)
        out.append("%s %s %s" % (symbol, text, symbol))
    out.append(edge)
    return "\n".join(out)
