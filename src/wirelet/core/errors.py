"""Stand-in: the connection library's errors."""


class SubCommandFailure(Exception):
    """A command sent to a device failed (rejected, timed out or the connection broke)."""


class ConnectionError(Exception):  # noqa: A001 - the library's own name
    """A connection could not be established or was lost."""


class TimeoutError(SubCommandFailure):  # noqa: A001 - the library's own name
    """A command did not finish within its time-out."""
