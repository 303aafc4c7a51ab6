"""Stand-in: olvane.topology.exceptions, the errors of the testbed topology and its loader."""


class TopologyError(Exception):
    """Base of the topology errors."""


class _PairError(TopologyError):
    """An error about one member (`what`) and its owner (`where`), both given by position.

    The arguments stay the exception's `args`, so that the error pickles and is raised again
    unchanged in the process that started a parallel call."""

    text = "%r / %r"
    what, where = "member", "owner"

    def __init__(self, member, owner=None):
        super().__init__(member, owner)
        setattr(self, self.what, member)
        setattr(self, self.where, owner)

    def __str__(self):
        return self.text % self.args


class DuplicateDeviceError(_PairError):
    text, what, where = "Device %r is already in testbed %r", "device", "testbed"


class UnknownDeviceError(_PairError, KeyError):
    text, what, where = "Device %r is not in testbed %r", "device", "testbed"


class DuplicateLinkError(_PairError):
    text, what, where = "Link %r is already in testbed %r", "link", "testbed"


class DuplicateInterfaceError(_PairError):
    text, what, where = "Interface %r is already on device %r", "interface", "device"


class UnknownInterfaceError(_PairError, KeyError):
    text, what, where = "Interface %r is not on device %r", "interface", "device"


class DuplicateInterfaceConnectionError(_PairError):
    text, what, where = "Interface %r is already connected to link %r", "interface", "link"


class LinkError(_PairError):
    text, what, where = "Interface %r is not connected to link %r", "interface", "link"


class TestbedLoadError(TopologyError, ValueError):
    """A testbed description that cannot be loaded: the text names the file and the item at fault."""

    def __init__(self, message, source=None, item=None):
        self.source, self.item = source, item
        super().__init__(message)


# pytest would otherwise try to collect the class above when a test module imports it
TestbedLoadError.__test__ = False
