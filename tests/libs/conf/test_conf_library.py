import os
import shutil
import warnings

import pytest

from olvane.topology import loader
from pelorin.conf.base.device import Device
from pelorin.conf.base.interface import BaseInterface, LoopbackInterface, PhysicalInterface
from pelorin.conf.base.link import Link
from pelorin.conf.base import testbed as testbed_module
from pelorin.libs.conf.device import Device as ConfDevice
from pelorin.libs.conf.interface import Interface as ConfInterface
from pelorin.libs.conf.interface.moraine import Interface as MoraineInterface
from pelorin.libs.conf.testbed import Testbed as ConfTestbed

DATA = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "data"))
EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir,
                                        "examples"))


@pytest.fixture(autouse=True)
def no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


def test_base_classes_create_the_library_classes():
    dev = Device("R1", os="moraine")
    assert type(dev) is ConfDevice and isinstance(dev, Device)
    assert type(testbed_module.Testbed("tb")) is ConfTestbed
    assert type(BaseInterface("Ethernet1/1", device=dev)) is MoraineInterface
    assert type(BaseInterface("eth0", device=Device("h", os="linux"))) is ConfInterface
    assert type(BaseInterface("x")) is ConfInterface


def test_kinds_and_subclasses_are_created_as_themselves():
    dev = Device("R1", os="moraine")
    assert type(PhysicalInterface("Ethernet1/1", device=dev)) is PhysicalInterface
    assert type(LoopbackInterface("Loopback0", device=dev)) is LoopbackInterface


@pytest.mark.parametrize("attrs,expected", [
    ({"description": "to R2", "ipv4": "10.0.12.1/24", "enabled": True},
     "interface Ethernet1/1\n description to R2\n ip address 10.0.12.1 255.255.255.0\n no shutdown\n exit"),
    ({"enabled": False, "vrf": "mgmt"}, "interface Ethernet1/1\n vrf mgmt\n shutdown\n exit"),
    ({}, ""),
], ids=["full", "shutdown-vrf", "nothing"])
def test_moraine_interface_configuration(attrs, expected):
    intf = BaseInterface("Ethernet1/1", device=Device("R1", os="moraine"), **attrs)
    assert str(intf.build_config(apply=False)) == expected


@pytest.mark.parametrize("name,kwargs,expected", [
    ("Loopback9", {}, "no interface Loopback9"),
    ("Ethernet1/1", {}, "default interface Ethernet1/1"),
], ids=["virtual", "physical"])
def test_moraine_interface_unconfiguration(name, kwargs, expected):
    intf = BaseInterface(name, device=Device("R1", os="moraine"), **kwargs)
    assert str(intf.build_unconfig(apply=False)) == expected


def test_device_configuration_joins_its_interfaces_in_name_order():
    dev = Device("R1", os="moraine")
    BaseInterface("Loopback0", device=dev, enabled=True)
    BaseInterface("Ethernet1/1", device=dev, description="to R2")
    BaseInterface("Ethernet1/2", device=dev)
    config = dev.build_config(apply=False)
    assert str(config) == ("interface Ethernet1/1\n description to R2\n exit\n"
                           "interface Loopback0\n no shutdown\n exit")
    assert not config.unconfig
    unconfig = dev.build_unconfig(apply=False)
    assert str(unconfig) == ("default interface Ethernet1/1\ndefault interface Ethernet1/2\n"
                             "no interface Loopback0")
    assert unconfig.unconfig and unconfig.device is dev


def test_bad_address_is_a_clear_error():
    intf = BaseInterface("Ethernet1/1", device=Device("R1", os="moraine"), ipv4="10.0.0.300/24")
    with pytest.raises(ValueError):
        intf.build_config(apply=False)


def test_loaded_testbed_builds_and_applies_configuration_on_a_recording(tmp_path):
    shutil.copytree(os.path.join(EXAMPLES, "recordings"), tmp_path / "recordings")
    shutil.copy(os.path.join(EXAMPLES, "testbed.yaml"), tmp_path / "testbed.yaml")
    tb = loader.load(tmp_path / "testbed.yaml", testbed_cls=testbed_module.Testbed, device_cls=Device,
                     interface_cls=BaseInterface, link_cls=Link)
    assert type(tb) is ConfTestbed
    r1 = tb.devices["R1"]
    assert type(r1) is ConfDevice and r1.testbed is tb
    assert type(r1.interfaces["Ethernet1/1"]) is MoraineInterface
    assert r1.interfaces["Ethernet1/1"].device is r1
    r1.connect()
    r1.build_config()
    assert r1.cli.configured == [
        "interface Ethernet1/1", "ip address 10.0.12.1 255.255.255.0", "exit",
        "interface Loopback0", "ip address 192.0.2.1 255.255.255.255", "exit",
        "interface Management0", "vrf mgmt", "ip address 198.51.100.10 255.255.255.0", "exit"]
    r1.disconnect()


@pytest.mark.local
def test_demo_testbed_parses_and_learns_on_both_devices():
    tb = loader.load(os.path.join(EXAMPLES, "testbed.yaml"), testbed_cls=testbed_module.Testbed,
                     device_cls=Device, interface_cls=BaseInterface, link_cls=Link)
    r1, host = tb.devices["R1"], tb.devices["localhost"]
    try:
        r1.connect()
        host.connect()
        assert r1.execute.timeout == 30 and host.execute.timeout == 20
        assert r1.parse("show version")["version"]["hostname"] == "R1"
        assert r1.parse("show interfaces Ethernet1/1")["Ethernet1/1"]["mtu"] == 1500
        assert r1.learn("interface").info["Management0"]["vrf"] == "mgmt"
        assert host.parse("uname -a")["kernel_name"] == os.uname().sysname
        assert "lo" in host.learn("interface").info
        assert "show version" in r1.parse("all")
    finally:
        r1.disconnect()
        host.disconnect()


@pytest.fixture
def os_package(tmp_path, monkeypatch):
    """The device package of the library extended by a directory where a test writes os modules;
    every os module imported from it is forgotten afterwards."""
    import importlib
    import sys
    import pelorin.libs.conf
    import pelorin.libs.conf.device as package

    monkeypatch.setattr(package, "__path__", list(package.__path__) + [str(tmp_path)])

    def write(os_name, text):
        (tmp_path / ("%s.py" % os_name)).write_text(text)
        importlib.invalidate_caches()

    yield write
    for name in [n for n in sys.modules if n.startswith(package.__name__ + ".zz")]:
        del sys.modules[name]
    pelorin.libs.conf.clear_class_cache()


OS_DEVICE = "from pelorin.libs.conf.device import Device as Base\nclass Device(Base):\n    pass\n"


def test_os_module_added_at_run_time_is_found_after_clearing_the_cache(os_package):
    from pelorin.libs.conf import clear_class_cache
    assert type(Device("R1", os="zzlater")) is ConfDevice
    os_package("zzlater", OS_DEVICE)
    clear_class_cache()
    created = Device("R2", os="zzlater")
    assert type(created).__module__ == "pelorin.libs.conf.device.zzlater" and isinstance(created, ConfDevice)


def test_os_module_placed_in_sys_modules_is_found_and_its_removal_noticed(monkeypatch):
    import sys
    import types
    assert type(Device("R1", os="zzplaced")) is ConfDevice
    module = types.ModuleType("pelorin.libs.conf.device.zzplaced")
    module.Device = type("Device", (ConfDevice,), {})
    monkeypatch.setitem(sys.modules, module.__name__, module)
    assert type(Device("R2", os="zzplaced")) is module.Device
    monkeypatch.delitem(sys.modules, module.__name__)
    assert type(Device("R3", os="zzplaced")) is ConfDevice


@pytest.mark.parametrize("text", [
    "import zz_no_such_dependency\n",
    "import pelorin.libs.conf.device.zzbroke\n",
], ids=["outside-module", "sibling-with-a-prefix-name"])
def test_missing_import_inside_an_os_module_is_raised_every_time(os_package, text):
    os_package("zzbroken", text)
    for name in ("R1", "R2"):
        with pytest.raises(ModuleNotFoundError):
            Device(name, os="zzbroken")
