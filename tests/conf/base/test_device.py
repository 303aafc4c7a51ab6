"""The device: module tables, creation and plug-in substitution, initialisation, identity and
ordering, platform, testbed hooks, features, interface search, management interface and learning."""

import inspect
import json
import logging
import sys
import types
import warnings

import pytest

import pelorin.conf.base.device as device_module
from olvane.datastructures import AttrDict
from olvane.topology.bases import TopologyDict
from pelorin.conf.base.base import DeviceFeature, InterfaceFeature
from pelorin.conf.base.device import CONFIG_CMDS, WIRELET_ERROR_PATTERNS, Device
from pelorin.conf.base.interface import BaseInterface, LoopbackInterface, PhysicalInterface
from pelorin.conf.base import testbed as testbed_module
from pelorin.conf.base.warnings import PelorinLibsConfNotAvailableWarning

PLUGIN = "pelorin.libs.conf.device"


class Dev(Device):
    """A device that never looks for the plug-in class."""


class Recorder(DeviceFeature):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.calls = []

    def _on_added_from_device(self, device):
        self.calls.append(("added", device))

    def _on_removed_from_device(self, device):
        self.calls.append(("removed", device))


# -- module -------------------------------------------------------------------------------------

def test_module_tables():
    assert CONFIG_CMDS == {"show running-config", "show configuration"}
    assert len(WIRELET_ERROR_PATTERNS) == 16
    assert WIRELET_ERROR_PATTERNS[0] == "% Invalid command at '\\^' marker."
    assert WIRELET_ERROR_PATTERNS[6] == "% ?Insertion failed .*"
    assert WIRELET_ERROR_PATTERNS[7] == "%Failed to add ace to access-list"
    assert WIRELET_ERROR_PATTERNS[15] == "% OSPF: Please enable segment-routing globally"
    assert device_module.logger.name == "pelorin.conf.base.device"


def test_class_shape():
    assert Device.__bases__ == (device_module.OlvaneDevice, device_module.ConfigurableBase)
    for attr in ("_platform", "_os", "aliases", "features", "roles"):
        assert getattr(Device, attr) is None
    assert Device.obj_state == "active"
    params = inspect.signature(Device.__init__).parameters
    assert list(params)[1:12] == ["name", "alias", "tacacs", "connections", "passwords", "clean",
                                  "custom", "credentials", "context", "interfaces", "features"]
    find = inspect.signature(Device.find_interfaces).parameters
    assert find["cls"].default is BaseInterface and find["obj_state"].default == "active"
    assert inspect.signature(Device.find_features).parameters["cls"].default is DeviceFeature


# -- creation -----------------------------------------------------------------------------------

def test_without_the_plugin_a_plain_device_and_a_warning(monkeypatch):
    monkeypatch.setitem(sys.modules, PLUGIN, None)
    with pytest.warns(PelorinLibsConfNotAvailableWarning) as record:
        dev = Device("r1")
    assert type(dev) is Device
    text = str(record[0].message)
    assert text.startswith("Community-based Pelorin version not available; Extended Device "
                           "functionality will not be available: ")
    assert PLUGIN in text


def test_plugin_module_without_the_class(monkeypatch):
    monkeypatch.setitem(sys.modules, PLUGIN, types.ModuleType(PLUGIN))
    with pytest.warns(PelorinLibsConfNotAvailableWarning, match="has no attribute 'Device'"):
        assert type(Device("r1")) is Device


def test_plugin_warning_keeps_text_from_outside(monkeypatch):
    odd = "conf-\udcff"  # a module name that is not UTF-8, as a file name may give it
    monkeypatch.setitem(sys.modules, PLUGIN, types.ModuleType(odd))
    with pytest.warns(PelorinLibsConfNotAvailableWarning) as record:
        assert type(Device("r1")) is Device
    assert str(record[0].message) == ("Community-based Pelorin version not available; Extended Device "
                                      "functionality will not be available: module '%s' has no attribute "
                                      "'Device'" % odd)


def test_plugin_class_is_created(monkeypatch):
    module = types.ModuleType(PLUGIN)

    class PluginDevice(Device):
        pass

    module.Device = PluginDevice
    monkeypatch.setitem(sys.modules, PLUGIN, module)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dev = Device("r1", os="moraine")
    assert type(dev) is PluginDevice and dev.name == "r1" and dev.os == "moraine"


def test_errors_of_the_plugin_propagate(monkeypatch):
    module = types.ModuleType(PLUGIN)

    class PluginDevice(Device):
        def __new__(cls, *args, **kwargs):
            raise TypeError("refused")

    module.Device = PluginDevice
    monkeypatch.setitem(sys.modules, PLUGIN, module)
    with pytest.raises(TypeError, match="refused"):
        Device("r1")


def test_subclass_never_looks_for_the_plugin(monkeypatch):
    monkeypatch.setitem(sys.modules, PLUGIN, None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert type(Dev("r1")) is Dev


# -- initialisation -----------------------------------------------------------------------------

def test_device_with_a_name_alone():
    dev = Dev("r1")
    assert dev.name == "r1" and dev._name == "r1"
    assert dev.context == "cli"
    assert dev.aliases == [] and dev.roles == [] and dev.mapping == {}
    assert dev.features == set()
    assert dev.api.device() is dev
    assert dev.testbed is None
    assert isinstance(dev.interfaces, TopologyDict) and dev.interfaces == {}
    assert isinstance(dev.connections["defaults"], AttrDict)
    assert dict(dev.connections["defaults"]) == {"alias": "cli"}


def test_devices_do_not_share_interfaces():
    a, b = Dev("a"), Dev("b")
    PhysicalInterface("Gi1", device=a)
    assert "Gi1" in a.interfaces and b.interfaces == {}


def test_default_alias_is_replaced_by_cli():
    dev = Dev("r1", connections={"defaults": {"alias": "vty", "via": "a"}, "a": {"protocol": "replay"}})
    assert dev.connections["defaults"]["alias"] == "cli"
    assert dev.connections["defaults"]["via"] == "a"


def test_named_and_further_arguments_reach_the_bases():
    dev = Dev("r1", alias="edge", custom={"execute_timeout": 5}, context="yang", os="moraine",
              type="router")
    assert dev.alias == "edge" and dev.custom["execute_timeout"] == 5
    assert dev.context == "yang" and dev.os == "moraine" and dev.type == "router"


def test_features_given_at_creation_are_attached_in_order():
    order = []

    class Ordered(DeviceFeature):
        def _on_added_from_device(self, device):
            order.append(self)

    f1, f2 = Ordered(), Ordered()
    dev = Dev("r1", features=[f1, f2])
    assert order == [f1, f2] and dev.features == {f1, f2}


def test_bad_feature_at_creation_is_an_assertion():
    with pytest.raises(AssertionError):
        Dev("r1", features=[InterfaceFeature()])


def test_missing_name():
    with pytest.raises(TypeError):
        Dev()


# -- identity and ordering ----------------------------------------------------------------------

def test_same_name_without_testbed_is_equal():
    a, b = Dev("r1"), Dev("r1")
    assert a == b and hash(a) == hash(b) == hash("r1")
    assert a != "r1"


def test_same_name_in_two_testbeds():
    a, b = Dev("r1"), Dev("r1")
    testbed_module.Testbed("tb1", devices=[a])
    testbed_module.Testbed("tb2", devices=[b])
    assert a != b and hash(a) == hash(b)
    assert not (a < b) and not (a <= b)
    # ordering agrees with equality: neither is greater than the other
    assert not (a > b) and not (a >= b) and not (b > a) and not (b >= a)


def test_devices_sort_by_name():
    devs = [Dev("c"), Dev("a"), Dev("b")]
    assert [d.name for d in sorted(devs)] == ["a", "b", "c"]
    assert Dev("a") < Dev("b") and Dev("a") <= Dev("a") and Dev("b") > Dev("a") and Dev("b") >= Dev("b")


@pytest.mark.parametrize("op", ["<", ">", "<=", ">="])
def test_ordering_against_a_text(op):
    with pytest.raises(TypeError):
        eval("Dev('a') %s 'a'" % op)


# -- platform -----------------------------------------------------------------------------------

def test_platform_assigned():
    dev = Dev("r1", series="old", type="router")
    dev.platform = "m9000"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert dev.platform == "m9000"
    dev.platform = None
    with pytest.warns(DeprecationWarning):
        assert dev.platform == "old"


@pytest.mark.parametrize("series, warns, expected", [
    ("m9", True, "m9"), ("", True, "router"), (None, False, "router"), ("<absent>", False, "router"),
], ids=["series", "empty-series", "none-series", "no-series"])
def test_platform_fallback(series, warns, expected):
    kwargs = {"type": "router"}
    if series != "<absent>":
        kwargs["series"] = series
    dev = Dev("r1", **kwargs)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        assert dev.platform == expected
    messages = [str(w.message) for w in record if w.category is DeprecationWarning]
    if warns:
        assert messages == ["The 'series' key has been deprecated, it is replaced by the 'platform' key."]
        assert record[0].filename == __file__
    else:
        assert messages == []


# -- testbed hooks ------------------------------------------------------------------------------

def test_testbed_hooks():
    dev = Dev("r1")
    tb = testbed_module.Testbed("tb", devices=[dev])
    assert dev.testbed is tb
    assert dev._on_removed_from_testbed() is None
    assert dev.testbed is None
    assert dev._on_added_from_testbed(tb) is None and dev.testbed is tb


# -- features and interface search --------------------------------------------------------------

def test_feature_attach_detach():
    dev, f = Dev("r1"), Recorder()
    assert dev.add_feature(f) is None
    dev.add_feature(f)
    assert dev.features == {f} and f.calls == [("added", dev)] * 2
    assert dev.remove_feature(f) is None
    assert dev.features == set() and f.calls[-1] == ("removed", dev)
    with pytest.raises(KeyError):
        dev.remove_feature(f)
    assert len(f.calls) == 3


def test_find_features():
    dev = Dev("r1")
    assert dev.find_features() == [] and dev.find_features(iterable=[]) == []
    f = Recorder()
    dev.add_feature(f)
    assert dev.find_features() == [f]


@pytest.fixture
def wired():
    dev = Dev("r1")
    interfaces = [PhysicalInterface("Gi%d" % n, device=dev, type="ethernet") for n in (1, 2, 3)]
    lo = LoopbackInterface("Loopback0", device=dev)
    return dev, interfaces, lo


def test_find_interfaces(wired):
    dev, (g1, g2, g3), lo = wired
    assert set(dev.find_interfaces()) == {g1, g2, g3, lo}
    g2.obj_state = "inactive"
    assert set(dev.find_interfaces()) == {g1, g3, lo}
    assert dev.find_interfaces(obj_state="inactive") == [g2]
    assert len(dev.find_interfaces(count=2)) == 2
    assert dev.find_interfaces(cls=LoopbackInterface) == [lo]
    assert set(dev.find_interfaces(type="ethernet")) == {g1, g3}
    assert dev.find_interfaces(iterable=[]) == []
    assert dev.find_interfaces(iterable={"a": g1, "b": g1}) == [g1]
    assert dev.find_interfaces(lambda i: i.name == "Gi3") == [g3]


# -- management interface -----------------------------------------------------------------------

class FakeManagement:
    answers = {}
    asked = []

    def get_interface_name(self, device, ipaddress):
        FakeManagement.asked.append(ipaddress)
        answer = FakeManagement.answers.get(ipaddress)
        if isinstance(answer, Exception):
            raise answer
        return answer


@pytest.fixture
def management(monkeypatch):
    seen = {}

    class FakeLookup:
        @classmethod
        def from_device(cls, device, packages):
            seen["device"], seen["packages"] = device, packages
            libs = types.SimpleNamespace(abstracted_libs=types.SimpleNamespace(
                management_interface=types.SimpleNamespace(ManagementInterface=FakeManagement)))
            return types.SimpleNamespace(sdk=types.SimpleNamespace(libs=libs))

    monkeypatch.setattr(device_module, "Lookup", FakeLookup)
    FakeManagement.answers, FakeManagement.asked = {}, []
    return seen


@pytest.mark.parametrize("given, answers, asked, expected", [
    ("10.0.0.1", {"10.0.0.1": "Mgmt0"}, ["10.0.0.1"], "Mgmt0"),
    (["a", "b"], {"b": "Mgmt0"}, ["a", "b"], "Mgmt0"),
    (["a", "b"], {}, ["a", "b"], None),
    (["a", "b"], {"a": "Mgmt0", "b": "Mgmt1"}, ["a"], "Mgmt0"),
    (["a", "b"], {"b": AttributeError("x")}, ["a", "b"], None),
    (("a", "b"), {}, [("a", "b")], None),
    (["a", "b"], {"a": ""}, ["a"], ""),
], ids=["one", "second", "none", "first-wins", "attribute-error", "tuple-is-one", "empty-text"])
def test_learn_management(management, given, answers, asked, expected):
    dev = Dev("r1")
    FakeManagement.answers = answers
    assert dev.learn_management(given) is None
    assert FakeManagement.asked == asked
    assert dev.management_interface == expected
    assert management["device"] is dev and management["packages"] == {"sdk": device_module.sdk}


def test_learn_management_empty_list_stores_nothing(management):
    dev = Dev("r1")
    dev.management_interface = "kept"
    dev.learn_management([])
    assert dev.management_interface == "kept" and FakeManagement.asked == []


def test_learn_management_other_errors_propagate(management):
    dev = Dev("r1")
    FakeManagement.answers = {"a": None, "b": RuntimeError("boom")}
    with pytest.raises(RuntimeError):
        dev.learn_management(["a", "b"])
    assert dev.management_interface is None


def test_learn_management_unresolvable_path_propagates(monkeypatch):
    class NoSdk:
        @classmethod
        def from_device(cls, device, packages):
            return types.SimpleNamespace()

    monkeypatch.setattr(device_module, "Lookup", NoSdk)
    dev = Dev("r1")
    with pytest.raises(AttributeError):
        dev.learn_management("10.0.0.1")
    assert not hasattr(dev, "management_interface")


# -- learning -----------------------------------------------------------------------------------

class FakeOps:
    built = []

    def __init__(self, device, **kwargs):
        self.device, self.ctor = device, kwargs
        self.learned = None
        FakeOps.built.append(self)

    def learn(self, **kwargs):
        if self.ctor.get("fail"):
            raise RuntimeError("cannot learn")
        self.learned = kwargs

    def to_dict(self):
        return {"b": 1, "a": {"learned": sorted(self.learned)}}


class FailingOps(FakeOps):
    def learn(self, **kwargs):
        raise RuntimeError("cannot learn")


@pytest.fixture
def ops(monkeypatch):
    table = {"bgp": FakeOps, "ospf": FakeOps, "broken": FailingOps}

    def get_ops(feature, device):
        try:
            return table[feature]
        except KeyError:
            raise LookupError("no ops class for %s" % feature) from None

    monkeypatch.setattr(device_module, "get_ops", get_ops)
    monkeypatch.setattr(device_module, "get_ops_features", lambda: ["bgp", "missing", "broken", "ospf"])
    FakeOps.built = []
    return table


def test_learn_one_feature_keeps_constructor_options_from_learn(ops):
    dev = Dev("r1")
    result = dev.learn("bgp", attributes=["a"], commands=["c"], connections={}, vrf="red")
    assert isinstance(result, FakeOps) and result.device is dev
    assert result.ctor == {"attributes": ["a"], "commands": ["c"], "connections": {}, "vrf": "red"}
    assert result.learned == {"vrf": "red"}


def test_learn_unknown_feature_raises(ops):
    with pytest.raises(LookupError, match="no ops class"):
        Dev("r1").learn("missing")


def test_learn_logs_sorted_json_at_debug(ops, caplog):
    with caplog.at_level(logging.DEBUG, logger="pelorin.conf.base.device"):
        Dev("r1").learn("bgp", x=1)
    texts = [r.getMessage() for r in caplog.records if r.name == "pelorin.conf.base.device"]
    assert json.dumps({"b": 1, "a": {"learned": ["x"]}}, indent=2, sort_keys=True) in texts


def test_learn_config_uses_the_api(ops):
    dev = Dev("r1")
    dev.api = types.SimpleNamespace(get_running_config_dict=lambda: {"hostname": "r1"})
    assert dev.learn("config", attributes=["x"]) == {"hostname": "r1"}
    assert FakeOps.built == []


def test_learn_all_records_failures_and_goes_on(ops, caplog):
    dev = Dev("r1")
    with caplog.at_level(logging.DEBUG, logger="pelorin.conf.base.device"):
        result = dev.learn("all", attributes=["x"], vrf="red")
    assert list(result) == ["bgp", "missing", "broken", "ospf"]
    assert isinstance(result["bgp"], FakeOps) and isinstance(result["ospf"], FakeOps)
    assert result["bgp"].ctor == {"attributes": ["x"], "vrf": "red"}
    assert result["bgp"].learned == {"vrf": "red"}
    assert list(result["missing"]) == ["errored"] and isinstance(result["missing"]["errored"], LookupError)
    assert isinstance(result["broken"]["errored"], RuntimeError)
    assert [r for r in caplog.records if r.name == "pelorin.conf.base.device"] == []


def test_learn_with_the_ops_plug_in_library_on_a_recording(recorded_router):
    ops = recorded_router.learn("interface")
    everything = recorded_router.learn("all")
    assert ops.device is recorded_router
    assert "Ethernet1/1" in ops.to_dict()["info"]
    assert "interface" in everything and not isinstance(everything["interface"], dict)
