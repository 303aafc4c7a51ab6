"""moraine OSPF routing process: a device feature whose configuration text has nested submodes
(router, area, interface), built with CliConfigBuilder.

    ospf = Ospf(1, router_id="1.1.1.1")
    area = ospf.area("0")
    area.networks.append("10.0.12.0/24")
    area.interface("Ethernet1/1").cost = 10
    device.add_feature(ospf)
    ospf.build_config()                      # sends the configuration to the device
    ospf.build_unconfig(attributes={"areas": {"0": {"interfaces": {"Ethernet1/1": {"cost": None}}}}})

`attributes` selects what is rendered: None renders everything (and, for unconfiguration, removes
the whole process with one line); otherwise a mapping from attribute name to the selection below
it (None: everything below). Area and interface keys select single areas and interfaces.
"""

from pelorin.conf.base.base import DeviceFeature
from pelorin.conf.base.cli import CliConfigBuilder
from pelorin.conf.base.config import CliConfig

__all__ = ("Ospf", "OspfArea", "OspfInterface")

_EVERYTHING = object()


def _below(spec, name):
    """The selection below `name`, or None when `name` is not selected at all."""
    if spec is _EVERYTHING:
        return _EVERYTHING
    if name not in spec:
        return None
    sub = spec[name]
    return _EVERYTHING if sub is None else sub


def _selection(attributes):
    if attributes is None:
        return _EVERYTHING
    if isinstance(attributes, str):
        return {attributes: None}
    if isinstance(attributes, dict):
        return attributes
    return {name: None for name in attributes}


class OspfInterface(object):
    """OSPF settings of one interface of an area."""

    def __init__(self, name, cost=None, passive=None, hello_interval=None):
        self.name = name
        self.cost = cost
        self.passive = passive
        self.hello_interval = hello_interval

    def build(self, builder, spec):
        # the interface submode; in unconfiguration mode, selecting the interface as a whole
        # removes it with one line
        with builder.submode_context("interface %s" % self.name):
            if builder.unconfig and spec is _EVERYTHING:
                builder.submode_unconfig()
            if self.cost is not None and _below(spec, "cost") is not None:
                builder.append_line("cost %s" % self.cost)
            if self.hello_interval is not None and _below(spec, "hello_interval") is not None:
                builder.append_line("hello-interval %s" % self.hello_interval)
            if self.passive and _below(spec, "passive") is not None:
                builder.append_line("passive")


class OspfArea(object):
    """One OSPF area: its networks, interfaces and stub flag."""

    def __init__(self, area_id, stub=None, networks=None):
        self.area_id = area_id
        self.stub = stub
        self.networks = list(networks or [])
        self.interfaces = {}

    def interface(self, name):
        """The interface settings for `name`, created on first use."""
        if name not in self.interfaces:
            self.interfaces[name] = OspfInterface(name)
        return self.interfaces[name]

    def build(self, builder, spec):
        with builder.submode_context("area %s" % self.area_id):
            if builder.unconfig and spec is _EVERYTHING:
                builder.submode_unconfig()
            if self.stub and _below(spec, "stub") is not None:
                builder.append_line("stub")
            networks = _below(spec, "networks")
            if networks is not None:
                for network in self.networks:
                    if networks is _EVERYTHING or network in networks:
                        builder.append_line("network %s" % network)
            interfaces = _below(spec, "interfaces")
            if interfaces is not None:
                for name, intf in self.interfaces.items():
                    sub = _below(interfaces, name)
                    if sub is not None:
                        intf.build(builder, sub)


class Ospf(DeviceFeature):
    """An OSPF routing process on the devices the feature is added to."""

    def __init__(self, process_id, router_id=None, shutdown=None, **kwargs):
        self.process_id = process_id
        self.router_id = router_id
        self.shutdown = shutdown
        self.areas = {}
        self.devices = []
        super().__init__(**kwargs)

    def area(self, area_id):
        """The area `area_id`, created on first use."""
        area_id = str(area_id)
        if area_id not in self.areas:
            self.areas[area_id] = OspfArea(area_id)
        return self.areas[area_id]

    def _on_added_from_device(self, device):
        if device not in self.devices:
            self.devices.append(device)

    def _on_removed_from_device(self, device):
        if device in self.devices:
            self.devices.remove(device)

    def build_device(self, device, attributes=None, unconfig=False):
        """The configuration lines of this feature for one device, as a CliConfigBuilder."""
        spec = _selection(attributes)
        builder = CliConfigBuilder(unconfig=unconfig, device=device)
        with builder.submode_context("router ospf %s" % self.process_id):
            if unconfig and spec is _EVERYTHING:
                builder.submode_unconfig()
            if self.router_id is not None and _below(spec, "router_id") is not None:
                builder.append_line("router-id %s" % self.router_id)
            if self.shutdown and _below(spec, "shutdown") is not None:
                builder.append_line("shutdown")
            areas = _below(spec, "areas")
            if areas is not None:
                for area_id, area in self.areas.items():
                    sub = _below(areas, area_id)
                    if sub is not None:
                        area.build(builder, sub)
        return builder

    def build_config(self, devices=None, apply=True, attributes=None, unconfig=False):
        """Build (and with `apply`, send through each device's configure) the configuration.

        Without `apply` it returns {device name: CliConfig}."""
        configs = {}
        for device in (self.devices if devices is None else devices):
            builder = self.build_device(device, attributes=attributes, unconfig=unconfig)
            configs[device.name] = CliConfig(device=device, unconfig=unconfig, cli_config=str(builder))
        if not apply:
            return configs
        for name, config in configs.items():
            text = str(config)
            if text:
                config.device.configure(text)
        return None

    def build_unconfig(self, devices=None, apply=True, attributes=None):
        """Build (and with `apply`, send) the unconfiguration: everything when `attributes` is None,
        otherwise only the selected attributes."""
        return self.build_config(devices=devices, apply=apply, attributes=attributes, unconfig=True)
