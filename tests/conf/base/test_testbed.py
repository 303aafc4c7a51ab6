"""The testbed: creation and plug-in substitution, object instances, find operations, the
interface list, active objects and the feature collection."""

import inspect
import sys
import types
import warnings

import pytest

import pelorin.conf.base.testbed as testbed_module
from olvane.datastructures.logic import Or
from pelorin.conf.base.base import Base, DeviceFeature, FeatureBase, InterfaceFeature, LinkFeature
from pelorin.conf.base.device import Device
from pelorin.conf.base.interface import BaseInterface, PhysicalInterface
from pelorin.conf.base.link import Link, VirtualLink
from pelorin.conf.base.utils import IPv4InterfaceCache, IPv6InterfaceCache, MACCache, R
from pelorin.conf.base.warnings import PelorinLibsConfNotAvailableWarning

BaseTestbed = testbed_module.Testbed
PLUGIN = "pelorin.libs.conf.testbed"


class Dev(Device):
    """A device that never looks for the plug-in class."""


class Bed(BaseTestbed):
    """A testbed that never looks for the plug-in class."""


@pytest.fixture
def topo():
    """Devices D1 (i1, i3) and D2 (i2, i4), link L joining i1 and i2, link M joining i3 and i4."""
    d1, d2 = Dev("D1"), Dev("D2")
    i1, i3 = PhysicalInterface("i1", device=d1), PhysicalInterface("i3", device=d1)
    i2, i4 = PhysicalInterface("i2", device=d2), PhysicalInterface("i4", device=d2)
    tb = Bed("tb", devices=[d1, d2])
    link, other = Link("L", interfaces=[i1, i2]), Link("M", interfaces=[i3, i4])
    tb.add_link(link)
    tb.add_link(other)
    return types.SimpleNamespace(tb=tb, d1=d1, d2=d2, i1=i1, i2=i2, i3=i3, i4=i4, L=link, M=other)


def states(objs):
    return [o.obj_state for o in objs]


# -- creation -----------------------------------------------------------------------------------

def test_module_and_class_shape():
    assert testbed_module.__doc__ == "Testbed module"
    assert BaseTestbed.__bases__[0] is testbed_module.ConfigurableBase
    assert "obj_state" not in BaseTestbed.__dict__
    params = inspect.signature(BaseTestbed.__init__).parameters
    assert list(params)[:4] == ["self", "name", "links", "devices"]
    find = inspect.signature(BaseTestbed.find_devices).parameters
    assert find["cls"].default is Device and find["obj_state"].default == "active"
    assert inspect.signature(BaseTestbed.find_links).parameters["cls"].default is Link
    assert inspect.signature(BaseTestbed.find_interfaces).parameters["cls"].default is BaseInterface
    assert inspect.signature(BaseTestbed.find_features).parameters["cls"].default is FeatureBase


def test_new_testbed_has_its_own_caches():
    a, b = Bed(), Bed("other")
    assert a.name is None and b.name == "other"
    assert isinstance(a.ipv4_cache, IPv4InterfaceCache)
    assert isinstance(a.ipv6_cache, IPv6InterfaceCache)
    assert isinstance(a.mac_cache, MACCache)
    assert a.ipv4_cache is not b.ipv4_cache and a.mac_cache is not b.mac_cache
    assert a.testbed is a
    assert list(a.devices) == []


def test_devices_are_added_in_order_after_the_caches():
    seen = []

    class Recording(Bed):
        def add_device(self, device):
            seen.append((device.name, hasattr(self, "mac_cache")))
            super().add_device(device)

    d1, d2 = Dev("D1"), Dev("D2")
    tb = Recording(devices=(d for d in [d1, d2]))
    assert seen == [("D1", True), ("D2", True)]
    assert d1.testbed is tb and list(tb.devices) == ["D1", "D2"]


@pytest.mark.parametrize("devices", [None, [], ()], ids=["none", "list", "tuple"])
def test_no_devices(devices):
    assert list(Bed(devices=devices).devices) == []


def test_links_given_at_creation_join_the_testbed():
    a, b = Link("A"), Link("B")
    tb = Bed("tb", [a, b])
    assert list(tb.links) == [a, b]
    assert tb.find_links() == [a, b]


def test_extra_keywords_reach_the_bases():
    tb = Bed("tb", alias="lab", custom={"owner": "me"})
    assert tb.alias == "lab" and tb.custom["owner"] == "me"


def test_too_many_positional_arguments():
    with pytest.raises(TypeError):
        Bed("a", None, None, "extra")


def test_plugin_testbed_is_created(monkeypatch):
    module = types.ModuleType(PLUGIN)

    class PluginTestbed(BaseTestbed):
        pass

    module.Testbed = PluginTestbed
    monkeypatch.setitem(sys.modules, PLUGIN, module)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tb = BaseTestbed("lab")
    assert type(tb) is PluginTestbed and tb.name == "lab"


def test_without_plugin_warns_each_time(monkeypatch):
    monkeypatch.setitem(sys.modules, PLUGIN, None)
    for _ in range(2):
        with pytest.warns(PelorinLibsConfNotAvailableWarning,
                          match="Extended Testbed functionality will not be available: ") as record:
            tb = BaseTestbed()
        assert type(tb) is BaseTestbed
        assert PLUGIN in str(record[0].message)


def test_plugin_raising_a_type_error_propagates(monkeypatch):
    module = types.ModuleType(PLUGIN)

    class PluginTestbed(BaseTestbed):
        def __new__(cls, *args, **kwargs):
            raise TypeError("no")

    module.Testbed = PluginTestbed
    monkeypatch.setitem(sys.modules, PLUGIN, module)
    with pytest.raises(TypeError, match="no"):
        BaseTestbed()


# -- object instances ---------------------------------------------------------------------------

def test_object_instances(topo):
    tb = topo.tb
    devices = tb.object_instances(cls=Device)
    assert set(devices) == {topo.d1, topo.d2}
    assert devices == Device._Base_instances(testbed=tb, subclasses=True)
    assert tb.object_instances(cls=Dev, subclasses=False) == Dev._Base_instances(testbed=tb, subclasses=False)
    assert tb.object_instances(cls=VirtualLink) == []
    assert topo.d1 in tb.object_instances()
    assert set(tb.object_instances(cls=Link, subclasses=False)) == {topo.L, topo.M}


@pytest.mark.parametrize("cls", [str, "Link", Dev("X")], ids=["other-class", "text", "instance"])
def test_object_instances_refuses_what_is_not_a_base_class(cls):
    with pytest.raises(ValueError) as err:
        Bed().object_instances(cls=cls)
    assert str(err.value) == repr(cls) + " is not a subclass of " + Base.__qualname__


# -- find operations ----------------------------------------------------------------------------

def test_find_devices(topo):
    assert sorted(topo.tb.find_devices()) == [topo.d1, topo.d2]
    assert topo.tb.find_devices(name="D1") == [topo.d1]
    assert sorted(topo.tb.find_devices(name=Or("D1", "D2"))) == [topo.d1, topo.d2]
    assert topo.tb.find_devices(R(name="D2")) == [topo.d2]
    assert sorted(topo.tb.find_devices(iterable={"x": topo.d1, "y": topo.d2})) == [topo.d1, topo.d2]


def test_a_mapping_is_searched_once_per_object_in_its_order(topo):
    many = {"d%03d" % i: Dev("d%03d" % i) for i in range(60)}
    many["again"] = many["d000"]
    assert topo.tb.find_devices(iterable=many) == [many["d%03d" % i] for i in range(60)]


def test_find_links_and_interfaces(topo):
    assert topo.tb.find_links(iterable=[topo.M, topo.L]) == [topo.M, topo.L]
    assert len(topo.tb.find_links(count=1)) == 1
    assert sorted(topo.tb.find_interfaces()) == sorted([topo.i1, topo.i2, topo.i3, topo.i4])
    assert topo.tb.find_interfaces(name="i4") == [topo.i4]
    assert topo.tb.find_interfaces(device__name="D1", name="i3") == [topo.i3]


def test_interfaces_property(topo):
    assert topo.tb.interfaces == (topo.i1, topo.i3, topo.i2, topo.i4)
    assert Bed().interfaces == ()
    tb = Bed(devices=[Dev("empty")])
    assert tb.interfaces == ()


# -- active objects -----------------------------------------------------------------------------

def test_one_interface_keeps_its_device(topo):
    topo.tb.set_active_interfaces({"i1": topo.i1})
    assert states([topo.i1, topo.d1]) == ["active"] * 2
    assert states([topo.i2, topo.d2, topo.L, topo.i3, topo.i4, topo.M]) == ["inactive"] * 6
    assert topo.tb.find_devices() == [topo.d1]
    assert topo.tb.find_devices(obj_state="inactive") == [topo.d2]


def test_a_link_keeps_its_interfaces_and_devices(topo):
    topo.tb.set_active_interfaces({"L": topo.L})
    assert states([topo.L, topo.i1, topo.i2, topo.d1, topo.d2]) == ["active"] * 5
    assert states([topo.i3, topo.i4, topo.M]) == ["inactive"] * 3


def test_two_interfaces_of_a_link_keep_the_link(topo):
    topo.tb.set_active_interfaces({"a": topo.i1, "b": topo.i2})
    assert topo.L.obj_state == "active" and topo.M.obj_state == "inactive"


def test_empty_mapping_makes_everything_inactive(topo):
    topo.tb.set_active_interfaces({})
    objs = [topo.d1, topo.d2, topo.i1, topo.i2, topo.i3, topo.i4, topo.L, topo.M]
    assert states(objs) == ["inactive"] * 8


def test_a_device_interfaces_mapping(topo):
    topo.tb.set_active_interfaces(topo.d1.interfaces)
    assert states([topo.d1, topo.i1, topo.i3]) == ["active"] * 3
    assert states([topo.d2, topo.i2, topo.i4, topo.L, topo.M]) == ["inactive"] * 5


def test_each_call_decides_anew(topo):
    topo.tb.set_active_interfaces({})
    topo.tb.set_active_interfaces({"M": topo.M})
    assert states([topo.M, topo.i3, topo.i4, topo.d1, topo.d2]) == ["active"] * 5
    assert states([topo.L, topo.i1, topo.i2]) == ["inactive"] * 3


def test_interface_without_device_is_skipped(topo):
    loose = PhysicalInterface("loose")
    topo.tb.set_active_interfaces({"x": loose, "i1": topo.i1})
    assert loose.obj_state == "active" and topo.i1.obj_state == "active"
    assert topo.d1.obj_state == "active"


def test_argument_without_values_changes_nothing(topo):
    with pytest.raises(AttributeError):
        topo.tb.set_active_interfaces([topo.i1])
    assert topo.d2.obj_state == "active"


# -- features -----------------------------------------------------------------------------------

def test_features_are_gathered_from_devices_links_and_interfaces(topo):
    assert Bed().features == set()
    df, lf, inf = DeviceFeature(), LinkFeature(), InterfaceFeature()
    topo.d1.add_feature(df)
    topo.L.add_feature(lf)
    topo.i2.add_feature(inf)
    shared = InterfaceFeature()
    topo.i1.add_feature(shared)
    topo.i3.add_feature(shared)
    first, second = topo.tb.features, topo.tb.features
    assert first == {df, lf, inf, shared} and first is not second
    first.clear()
    assert topo.d1.features == {df}


def test_find_features(topo):
    df, lf = DeviceFeature(), LinkFeature()
    topo.d1.add_feature(df)
    topo.L.add_feature(lf)
    assert set(topo.tb.find_features()) == {df, lf}
    assert topo.tb.find_features(cls=LinkFeature) == [lf]
    assert topo.tb.find_features(iterable=[]) == []


FINDERS = {
    "testbed-devices": lambda t: t.tb.find_devices,
    "testbed-links": lambda t: t.tb.find_links,
    "testbed-interfaces": lambda t: t.tb.find_interfaces,
    "device-interfaces": lambda t: t.d1.find_interfaces,
    "link-interfaces": lambda t: t.L.find_interfaces,
}


@pytest.mark.parametrize("finder", FINDERS.values(), ids=FINDERS.keys())
def test_find_takes_a_callable_state_and_a_count(topo, finder):
    find = finder(topo)
    everything = find(obj_state=Or("active", "inactive"))
    first = everything[0]
    first.obj_state = "inactive"
    assert find(obj_state=lambda state: state == "inactive") == [first]
    assert sorted(find(obj_state=Or("active", "inactive"))) == sorted(everything)
    assert find(obj_state=lambda state: False) == []
    assert find(count=0) == [] and find(obj_state=Or(".*"), count=0) == []
    assert len(find(obj_state=Or(".*"), count=1)) == 1


@pytest.mark.parametrize("holder", ["tb", "d1", "i1", "L"])
def test_find_features_with_no_count_finds_nothing(topo, holder):
    feature = {"tb": DeviceFeature, "d1": DeviceFeature, "i1": InterfaceFeature, "L": LinkFeature}[holder]()
    owner = topo.d1 if holder == "tb" else getattr(topo, holder)
    owner.add_feature(feature)
    find = getattr(topo, holder).find_features
    assert find() == [feature]
    assert find(count=0) == []
