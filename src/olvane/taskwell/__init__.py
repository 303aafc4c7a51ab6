"""Stand-in: olvane.taskwell, the job runner: its `runtime` (run directory, job arguments, tasks), the
argument parser and `main`, which runs a job file in a new run directory."""

import argparse
import datetime
import inspect
import logging
import os
import sys

__all__ = ("Runtime", "runtime", "parser", "main")

log = logging.getLogger(__name__)


class Runtime(object):
    """The job runner's runtime: `directory` is the current run's directory, `args` the job's
    arguments that the runner itself does not take (they reach each task's testscript), `tasks` the
    tasks started in the job.

    Outside a job `directory` is the value of the environment variable OLVANE_RUN_DIRECTORY when set,
    else the current working directory, read at each access; a job (or a test) may set it.
    """

    def __init__(self):
        self._directory = None
        self.args = []
        self.tasks = []
        self.job = None

    @property
    def directory(self):
        if self._directory is not None:
            return self._directory
        return os.environ.get("OLVANE_RUN_DIRECTORY") or os.getcwd()

    @directory.setter
    def directory(self, value):
        self._directory = value


runtime = Runtime()


def make_parser():
    """The job runner's argument parser: the job file and where run directories go."""
    p = argparse.ArgumentParser(prog="taskwell", description="Run a job file.", allow_abbrev=False)
    p.add_argument("jobfile", help="the job file to run")
    p.add_argument("--runinfo-dir", dest="runinfo_dir", default=None,
                   help="directory under which the run directory is made (default ./runinfo)")
    return p


parser = make_parser()


def main(argv=None):
    """Run a job file: make its run directory, call the job's `main(runtime)` (or `main()`), report
    each task's result and return 0 when every task passed, else 1."""
    from olvane.caseloom.loader import load_module
    argv = list(sys.argv[1:] if argv is None else argv)
    options, rest = make_parser().parse_known_args(argv)
    if not os.path.isfile(options.jobfile):
        raise FileNotFoundError("Job file '%s' does not exist" % options.jobfile)
    name = os.path.splitext(os.path.basename(options.jobfile))[0]
    base = options.runinfo_dir or os.path.join(os.getcwd(), "runinfo")
    stamp = datetime.datetime.now().strftime("%Y%b%d_%H%M%S_%f")
    directory = os.path.join(base, "%s.%s" % (name, stamp))
    os.makedirs(directory)
    runtime.directory = directory
    runtime.args = rest
    runtime.tasks = []
    runtime.job = name
    job = load_module(options.jobfile)
    entry = getattr(job, "main", None)
    if entry is None:
        raise AttributeError("Job file '%s' has no main()" % options.jobfile)
    if inspect.signature(entry).parameters:
        entry(runtime)
    else:
        entry()
    ok = True
    print("Job %s, run directory %s" % (name, directory))
    for task in runtime.tasks:
        result = getattr(task.result, "name", task.result)
        print("  %s  %s  %s" % (task.taskid, os.path.basename(task.testscript), str(result).upper()))
        ok = ok and result in ("passed", "passx")
    return 0 if ok else 1
