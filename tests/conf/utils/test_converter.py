"""Converter: a topology the framework loaded becomes the system's testbed, devices, interfaces
and links, with attributes carried over, the connection manager handed over and credentials
re-pointed."""
import warnings
import weakref

import pytest

from olvane.datastructures import AttrDict
from olvane.topology import loader
from olvane.topology.credentials import Credentials
from pelorin.conf.base.device import Device
from pelorin.conf.base.interface import BaseInterface
from pelorin.conf.base.link import Link
from pelorin.conf.base.testbed import Testbed as SystemTestbed
from pelorin.conf.utils import converter as converter_module
from pelorin.conf.utils.converter import Converter

pytestmark = pytest.mark.filterwarnings("ignore:Community-based Pelorin version not available")


def describe(**extra):
    """A two-router testbed description: R1 Ethernet1/1 -- l1 -- Ethernet1/1 R2, plus R1 Loopback0."""
    data = {
        "testbed": {"name": "lab", "custom": {"site": "west"}},
        "devices": {
            "R1": {"os": "moraine", "type": "router", "alias": "core",
                   "connections": {"replay": {"protocol": "replay", "recording": RECORDING}},
                   "custom": {"execute_timeout": 30}},
            "R2": {"os": "moraine", "type": "router",
                   "connections": {"replay": {"protocol": "replay", "recording": RECORDING}}},
        },
        "topology": {
            "R1": {"interfaces": {"Ethernet1/1": {"type": "ethernet", "link": "l1", "ipv4": "10.0.12.1/24"},
                                  "Loopback0": {"type": "loopback", "alias": "lo0"}}},
            "R2": {"interfaces": {"Ethernet1/1": {"type": "ethernet", "link": "l1"}}},
        },
    }
    data.update(extra)
    return data


RECORDING = str(__import__("pathlib").Path(__file__).parents[2] / "data" / "recordings" / "r1-moraine.yaml")


@pytest.fixture
def framework_tb():
    return loader.load(describe())


@pytest.fixture
def tb(framework_tb):
    return Converter.convert_tb(framework_tb)


# --- the class --------------------------------------------------------------------------------------

def test_module_and_class():
    assert converter_module.logger.name == "pelorin.conf.utils.converter"
    assert Converter.__bases__ == (object,)
    assert "testbed, device, link, interface" in Converter.__doc__
    members = [name for name in vars(Converter) if not name.startswith("__")]
    assert members == ["reparent_credentials", "convert_tb", "convert_device", "convert_interface",
                       "convert_link"]
    # class operations: callable on the class or an instance, the class comes first
    assert Converter().reparent_credentials({}, None) is None


# --- the structure -----------------------------------------------------------------------------------

def test_testbed_devices_interfaces_and_links(framework_tb, tb):
    assert isinstance(tb, SystemTestbed) and tb.name == "lab"
    assert sorted(tb.devices) == ["R1", "R2"]
    r1, r2 = tb.devices["R1"], tb.devices["R2"]
    assert all(isinstance(d, Device) for d in (r1, r2))
    assert r1.testbed is tb and r1.aliases == ["core"] and r1.os == "moraine" and r1.type == "router"
    assert sorted(r1.interfaces) == ["Ethernet1/1", "Loopback0"]
    eth = r1.interfaces["Ethernet1/1"]
    assert isinstance(eth, BaseInterface) and eth.device is r1
    assert eth.type == "ethernet" and eth.ipv4 == "10.0.12.1/24"
    lo0 = r1.interfaces["Loopback0"]
    assert lo0.aliases == ["lo0"] and lo0.alias == "lo0"
    links = list(tb.links)
    assert len(links) == 1 and isinstance(links[0], Link) and links[0].name == "l1"
    assert list(links[0].interfaces) == [eth, r2.interfaces["Ethernet1/1"]]
    assert eth.link is links[0] and r2.interfaces["Ethernet1/1"].link is links[0]
    # nothing of the framework's objects is left in the result
    assert framework_tb.devices["R1"] not in tb.devices.values()


def test_attributes_are_carried_over(framework_tb):
    fw_r1 = framework_tb.devices["R1"]
    fw_r1.extra = {"rack": 4}
    tb = Converter.convert_tb(framework_tb)
    r1 = tb.devices["R1"]
    assert r1.custom["execute_timeout"] == 30
    assert r1.connections["replay"]["protocol"] == "replay"
    assert r1.connections["defaults"]["alias"] == "cli"
    assert tb.custom == {"site": "west"}
    # values are shared, not copied: a dictionary the new object did not hold is the same object
    assert r1.extra is fw_r1.extra
    assert r1.log is fw_r1.log


def test_converted_device_connects_and_runs_commands(tb):
    r1 = tb.devices["R1"]
    r1.connect(via="replay")
    try:
        assert r1.execute("show version").startswith("Moraine Network OS")
        r1.configure("router ospf 1\n router-id 1.1.1.1\n exit")
        assert r1.cli.configured == ["router ospf 1", "router-id 1.1.1.1", "exit"]
    finally:
        r1.disconnect()


def test_connection_manager_is_handed_over(framework_tb):
    fw_r1 = framework_tb.devices["R1"]
    sentinel = object()
    fw_r1.connectionmgr.connections["default"] = sentinel
    tb = Converter.convert_tb(framework_tb)
    r1 = tb.devices["R1"]
    mgr = r1.connectionmgr
    assert mgr is not fw_r1.connectionmgr
    assert isinstance(mgr.__dict__["__device__"], weakref.ref) and mgr.__dict__["__device__"]() is r1
    assert fw_r1.connectionmgr.__dict__["__device__"] is fw_r1
    # shallow copy: the members are shared, so "cli" shows through the framework manager too
    assert mgr.connections is fw_r1.connectionmgr.connections
    assert mgr.connections["cli"] is sentinel and mgr.connections["default"] is sentinel


@pytest.mark.parametrize("default", [None, "", "missing"], ids=["none", "false", "absent"])
def test_no_cli_without_a_true_default_connection(framework_tb, default):
    if default != "missing":
        framework_tb.devices["R1"].connectionmgr.connections["default"] = default
    tb = Converter.convert_tb(framework_tb)
    assert "cli" not in tb.devices["R1"].connectionmgr.connections


@pytest.mark.parametrize(
    "custom, expected",
    [
        ({}, {"order": ["os"]}),
        ({"abstraction": {"order": ["os", "platform"]}}, {"order": ["os", "platform"]}),
        ({"abstraction": {}}, {"order": ["os"]}),
        ({"abstraction": {"context": "yang"}}, {"context": "yang", "order": ["os"]}),
    ],
    ids=["no-section", "own-order-kept", "empty-section", "section-without-order"],
)
def test_default_abstraction_order(custom, expected):
    data = describe()
    data["devices"]["R1"]["custom"] = custom
    tb = Converter.convert_tb(loader.load(data))
    assert tb.devices["R1"].custom["abstraction"] == expected


# --- links: skipped and missing ----------------------------------------------------------------------

class FwTestbed(object):
    """A framework testbed as the converter reads it: name, devices, links and instance state."""

    def __init__(self, name, devices, links):
        self.name = name
        self.devices = devices
        self._link_list = links

    @property
    def links(self):
        return self._link_list


def fw_link(name, *interfaces):
    link = type("FwLink", (), {})()
    link.name, link.alias, link.interfaces = name, name, list(interfaces)
    return link


def test_netboot_and_duplicate_links_are_not_converted(framework_tb):
    fw_r1, fw_r2 = framework_tb.devices["R1"], framework_tb.devices["R2"]
    real = list(framework_tb.links)[0]
    netboot = fw_link("netboot", fw_r1.interfaces["Loopback0"])
    again = fw_link("l1", fw_r1.interfaces["Loopback0"])
    fake = FwTestbed("lab", framework_tb.devices, [netboot, real, again])
    tb = Converter.convert_tb(fake)
    assert [link.name for link in tb.links] == ["l1"]
    r1 = tb.devices["R1"]
    # the loopback was connected to no converted link
    assert list(tb.links)[0].interfaces[0] is r1.interfaces["Ethernet1/1"]
    assert r1.interfaces["Loopback0"] not in list(list(tb.links)[0].interfaces)


def test_netboot_link_of_a_loaded_testbed_stays_out():
    data = describe()
    for device in ("R1", "R2"):
        data["topology"][device]["interfaces"]["Mgmt0"] = {"type": "ethernet", "link": "netboot"}
    framework = loader.load(data)
    assert sorted(link.name for link in framework.links) == ["l1", "netboot"]
    tb = Converter.convert_tb(framework)
    assert [link.name for link in tb.links] == ["l1"]
    assert all(isinstance(link, Link) for link in tb.links)
    assert tb.features == set()
    assert [link.name for link in tb.find_links()] == ["l1"]


@pytest.mark.parametrize("missing", ["device", "interface"])
def test_link_naming_an_unknown_interface(framework_tb, missing):
    fw_r1 = framework_tb.devices["R1"]
    stray_device = type("FwDevice", (), {"name": "R9"})()
    stray = type("FwInterface", (), {})()
    stray.name = "Ethernet9/9"
    stray.device = stray_device if missing == "device" else fw_r1
    link = fw_link("l9", fw_r1.interfaces["Loopback0"], stray)
    fake = FwTestbed("lab", framework_tb.devices, [link])
    with pytest.raises(KeyError) as err:
        Converter.convert_tb(fake)
    # the mapping's own lookup error, with a note naming the link and the interface
    assert err.value.args == (("R9",) if missing == "device" else ("Ethernet9/9",))
    note = "\n".join(getattr(err.value, "__notes__", []))
    assert "'Ethernet9/9'" in note and "'l9'" in note


def test_empty_framework_testbed():
    fake = FwTestbed("empty", {}, [])
    fake.custom = AttrDict(owner="lab")
    tb = Converter.convert_tb(fake)
    assert tb.name == "empty" and dict(tb.devices) == {} and list(tb.links) == []
    assert tb.custom == {"owner": "lab"}


# --- single conversions ------------------------------------------------------------------------------

def test_convert_link_alone(framework_tb):
    fw = list(framework_tb.links)[0]
    fw.bandwidth = 1000
    tb = SystemTestbed("t")
    link = Converter.convert_link(fw, tb)
    assert isinstance(link, Link) and link.name == "l1" and link.bandwidth == 1000
    assert list(link.interfaces) == []


def test_convert_device_without_os_and_alias_none():
    fw = type("FwDevice", (), {})()
    fw.name, fw.alias = "bare", None
    fw.interfaces = {}
    fw.custom = AttrDict()
    tb = SystemTestbed("t")
    device = Converter.convert_device(fw, tb)
    assert device.aliases == [None]
    assert "os" not in device.__dict__ or device.os is None
    assert device.custom == {"abstraction": {"order": ["os"]}}


def test_missing_name_is_an_attribute_error():
    fw = type("FwDevice", (), {})()
    fw.alias = "x"
    with pytest.raises(AttributeError):
        Converter.convert_device(fw, SystemTestbed("t"))


def test_interface_transfer_and_device(framework_tb):
    fw_eth = framework_tb.devices["R1"].interfaces["Ethernet1/1"]
    fw_eth.ipv6 = {"2001:db8::1": {"prefix_length": 64}}
    fw_eth.counter = lambda: 42
    device = Device("D")
    iface = Converter.convert_interface(fw_eth, device)
    assert iface.device is device and iface.name == "Ethernet1/1"
    assert iface.ipv6 is fw_eth.ipv6 and iface.counter() == 42
    assert device.interfaces["Ethernet1/1"] is iface


def test_dictionaries_merge_into_held_ones():
    fw = type("FwDevice", (), {})()
    fw.name, fw.alias, fw.interfaces = "D", "D", {}
    fw.custom = AttrDict(abstraction={"order": ["platform"]}, timeout=5)
    tb = SystemTestbed("t")
    device = Converter.convert_device(fw, tb)
    # the converted device already holds `custom`: the framework's entries are merged into it
    assert device.custom == {"abstraction": {"order": ["platform"]}, "timeout": 5}
    assert device.custom is not fw.custom


def test_subclass_overrides_are_used(framework_tb):
    seen = []

    class Mine(Converter):
        @classmethod
        def convert_interface(cls, olvane_interface, device):
            seen.append((cls, olvane_interface.name))
            return super().convert_interface(olvane_interface, device)

    Mine.convert_tb(framework_tb)
    assert sorted(name for _, name in seen) == ["Ethernet1/1", "Ethernet1/1", "Loopback0"]
    assert all(cls is Mine for cls, _ in seen)


# --- credentials --------------------------------------------------------------------------------------

def test_credentials_are_re_pointed():
    data = describe(testbed={"name": "lab", "servers": {"tftp": {"address": "127.0.0.1"}}})
    fw_tb = loader.load(data)
    fw_r1 = fw_tb.devices["R1"]
    conn_creds = Credentials({"default": {"username": "u", "password": "p"}})
    fw_r1.connections["replay"]["credentials"] = conn_creds
    server_creds = Credentials({"default": {"username": "s"}})
    fw_tb.servers["tftp"]["credentials"] = server_creds
    tb_creds = fw_tb.credentials
    tb = Converter.convert_tb(fw_tb)
    r1 = tb.devices["R1"]
    assert r1.credentials is fw_r1.credentials and r1.credentials.parent is tb
    assert conn_creds.parent is r1
    assert server_creds.parent is tb
    # the testbed's own credentials are carried over, not re-pointed
    assert tb.credentials is tb_creds and tb_creds.parent is fw_tb


def test_reparent_credentials_walks_mappings_only():
    inner, listed = Credentials(), Credentials()
    holder = type("Holder", (), {})()
    holder.credentials = listed
    tree = AttrDict(a=AttrDict(b=AttrDict(credentials=inner)), items=[holder])
    parent = object()
    assert Converter.reparent_credentials(tree, parent) is None
    assert inner.parent is parent
    assert listed.parent is None  # lists are not entered
    Converter.reparent_credentials(holder, parent)
    assert listed.parent is parent
    # no credentials, or something else under that name: nothing happens
    Converter.reparent_credentials(AttrDict(credentials="text"), parent)
    Converter.reparent_credentials(None, parent)


def test_reparent_credentials_obeys_a_patched_mapping_class(monkeypatch):
    import abc

    class OnlyMine(abc.ABC):
        pass

    inner = Credentials()
    tree = AttrDict(a=AttrDict(credentials=inner))
    monkeypatch.setattr(converter_module, "MutableMapping", OnlyMine)
    Converter.reparent_credentials(tree, "new")
    assert inner.parent is None  # no dictionary counts as a mapping any more: nothing is entered
    OnlyMine.register(AttrDict)
    Converter.reparent_credentials(tree, "new")
    assert inner.parent == "new"


@pytest.mark.parametrize("enabled", [True, False], ids=["gc-on", "gc-off"])
def test_collector_state_is_restored(framework_tb, enabled):
    import gc

    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        Converter.convert_tb(framework_tb)
        assert gc.isenabled() is enabled
        stray = type("FwInterface", (), {"name": "Ethernet9/9"})()
        stray.device = type("FwDevice", (), {"name": "R9"})()
        with pytest.raises(KeyError):
            Converter.convert_tb(FwTestbed("lab", framework_tb.devices, [fw_link("l9", stray)]))
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()
