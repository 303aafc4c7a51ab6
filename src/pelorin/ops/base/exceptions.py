"""Stand-in: pelorin.ops.base.exceptions, the error of an ops destination that cannot be built."""


class InvalidDest(Exception):
    """An ops leaf whose found values cannot be laid out along its destination path."""
