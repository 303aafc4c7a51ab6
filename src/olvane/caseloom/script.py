"""Stand-in: olvane.caseloom.script, the `TestScript` object that runs a loaded testscript module."""

import logging

from . import results
from .container import CommonCleanup, CommonSetup, TestContainer
from .processors import ProcessorList
from .reporter import StandaloneReporter
from .parameters import ParameterDict
from .sections import GOTO_COMMON_CLEANUP
from .utils import describe_exception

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
        from .runtime import executer
        self.parameters.update(script_args)
        seed = getattr(self, "random_seed", None) if getattr(self, "random", False) else None
        self.reporter.start(self.uid, random_seed=seed)
        collected = []
        tested = []
        setup_failed = None
        jump = False
        cleaned = False
        started = False
        try:
            for item in self._discoverer()(self):
                if not isinstance(item, TestContainer):
                    raise TypeError("Expected sections inheriting from caseloom.TestContainer class "
                                    "but got: %s" % (item,))
                if jump and not isinstance(item, CommonCleanup):
                    self._blocked(item, "goto common_cleanup", collected)
                    continue
                if setup_failed is not None and not isinstance(item, CommonCleanup):
                    self._blocked(item, setup_failed, collected)
                    continue
                limit = executer.max_failures
                if limit and executer.failures >= limit and not isinstance(item, CommonCleanup):
                    self._blocked(item, "max_failures reached", collected)
                    continue
                if not executer.selected(item):
                    log.info("%s is not selected to run", item.uid)
                    continue
                item.parent = self
                started = True
                cleaned = cleaned or isinstance(item, CommonCleanup)
                result = item.run(executer, extra_processors=self.processors)
                collected.append(result)
                self.reporter.add(item.record())
                if isinstance(item, CommonSetup):
                    if result in _SETUP_FAILURES:
                        # nothing may run on what the common setup failed to prepare; the
                        # common cleanup still releases what it did acquire
                        setup_failed = "common setup %s" % result.name.upper()
                elif not isinstance(item, CommonCleanup):
                    tested.append(result)
                if result in (results.Failed, results.Errored):
                    executer.failures += 1
                if GOTO_COMMON_CLEANUP in (item.goto or []):
                    jump = True
        except Exception as exc:
            # discovery of the next item failed: what ran keeps its results
            log.error("Caught an exception while discovering the testscript's items: %s", exc,
                      exc_info=True)
            collected.append(results.Errored)
            self.reporter.add({"uid": "discovery", "result": results.Errored,
                               "reason": describe_exception(exc), "sections": []})
            if started and not cleaned:
                # what the common setup acquired (connections, configuration) is still released
                cleanup = self._cleanup_class()(parent=self)
                collected.append(cleanup.run(executer, extra_processors=self.processors))
                self.reporter.add(cleanup.record())
        self.result = _task_result(collected, tested)
        self.reporter.run_result = self.result
        print(self.reporter.report_text(), flush=True)
        from .runtime import runtime
        if runtime.report_file:
            try:
                self.reporter.write(runtime.report_file)
            except OSError as exc:
                log.error("The results report could not be written to %s: %s", runtime.report_file, exc)
        return self.result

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
