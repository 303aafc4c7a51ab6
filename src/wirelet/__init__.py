"""Stand-in: wirelet, the device connection library (one connection class; `replay`, `local` and `ssh` kinds)."""

from .connection import Connection
from .settings import Settings
from .core.errors import AnswerTooLargeError, SubCommandFailure, ConnectionError, TimeoutError  # noqa: A004

__all__ = ["Connection", "Settings", "AnswerTooLargeError", "SubCommandFailure", "ConnectionError",
           "TimeoutError"]
