"""Interfaces: module declarations, construction, identity and ordering, representation, the
deprecated `links`, the testbed, features, and the plug-in class substitution."""

import inspect
import sys
import types
import warnings

import pytest

import pelorin.conf.base.interface as interface_module
from olvane.datastructures import WeakList
from pelorin.conf.base.base import DeviceFeature, InterfaceFeature
from pelorin.conf.base.device import Device
from pelorin.conf.base.interface import (BaseInterface, LoopbackInterface, PhysicalInterface,
                                         PseudoInterface, VirtualInterface)
from pelorin.conf.base.link import Link
from pelorin.conf.base import testbed as testbed_module
from pelorin.conf.base.warnings import PelorinLibsConfNotAvailableWarning

PLUGIN = "pelorin.libs.conf.interface"


class Dev(Device):
    """A device that never looks for the plug-in class."""


class Recorder(InterfaceFeature):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.calls = []

    def _on_added_from_interface(self, interface):
        self.calls.append(("added", interface))

    def _on_removed_from_interface(self, interface):
        self.calls.append(("removed", interface))


@pytest.fixture
def r1():
    return Dev("R1")


@pytest.fixture
def no_plugin(monkeypatch):
    """The plug-in configuration library cannot be imported."""
    monkeypatch.setitem(sys.modules, PLUGIN, None)


@pytest.fixture
def plugin(monkeypatch):
    """A plug-in module whose `Interface` the test sets."""
    module = types.ModuleType(PLUGIN)
    monkeypatch.setitem(sys.modules, PLUGIN, module)
    return module


# -- module declarations ------------------------------------------------------------------------

def test_star_import_binds_the_five_classes():
    namespace = {}
    exec("from pelorin.conf.base.interface import *", namespace)
    names = sorted(k for k in namespace if k != "__builtins__")
    assert names == sorted(["BaseInterface", "PhysicalInterface", "VirtualInterface",
                            "PseudoInterface", "LoopbackInterface"])
    assert interface_module.__all__ == ("BaseInterface", "PhysicalInterface", "VirtualInterface",
                                        "PseudoInterface", "LoopbackInterface")
    assert interface_module.__doc__ == "Interface module"


def test_class_hierarchy_and_class_attributes():
    assert BaseInterface.__bases__ == (interface_module.olvaneInterface,
                                       interface_module.ConfigurableBase)
    assert issubclass(PseudoInterface, VirtualInterface) and issubclass(LoopbackInterface, VirtualInterface)
    assert issubclass(PhysicalInterface, BaseInterface)
    assert not issubclass(PhysicalInterface, VirtualInterface)
    assert BaseInterface.obj_state == "active"
    assert BaseInterface.vrf is None and BaseInterface.aliases is None and BaseInterface.features is None
    assert isinstance(BaseInterface.__dict__["links"], property)
    assert BaseInterface.__dict__["links"].fset is not None
    assert BaseInterface.__dict__["testbed"].fset is None


def test_constructor_and_find_features_signatures():
    params = inspect.signature(BaseInterface.__init__).parameters
    defaults = [params[n].default for n in ("type", "device", "links", "features", "alias", "attach")]
    assert defaults == [None, None, (), (), None, True]
    find = inspect.signature(BaseInterface.find_features).parameters
    assert find["cls"].default is InterfaceFeature
    assert find["iterable"].kind is inspect.Parameter.KEYWORD_ONLY


# -- construction -------------------------------------------------------------------------------

def test_interface_with_a_name_alone():
    i = PhysicalInterface("ethernet3/3")
    assert i.name == "ethernet3/3" and i.alias == "ethernet3/3"
    assert i.aliases == [] and i.features == set()
    assert i.device is None and i.link is None and i.type is None


@pytest.mark.parametrize("alias, expected", [("", "ethernet3/3"), (None, "ethernet3/3"), ("uplink", "uplink")],
                         ids=["empty", "none", "given"])
def test_alias(alias, expected):
    assert PhysicalInterface("ethernet3/3", alias=alias).alias == expected


def test_attach_files_the_interface_on_the_device(r1):
    i = PhysicalInterface("Gi1", device=r1, type="ethernet", speed=1000)
    assert r1.interfaces["Gi1"] is i and i.device is r1
    assert i.type == "ethernet" and i.speed == 1000


def test_attach_false_only_records_the_device(r1):
    i = PhysicalInterface("Gi1", device=r1, attach=False)
    assert i.device is r1 and "Gi1" not in r1.interfaces


def test_attach_without_device_does_nothing():
    assert PhysicalInterface("Gi1", attach=True).device is None


def test_links_and_features_given_at_creation(r1):
    link = Link("L1")
    f1, f2 = Recorder(), Recorder()
    i = PhysicalInterface("Gi1", device=r1, links=[link], features=[f1, f2])
    assert i.link is link and list(link.interfaces) == [i]
    assert i.features == {f1, f2}
    assert f1.calls == [("added", i)] and f2.calls == [("added", i)]


def test_missing_name_is_a_type_error():
    with pytest.raises(TypeError):
        PhysicalInterface()


# -- identity and ordering ----------------------------------------------------------------------

def test_two_interfaces_of_one_name_without_device_are_equal():
    a, b = PhysicalInterface("Gi1"), PhysicalInterface("Gi1")
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1


def test_kinds_of_one_name_on_one_device_are_equal(r1):
    phys = PhysicalInterface("Gi1", device=r1, attach=False)
    lo = LoopbackInterface("Gi1", device=r1, attach=False)
    assert phys == lo


def test_interface_is_never_equal_to_its_name():
    i = PhysicalInterface("Gi1")
    assert i != "Gi1"
    with pytest.raises(TypeError):
        i < "Gi1"


def test_interfaces_on_same_name_devices_of_different_testbeds():
    d1, d2 = Dev("R1"), Dev("R1")
    testbed_module.Testbed("tb1", devices=[d1])
    testbed_module.Testbed("tb2", devices=[d2])
    a = PhysicalInterface("Gi1", device=d1)
    b = PhysicalInterface("Gi2", device=d2)
    assert a != b and hash(PhysicalInterface("Gi1")) == hash(a)
    assert not (a < b) and not (b < a)
    # ordering agrees with equality: neither is greater either
    assert not (a > b) and not (b > a)
    assert not (a >= b) and not (a <= b)


def test_device_less_and_device_interfaces_cannot_be_ordered(r1):
    with pytest.raises(TypeError):
        PhysicalInterface("a") < PhysicalInterface("b", device=r1)


def test_ordering_by_device_then_name():
    d1, d2 = Dev("R1"), Dev("R2")
    names = [("ethernet2", d1), ("ethernet10", d1), ("ethernet1", d2)]
    interfaces = [PhysicalInterface(n, device=d) for n, d in names]
    ordered = sorted(interfaces)
    assert [(i.device.name, i.name) for i in ordered] == [("R1", "ethernet10"), ("R1", "ethernet2"),
                                                         ("R2", "ethernet1")]
    assert PhysicalInterface("a") < PhysicalInterface("b") <= PhysicalInterface("b")
    assert PhysicalInterface("b") > PhysicalInterface("a")


# -- representation, links, testbed ------------------------------------------------------------

def test_repr_with_and_without_device(r1):
    i = PhysicalInterface("ethernet3/3", device=r1)
    assert repr(i) == "<PhysicalInterface object 'ethernet3/3' on 'R1' at 0x%x>" % id(i)
    quoted = PhysicalInterface("it's", device=r1)
    assert repr(quoted).startswith("<PhysicalInterface object \"it's\" on 'R1'")
    alone = PhysicalInterface("Gi1")
    assert repr(alone) == interface_module.olvaneInterface.__repr__(alone)


def test_links_reading_is_deprecated_and_built_from_link(r1):
    i = PhysicalInterface("Gi1", device=r1)
    with pytest.warns(DeprecationWarning, match="'links' is deprecated") as record:
        empty = i.links
    assert record[0].filename == __file__
    assert isinstance(empty, WeakList) and list(empty) == []
    link = Link("L1", interfaces=[i])
    with pytest.warns(DeprecationWarning):
        assert list(i.links) == [link]


def test_links_assignment_sets_link_when_true(r1):
    i = PhysicalInterface("Gi1", device=r1)
    link = Link("L1")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        i.links = []
        assert i.link is None
        i.links = link
    assert i.link is link


def test_testbed_is_the_device_testbed(r1):
    assert PhysicalInterface("Gi0").testbed is None
    i = PhysicalInterface("Gi1", device=r1)
    assert i.testbed is None
    tb = testbed_module.Testbed("tb", devices=[r1])
    assert i.testbed is tb


def test_device_hooks(r1):
    i = PhysicalInterface("Gi1")
    i._on_added_from_device(r1)
    assert i.device is r1
    i._on_removed_from_device("ignored", key="ignored")
    assert i.device is None
    assert i._on_added_from_link(None) is None and i._on_removed_from_link(None) is None


def test_build_config_is_empty():
    i = PhysicalInterface("Gi1")
    assert i.build_config() == "" and i.build_unconfig(apply=False, attributes=None) == ""


# -- features -----------------------------------------------------------------------------------

def test_add_feature_twice_keeps_one_and_calls_the_hook_twice():
    i = PhysicalInterface("Gi1")
    f = Recorder()
    i.add_feature(f)
    i.add_feature(f)
    assert i.features == {f} and f.calls == [("added", i), ("added", i)]
    i.remove_feature(f)
    assert i.features == set() and f.calls[-1] == ("removed", i)


def test_add_feature_of_the_wrong_kind():
    i = PhysicalInterface("Gi1")
    with pytest.raises(AssertionError):
        i.add_feature(DeviceFeature())
    assert i.features == set()


def test_remove_feature_not_attached():
    f = Recorder()
    with pytest.raises(KeyError):
        PhysicalInterface("Gi1").remove_feature(f)
    assert f.calls == []


def test_find_features():
    i = PhysicalInterface("Gi1")
    assert i.find_features() == []
    f1, f2, f3 = Recorder(), Recorder(), Recorder()
    i.add_feature(f3)
    found = i.find_features(iterable=[f1, f2])
    assert set(found) == {f1, f2}
    assert i.find_features() == [f3]
    assert i.find_features(lambda f: f is f1, iterable=[f1, f2]) == [f1]


# -- plug-in class substitution -----------------------------------------------------------------

def test_without_the_plugin_library_the_base_class_is_used(no_plugin):
    with pytest.warns(PelorinLibsConfNotAvailableWarning) as record:
        i = BaseInterface("Gi1")
    assert type(i) is BaseInterface and i.name == "Gi1"
    text = str(record[0].message)
    assert text.startswith("Community-based Pelorin version not available; Extended Interface "
                           "functionality will not be available: ")
    assert PLUGIN in text
    with pytest.warns(PelorinLibsConfNotAvailableWarning):
        BaseInterface("Gi2")


def test_plugin_class_is_created_in_place_of_the_base(plugin):
    class Interface(BaseInterface):
        pass

    plugin.Interface = Interface
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        i = BaseInterface("Gi1", speed=10)
    assert type(i) is Interface and i.name == "Gi1" and i.speed == 10


def test_plugin_without_the_class_warns_with_the_attribute_error(plugin):
    with pytest.warns(PelorinLibsConfNotAvailableWarning, match="Interface") as record:
        i = BaseInterface("Gi1")
    assert type(i) is BaseInterface
    assert "has no attribute 'Interface'" in str(record[0].message)


def test_plugin_attribute_that_is_the_base_itself(plugin):
    plugin.Interface = BaseInterface
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert type(BaseInterface("Gi1")) is BaseInterface


@pytest.mark.parametrize("kind", [PhysicalInterface, VirtualInterface, PseudoInterface])
def test_subclasses_never_look_for_the_plugin(kind, no_plugin):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert type(kind("Gi1")) is kind


def test_plugin_error_other_than_import_or_attribute_error_propagates(monkeypatch):
    class Broken(types.ModuleType):
        def __getattr__(self, name):
            raise RuntimeError("broken plug-in")

    monkeypatch.setitem(sys.modules, PLUGIN, Broken(PLUGIN))
    with pytest.raises(RuntimeError, match="broken plug-in"):
        BaseInterface("Gi1")


def test_type_error_in_plugin_creation_propagates(plugin):
    class Interface(BaseInterface):
        def __new__(cls, *args, **kwargs):
            raise TypeError("cannot build")

    plugin.Interface = Interface
    with pytest.raises(TypeError, match="cannot build"):
        BaseInterface("Gi1")


def test_warning_filter_error_raises_the_warning(no_plugin):
    with warnings.catch_warnings():
        warnings.simplefilter("error", PelorinLibsConfNotAvailableWarning)
        with pytest.raises(PelorinLibsConfNotAvailableWarning):
            BaseInterface("Gi1")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        assert type(BaseInterface("Gi1")) is BaseInterface
