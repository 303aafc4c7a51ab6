"""Stand-in: wirelet.logs, the console log file handler of device connections."""

import logging
import os


def owner_only(path, flags):
    """An `opener` for open(): a file that is created is readable and writable by its owner only
    (device sessions and their logs may hold secrets)."""
    return os.open(path, flags, 0o600)


class WireletFileHandler(logging.FileHandler):
    """A log handler that writes the records of the logger it is added to into the file at `path`
    (created readable by its owner only)."""

    def __init__(self, path, mode="a", encoding="utf-8", delay=False):
        super().__init__(path, mode=mode, encoding=encoding, delay=delay)
        self.setFormatter(logging.Formatter("%(asctime)s: %%%(name)s-%(levelname)s: %(message)s"))

    def _open(self):
        return open(self.baseFilename, self.mode, encoding=self.encoding, errors=self.errors,
                    opener=owner_only)
