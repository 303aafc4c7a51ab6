"""Stand-in: olvane.log.warnings, the framework's warnings facility (`warn`)."""

import warnings as _warnings

__all__ = ('warn',)


def warn(message, category=UserWarning, stacklevel=1):
    """Issue `message` as a warning of `category` through the host's warnings machinery,
    attributed to the caller of `warn`."""
    _warnings.warn(message, category, stacklevel=stacklevel + 1)
