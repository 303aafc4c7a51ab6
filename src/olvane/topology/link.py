"""Stand-in: olvane.topology.link, the framework's topology link."""

from olvane.datastructures import WeakList

from .exceptions import DuplicateInterfaceConnectionError, LinkError


class Link(object):
    """A link between interfaces; the initialiser ends the cooperative initialiser chain."""

    alias = None

    def __init__(self, name=None, alias=None, aliases=None, testbed=None, **kwargs):
        # a subclass may have set up its own interface list before this initialiser runs
        self.__dict__.setdefault("interfaces", WeakList())
        if name is not None:
            self.name = name
        if alias:
            self.alias = alias
        elif self.alias is None:
            self.alias = name
        if aliases is not None:
            self.aliases = list(aliases)
        # `testbed` is accepted and not stored: a link reaches its testbed through its interfaces,
        # and an instance value would hide a subclass's own `testbed` operation
        for key, value in kwargs.items():
            setattr(self, key, value)
        # a link created with its testbed joins it
        if testbed is not None and hasattr(testbed, "add_link"):
            testbed.add_link(self)

    def connect_interface(self, interface):
        if interface in self.interfaces:
            raise DuplicateInterfaceConnectionError(interface.name, self.name)
        self.interfaces.append(interface)
        interface.link = self

    def disconnect_interface(self, interface):
        if interface not in self.interfaces:
            raise LinkError(interface.name, self.name)
        self.interfaces.remove(interface)
        interface.link = None

    def __repr__(self):
        return "<%s %r at 0x%x>" % (type(self).__name__, getattr(self, "name", None), id(self))
