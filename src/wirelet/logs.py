"""Stand-in: wirelet.logs, the console log file handler of device connections."""

import logging
import os
import threading

from .files import open_fd


class WireletFileHandler(logging.FileHandler):
    """A log handler that writes the records of the logger it is added to into the file at `path`.

    The file is readable by its owner only and is never reached through a symbolic link: a link
    (or anything else that is not a regular file of ours) found at `path` is replaced by a new
    file, and the file it points to stays untouched. "a" appends to an existing log, "w" and "w+"
    start a new one. Text that UTF-8 cannot hold (a command line byte that was not UTF-8) is written
    with backslash escapes, the record kept."""

    def __init__(self, path, mode="a", encoding="utf-8", delay=False, errors="backslashreplace"):
        super().__init__(path, mode=mode, encoding=encoding, delay=delay, errors=errors)
        self.setFormatter(logging.Formatter("%(asctime)s: %%%(name)s-%(levelname)s: %(message)s"))

    def _open(self):
        fd = open_fd(self.baseFilename, append="a" in self.mode, private=True, read="+" in self.mode)
        try:
            return os.fdopen(fd, self.mode, encoding=self.encoding, errors=self.errors)
        except BaseException:
            os.close(fd)
            raise


# (logger name, file path) -> [handler, number of connections that use it]: several connections
# of one device (a pool) log through one handler, so that each record is written once
_shared = {}
# handler -> its key in _shared, so that a detach finds its entry at once among thousands
_key_of = {}
_shared_lock = threading.Lock()


def attach(logger, path):
    """The WireletFileHandler that writes `logger`'s records into `path`, added to the logger
    (made on first use, shared afterwards). Each call is undone by one `detach`."""
    key = (logger.name, os.path.abspath(os.fspath(path)))
    with _shared_lock:
        entry = _shared.get(key)
        if entry is None:
            entry = _shared[key] = [WireletFileHandler(path, "a"), 0]
            _key_of[entry[0]] = key
        if entry[0] not in logger.handlers:
            logger.addHandler(entry[0])
        entry[1] += 1
        return entry[0]


def detach(logger, handler):
    """Undo one `attach`: the last user removes the handler from the logger and closes its file."""
    with _shared_lock:
        key = _key_of.get(handler)
        if key is not None:
            entry = _shared[key]
            entry[1] -= 1
            if entry[1] > 0:
                return
            del _shared[key]
            del _key_of[handler]
    logger.removeHandler(handler)
    handler.close()


# logger name -> [its propagate before the first connection that keeps it off the screen, how many do]
_quiet = {}


def keep_off_screen(logger):
    """Keeps `logger`'s records from its parents' handlers (the screen) while a connection that does
    not log to stdout is open. Each call is undone by one `back_on_screen`; the last one puts back
    what the logger had before the first, in whatever order the connections close."""
    with _shared_lock:
        entry = _quiet.setdefault(logger.name, [logger.propagate, 0])
        entry[1] += 1
        logger.propagate = False


def back_on_screen(logger):
    with _shared_lock:
        entry = _quiet.get(logger.name)
        if entry is None:
            return
        entry[1] -= 1
        if entry[1] <= 0:
            del _quiet[logger.name]
            logger.propagate = entry[0]
