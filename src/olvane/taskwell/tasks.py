"""Stand-in: olvane.taskwell.tasks, the job runner's `Task`: one testscript run by a test harness in a
child process, with `start`, `wait` and its `result`."""

import importlib
import logging
import multiprocessing
import os
import sys
import traceback

__all__ = ("Task", "TaskTimeoutError")

log = logging.getLogger(__name__)


class TaskTimeoutError(TimeoutError):
    """A task ran longer than the time allowed to it and was ended."""


def _harness_main(test_harness):
    module = importlib.import_module(test_harness + ".main")
    return module.main


def _run(conn, testscript, test_harness, args, kwargs, argv, directory, report_file):
    """The child: run the testscript through the harness's `main` and send back its result. The
    results report goes to `report_file` too when one is given."""
    from olvane.caseloom.runtime import runtime as engine
    from olvane.taskwell import runtime
    sys.argv = [testscript] + list(argv)
    runtime.directory = directory
    engine.report_file = report_file
    try:
        result = _harness_main(test_harness)(testscript, *args, **kwargs)
    except BaseException as exc:  # the parent must hear of every end, even an exit request
        traceback.print_exc()
        conn.send(("error", "%s: %s" % (type(exc).__name__, exc)))
    else:
        try:
            conn.send(("ok", result))
        except Exception as exc:  # an unpicklable result still ends the task cleanly
            conn.send(("error", "result could not be sent back: %s" % exc))
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        conn.close()


class Task(object):
    """A testscript run by a test harness (a package with a `main` module holding `main(testable,
    **kwargs)`) in its own process. Further positional and keyword arguments go to that `main`."""

    _counter = 0

    def __init__(self, *args, testscript, test_harness="olvane.caseloom", taskid=None, **kwargs):
        Task._counter += 1
        self.taskid = taskid or "Task-%d" % Task._counter
        self.testscript = testscript
        self.test_harness = test_harness
        self.args = args
        self.kwargs = kwargs
        self.result = None
        self.error = None
        self.report_file = None
        self._process = None
        self._conn = None

    def start(self):
        from olvane.taskwell import runtime
        if self._process is not None:
            raise RuntimeError("%s has already been started" % self.taskid)
        ctx = multiprocessing.get_context("fork")
        parent_conn, child_conn = ctx.Pipe(duplex=False)
        sys.stdout.flush()
        sys.stderr.flush()
        self.report_file = None
        if runtime.has_run_directory:
            # a job's run directory keeps each task's results report
            self.report_file = os.path.join(runtime.directory, "%s.report.txt" % self.taskid)
        self._process = ctx.Process(
            target=_run, name=self.taskid,
            args=(child_conn, os.path.abspath(self.testscript), self.test_harness, self.args,
                  self.kwargs, list(runtime.args), runtime.directory, self.report_file))
        self._process.start()
        child_conn.close()
        self._conn = parent_conn
        runtime.tasks.append(self)
        log.info("%s started: %s", self.taskid, self.testscript)

    def is_alive(self):
        return self._process is not None and self._process.is_alive()

    def wait(self, max_runtime=None):
        """Wait for the task to end; past `max_runtime` seconds it is ended and TaskTimeoutError raised."""
        if self._process is None:
            raise RuntimeError("%s has not been started" % self.taskid)
        if self._conn.poll(max_runtime):
            try:
                status, value = self._conn.recv()
            except EOFError:
                status, value = "error", "the task ended without a result"
            self._process.join()
        else:
            self._process.terminate()
            self._process.join()
            self.result = None
            self.error = "exceeded max_runtime of %s seconds" % max_runtime
            raise TaskTimeoutError("%s %s" % (self.taskid, self.error))
        if status == "ok":
            self.result = value
        else:
            from olvane.caseloom import results
            self.result = results.Errored
            self.error = value
            log.error("%s ended with an error: %s", self.taskid, value)
        return self.result
