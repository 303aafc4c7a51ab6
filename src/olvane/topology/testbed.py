"""Stand-in: olvane.topology.testbed, the framework's topology testbed (devices, links, servers, credentials)."""

from olvane.datastructures import AttrDict

from .bases import TopologyDict, file_member
from .credentials import Credentials, described
from .exceptions import DuplicateDeviceError, UnknownDeviceError


class _LinkSet(list):
    """The testbed's links: a list of link objects that also answers a membership test with a link name."""

    def __init__(self, links=(), by_name=None):
        super().__init__(links)
        self._by_name = by_name

    def __contains__(self, item):
        if isinstance(item, str):
            if self._by_name is not None:
                return item in self._by_name
            return any(getattr(link, "name", None) == item for link in self)
        return any(link is item or link == item for link in list.__iter__(self))

    def get(self, name, default=None):
        if self._by_name is not None:
            return self._by_name.get(name, default)
        for link in self:
            if getattr(link, "name", None) == name:
                return link
        return default


class Testbed(object):
    """A testbed: `devices` (a TopologyDict from name to device) and `links` (link objects).

    The initialiser ends the cooperative initialiser chain: it takes every keyword that a
    configuration base before it passes on."""

    def __init__(self, name=None, alias=None, credentials=None, servers=None, custom=None,
                 tacacs=None, passwords=None, testbed_file=None, **kwargs):
        # a base before this one may already have set some of these
        self.__dict__.setdefault("devices", TopologyDict())
        # links by name; kept in a dictionary so that a testbed built from another one merges
        # the other's links into its own instead of trading its links for them
        self.__dict__.setdefault("__links__", {})
        self.name = name
        self.alias = alias or name
        self.credentials = Credentials(credentials, parent=self)
        self.servers = AttrDict((name, described(AttrDict.from_nested(server), self))
                                for name, server in (servers or {}).items())
        self.custom = AttrDict.from_nested(custom or {})
        self.tacacs = AttrDict.from_nested(tacacs or {})
        self.passwords = AttrDict.from_nested(passwords or {})
        self.testbed_file = testbed_file
        for key, value in kwargs.items():
            setattr(self, key, value)

    # devices
    def add_device(self, device):
        """Add `device` under its name and tell it through `_on_added_from_testbed(testbed)`."""
        file_member(self.devices, device, self, DuplicateDeviceError, "_on_added_from_testbed", "testbed")

    def remove_device(self, device):
        """Remove `device` (an object or a name) and tell it through `_on_removed_from_testbed()`."""
        name = device if isinstance(device, str) else device.name
        if name not in self.devices:
            raise UnknownDeviceError(name, self.name)
        obj = self.devices.pop(name)
        hook = getattr(obj, "_on_removed_from_testbed", None)
        if hook is not None:
            hook()
        else:
            obj.testbed = None

    # links
    @property
    def links(self):
        """The testbed's link objects (a new list on every read; a link name answers `in`)."""
        known = self.__dict__.setdefault("__links__", {})
        return _LinkSet(known.values(), by_name=known)

    def add_link(self, link):
        known = self.__dict__.setdefault("__links__", {})
        name = getattr(link, "name", None)
        key = name if name is not None else id(link)
        if known.get(key) is not link:
            known[key] = link

    def __repr__(self):
        return "<%s %r at 0x%x>" % (type(self).__name__, getattr(self, "name", None), id(self))
