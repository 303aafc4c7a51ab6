"""Stand-in: olvane.topology, the framework's testbed topology (testbed, devices, interfaces, links, loader)."""

from .bases import TopologyDict
from .credentials import Credentials
from .device import Device
from .interface import Interface
from .link import Link
from .testbed import Testbed
from . import exceptions
from . import loader

__all__ = ["TopologyDict", "Credentials", "Device", "Interface", "Link", "Testbed", "exceptions", "loader"]
