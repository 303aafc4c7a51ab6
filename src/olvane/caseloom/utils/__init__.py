"""Stand-in: olvane.caseloom.utils, the filtered traceback text `format_filter_exception`, the
one-line error description `describe_exception` of a results report, and `print_text`, which prints
any text (lone surrogates included) without failing."""

import os
import sys
import traceback

__all__ = ("format_filter_exception", "describe_exception", "print_text", "shown_text")

_FRAMEWORK = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def format_filter_exception(exc_type, exc_value, tb):
    """The traceback text of an error, without the frames of the framework's own modules
    (the frames that show where the error arose in the user's and the library's code stay)."""
    frames = [f for f in traceback.extract_tb(tb)
              if not os.path.abspath(f.filename).startswith(_FRAMEWORK + os.sep)]
    lines = ["Traceback (most recent call last):\n"] if frames else []
    lines += traceback.format_list(frames)
    lines += traceback.format_exception_only(exc_type, exc_value)
    return "".join(lines)


def describe_exception(exc):
    """One line for a results report: "Type: message", followed by each cause that the error
    carries ("raise ... from ...", or the error being handled when it was raised), so that
    "Issue while loading X" also tells why."""
    parts = []
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        parts.append("%s: %s" % (type(exc).__name__, exc))
        cause = exc.__cause__
        if cause is None and not exc.__suppress_context__:
            cause = exc.__context__
        exc = cause
    return parts[0] + "".join(" (caused by %s)" % part for part in parts[1:])


def print_text(text, file=None):
    """Print `text` and flush. What the stream's encoding cannot hold (a lone surrogate, from a file
    name whose bytes are not UTF-8, say) is written with backslash escapes instead of failing."""
    stream = sys.stdout if file is None else file
    try:
        print(text, file=stream, flush=True)
    except UnicodeEncodeError:
        # a text stream encodes each write whole: nothing of `text` was written
        encoding = getattr(stream, "encoding", None) or "utf-8"
        print(text.encode(encoding, "backslashreplace").decode(encoding), file=stream, flush=True)


# control characters (a carriage return, an escape sequence, NUL) shown as escapes in a report line
_CONTROLS = {code: "\\x%02x" % code for code in list(range(0x20)) + list(range(0x7f, 0xa0))}
_CONTROLS_BUT_LINES = dict(_CONTROLS)
del _CONTROLS_BUT_LINES[ord("\n")], _CONTROLS_BUT_LINES[ord("\t")]


def shown_text(text, lines=False):
    """`text` as a line of a report shows it: control characters as backslash escapes, so that no
    text can overwrite or forge a line; with `lines` new lines and tabs are kept."""
    return str(text).translate(_CONTROLS_BUT_LINES if lines else _CONTROLS)
