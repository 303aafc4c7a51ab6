"""Stand-in: wirelet.levels, a logger's level set without emptying every logger's cache (`set_level`).

`logging.Logger.setLevel` empties the cached level checks of every logger of the process; a run that
connects thousands of devices, each with a logger of its own, spent most of its time there. Here
only the caches that the change can reach are emptied: the logger's own and those of the loggers
below it, found through a sorted index of the loggers' names that follows the manager's dictionary
of loggers (new names are the last ones of that dictionary; anything else rebuilds the index)."""

import bisect
import logging

__all__ = ("set_level",)

# More names than this added at once: the index is made anew rather than added to.
_MANY = 64


class _Index(object):
    """The names of the loggers of one manager's dictionary, sorted; used under logging's lock."""

    def __init__(self):
        self.loggers = None  # the dictionary indexed
        self.names = []
        self.last = None  # its last key when indexed (None: nothing indexed)
        self.size = 0

    def _rebuild(self, loggers):
        self.loggers = loggers
        self.names = sorted(name for name in loggers if isinstance(name, str))
        self.last = next(reversed(loggers), None)
        self.size = len(loggers)

    def _refresh(self, loggers):
        if loggers is not self.loggers or self.last is None:
            return self._rebuild(loggers)
        now = len(loggers)
        if now < self.size or now - self.size > _MANY:
            return self._rebuild(loggers)
        added = []
        for name in reversed(loggers):
            if name is self.last:
                break
            added.append(name)
            if len(added) > now - self.size:
                return self._rebuild(loggers)
        else:
            return self._rebuild(loggers)
        if len(added) != now - self.size:
            return self._rebuild(loggers)
        for name in added:
            if isinstance(name, str):
                bisect.insort(self.names, name)
        if added:
            self.last = added[0]
        self.size = now

    def below(self, loggers, prefix):
        """The entries of `loggers` whose names start with `prefix`."""
        self._refresh(loggers)
        names = self.names
        for i in range(bisect.bisect_left(names, prefix), len(names)):
            if not names[i].startswith(prefix):
                break
            entry = loggers.get(names[i])
            if entry is not None:
                yield entry


_index = _Index()


def set_level(logger, level):
    """`logger.setLevel(level)`, the same in effect: the level checked and set, and the cached level
    checks of the logger and of the loggers below it emptied (for the root logger, every logger's).
    Nothing is done when the level is the same; a logger or logging module without the parts this
    relies on gets the plain setLevel."""
    if logger.level == level:
        return
    manager = getattr(logger, "manager", None)
    loggers = getattr(manager, "loggerDict", None)
    lock = getattr(logging, "_lock", None)
    if type(loggers) is not dict or lock is None or not isinstance(logger, logging.Logger) \
            or logger is manager.root:
        logger.setLevel(level)
        return
    checked = logging._checkLevel(level)
    with lock:
        logger.level = checked
        logger._cache.clear()
        if isinstance(logger.name, str):
            for below in _index.below(loggers, logger.name + "."):
                if isinstance(below, logging.Logger):
                    below._cache.clear()
