"""Stand-in: olvane.caseloom.utils, the filtered traceback text `format_filter_exception` and the
one-line error description `describe_exception` of a results report."""

import os
import traceback

__all__ = ("format_filter_exception", "describe_exception")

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
