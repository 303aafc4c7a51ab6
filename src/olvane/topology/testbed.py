"""Stand-in: olvane.topology.testbed, the framework's topology testbed (devices, links, servers, credentials)."""

from olvane.datastructures import AttrDict

from .bases import DeviceDict, file_member
from .credentials import Credentials, Passwords, SecretSection, Tacacs, described
from .exceptions import DuplicateDeviceError, UnknownDeviceError


class _LinkView(object):
    """The testbed's links, read through to the testbed's own record of them: iterating yields the
    link objects (those present when the iteration starts), `in` answers for a link name or a link
    object, `get(name)` finds a link by name. Reading it copies nothing."""

    __slots__ = ("_by_name",)

    def __init__(self, by_name):
        self._by_name = by_name

    def __iter__(self):
        # a snapshot, so that links may join or leave the testbed while a loop walks them
        return iter(tuple(self._by_name.values()))

    def __len__(self):
        return len(self._by_name)

    def __contains__(self, item):
        if isinstance(item, str):
            return item in self._by_name
        return any(link is item or link == item for link in tuple(self._by_name.values()))

    def __getitem__(self, index):
        return list(self._by_name.values())[index]

    def get(self, name, default=None):
        return self._by_name.get(name, default)

    def __eq__(self, other):
        if isinstance(other, _LinkView):
            other = list(other)
        if isinstance(other, list):
            return list(self) == other
        return NotImplemented

    __hash__ = None

    def __repr__(self):
        return repr(list(self))


class Testbed(object):
    """A testbed: `devices` (a TopologyDict from name to device, also found by a device's alias)
    and `links` (link objects).

    The initialiser ends the cooperative initialiser chain: it takes every keyword that a
    configuration base before it passes on."""

    # The links by name live in a slot, outside the instance dictionary: what copies a
    # testbed's attributes (its instance dictionary) must not carry its links along with them.
    __slots__ = ("__dict__", "__weakref__", "_links_by_name")

    def __init__(self, name=None, alias=None, credentials=None, servers=None, custom=None,
                 tacacs=None, passwords=None, testbed_file=None, **kwargs):
        # a base before this one may already have set some of these
        self.__dict__.setdefault("devices", DeviceDict())
        self._link_store()
        self.name = name
        self.alias = alias or name
        self.credentials = Credentials(credentials, parent=self)
        # a server's description may hold its password beside its address: its secret keys are hidden
        self.servers = AttrDict((name, described(SecretSection.from_nested(server), self))
                                for name, server in (servers or {}).items())
        self.custom = AttrDict.from_nested(custom or {})
        self.tacacs = Tacacs.from_nested(tacacs or {})
        self.passwords = Passwords.from_nested(passwords or {})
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
        """The testbed's link objects, a view: iteration, `len`, `in` with a link name or a link,
        `get(name)`; reading it copies nothing."""
        return _LinkView(self._link_store())

    def _link_store(self):
        # a base before this one may add links before this initialiser runs
        try:
            return self._links_by_name
        except AttributeError:
            self._links_by_name = {}
            return self._links_by_name

    def add_link(self, link):
        known = self._link_store()
        name = getattr(link, "name", None)
        key = name if name is not None else id(link)
        if known.get(key) is not link:
            known[key] = link

    def __repr__(self):
        return "<%s %r at 0x%x>" % (type(self).__name__, getattr(self, "name", None), id(self))
