"""Stand-in: pelorin.conf.base.decorator, the `log_it` call-logging decorator."""

import functools
import logging

__all__ = ('log_it',)

log = logging.getLogger(__name__)


def log_it(function):
    """Wrap `function` so that each call is logged at debug level; arguments, result and
    exceptions pass through unchanged."""

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        log.debug('%s(*%r, **%r)', function.__qualname__, args, kwargs)
        return function(*args, **kwargs)

    return wrapper
