"""Stand-in: olvane.log.warnings, the framework's warnings facility (`warn`)."""

import warnings as _warnings

__all__ = ("warn", "enable_deprecation_warnings")


def warn(message, category=UserWarning, stacklevel=1):
    """Issue `message` as a warning of `category` through the host's warnings machinery,
    attributed to the caller of `warn`."""
    _warnings.warn(message, category, stacklevel=stacklevel + 1)


def enable_deprecation_warnings(pattern):
    """Show DeprecationWarning (once per location) for modules whose names match the regular
    expression `pattern`; the host hides that category by default."""
    module = _ModulePattern.of(pattern)
    add_filter = getattr(_warnings, "_add_filter", None)
    if module is None or add_filter is None:
        _warnings.filterwarnings("default", category=DeprecationWarning, module=pattern)
    else:
        # the entry filterwarnings makes, its pattern compiled when something needs more than a yes or no
        add_filter("default", None, DeprecationWarning, module, 0, append=False)


# Programs enable their deprecation warnings as they start, and the regular expression engine (with
# the enum and collections modules it loads) would cost a quick command most of its start. Module
# patterns that are alternatives of plain names, each perhaps followed by ".*", say no more than "the
# module's name starts with one of these"; a filter answers that without compiling anything.

_SPECIAL = frozenset(".^$*+?{}[]|()\\")


class _ModulePattern(object):
    """`re.compile(pattern)` for a pattern of plain alternatives (see `of`): equal to it, shown as it,
    and doing what it does; only `match(name)` on a name that starts with none of the alternatives is
    answered (None) without compiling it."""

    __slots__ = ("_pattern", "_prefixes", "_compiled")

    def __init__(self, pattern, prefixes):
        self._pattern = pattern
        self._prefixes = prefixes
        self._compiled = None

    @classmethod
    def of(cls, pattern):
        """The lazy pattern for `pattern`, or None when it is not a str of alternatives made of plain
        characters and escaped special characters, each perhaps ending in ".*"."""
        if type(pattern) is not str or not pattern:
            return None
        prefixes = []
        for alternative in pattern.split("|"):
            if alternative.endswith(".*") and not alternative.endswith("\\.*"):
                alternative = alternative[:-2]
            prefix = []
            escaped = False
            for char in alternative:
                if escaped:
                    if char not in _SPECIAL:
                        return None
                    prefix.append(char)
                    escaped = False
                elif char == "\\":
                    escaped = True
                elif char in _SPECIAL:
                    return None
                else:
                    prefix.append(char)
            if escaped:
                return None
            prefixes.append("".join(prefix))
        return cls(pattern, tuple(prefixes))

    def compiled(self):
        if self._compiled is None:
            import re
            self._compiled = re.compile(self._pattern)
        return self._compiled

    def match(self, string, *args, **kwargs):
        if args or kwargs or not isinstance(string, str):
            return self.compiled().match(string, *args, **kwargs)
        if not str.startswith(string, self._prefixes):
            return None
        return _Match(self, string)

    def __getattr__(self, name):
        # pattern, flags, groups, search, sub, ...: the compiled pattern's
        return getattr(self.compiled(), name)

    def __eq__(self, other):
        if isinstance(other, _ModulePattern):
            return self._pattern == other._pattern
        if type(other).__name__ == "Pattern" and type(other).__module__ == "re":
            return self.compiled() == other
        return NotImplemented

    def __ne__(self, other):
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def __hash__(self):
        return hash(self.compiled())

    def __repr__(self):
        return repr(self.compiled()) if self._compiled is not None else "re.compile(%.200r)" % self._pattern

    def __reduce__(self):
        # pickled as the compiled pattern pickles
        import re
        return re.compile, (self._pattern, self.compiled().flags)

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self


class _Match(object):
    """The match of a `_ModulePattern` at the start of a name: true, and otherwise the compiled
    pattern's match object, made when something reads it."""

    __slots__ = ("_pattern", "_string", "_match")

    def __init__(self, pattern, string):
        self._pattern = pattern
        self._string = string
        self._match = None

    def real(self):
        if self._match is None:
            self._match = self._pattern.compiled().match(self._string)
        return self._match

    def __bool__(self):
        return True

    def __getattr__(self, name):
        return getattr(self.real(), name)

    def __getitem__(self, group):
        return self.real()[group]

    def __repr__(self):
        return repr(self.real())
