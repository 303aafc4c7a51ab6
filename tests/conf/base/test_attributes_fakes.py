"""Small fakes of the object model for the attribute tests (devices, interfaces, testbeds)."""
from pelorin.conf.base.base import Base, DeviceFeature


class FakeTestbed(object):
    def __init__(self):
        self.devices = {}
        self.testbed = self

    def add_device(self, device):
        self.devices[device.name] = device
        device.testbed = self


class FakeDevice(Base):
    def __init__(self, name, os='moraine'):
        super().__init__(name=name, os=os)
        self.interfaces = {}
        self.testbed = None

    def add_interface(self, interface):
        self.interfaces[interface.name] = interface
        interface.device = self

    def __repr__(self):
        return '<FakeDevice %s>' % self.name


class FakeInterface(Base):
    def __init__(self, name):
        super().__init__(name=name)
        self.device = None

    def __repr__(self):
        return '<FakeInterface %s>' % self.name


def make_testbed(*names):
    tb = FakeTestbed()
    for name in names:
        tb.add_device(FakeDevice(name))
    return tb


class FakeFeature(DeviceFeature):
    """A feature that knows its testbed and the interfaces it is attached to."""

    def __init__(self, testbed=None, interfaces=(), **kwargs):
        super().__init__(**kwargs)
        self.testbed = testbed
        self.interfaces = list(interfaces)
