"""Stand-in: olvane.caseloom.runtime, the engine's process-wide `runtime` (its discoverer classes)
and `executer` (the run's selection, debugger and failure limit)."""

__all__ = ("runtime", "executer", "Runtime", "Executer")


class _Discoverers(object):
    def __init__(self):
        from .discovery import ScriptDiscovery, TestcaseDiscovery
        self.script = ScriptDiscovery
        self.testcase = TestcaseDiscovery


class Runtime(object):
    """The engine's runtime: `discoverer.script` and `discoverer.testcase` are the classes from which
    the engine makes its discoverers; `report_file`, when set, is a new file that the results
    report of a run is written to besides the standard output (a job task sets it)."""

    def __init__(self):
        self._discoverer = None
        self.report_file = None

    @property
    def discoverer(self):
        if self._discoverer is None:
            self._discoverer = _Discoverers()
        return self._discoverer


class Executer(object):
    """What the engine runs: `uids` and `groups` select testcases (a callable test or a list of uids),
    `pdb` opens the debugger on errors, `max_failures` ends the run after that many failed testcases."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.uids = None
        self.groups = None
        self.pdb = False
        self.max_failures = None
        self.failures = 0

    def selected(self, container):
        """Whether a testcase is selected by `uids` and `groups`."""
        uids, groups = self.uids, self.groups
        if uids:
            if callable(uids):
                if not uids(container.uid):
                    return False
            elif container.uid not in uids and container.uid.split(".")[0] not in uids:
                return False
        if groups:
            mine = getattr(container, "groups", None) or []
            if callable(groups):
                if not groups(mine):
                    return False
            elif not set(groups) & set(mine):
                return False
        return True


runtime = Runtime()
executer = Executer()
