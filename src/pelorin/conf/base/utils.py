"""Stand-in: pelorin.conf.base.utils, the parse-result dictionary QDict, the testbed address caches, R and organize."""

import ipaddress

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


class _AddressCache(object):
    """Addresses handed out within one testbed: address -> the object that holds it."""

    _parse = None

    def __init__(self):
        self._owners = {}

    def reserve(self, address, owner=None):
        """Record `address` for `owner`; ValueError when another owner already holds it."""
        key = self._parse(address)
        current = self._owners.get(key)
        if current is not None and owner is not None and current is not owner:
            raise ValueError("address %s is already used by %r" % (key, current))
        self._owners[key] = owner
        return key

    def release(self, address):
        self._owners.pop(self._parse(address), None)

    def owner(self, address):
        return self._owners.get(self._parse(address))

    def __contains__(self, address):
        try:
            return self._parse(address) in self._owners
        except ValueError:
            return False

    def __iter__(self):
        return iter(self._owners)

    def __len__(self):
        return len(self._owners)

    def clear(self):
        self._owners.clear()

    def __repr__(self):
        return "%s(%d addresses)" % (type(self).__name__, len(self._owners))


class IPv4InterfaceCache(_AddressCache):
    """IPv4 interface addresses in use in one testbed."""

    @staticmethod
    def _parse(address):
        return ipaddress.IPv4Interface(address)


class IPv6InterfaceCache(_AddressCache):
    """IPv6 interface addresses in use in one testbed."""

    @staticmethod
    def _parse(address):
        return ipaddress.IPv6Interface(address)


class MACCache(_AddressCache):
    """MAC addresses in use in one testbed (normalised to lower-case colon form)."""

    @staticmethod
    def _parse(address):
        digits = "".join(c for c in str(address).lower() if c in "0123456789abcdef")
        if len(digits) != 12:
            raise ValueError("%r is not a MAC address" % (address,))
        return ":".join(digits[i:i + 2] for i in range(0, 12, 2))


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
