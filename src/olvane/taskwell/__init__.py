"""Stand-in: olvane.taskwell, the job runner: its `runtime` (run directory, job arguments, tasks, the
runner's argument parser, help and `main`, which runs a job in a new run directory)."""

import argparse
import datetime
import importlib
import logging
import os
import sys

__all__ = ("Runtime", "runtime", "parser", "main", "DEFAULT_JOB_CLASS")

log = logging.getLogger(__name__)

# the job component used when the configuration names none
DEFAULT_JOB_CLASS = "olvane.taskwell.job.Job"


def make_parser():
    """The job runner's argument parser: the job file, the testbed and where run directories go.
    Help is the runtime's `print_help`, so that whoever replaces it on the runtime is obeyed."""
    # the job file, when given, is the first argument (see Runtime.main): as a positional of this
    # parser it would take the value of any option the runner does not know
    p = argparse.ArgumentParser(prog="taskwell", usage="%(prog)s [jobfile] [options]",
                                description="Run a job file (the first argument), or the job component's "
                                            "own job when none is given.",
                                add_help=False, allow_abbrev=False)
    group = p.add_argument_group("Job runner arguments")
    group.add_argument("-h", "--help", action="store_true", help="show this help message and exit")
    group.add_argument("--testbed-file", dest="testbed_file", default=None, metavar="FILE",
                       help="testbed file of the job (the job reads it from runtime.testbed)")
    group.add_argument("--runinfo-dir", dest="runinfo_dir", default=None, metavar="DIR",
                       help="directory under which the run directory is made (default ./runinfo)")
    group.add_argument("-v", "--verbose", action="store_true",
                       help="show the traceback of a task's error, not only its one line")
    return p


class Runtime(object):
    """The job runner's runtime: `directory` is the current run's directory, `args` the job's
    arguments that the runner itself does not take (they reach each task's testscript), `tasks` the
    tasks started in the job, `testbed` the path of the testbed file given on the command line (left
    as it is when none is given), `parser` the runner's argument parser.

    Outside a job `directory` is the value of the environment variable OLVANE_RUN_DIRECTORY when set,
    else the current working directory, read at each access; a job (or a test) may set it.
    """

    def __init__(self):
        self._directory = None
        self.args = []
        self.tasks = []
        self.job = None
        self.testbed = None
        self.verbose = False
        self.parser = make_parser()

    @property
    def directory(self):
        if self._directory is not None:
            return self._directory
        return os.environ.get("OLVANE_RUN_DIRECTORY") or os.getcwd()

    @directory.setter
    def directory(self, value):
        self._directory = value

    @property
    def has_run_directory(self):
        """Whether `directory` is a run directory (set by a job, a caller or OLVANE_RUN_DIRECTORY)
        rather than the working directory it falls back to."""
        return self._directory is not None or bool(os.environ.get("OLVANE_RUN_DIRECTORY"))

    def print_help(self):
        """Print the help of the runner's argument parser."""
        self.parser.print_help()

    def main(self, argv=None, configuration=None):
        """Run one job: `argv` (the process's arguments when None) is parsed with `parser`, the job
        class is configuration["components"]["job"]["class"] (a dotted path), and the job runs in a
        new run directory. Returns 0 when every task passed, else 1; help returns 0."""
        argv = list(sys.argv[1:] if argv is None else argv)
        jobfile = argv.pop(0) if argv and not argv[0].startswith("-") else None
        options, rest = self.parser.parse_known_args(argv)
        if options.help:
            # looked up on the object: a replacement set on the runtime takes the place of the method
            self.print_help()
            return 0
        job_class = _load_class(((configuration or {}).get("components") or {}).get("job", {})
                                .get("class", DEFAULT_JOB_CLASS))
        job = job_class(runtime=self, jobfile=jobfile)
        name = job.name
        base = options.runinfo_dir or os.path.join(os.getcwd(), "runinfo")
        stamp = datetime.datetime.now().strftime("%Y%b%d_%H%M%S_%f")
        directory = os.path.join(base, "%s.%s" % (name, stamp))
        os.makedirs(directory)
        self.directory = directory
        self.args = rest
        self.tasks = []
        self.job = name
        self.verbose = options.verbose
        if options.testbed_file is not None:
            self.testbed = options.testbed_file
        with JobLog(os.path.join(directory, "%s.log" % name)) as job_log:
            try:
                job.run()
            except Exception as exc:
                # the program reports the error itself; the log keeps it too (with its traceback
                # when verbose)
                log.error("Job %s ended with an error: %s: %s", name, type(exc).__name__, exc,
                          exc_info=self.verbose)
                raise
            except KeyboardInterrupt:
                # no task is left running: each stops its tests, cleans up and reports
                for task in self.tasks:
                    task.finish_interrupted()
                raise
            finally:
                from olvane.caseloom.utils import print_text
                lines = ["Job %s, run directory %s" % (name, directory)]
                ok = True
                for task in self.tasks:
                    result = getattr(task.result, "name", task.result)
                    lines.append("  %s  %s  %s" % (task.taskid, os.path.basename(task.testscript),
                                                   str(result).upper()))
                    ok = ok and result in ("passed", "passx")
                if not self.tasks:
                    lines.append("  (the job started no task)")
                for line in lines:
                    print_text(line)
                    job_log.write(line)
        return 0 if ok else 1


class JobLog(object):
    """The log file of one job in its run directory (owner-only, a new file): every record of the
    job and of its tasks, which inherit it in their processes, goes there. While it is open the
    root logger takes INFO records; a process with no log handler of its own also logs to the
    standard error, as the test engine would set it up."""

    FORMAT = "%(asctime)s: %(name)s: %(levelname)s: %(message)s"

    def __init__(self, path):
        self.path = path
        self._handlers = []
        self._level = None

    def __enter__(self):
        from wirelet.files import safe_open
        root = logging.getLogger()
        formatter = logging.Formatter(self.FORMAT)
        if not root.handlers:
            console = logging.StreamHandler()
            console.setFormatter(formatter)
            self._handlers.append(console)
        self._file = logging.StreamHandler(safe_open(self.path, "x", errors="backslashreplace"))
        self._file.setFormatter(formatter)
        self._handlers.append(self._file)
        for handler in self._handlers:
            root.addHandler(handler)
        self._level = root.level
        if root.level == logging.NOTSET or root.level > logging.INFO:
            root.setLevel(logging.INFO)
        return self

    def write(self, line):
        """A line of the job's own, written as it stands."""
        self._file.acquire()
        try:
            self._file.stream.write(line + "\n")
            self._file.stream.flush()
        finally:
            self._file.release()

    def __exit__(self, *exc):
        root = logging.getLogger()
        for handler in self._handlers:
            root.removeHandler(handler)
        self._file.stream.close()
        self._file.close()
        root.setLevel(self._level)
        return False


def _load_class(path):
    module, _, name = str(path).rpartition(".")
    if not module:
        raise ValueError("Job class '%s' is not a dotted path 'module.Class'" % path)
    return getattr(importlib.import_module(module), name)


runtime = Runtime()
parser = runtime.parser


def main(argv=None):
    """Run a job file with the default job class (see `Runtime.main`)."""
    return runtime.main(argv=argv)
