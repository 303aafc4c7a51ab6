"""Stand-in: pelorin.conf.base.utils, the parse-result dictionary QDict, the testbed address caches, R and organize."""

__all__ = ("QDict", "IPv4InterfaceCache", "IPv6InterfaceCache", "MACCache", "R", "organize")


class QDict(dict):
    """The dictionary that `Device.parse` returns: a plain dictionary with a query view `q`."""

    @property
    def q(self):
        """A `Sift` query over this dictionary."""
        from pelorin.utils.sift import Sift
        return Sift(self)

    def copy(self):
        return type(self)(self)

    def __reduce__(self):
        return (type(self), (dict(self),))


class IPv4InterfaceCache(object):
    """The IPv4 interface addresses of one testbed (each testbed makes its own)."""


class IPv6InterfaceCache(object):
    """The IPv6 interface addresses of one testbed (each testbed makes its own)."""


class MACCache(object):
    """The MAC addresses of one testbed (each testbed makes its own)."""


_missing = object()


class R(object):
    """A requirement for the find operations: `R(name="Gi1", device__os="moraine")` is met by an
    object whose attributes match every filter (a callable filter is called with the attribute;
    `a__b` reads attribute `b` of attribute `a`). Positional callables are further tests of the object."""

    def __init__(self, *tests, **filters):
        self.tests = tests
        self.filters = filters

    def __call__(self, obj):
        for test in self.tests:
            if not test(obj):
                return False
        for key, want in self.filters.items():
            value = obj
            for part in key.split("__"):
                value = getattr(value, part, _missing)
                if value is _missing:
                    return False
            if callable(want):
                if not want(value):
                    return False
            elif value != want:
                return False
        return True

    def __repr__(self):
        parts = [repr(t) for t in self.tests] + ["%s=%r" % kv for kv in self.filters.items()]
        return "R(%s)" % ", ".join(parts)


def organize(iterable):
    """The elements of `iterable` as a list, sorted when they can be ordered."""
    items = list(iterable)
    try:
        return sorted(items)
    except TypeError:
        return items
