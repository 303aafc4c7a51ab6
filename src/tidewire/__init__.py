"""Stand-in: tidewire, the REST connector over requests (the connection class `Rest`)."""

from .libs.spindle.implementation import Implementation as Rest
from .libs.spindle.implementation import ReplyTooLarge
from .libs.spindle.implementation import shown_path

__all__ = ("Rest", "ReplyTooLarge", "shown_path")
