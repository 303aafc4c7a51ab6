"""Stand-in: olvane.caseloom.utils.pause, pausing a run when a log message holds a given phrase."""

import ast
import logging
import os
import re
import time

from olvane.utils.yaml import load_file, regular_file_problem

__all__ = ("PauseOnPhrase",)

log = logging.getLogger(__name__)


class PauseOnPhrase(logging.Handler):
    """A log handler that pauses the run (up to `timeout` seconds) when a message matches one of the
    phrases. `init(pause_on=...)` takes a YAML file path or a text in dictionary form:
    {"timeout": seconds, "pattern": [regex, ...], "testcase": [uid, ...]}."""

    settings = None
    handler = None

    def __init__(self, patterns, timeout):
        super().__init__()
        self.patterns = [re.compile(p) for p in patterns]
        self.timeout = timeout
        self.hits = []

    def emit(self, record):
        message = record.getMessage()
        for pattern in self.patterns:
            if pattern.search(message):
                self.hits.append(message)
                if self.timeout:
                    time.sleep(self.timeout)
                return

    @classmethod
    def init(cls, pause_on=None):
        if cls.handler is not None:
            logging.getLogger().removeHandler(cls.handler)
            cls.handler = None
        cls.settings = None
        if not pause_on:
            return
        if isinstance(pause_on, dict):
            data = pause_on
        elif regular_file_problem(pause_on) is None:
            data = load_file(pause_on, "pause_on file", "'%s'" % pause_on)
        elif os.path.exists(pause_on):
            raise ValueError("pause_on file '%s' %s" % (pause_on, regular_file_problem(pause_on)))
        else:
            try:
                data = ast.literal_eval(pause_on)
            except (ValueError, SyntaxError) as exc:
                raise ValueError("pause_on is neither a file nor a mapping: %r" % pause_on) from exc
        if not isinstance(data, dict) or not data.get("pattern"):
            raise ValueError("pause_on must give a mapping with a 'pattern' list")
        patterns = data["pattern"]
        if isinstance(patterns, str):
            patterns = [patterns]
        timeout = data.get("timeout", 0)
        if not isinstance(timeout, (int, float)) or timeout < 0:
            raise ValueError("pause_on 'timeout' must be a number of seconds")
        cls.settings = data
        cls.handler = cls(patterns, timeout)
        logging.getLogger().addHandler(cls.handler)
