"""Stand-in: pelorin.cli.commands.job, the harness job class `PelorinJob` that the job runner runs
for `pelorin run`: a job file when one is given, else the built-in harness testscript."""

import os

from olvane.taskwell.job import Job
from olvane.utils.yaml.checked import regular_file_problem

__all__ = ("PelorinJob",)


class PelorinJob(Job):
    """Runs the given job file like any job; without one, runs the built-in harness testscript once
    with `pelorinRun`, on the testbed given with --testbed-file, with the harness options of the
    command line (the task's testscript reads them from the job's arguments)."""

    def __init__(self, runtime, jobfile=None):
        if jobfile:
            super().__init__(runtime, jobfile)
        else:
            self.runtime = runtime
            self.jobfile = None

    @property
    def name(self):
        if self.jobfile:
            return os.path.splitext(os.path.basename(self.jobfile))[0]
        return "pelorin"

    def run(self):
        if self.jobfile:
            return super().run()
        from pelorin.harness.main import pelorinRun
        testbed = self.runtime.testbed
        if not testbed:
            raise ValueError("No job file and no --testbed-file given: the harness needs a testbed")
        problem = regular_file_problem(testbed)
        if problem == "not found":
            raise FileNotFoundError("Testbed file '%s' does not exist" % testbed)
        if problem:
            raise ValueError("Testbed file '%s' %s" % (testbed, problem))
        return pelorinRun(testbed=testbed)
