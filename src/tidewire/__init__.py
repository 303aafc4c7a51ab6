"""Stand-in: tidewire, the REST connector over requests (the connection class `Rest`)."""

from .libs.spindle.implementation import Implementation as Rest
from .libs.spindle.implementation import ReplyTooLarge

__all__ = ("Rest", "ReplyTooLarge")
