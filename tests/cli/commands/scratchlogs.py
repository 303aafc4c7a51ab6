"""Scratch state for the tests that run commands many times in one process: a scratch directory after
which the root logger's level and handlers are put back, and the device loggers of earlier runs
forgotten, so that every run starts from loggers of no level."""

import contextlib
import logging
import shutil
import tempfile

DEVICE_LOGGERS = ("wirelet.device.R",)


def forget_loggers(prefixes=DEVICE_LOGGERS):
    """The loggers whose names start with one of `prefixes` go, their handlers closed."""
    manager = logging.getLogger().manager
    for name in list(manager.loggerDict):
        if name.startswith(tuple(prefixes)):
            logger = manager.loggerDict.pop(name)
            if isinstance(logger, logging.Logger):
                for handler in list(logger.handlers):
                    logger.removeHandler(handler)
                    handler.close()


@contextlib.contextmanager
def scratch_run(prefixes=DEVICE_LOGGERS):
    """A scratch directory; afterwards the root logger's level and handlers are put back, the loggers
    of `prefixes` forgotten and the directory removed."""
    scratch = tempfile.mkdtemp()
    root = logging.getLogger()
    saved = (root.level, list(root.handlers))
    try:
        yield scratch
    finally:
        root.setLevel(saved[0])
        root.handlers = saved[1]
        forget_loggers(prefixes)
        shutil.rmtree(scratch)
