"""What the commands' tests read back: a file's text and the lines of the boxed summaries."""

# the frame lines of an 80-column summary box
SEP = "|" + "-" * 78 + "|"
TOP = "+" + "=" * 78 + "+"
END = "|" + "=" * 78 + "|"


def read(path):
    with open(path) as fh:
        return fh.read()


def box(text):
    """One message line of a summary box."""
    return "| %s|" % text.ljust(77)


def summary_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "pelorin.utils.summary"]


def box_messages(lines):
    """The messages of summary box lines, each whole again where the box wrapped it (a wrapped
    line goes on in a line that does not start with the message's blank; it was cut at a blank,
    or after a hyphen within a word), without the frames."""
    messages = []
    for line in lines:
        if line in (SEP, TOP, END):
            continue
        text = line[2:-1].rstrip()
        if text.startswith(" ") or not messages:
            messages.append(text)
        elif messages[-1].endswith("-") and not messages[-1].endswith(" -"):
            messages[-1] += text
        else:
            messages[-1] += " " + text
    return messages
