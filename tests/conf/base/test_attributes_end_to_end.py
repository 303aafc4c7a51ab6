"""A feature with managed attributes and per-device sub-attributes, rendered into configuration lines."""
import pytest

from test_attributes_fakes import make_testbed
from pelorin.conf.base import device as device_module
from pelorin.conf.base import interface as interface_module
from pelorin.conf.base import testbed as testbed_module
from pelorin.conf.base.attributes import (AttributesHelper, DeviceSubAttributes, SubAttributesDict)
from pelorin.conf.base.base import DeviceFeature
from pelorin.decorator import managedattribute


class Ntp(DeviceFeature):
    """Clock synchronisation, configured per device."""

    enabled = managedattribute(name='enabled', default=False, type=bool)
    source_interface = managedattribute(name='source_interface', type=(None, str))
    servers = managedattribute(name='servers', finit=list, type=managedattribute.test_list_of(str))
    stratum = managedattribute(name='stratum', default=None, type=(None, managedattribute.test_in(range(1, 16))))

    def __init__(self, testbed, **kwargs):
        self.testbed = testbed
        self.device_attr = SubAttributesDict(self.DeviceAttributes, parent=self)
        super().__init__(**kwargs)

    class DeviceAttributes(DeviceSubAttributes):
        def build_config(self, attributes, unconfig=False):
            lines = []
            if attributes.value('enabled'):
                lines.append('ntp enable')
            lines.append(attributes.format('ntp source {source_interface}'))
            lines.append(attributes.format('ntp master {stratum}'))
            for server, _ in attributes.sequence_values('servers', sort=True):
                lines.append('ntp server {}'.format(server))
            if unconfig:
                lines = ['no ' + line for line in lines if line]
            return [line for line in lines if line]

    def build_config(self, devices=None, attributes=None, unconfig=False):
        attributes = AttributesHelper(self, attributes)
        configs = {}
        for key, sub, attributes2 in attributes.mapping_items('device_attr', keys=devices, sort=True):
            configs[key] = sub.build_config(attributes=attributes2, unconfig=unconfig)
        return configs


@pytest.fixture
def ntp():
    tb = make_testbed('R1', 'R2', 'R3')
    ntp = Ntp(testbed=tb)
    ntp.enabled = 1
    ntp.source_interface = 'mgmt0'
    ntp.servers = ('10.0.0.2', '10.0.0.1')
    ntp.device_attr['R1'].source_interface = 'lo0'
    ntp.device_attr['R2'].stratum = 3
    return ntp


def test_feature_values_and_per_device_overrides(ntp):
    r1, r2 = ntp.device_attr['R1'], ntp.device_attr['R2']
    assert ntp.enabled is True and ntp.servers == ['10.0.0.2', '10.0.0.1']
    assert (r1.source_interface, r2.source_interface) == ('lo0', 'mgmt0')
    assert r1.isinherited('servers') and not r1.isinherited('source_interface')
    assert r2.device is ntp.testbed.devices['R2'] and r2.os == 'moraine'
    with pytest.raises(ValueError):
        r1.stratum = 99  # the feature's declaration applies to the device's own value
    assert r1.stratum is None


def test_rendering_all_devices(ntp):
    tb = ntp.testbed
    configs = ntp.build_config(devices=list(tb.devices.values()))
    assert configs == {
        'R1': ['ntp enable', 'ntp source lo0', 'ntp server 10.0.0.1', 'ntp server 10.0.0.2'],
        'R2': ['ntp enable', 'ntp source mgmt0', 'ntp master 3', 'ntp server 10.0.0.1', 'ntp server 10.0.0.2'],
        'R3': ['ntp enable', 'ntp source mgmt0', 'ntp server 10.0.0.1', 'ntp server 10.0.0.2'],
    }
    ntp.source_interface = 'mgmt1'
    assert ntp.build_config(devices=['R3'])['R3'][1] == 'ntp source mgmt1'


def test_rendering_a_selection(ntp):
    configs = ntp.build_config(devices=['R1', 'R2'], attributes='device_attr__*__source_interface')
    assert configs == {'R1': ['ntp source lo0'], 'R2': ['ntp source mgmt0']}
    configs = ntp.build_config(attributes={'device_attr': {'R2': ['stratum']}}, devices=['R1', 'R2'])
    assert configs == {'R2': ['ntp master 3']}
    assert set(ntp.device_attr.data) == {'R1', 'R2'}


def test_unconfiguration(ntp):
    configs = ntp.build_config(devices=['R2'], attributes='device_attr__*__stratum', unconfig=True)
    assert configs == {'R2': ['no ntp master 3']}


def test_with_the_object_model():
    import warnings
    from pelorin.conf.base.attributes import InterfaceSubAttributes

    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        tb = testbed_module.Testbed('tb')
        r1 = device_module.Device('R1', testbed=tb, os='moraine')
        device_module.Device('R2', testbed=tb, os='moraine')
        gi1 = interface_module.BaseInterface('Gi1', device=r1)
    ntp = Ntp(testbed=tb)
    ntp.interfaces = [gi1]
    ntp.source_interface = 'Gi1'
    sub = ntp.device_attr[r1]  # a device object is keyed by its name
    assert sub is ntp.device_attr['R1'] and sub.device is r1 and sub.os == 'moraine'
    assert list(sub.interfaces) == [gi1]
    sub.interface_attr = SubAttributesDict(InterfaceSubAttributes, sub)
    assert sub.interface_attr[gi1].interface is gi1
    configs = ntp.build_config(devices=list(tb.devices.values()), attributes='device_attr__*__source_interface')
    assert configs == {'R1': ['ntp source Gi1'], 'R2': ['ntp source Gi1']}
