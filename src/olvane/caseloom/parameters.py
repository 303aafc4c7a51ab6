"""Stand-in: olvane.caseloom.parameters, parameter tables that read through to their parent's."""

__all__ = ("ParameterDict",)


class ParameterDict(dict):
    """A section's or testcase's own parameters. A key it lacks is read from the parent's table (the
    testcase for a section, the testscript for a testcase), so bodies see the run's parameters."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._owner = None
        # what the engine itself hands a running section (its steps), apart from user parameters
        self.internal = {}

    def _parent_table(self):
        owner = self._owner
        parent = getattr(owner, "parent", None) if owner is not None else None
        while parent is not None:
            table = getattr(parent, "parameters", None)
            if table is not None:
                return table
            parent = getattr(parent, "parent", None)
        return None

    def __missing__(self, key):
        table = self._parent_table()
        if table is None:
            raise KeyError(key)
        return table[key]

    def get(self, key, default=None):
        try:
            return self[key]
        except KeyError:
            return default

    def lookup(self, key):
        """Whether the key is reachable here or in a parent table, and its value."""
        try:
            return True, self[key]
        except KeyError:
            return False, None

    def copy(self):
        return dict(self)
