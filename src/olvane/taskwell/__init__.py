"""Stand-in: olvane.taskwell, the job runner's `runtime` with the current run directory."""

import os


class Runtime(object):
    """The job runner's runtime: `directory` is the current run's directory.

    Outside a job it is the value of the environment variable OLVANE_RUN_DIRECTORY when set, else
    the current working directory, read at each access; a job (or a test) may set it.
    """

    def __init__(self):
        self._directory = None

    @property
    def directory(self):
        if self._directory is not None:
            return self._directory
        return os.environ.get("OLVANE_RUN_DIRECTORY") or os.getcwd()

    @directory.setter
    def directory(self, value):
        self._directory = value


runtime = Runtime()
