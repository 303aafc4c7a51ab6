"""Stand-in: olvane.caseloom.steps, the steps of a section: `steps.start(...)` as a context manager
and the step results; `Steps.init` sets the process-wide step-debug settings."""

import logging
import os

from olvane.utils.yaml import load_file, regular_file_problem

from . import results
from .signals import ResultSignal, StepResultSignal

__all__ = ("Steps", "Step")

log = logging.getLogger(__name__)


def kept_result(result, inner):
    """The result of a step or section that ends with `result` (a result call, or errored by an
    exception) while its steps rolled up to `inner`: a step that ended worse without passing
    (blocked, failed, errored, aborted) is not hidden by a milder result after it."""
    if inner.rank >= results.Blocked.rank and inner.rank > result.rank:
        return inner
    return result


class Step(object):
    """One step. Its result calls end the step at once; the block's statements after them do not run."""

    def __init__(self, index, description, parent_steps, continue_=True):
        self.index = index
        self.description = description
        self.result = results.Null
        self.reason = None
        self.continue_ = continue_
        self._steps = parent_steps
        self.steps = Steps(prefix="%s." % index)

    @property
    def uid(self):
        return self.index

    def start(self, description, continue_=True):
        """A sub-step of this step."""
        return self.steps.start(description, continue_=continue_)

    def _signal(self, result, reason=None, goto=None, from_exception=None, data=None):
        raise StepResultSignal(self, result, reason, goto, from_exception, data)

    def passed(self, reason=None, goto=None, from_exception=None, data=None):
        self._signal(results.Passed, reason, goto, from_exception, data)

    def failed(self, reason=None, goto=None, from_exception=None, data=None):
        self._signal(results.Failed, reason, goto, from_exception, data)

    def errored(self, reason=None, goto=None, from_exception=None, data=None):
        self._signal(results.Errored, reason, goto, from_exception, data)

    def skipped(self, reason=None, goto=None, from_exception=None, data=None):
        self._signal(results.Skipped, reason, goto, from_exception, data)

    def passx(self, reason=None, goto=None, from_exception=None, data=None):
        self._signal(results.Passx, reason, goto, from_exception, data)

    def blocked(self, reason=None, goto=None, from_exception=None, data=None):
        self._signal(results.Blocked, reason, goto, from_exception, data)

    def aborted(self, reason=None, goto=None, from_exception=None, data=None):
        self._signal(results.Aborted, reason, goto, from_exception, data)

    def __enter__(self):
        log.info("STEP %s: %s", self.index, self.description)
        debug = Steps.debug_settings
        if debug and self.description in debug:
            log.info("Step debug: %s", debug[self.description])
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.result = results.roll_up(self.steps.result) if self.steps.details else results.Passed
        elif isinstance(exc, StepResultSignal) and exc.step is self:
            self.result = self._kept(exc.result)
            self.reason = exc.reason
        elif isinstance(exc, StepResultSignal):
            # a signal of an inner step that escaped its own block: it is that step's
            return False
        elif isinstance(exc, ResultSignal):
            # a section result call inside a step: the step takes it and the section ends with it
            self.result = self._kept(exc.result)
            self.reason = exc.reason
            self._record()
            return False
        elif isinstance(exc, Exception):
            self.result = self._kept(results.Errored)
            self.reason = "%s: %s" % (exc_type.__name__, exc)
            self._record()
            return False
        elif isinstance(exc, KeyboardInterrupt):
            # the report shows where an interrupt (Ctrl-C) ended the run
            self.result = results.Aborted
            self.reason = "interrupted"
            self._record()
            return False
        else:
            return False
        self._record()
        if not self.continue_ and self.result in (results.Failed, results.Errored):
            # a step that may not be continued past ends the section with its result
            raise ResultSignal(self.result, self.reason)
        return True

    def _kept(self, result):
        return kept_result(result, self.steps.result)

    def _record(self):
        log.info("STEP %s %s: %s%s", self.index, self.result.name.upper(), self.description,
                 " (%s)" % self.reason if self.reason else "")


class Steps(object):
    """The steps of one section: `with steps.start("title") as step: ...`."""

    debug_settings = None

    def __init__(self, prefix="STEP "):
        self.prefix = "" if prefix == "STEP " else prefix
        self.details = []

    def start(self, description, continue_=True):
        step = Step("%s%d" % (self.prefix, len(self.details) + 1), description, self, continue_)
        self.details.append(step)
        return step

    @property
    def result(self):
        return results.roll_up(*(step.result for step in self.details))

    def __iter__(self):
        return iter(self.details)

    @classmethod
    def init(cls, stepDebugFile=None, testable=None):
        """Set the process-wide step-debug settings: a YAML file mapping step titles to debug notes,
        or none to switch them off."""
        if not stepDebugFile:
            cls.debug_settings = None
            return
        problem = regular_file_problem(stepDebugFile)
        if problem == "not found":
            raise FileNotFoundError("Step debug file '%s' does not exist" % stepDebugFile)
        if problem:
            raise ValueError("Step debug file '%s' %s" % (stepDebugFile, problem))
        data = load_file(stepDebugFile, "Step debug file", "'%s'" % stepDebugFile) or {}
        if not isinstance(data, dict):
            raise ValueError("Step debug file '%s' must hold a mapping" % stepDebugFile)
        cls.debug_settings = data
