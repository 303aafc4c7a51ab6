"""Stand-in: olvane.caseloom.container, the top-level runnable items: `TestContainer` and its kinds
`Testcase`, `CommonSetup` and `CommonCleanup`, which run their sections in order."""

import logging

from . import processors, results
from .base import Source, TestableMeta, TestItem
from .discovery import CommonDiscovery
from .sections import (GOTO_CLEANUP, GOTO_COMMON_CLEANUP, GOTO_NEXT, INTERRUPTED, CleanupSection,
                       SetupSection)
from .signals import ResultSignal
from .utils import describe_exception, format_filter_exception

__all__ = ("TestContainer", "Testcase", "CommonSetup", "CommonCleanup")

log = logging.getLogger(__name__)


class TestContainer(TestItem, metaclass=TestableMeta):
    """A top-level item of a testscript: its sections come from its discoverer, run in order."""

    discoverer = None
    groups = []

    def __init__(self, parent=None, uid=None, parameters=None, **kwargs):
        if uid is None:
            uid = type(self).__dict__.get("uid") or getattr(type(self), "uid", None)
            if not isinstance(uid, str):
                uid = None
        super().__init__(uid=uid, parent=parent, parameters=parameters)
        self.source = Source(type(self), objcls=type(self))
        self.sections = []
        self.goto = []
        for key, value in kwargs.items():
            setattr(self, key, value)

    def _discoverer(self):
        return type(self).discoverer

    def __iter__(self):
        return iter(self._discoverer()(self))

    def run(self, executer=None, extra_processors=None):
        """Run the sections; returns the container's result. A section's goto may send the run to the
        cleanup section, end the container ("next_tc") or the whole run up to the common cleanup
        ("common_cleanup", kept in `goto` for the testscript). An interrupt (Ctrl-C) ends the
        container as aborted, its interrupted section recorded, and goes on to the caller."""
        log.info("Starting %s %s", self.kind, self.uid)
        self.sections = []
        self.records = []
        self._running = None
        try:
            return self._run(executer, extra_processors)
        except KeyboardInterrupt:
            section = self._running
            if section is not None:
                self.records.append(section.record())
                self.sections.append(section)
            self.result = results.Aborted
            self.reason = INTERRUPTED
            log.info("The result of %s %s is => %s", self.kind, self.uid, self.result.name.upper())
            raise
        finally:
            self._running = None

    def _run(self, executer, extra_processors):
        procs = processors.get(self, type(self))
        if extra_processors is not None:
            procs = {kind: list(getattr(extra_processors, kind)) + procs[kind] for kind in procs}
        signal = processors.run(procs["pre"], self, "pre")
        if signal is not None:
            self.result, self.reason, self.goto = signal.result, signal.reason, signal.goto
            log.info("The result of %s %s is => %s", self.kind, self.uid, self.result.name.upper())
            return self.result
        collected = []
        to_cleanup = False
        target = None
        # how a setup section that did not pass ends the rest of its testcase: the sections after a
        # skipped setup are skipped; after a failed one the test sections are blocked and only the
        # cleanup sections run. A container's own setup halts all of it; a container that runs the
        # sections of other testcases (each bound to its own) halts only that testcase's.
        halted = {}
        try:
            for section in self:
                if to_cleanup and not isinstance(section, CleanupSection):
                    continue
                if target is not None:
                    if section.uid != target:
                        continue
                    target = None
                halt = halted.get(id(self)) or halted.get(id(_owner(section, self)))
                if halt is not None:
                    kind, reason = halt
                    if kind is results.Skipped or not isinstance(section, CleanupSection):
                        collected.append(self._not_run(section, kind, reason))
                        continue
                self._running = section
                result = section.run(executer)
                self._running = None
                collected.append(result)
                self.records.append(section.record())
                self.sections.append(section)
                goto = list(section.goto or [])
                if not goto:
                    if isinstance(section, SetupSection):
                        halt = _halt_after_setup(section)
                        if halt is not None:
                            halted.setdefault(id(_owner(section, self)), halt)
                    continue
                if GOTO_COMMON_CLEANUP in goto:
                    if self._is_common_cleanup():
                        # the run is in its common cleanup already: the cleanup's other
                        # subsections still run (they release what the run holds)
                        continue
                    self.goto = [GOTO_COMMON_CLEANUP]
                    break
                if GOTO_NEXT in goto:
                    break
                if GOTO_CLEANUP in goto:
                    to_cleanup = True
                else:
                    target = goto[0]
        except ResultSignal as signal:
            collected.append(signal.result)
            self.reason = signal.reason
        except Exception as exc:
            # a discovery failure: the sections already run keep their results
            collected.append(results.Errored)
            self.reason = describe_exception(exc)
            log.error("Caught an exception while discovering the sections of %s:\n%s", self.uid,
                      format_filter_exception(type(exc), exc, exc.__traceback__))
            processors.run(procs["exception"], self, "exception")
        if collected:
            self.result = results.roll_up(*collected)
            if self.result is results.Null:
                self.result = results.Passed
        else:
            # nothing ran, so nothing passed: as a run whose testcases all went without passing
            self.result = results.Skipped
            self.reason = self.reason or "no section to run"
        processors.run(procs["post"], self, "post")
        log.info("The result of %s %s is => %s", self.kind, self.uid, self.result.name.upper())
        return self.result

    def _not_run(self, section, result, reason):
        """Record a section that does not run: skipped or blocked by its testcase's setup."""
        section.result, section.reason = result, reason
        log.info("The result of section %s is => %s", section.uid, result.name.upper())
        self.records.append(section.record())
        self.sections.append(section)
        return result

    def _is_common_cleanup(self):
        return False

    @property
    def kind(self):
        return "testcase"

    def record(self):
        return {"uid": self.uid, "result": self.result, "reason": self.reason,
                "sections": list(getattr(self, "records", []))}


def _owner(section, container):
    """The testcase whose section this is: the object its function is bound to, else the
    container."""
    owner = getattr(getattr(section, "function", None), "__self__", None)
    return owner if isinstance(owner, TestItem) else container


def _halt_after_setup(section):
    """How a setup section's result ends the rest of its testcase: None when the testcase goes on,
    else the result and reason for the sections that do not run."""
    if section.result is results.Skipped:
        return results.Skipped, "setup section '%s' was skipped" % section.uid
    if section.result in (results.Failed, results.Errored, results.Aborted, results.Blocked):
        return results.Blocked, "setup section '%s' is %s" % (section.uid, section.result.name.upper())
    return None


class Testcase(TestContainer):
    """A testcase: setup, test and cleanup sections; its discoverer is the engine's
    `runtime.discoverer.testcase`."""

    def _discoverer(self):
        from .runtime import runtime
        return runtime.discoverer.testcase


class CommonSetup(TestContainer):
    """The common setup of a testscript: its subsections run first."""

    discoverer = CommonDiscovery
    uid = "common_setup"

    @property
    def kind(self):
        return "common setup"


class CommonCleanup(TestContainer):
    """The common cleanup of a testscript: its subsections run last."""

    discoverer = CommonDiscovery
    uid = "common_cleanup"

    def _is_common_cleanup(self):
        return True

    @property
    def kind(self):
        return "common cleanup"
