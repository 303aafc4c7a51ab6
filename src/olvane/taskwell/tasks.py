"""Stand-in: olvane.taskwell.tasks, the job runner's `Task`: one testscript run by a test harness in a
child process, with `start`, `wait` and its `result`."""

import functools
import importlib
import logging
import multiprocessing
import os
import signal
import sys
import threading
import time
import traceback

__all__ = ("Task", "TaskTimeoutError")

log = logging.getLogger(__name__)


class TaskTimeoutError(TimeoutError):
    """A task ran longer than the time allowed to it and was ended."""


def _harness_main(test_harness):
    module = importlib.import_module(test_harness + ".main")
    return module.main


def _run(conn, testscript, test_harness, args, kwargs, argv, directory, report_file, verbose):
    """The child: run the testscript through the harness's `main` and send back its result. The
    results report goes to `report_file` too when one is given. An error is sent back as its one
    line (with its traceback on the standard error stream when `verbose`); each interrupt
    (Ctrl-C) the child receives is announced to the parent, which passes one on only when the
    child did not receive it too."""
    try:
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, functools.partial(_announce_interrupt, conn))
        from olvane.caseloom.runtime import runtime as engine
        from olvane.taskwell import runtime
        sys.argv = [testscript] + list(argv)
        runtime.directory = directory
        engine.report_file = report_file
        result = _harness_main(test_harness)(testscript, *args, **kwargs)
    except KeyboardInterrupt:
        # the run stopped its tests and reported them itself
        message = ("interrupted", None)
    except BaseException as exc:  # the parent must hear of every end, even an exit request
        if verbose:
            traceback.print_exc()
        message = ("error", "%s: %s" % (type(exc).__name__, exc))
    else:
        message = ("ok", result)
    try:
        # the result is decided: a late interrupt no longer changes anything here
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            conn.send(message)
        except Exception as exc:  # an unpicklable result still ends the task cleanly
            conn.send(("error", "result could not be sent back: %s" % exc))
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        conn.close()


def _announce_interrupt(conn, signum, frame):
    try:
        conn.send(("interrupt", None))
    except Exception:  # the parent may be gone: the interrupt still stops the run
        pass
    raise KeyboardInterrupt


# how long an interrupt of the parent waits for the task's own notice before it is passed on
_NOTICE_WAIT = 0.5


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
                  self.kwargs, list(runtime.args), runtime.directory, self.report_file,
                  runtime.verbose))
        self._process.start()
        child_conn.close()
        self._conn = parent_conn
        runtime.tasks.append(self)
        log.info("%s started: %s", self.taskid, self.testscript)

    def is_alive(self):
        return self._process is not None and self._process.is_alive()

    def wait(self, max_runtime=None):
        """Wait for the task to end; past `max_runtime` seconds it is ended and TaskTimeoutError raised.

        An interrupt (Ctrl-C) while waiting does not leave the task behind: the task stops its
        tests, runs its common cleanup and reports (a second interrupt stops the cleanup too; an
        interrupt the task did not receive itself is passed on to it), the wait goes on until it
        ends, and the interrupt is then raised here. A third interrupt ends the task at once."""
        return self._wait(max_runtime)

    def _wait(self, max_runtime, interrupts=0):
        if self._process is None:
            raise RuntimeError("%s has not been started" % self.taskid)
        waiter = _Waiter(self, interrupts)
        with waiter:
            status, value = waiter.result(max_runtime)
        if status == "ok":
            self.result = value
        elif status == "interrupted":
            from olvane.caseloom import results
            self.result = results.Aborted
            self.error = "interrupted"
            log.error("%s was interrupted", self.taskid)
        else:
            from olvane.caseloom import results
            self.result = results.Errored
            self.error = value
            log.error("%s ended with an error: %s", self.taskid, value)
        if waiter.interrupts:
            raise KeyboardInterrupt
        return self.result


    def finish_interrupted(self):
        """After an interrupt of the job: wait for a task still running to stop, clean up and
        report (it is told of the interrupt when it did not receive it itself)."""
        if self._process is None or self.result is not None or self.error is not None:
            return
        try:
            self._wait(None, interrupts=1)
        except KeyboardInterrupt:
            pass


class _Waiter(object):
    """The wait for one task's result. While it waits in the main thread, an interrupt of this
    process is counted instead of raised, and passed on to the task when the task does not
    announce one of its own."""

    POLL = 0.1

    def __init__(self, task, interrupts=0):
        self.task = task
        self.interrupts = interrupts  # received by this process (while waiting)
        self.noticed = 0              # announced by the task (or passed on to it)
        self.last = time.monotonic()  # when the latest interrupt arrived here
        self._saved = None

    def __enter__(self):
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self._saved = signal.signal(signal.SIGINT, self._interrupted)
        return self

    def __exit__(self, *exc):
        if self._saved is not None:
            signal.signal(signal.SIGINT, self._saved)
        return False

    def _interrupted(self, signum, frame):
        self.interrupts += 1
        self.last = time.monotonic()

    def result(self, max_runtime):
        task = self.task
        deadline = None if max_runtime is None else time.monotonic() + max_runtime
        while True:
            message = self._next(deadline)
            if message == "ended":
                # the third interrupt: the task gets no more time
                task._process.terminate()
                task._process.join()
                return "interrupted", None
            if message is None:
                task._process.terminate()
                task._process.join()
                task.result = None
                task.error = "exceeded max_runtime of %s seconds" % max_runtime
                raise TaskTimeoutError("%s %s" % (task.taskid, task.error))
            status, value = message
            if status == "interrupt":
                self.noticed += 1
                continue
            task._process.join()
            return status, value

    def _next(self, deadline):
        """The task's next message; None past the deadline, "ended" after a third interrupt."""
        conn = self.task._conn
        while True:
            if self.interrupts >= 3:
                return "ended"
            self._pass_on()
            wait = self.POLL
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                wait = min(wait, left)
            if conn.poll(wait):
                try:
                    return conn.recv()
                except EOFError:
                    return "error", "the task ended without a result"

    def _pass_on(self):
        if self.interrupts > self.noticed and time.monotonic() - self.last >= _NOTICE_WAIT:
            # this process was interrupted on its own (not from the terminal, which interrupts
            # the task too): the task is told
            self.noticed += 1
            try:
                os.kill(self.task._process.pid, signal.SIGINT)
            except OSError:
                pass
