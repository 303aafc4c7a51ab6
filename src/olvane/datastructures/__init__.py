"""Stand-in: olvane.datastructures, the framework's data structures (AttrDict, WeakList, logic tests)."""

import weakref

from . import logic  # noqa: F401  (re-exported as a sub-module)


class AttrDict(dict):
    """A dictionary whose keys can also be read and written as attributes.

    Nested plain dictionaries given at creation (or stored later) stay as they are;
    use `AttrDict.from_nested` for a deep conversion.
    """

    __slots__ = ()

    def __getattr__(self, name):
        # a key test first: an absent name (which getattr(obj, name, default) and hasattr ask
        # about often) then costs the one AttributeError instead of a KeyError as well
        if name in self:
            return self[name]
        raise AttributeError("'%s' object has no attribute '%s'" % (type(self).__name__, name))

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __dir__(self):
        return list(super().__dir__()) + [k for k in self if isinstance(k, str)]

    def copy(self):
        return type(self)(self)

    def __reduce__(self):
        return (type(self), (dict(self),))

    @classmethod
    def from_nested(cls, data):
        """Convert `data` and every dictionary nested in it (lists included) into AttrDicts."""
        if isinstance(data, dict):
            return cls((k, cls.from_nested(v)) for k, v in data.items())
        if isinstance(data, list):
            return [cls.from_nested(v) for v in data]
        return data


class WeakList(object):
    """An ordered list of weak references; iteration yields only the objects still alive."""

    def __init__(self, iterable=()):
        self._refs = []
        for item in iterable:
            self.append(item)

    def _alive(self):
        out = []
        for ref in self._refs:
            obj = ref()
            if obj is not None:
                out.append(obj)
        return out

    def _prune(self):
        self._refs = [r for r in self._refs if r() is not None]

    def append(self, obj):
        self._prune()
        self._refs.append(weakref.ref(obj))

    def remove(self, obj):
        """Remove the first entry that is `obj` (or equal to it); ValueError when absent."""
        self._prune()
        for i, ref in enumerate(self._refs):
            if ref() is obj:
                del self._refs[i]
                return
        for i, ref in enumerate(self._refs):
            if ref() == obj:
                del self._refs[i]
                return
        raise ValueError("WeakList.remove(x): x not in list")

    def __contains__(self, obj):
        # the object itself is the usual question: answer it without building the live list
        refs = self._refs
        for ref in refs:
            if ref() is obj:
                return True
        for ref in refs:
            o = ref()
            if o is not None and o == obj:
                return True
        return False

    def __iter__(self):
        return iter(self._alive())

    def __len__(self):
        return len(self._alive())

    def __bool__(self):
        return any(r() is not None for r in self._refs)

    def __getitem__(self, index):
        return self._alive()[index]

    def __repr__(self):
        return "WeakList(%r)" % (self._alive(),)

    def __reduce__(self):
        # the copy refers weakly to the copies of the live objects; they stay alive as long as
        # something else in the copied structure holds them
        return (type(self), (self._alive(),))


__all__ = ["AttrDict", "WeakList", "logic"]
