"""moraine OSPF routing process: a device feature whose configuration text has nested submodes
(router, area, interface), selected with AttributesHelper and built with CliConfigBuilder.

    ospf = Ospf(1, router_id="1.1.1.1")
    device.add_feature(ospf)
    area = ospf.device_attr[device].area_attr["0"]
    area.networks = ["10.0.12.0/24"]
    area.interface_attr["Ethernet1/1"].cost = 10
    ospf.build_config()          # sends the configuration to the devices' configure
    ospf.build_unconfig(attributes="device_attr__*__area_attr__0__interface_attr__Ethernet1/1__cost")

Every attribute a device, area or interface does not set is inherited from the level above (a
router id set on the feature applies to every device). `attributes` selects what is rendered, in the
selection language of AttributesHelper: None renders everything, and for unconfiguration removes
the whole process with one line; a device, area or interface selected as a whole is removed with
its one "no" line.
"""

from pelorin.conf.base.attributes import (AttributesHelper, DeviceSubAttributes, KeyedSubAttributes,
                                          SubAttributesDict)
from pelorin.conf.base.base import DeviceFeature
from pelorin.conf.base.cli import CliConfigBuilder
from pelorin.conf.base.config import CliConfig
from pelorin.decorator import managedattribute

__all__ = ("Ospf",)


class Ospf(DeviceFeature):
    """An OSPF routing process on the devices the feature is added to."""

    router_id = managedattribute(name="router_id", default=None, type=(None, str))
    shutdown = managedattribute(name="shutdown", default=None, type=(None, bool))

    def __init__(self, process_id, **kwargs):
        self.process_id = process_id
        self.devices = []
        self.device_attr = SubAttributesDict(self.DeviceAttributes, parent=self)
        super().__init__(**kwargs)

    def _on_added_from_device(self, device):
        if device not in self.devices:
            self.devices.append(device)
        if getattr(self, "testbed", None) is None:
            self.testbed = device.testbed

    def _on_removed_from_device(self, device):
        if device in self.devices:
            self.devices.remove(device)

    class InterfaceAttributes(KeyedSubAttributes):
        """OSPF settings of one interface of an area."""

        def __init__(self, parent, key):
            self._interface_name = key
            super().__init__(parent)

        @property
        def interface_name(self):
            return self._interface_name

        def build_config(self, builder, attributes):
            with builder.submode_context("interface %s" % self.interface_name):
                if builder.unconfig and attributes.iswildcard:
                    builder.submode_unconfig()
                builder.append_line(attributes.format("cost {cost}"))
                builder.append_line(attributes.format("hello-interval {hello_interval}"))
                if attributes.value("passive"):
                    builder.append_line("passive")

    class AreaAttributes(KeyedSubAttributes):
        """One area: its stub flag, networks and interfaces."""

        def __init__(self, parent, key):
            self._area_id = key
            super().__init__(parent)
            self.interface_attr = SubAttributesDict(Ospf.InterfaceAttributes, parent=self)

        @property
        def area_id(self):
            return self._area_id

        def build_config(self, builder, attributes):
            with builder.submode_context("area %s" % self.area_id):
                if builder.unconfig and attributes.iswildcard:
                    builder.submode_unconfig()
                if attributes.value("stub"):
                    builder.append_line("stub")
                for network, _ in attributes.sequence_values("networks"):
                    builder.append_line("network %s" % network)
                for _, intf, attributes2 in attributes.mapping_items("interface_attr", sort=True):
                    intf.build_config(builder, attributes2)

    class DeviceAttributes(DeviceSubAttributes):
        """The process on one device."""

        def __init__(self, parent, key):
            super().__init__(parent, key)
            self.area_attr = SubAttributesDict(Ospf.AreaAttributes, parent=self)

        def build_config(self, attributes, unconfig=False):
            builder = CliConfigBuilder(unconfig=unconfig, device=self.device)
            with builder.submode_context("router ospf %s" % self.process_id):
                if unconfig and attributes.iswildcard:
                    builder.submode_unconfig()
                builder.append_line(attributes.format("router-id {router_id}"))
                if attributes.value("shutdown"):
                    builder.append_line("shutdown")
                for _, area, attributes2 in attributes.mapping_items("area_attr", sort=True):
                    area.build_config(builder, attributes2)
            return builder

    def build_config(self, devices=None, apply=True, attributes=None, unconfig=False):
        """Build (and with `apply`, send through each device's configure) the configuration of the
        given devices (names or devices; by default the devices the feature is added to).

        Without `apply` it returns {device name: CliConfig}."""
        if devices is None:
            devices = self.devices
        names = [device if isinstance(device, str) else device.name for device in devices]
        attributes = AttributesHelper(self, attributes)
        configs = {}
        for name, sub, attributes2 in attributes.mapping_items("device_attr", keys=names, sort=True):
            builder = sub.build_config(attributes2, unconfig=unconfig)
            configs[name] = CliConfig(device=sub.device, unconfig=unconfig, cli_config=str(builder))
        if not apply:
            return configs
        for config in configs.values():
            text = str(config)
            if text:
                config.device.configure(text)
        return None

    def build_unconfig(self, devices=None, apply=True, attributes=None):
        """Build (and with `apply`, send) the unconfiguration: the whole process when `attributes`
        is None, otherwise only the selected attributes."""
        return self.build_config(devices=devices, apply=apply, attributes=attributes, unconfig=True)
