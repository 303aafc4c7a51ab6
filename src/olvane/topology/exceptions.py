"""Stand-in: olvane.topology.exceptions, the errors of the testbed topology and its loader."""


class TopologyError(Exception):
    """Base of the topology errors."""


class DuplicateDeviceError(TopologyError):
    def __init__(self, device, testbed=None):
        self.device, self.testbed = device, testbed
        super().__init__("Device %r is already in testbed %r" % (device, testbed))


class UnknownDeviceError(TopologyError, KeyError):
    def __init__(self, device, testbed=None):
        self.device, self.testbed = device, testbed
        super().__init__("Device %r is not in testbed %r" % (device, testbed))

    def __str__(self):
        return Exception.__str__(self)


class DuplicateLinkError(TopologyError):
    def __init__(self, link, testbed=None):
        self.link, self.testbed = link, testbed
        super().__init__("Link %r is already in testbed %r" % (link, testbed))


class DuplicateInterfaceError(TopologyError):
    def __init__(self, interface, device=None):
        self.interface, self.device = interface, device
        super().__init__("Interface %r is already on device %r" % (interface, device))


class UnknownInterfaceError(TopologyError, KeyError):
    def __init__(self, interface, device=None):
        self.interface, self.device = interface, device
        super().__init__("Interface %r is not on device %r" % (interface, device))

    def __str__(self):
        return Exception.__str__(self)


class DuplicateInterfaceConnectionError(TopologyError):
    def __init__(self, interface, link):
        self.interface, self.link = interface, link
        super().__init__("Interface %r is already connected to link %r" % (interface, link))


class LinkError(TopologyError):
    def __init__(self, interface, link):
        self.interface, self.link = interface, link
        super().__init__("Interface %r is not connected to link %r" % (interface, link))


class MissingDeviceError(TopologyError):
    """A device that a connection or a link names is not in the testbed."""


class TestbedLoadError(TopologyError, ValueError):
    """A testbed description that cannot be loaded: the text names the file and the item at fault."""

    def __init__(self, message, source=None, item=None):
        self.source, self.item = source, item
        super().__init__(message)


# pytest would otherwise try to collect the class above when a test module imports it
TestbedLoadError.__test__ = False
