"""Stand-in: olvane.log.warnings, the framework's warnings facility (`warn`)."""

import warnings as _warnings

__all__ = ("warn", "enable_deprecation_warnings")


def warn(message, category=UserWarning, stacklevel=1):
    """Issue `message` as a warning of `category` through the host's warnings machinery,
    attributed to the caller of `warn`."""
    _warnings.warn(message, category, stacklevel=stacklevel + 1)


def enable_deprecation_warnings(pattern):
    """Show DeprecationWarning (once per location) for modules whose names match the regular
    expression `pattern`; the host hides that category by default."""
    _warnings.filterwarnings("default", category=DeprecationWarning, module=pattern)
