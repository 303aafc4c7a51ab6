"""Stand-in: olvane.caseloom.signals, the exceptions by which a result call ends a section or a step."""

__all__ = ("CaseloomInternalSignals", "ResultSignal", "StepResultSignal")


class CaseloomInternalSignals(Exception):
    """The base of the engine's own signals: how the engine ends a section or a step, never a
    failure of the code under test."""


class ResultSignal(CaseloomInternalSignals):
    """Raised by a result call (passed, failed, ...): ends the running section with that result."""

    def __init__(self, result, reason=None, goto=None, from_exception=None, data=None):
        super().__init__(reason)
        self.result = result
        self.reason = reason
        self.goto = list(goto) if goto else []
        self.from_exception = from_exception
        self.data = data


class StepResultSignal(ResultSignal):
    """Raised by a step's result call: ends the running step with that result."""

    def __init__(self, step, result, reason=None, goto=None, from_exception=None, data=None):
        super().__init__(result, reason, goto=goto, from_exception=from_exception, data=data)
        self.step = step


