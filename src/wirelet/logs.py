"""Stand-in: wirelet.logs, the console log file handler of device connections."""

import logging


class WireletFileHandler(logging.FileHandler):
    """A log handler that writes the records of the logger it is added to into the file at `path`."""

    def __init__(self, path, mode="a", encoding="utf-8", delay=False):
        super().__init__(path, mode=mode, encoding=encoding, delay=delay)
        self.setFormatter(logging.Formatter("%(asctime)s: %%%(name)s-%(levelname)s: %(message)s"))
