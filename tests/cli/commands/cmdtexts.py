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
