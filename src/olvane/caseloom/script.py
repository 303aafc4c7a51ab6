"""Stand-in: olvane.caseloom.script, the `TestScript` object that runs a loaded testscript module."""

import logging
import signal
import threading

from . import results
from .container import CommonCleanup, CommonSetup, TestContainer
from .processors import ProcessorList
from .reporter import StandaloneReporter
from .parameters import ParameterDict
from .sections import GOTO_COMMON_CLEANUP, INTERRUPTED
from .utils import describe_exception, print_text

__all__ = ("TestScript",)

log = logging.getLogger(__name__)

# common setup results that leave nothing to run the testcases on
_SETUP_FAILURES = (results.Failed, results.Errored, results.Aborted, results.Blocked)


def _task_result(collected, tested):
    """The result of a whole run: the roll-up of its items, except that a run whose testcases all
    went without passing (every one skipped) has not passed. A run of common sections only is
    what they are."""
    if not collected:
        return results.Null
    result = results.roll_up(*collected)
    if result in (results.Passed, results.Passx) and tested and \
            not any(r in (results.Passed, results.Passx) for r in tested):
        return results.Skipped
    return result


class _Run(object):
    """What one run of a testscript has gathered so far."""

    def __init__(self):
        self.collected = []        # the results of the top-level items
        self.tested = []           # those of the testcases
        self.setup_failed = None   # why the testcases may not run, after a failed common setup
        self.jump = False          # a goto to the common cleanup was taken
        self.started = False       # an item ran
        self.cleaned = False       # the common cleanup ran
        self.interrupts = 0        # interrupts (Ctrl-C) received


class _InterruptsHeld(object):
    """While the results report is made: an interrupt (Ctrl-C) is counted instead of handled, so
    that the report is always printed and written; `hand_on` then runs the interrupt handler that
    was in place (once, however many came). Python handles signals in the main thread only: in any
    other thread nothing is held."""

    def __init__(self):
        self.count = 0
        self.saved = None

    def __enter__(self):
        # an ignored interrupt stays ignored, and one that ends the process at once still does
        main = threading.current_thread() is threading.main_thread()
        if main and callable(signal.getsignal(signal.SIGINT)):
            self.saved = signal.signal(signal.SIGINT, self._count)
        return self

    def _count(self, signum, frame):
        self.count += 1

    def __exit__(self, *exc):
        if self.saved is not None:
            signal.signal(signal.SIGINT, self.saved)
        return False

    def hand_on(self):
        if callable(self.saved):
            self.saved(signal.SIGINT, None)


class TestScript(object):
    """A loaded testscript: called with the script arguments it runs its top-level items, as its
    discoverer hands them out, records every result and prints the results report at the end.

    The discoverer is the module's `discoverer` when it names one, else the engine's
    `runtime.discoverer.script`. When discovering the next item fails after the run has started,
    the run stops there but a common cleanup still runs. It is a context manager: leaving it logs
    an error that escaped."""

    def __init__(self, module, uid=None, reporter=None):
        self.module = module
        self.uid = uid or getattr(module, "__name__", "testscript").rpartition(".")[2]
        self.reporter = reporter if reporter is not None else StandaloneReporter()
        self.parent = None
        self.parameters = ParameterDict(getattr(module, "parameters", None) or {})
        self.parameters._owner = self
        self.processors = ProcessorList()
        self.result = results.Null
        self.items = []

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and issubclass(exc_type, Exception):
            log.error("The testscript %s ended with an error", self.uid, exc_info=(exc_type, exc, tb))
            self.result = results.Errored
            return True
        return False

    def _discoverer(self):
        cls = getattr(self.module, "discoverer", None)
        if cls is None:
            from .runtime import runtime
            cls = runtime.discoverer.script
        return cls

    def __call__(self, **script_args):
        """Run the testscript's items and report. An interrupt (Ctrl-C) stops the tests: the item it
        lands in ends aborted, the testcases after it are blocked, and the common cleanup still
        runs; a second interrupt stops the common cleanup too. The report is then printed and
        written, and the interrupt goes on to the caller."""
        from .runtime import executer
        self.parameters.update(script_args)
        seed = getattr(self, "random_seed", None) if getattr(self, "random", False) else None
        self.reporter.start(self.uid, random_seed=seed)
        run = _Run()
        try:
            self._run_items(executer, run)
        except KeyboardInterrupt:
            # outside an item (while discovering the next one, say), or just after the last one
            run.interrupts += 1
        if run.interrupts == 1 and run.started and not run.cleaned:
            # the common cleanup was not reached: what the run acquired is still released
            try:
                self._run_cleanup(executer, run)
            except KeyboardInterrupt:  # one that landed just after it
                run.interrupts += 1
        reported = False
        while not reported:
            try:
                with _InterruptsHeld() as held:
                    self._report(run)
                    reported = True
            except KeyboardInterrupt:
                # one that landed before the interrupts were held (the report is made all the
                # same) or just after
                run.interrupts += 1
        if held.count:
            held.hand_on()  # the handler of the interrupts that came meanwhile (it may raise)
        if run.interrupts:
            raise KeyboardInterrupt
        return self.result

    def _report(self, run):
        self.result = _task_result(run.collected, run.tested)
        self.reporter.run_result = self.result
        # a text that the output cannot hold (a lone surrogate in a reason) is shown escaped
        print_text(self.reporter.report_text())
        from .runtime import runtime
        if runtime.report_file:
            try:
                self.reporter.write(runtime.report_file)
            except (OSError, ValueError) as exc:  # a name the file system cannot take is a ValueError
                log.error("The results report could not be written to %s: %s", runtime.report_file, exc)

    def _run_items(self, executer, run):
        collected = run.collected
        try:
            for item in self._discoverer()(self):
                if not isinstance(item, TestContainer):
                    raise TypeError("Expected sections inheriting from caseloom.TestContainer class "
                                    "but got: %s" % (item,))
                if run.interrupts and not isinstance(item, CommonCleanup):
                    self._blocked(item, INTERRUPTED, collected)
                    continue
                if run.jump and not isinstance(item, CommonCleanup):
                    self._blocked(item, "goto common_cleanup", collected)
                    continue
                if run.setup_failed is not None and not isinstance(item, CommonCleanup):
                    self._blocked(item, run.setup_failed, collected)
                    continue
                limit = executer.max_failures
                if limit and executer.failures >= limit and not isinstance(item, CommonCleanup):
                    self._blocked(item, "max_failures reached", collected)
                    continue
                if not executer.selected(item):
                    log.info("%s is not selected to run", item.uid)
                    continue
                if not self._run_item(executer, run, item):
                    return
        except Exception as exc:
            # discovery of the next item failed: what ran keeps its results
            log.error("Caught an exception while discovering the testscript's items: %s", exc,
                      exc_info=True)
            collected.append(results.Errored)
            self.reporter.add({"uid": "discovery", "result": results.Errored,
                               "reason": describe_exception(exc), "sections": []})
            if run.started and not run.cleaned:
                # what the common setup acquired (connections, configuration) is still released
                self._run_cleanup(executer, run)

    def _run_item(self, executer, run, item):
        """Run one top-level item and keep its result; False when the run stops here (an interrupt
        in the common cleanup, or a second one)."""
        item.parent = self
        run.started = True
        cleanup = isinstance(item, CommonCleanup)
        run.cleaned = run.cleaned or cleanup
        try:
            result = item.run(executer, extra_processors=self.processors)
        except KeyboardInterrupt:
            run.interrupts += 1
            log.error("The run was interrupted in %s", item.uid)
            run.collected.append(item.result)
            self.reporter.add(item.record())
            return not cleanup and run.interrupts == 1
        run.collected.append(result)
        self.reporter.add(item.record())
        if isinstance(item, CommonSetup):
            if result in _SETUP_FAILURES:
                # nothing may run on what the common setup failed to prepare; the
                # common cleanup still releases what it did acquire
                run.setup_failed = "common setup %s" % result.name.upper()
        elif not cleanup:
            run.tested.append(result)
        if result in (results.Failed, results.Errored):
            executer.failures += 1
        if GOTO_COMMON_CLEANUP in (item.goto or []):
            run.jump = True
        return True

    def _run_cleanup(self, executer, run):
        """Run the testscript's common cleanup outside discovery."""
        self._run_item(executer, run, self._cleanup_class()(parent=self))

    def _cleanup_class(self):
        """The testscript's own common cleanup class, else the engine's."""
        for value in vars(self.module).values():
            if isinstance(value, type) and issubclass(value, CommonCleanup) and value is not CommonCleanup \
                    and getattr(value, "__module__", None) == self.module.__name__:
                return value
        return CommonCleanup

    def _blocked(self, item, reason, collected):
        collected.append(results.Blocked)
        self.reporter.add({"uid": item.uid, "result": results.Blocked, "reason": reason,
                           "sections": []})
