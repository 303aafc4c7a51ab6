"""Stand-in: olvane.caseloom, the framework's test engine: testcases and common sections, section
decorators, steps, results, parameters, processors, loops, discovery bases, reporter and runtime."""

from . import processors, results, signals
from . import container
from .base import Source, TestableMeta, TestItem
from .container import CommonCleanup, CommonSetup, Testcase, TestContainer
from .discovery import CommonDiscovery, ScriptDiscovery, TestcaseDiscovery
from .loop import get_iterations, loop, loopable
from .parameters import ParameterDict
from .results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from .runtime import executer, runtime
from .sections import (CleanupSection, Section, SetupSection, Subsection, TestSection, cleanup,
                       setup, subsection, test)
from .signals import ResultSignal
from .steps import Step, Steps

__all__ = ("processors", "results", "signals", "container", "Source", "TestableMeta", "TestItem",
           "CommonCleanup", "CommonSetup", "Testcase", "TestContainer", "CommonDiscovery",
           "ScriptDiscovery", "TestcaseDiscovery", "get_iterations", "loop", "loopable",
           "ParameterDict", "Aborted", "Blocked", "Errored", "Failed", "Passed", "Passx", "Skipped",
           "executer", "runtime", "CleanupSection", "Section", "SetupSection", "Subsection",
           "TestSection", "cleanup", "setup", "subsection", "test", "ResultSignal", "Step", "Steps")

