"""Stand-in: olvane.caseloom.sections, the sections of testcases and common sections, their
decorators (`setup`, `test`, `cleanup`, `subsection`) and the running of one section."""

import inspect
import logging
import sys

from . import processors, results
from .base import Source, TestItem
from .signals import ResultSignal
from .steps import Steps, kept_result
from .utils import describe_exception, format_filter_exception

__all__ = ("Section", "SetupSection", "TestSection", "CleanupSection", "Subsection",
           "setup", "test", "cleanup", "subsection", "run_section")

log = logging.getLogger(__name__)

# the reason of a section, testcase or step that an interrupt (Ctrl-C) ended
INTERRUPTED = "interrupted"

# goto targets that leave the section's container
GOTO_NEXT = "next_tc"
GOTO_COMMON_CLEANUP = "common_cleanup"
GOTO_CLEANUP = "cleanup"


class Section(TestItem):
    """One runnable section made from a section function (plain or bound to its container)."""

    def __init__(self, function, uid=None, parameters=None, parent=None):
        holder = getattr(function, "__func__", function)
        if uid is None:
            uid = getattr(function, "uid", None) or getattr(holder, "__name__", None)
        table = dict(getattr(function, "parameters", None) or {})
        table.update(parameters or {})
        super().__init__(uid=uid, parent=parent, parameters=table)
        self.function = function
        self.source = getattr(function, "source", None) or Source(function, objcls=type(self))
        self.description = inspect.getdoc(holder) or ""
        self.steps = Steps()
        self.goto = []
        self.exception = None

    @property
    def owner(self):
        return getattr(self.function, "__self__", None)

    def _lookup(self, name):
        found, value = self.parameters.lookup(name)
        if found:
            return True, value
        owner = self.owner
        table = getattr(owner, "parameters", None)
        if owner is not None and owner is not self.parent and hasattr(table, "lookup"):
            return table.lookup(name)
        return False, None

    def arguments(self):
        """The keyword arguments the function names: steps, section, testscript, testbed and
        parameters of the section, its container and the testscript."""
        try:
            signature = inspect.signature(self.function)
        except (TypeError, ValueError):
            return {}
        kwargs = {}
        for name, param in signature.parameters.items():
            if param.kind in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
                continue
            if name == "steps":
                internal = getattr(self.parameters, "internal", None) or {}
                kwargs[name] = internal.get("steps", self.steps)
            elif name == "section":
                kwargs[name] = self
            elif name == "testscript":
                kwargs[name] = self.testscript
            else:
                found, value = self._lookup(name)
                if found:
                    kwargs[name] = value
        return kwargs

    def __call__(self):
        """Run the section's body alone, with its arguments: no processors, no result kept. What the
        body raises (a result call's signal included) reaches the caller."""
        return self.function(**self.arguments())

    def run(self, executer=None):
        """Run the section: pre processors, the body, post (or exception) processors. Returns the
        result, which is also kept on the section. An interrupt (Ctrl-C) ends the section as
        aborted, "interrupted", and goes on to the caller."""
        try:
            return self._run(executer)
        except KeyboardInterrupt:
            self.result = results.Aborted
            self.reason = INTERRUPTED
            log.error("Section %s was interrupted", self.uid)
            raise

    def _run(self, executer):
        procs = processors.get(self.function, self)
        log.info("Starting section %s", self.uid)
        signal = processors.run(procs["pre"], self, "pre")
        if signal is not None:
            self._take(signal)
        else:
            try:
                self.function(**self.arguments())
            except ResultSignal as signal:
                self._take(signal)
            except Exception as exc:
                self.exception = exc
                self.result = kept_result(results.Errored, self.steps.result)
                self.reason = describe_exception(exc)
                log.error("Caught an exception while executing section %s:\n%s", self.uid,
                          format_filter_exception(type(exc), exc, exc.__traceback__))
                processors.run(procs["exception"], self, "exception")
                if executer is not None and executer.pdb and sys.stdin.isatty():
                    import pdb
                    pdb.post_mortem(exc.__traceback__)
            else:
                # a section whose steps all went without passing (every one skipped) has not passed,
                # as a step whose sub-steps, a testcase whose sections and a run whose testcases all
                # did so
                steps = self.steps.result
                self.result = steps if steps is results.Skipped else results.roll_up(results.Passed, steps)
            processors.run(procs["post"], self, "post")
        log.info("The result of section %s is => %s", self.uid, self.result.name.upper())
        return self.result

    def _take(self, signal):
        # a failed or errored step is not hidden by a milder result call after it
        self.result = kept_result(signal.result, self.steps.result)
        self.reason = signal.reason
        self.goto = signal.goto
        if signal.from_exception is not None:
            self.exception = signal.from_exception
            exc = signal.from_exception
            log.error("%s", format_filter_exception(type(exc), exc, exc.__traceback__))

    def record(self):
        return {"uid": self.uid, "result": self.result, "reason": self.reason,
                "steps": [_step_record(step) for step in self.steps]}


def _step_record(step):
    return {"uid": "STEP %s" % step.index, "description": step.description, "result": step.result,
            "reason": step.reason, "steps": [_step_record(s) for s in step.steps]}


class SetupSection(Section):
    """The setup section of a testcase."""


class TestSection(Section):
    """A test section of a testcase."""


class CleanupSection(Section):
    """The cleanup section of a testcase."""


class Subsection(Section):
    """A subsection of a common setup or common cleanup."""


def _decorator(section_cls):
    def decorate(function):
        function.__testcls__ = section_cls
        return function
    decorate.__name__ = section_cls.__name__
    return decorate


setup = _decorator(SetupSection)
test = _decorator(TestSection)
cleanup = _decorator(CleanupSection)
subsection = _decorator(Subsection)
