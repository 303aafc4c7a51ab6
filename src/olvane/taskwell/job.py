"""Stand-in: olvane.taskwell.job, the job runner's job component `Job`, which runs a job file."""

import inspect
import os

from olvane.utils.yaml.checked import regular_file_problem

__all__ = ("Job",)


class Job(object):
    """One job of the runner: a job file whose `main(runtime)` (or `main()`) starts the tasks."""

    def __init__(self, runtime, jobfile=None):
        if not jobfile:
            raise ValueError("No job file given")
        problem = regular_file_problem(jobfile)
        if problem == "not found":
            raise FileNotFoundError("Job file '%s' does not exist" % jobfile)
        if problem:
            raise ValueError("Job file '%s' %s" % (jobfile, problem))
        self.runtime = runtime
        self.jobfile = jobfile

    @property
    def name(self):
        """The job's name: the job file's name without its extension."""
        return os.path.splitext(os.path.basename(self.jobfile))[0]

    def run(self):
        from olvane.caseloom.loader import load_module
        module = load_module(self.jobfile)
        entry = getattr(module, "main", None)
        if entry is None:
            raise AttributeError("Job file '%s' has no main()" % self.jobfile)
        if inspect.signature(entry).parameters:
            entry(self.runtime)
        else:
            entry()
