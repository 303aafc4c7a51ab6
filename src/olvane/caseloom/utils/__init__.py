"""Stand-in: olvane.caseloom.utils, the filtered traceback text `format_filter_exception`."""

import os
import traceback

__all__ = ("format_filter_exception",)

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
