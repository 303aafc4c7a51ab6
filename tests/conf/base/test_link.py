"""Links: construction, connecting interfaces, devices, testbed, ordering, features, search,
and the loopback link."""

import gc
import inspect
import logging

import pytest

from olvane.topology.exceptions import DuplicateInterfaceConnectionError, LinkError
from pelorin.conf.base.base import LinkFeature, InterfaceFeature
from pelorin.conf.base.exceptions import LoopbackConnectionTypeError, SingleLoopbackConnectionError
from pelorin.conf.base.device import Device
from pelorin.conf.base.interface import BaseInterface, LoopbackInterface, PhysicalInterface
from pelorin.conf.base.link import EmulatedLink, Link, LoopbackLink, VirtualLink
from pelorin.conf.base import testbed as testbed_module


class Dev(Device):
    """A device that never looks for the plug-in class."""


class Recorder(LinkFeature):
    def __init__(self, register_name=None, **kwargs):
        super().__init__(**kwargs)
        self.calls = []
        if register_name is not None:
            self.register_name = register_name

    def _on_added_from_link(self, link):
        self.calls.append(("added", link))

    def _on_removed_from_link(self, link):
        self.calls.append(("removed", link))


@pytest.fixture
def r1():
    return Dev("R1")


@pytest.fixture
def r2():
    return Dev("R2")


def intf(device, name):
    return PhysicalInterface(name, device=device)


# -- construction -------------------------------------------------------------------------------

def test_link_with_a_name_alone_is_empty(r1):
    link = Link("L1")
    assert link.name == "L1"
    assert list(link.interfaces) == []
    assert link.features == set()
    assert link.aliases == []
    assert link.devices == ()
    assert link.testbed() is None
    assert link.obj_state == "active"


def test_class_defaults_and_signature():
    for attr in ("_name", "_testbed", "aliases", "features", "interfaces"):
        assert getattr(Link, attr) is None
    assert Link.obj_state == "active"
    assert Link.__bases__[0].__name__ == "Base"
    sig = inspect.signature(Link)
    assert list(sig.parameters) == ["name", "features", "interfaces", "kwargs"]
    assert isinstance(Link.__dict__["devices"], property)
    assert Link.__dict__["devices"].fset is None
    assert callable(Link.__dict__["testbed"])


def test_constructor_connects_interfaces_and_attaches_features(r1, r2):
    a, b = intf(r1, "Gi1"), intf(r2, "Gi1")
    feature = Recorder()
    link = Link("L1", features=[feature], interfaces=[a, b], aliases=["core"])
    assert list(link.interfaces) == [a, b]
    assert a.link is link and b.link is link
    assert link.features == {feature}
    assert feature.calls == [("added", link)]
    assert link.aliases == ["core"]


@pytest.mark.parametrize("args", [(), ("L", (), (), "extra")], ids=["no-name", "four-positional"])
def test_bad_constructor_calls_are_type_errors(args):
    with pytest.raises(TypeError):
        Link(*args)


def test_same_interface_twice_connects_once_then_fails(r1):
    a = intf(r1, "Gi1")
    with pytest.raises(DuplicateInterfaceConnectionError):
        Link("L1", interfaces=[a, a])
    assert a.link is not None and a.link.name == "L1"


@pytest.mark.parametrize("kind", [VirtualLink, EmulatedLink, LoopbackLink])
def test_kinds_derive_from_link(kind):
    assert issubclass(kind, Link)
    assert kind.__bases__ == (Link,)


def test_virtual_link_behaves_as_link(r1, r2):
    a, b = intf(r1, "Gi1"), intf(r2, "Gi1")
    link = VirtualLink("V1", interfaces=[a, b])
    assert set(link.devices) == {r1, r2}
    link.disconnect_interface(a)
    assert a.link is None and list(link.interfaces) == [b]


# -- connect and disconnect ---------------------------------------------------------------------

def test_connect_and_disconnect_set_and_clear_the_interface_link(r1):
    a = intf(r1, "Gi1")
    link = Link("L1")
    assert link.connect_interface(a) is None
    assert a.link is link and list(link.interfaces) == [a]
    with pytest.raises(DuplicateInterfaceConnectionError) as err:
        link.connect_interface(a)
    assert (err.value.interface, err.value.link) == ("Gi1", "L1")
    assert link.disconnect_interface(a) is None
    assert a.link is None and list(link.interfaces) == []


def test_disconnecting_an_unknown_interface_raises_and_changes_nothing(r1):
    a = intf(r1, "Gi1")
    other = Link("L2", interfaces=[a])
    link = Link("L1")
    with pytest.raises(LinkError) as err:
        link.disconnect_interface(a)
    assert (err.value.interface, err.value.link) == ("Gi1", "L1")
    assert a.link is other


def test_connecting_to_a_new_link_leaves_the_old_one(r1):
    a = intf(r1, "Gi1")
    first, second = Link("A", interfaces=[a]), Link("B")
    second.connect_interface(a)
    assert a.link is second
    assert list(first.interfaces) == [] and list(second.interfaces) == [a]
    # the old link no longer holds it: disconnecting there fails and leaves the current link alone
    with pytest.raises(LinkError):
        first.disconnect_interface(a)
    assert a.link is second


def test_disconnect_leaves_a_link_that_another_link_set(r1):
    a = intf(r1, "Gi1")
    first = Link("A", interfaces=[a])
    second = Link("B")
    a.link = second  # set by other code, while A still lists it
    first.disconnect_interface(a)
    assert a.link is second


def test_link_holds_interfaces_weakly(r1):
    link = Link("L1")
    link.connect_interface(PhysicalInterface("Gi9", device=r1, attach=False))
    gc.collect()
    assert list(link.interfaces) == []


# -- devices and testbed ------------------------------------------------------------------------

def test_devices_are_distinct(r1, r2):
    link = Link("L1", interfaces=[intf(r1, "Gi1"), intf(r1, "Gi2"), intf(r2, "Gi1")])
    assert sorted(link.devices) == [r1, r2]
    assert isinstance(link.devices, tuple)


def test_interface_without_device_contributes_none_once():
    members = [PhysicalInterface("a"), PhysicalInterface("b")]
    link = Link("L1", interfaces=members)
    assert link.devices == (None,)


def test_testbed_is_found_through_the_devices_on_every_call(r1, r2):
    tb = testbed_module.Testbed("tb", devices=[r1, r2])
    link = Link("L1", interfaces=[intf(r1, "Gi1"), intf(r2, "Gi1")])
    assert link.testbed() is tb
    assert link.testbed() is tb
    assert link.testbed() is tb


def test_testbed_given_at_creation_is_answered_and_not_kept_alive():
    tb = testbed_module.Testbed("tb")
    link = Link("L1", testbed=tb)
    assert link.testbed() is tb
    del tb
    gc.collect()
    assert link.testbed() is None


def test_testbed_of_devices_outside_any_testbed_is_none(r1):
    link = Link("L1", interfaces=[intf(r1, "Gi1")])
    assert link.testbed() is None


# -- name, hash, ordering -----------------------------------------------------------------------

def test_name_assignment_changes_name_and_hash_only(r1):
    a = intf(r1, "Gi1")
    link = Link("L1", interfaces=[a])
    link.name = "L9"
    assert link._name == "L9" and link.name == "L9"
    assert hash(link) == hash("L9")
    assert list(link.interfaces) == [a]


def test_links_sort_by_name():
    links = [Link("c"), Link("a"), VirtualLink("b")]
    assert [l.name for l in sorted(links)] == ["a", "b", "c"]
    assert Link("a") < Link("b") <= Link("c")
    assert Link("b") > Link("a") and Link("b") >= Link("a")


@pytest.mark.parametrize("op", ["<", ">", "<=", ">="])
def test_ordering_against_a_text_is_a_type_error(op):
    with pytest.raises(TypeError):
        eval("Link('a') %s 'a'" % op)


def test_distinct_links_of_one_name_are_not_greater_than_each_other():
    a, b = Link("same"), Link("same")
    assert a != b
    assert not (a < b) and not (b < a)
    assert not (a > b) and not (b > a)
    assert not (a >= b) and not (a <= b)
    assert a <= a and a >= a


# -- features -----------------------------------------------------------------------------------

def test_add_and_remove_feature_call_the_hooks():
    link = Link("L1")
    feature = Recorder()
    link.add_feature(feature)
    link.add_feature(feature)
    assert link.features == {feature}
    assert feature.calls == [("added", link), ("added", link)]
    link.remove_feature(feature)
    assert link.features == set()
    assert feature.calls[-1] == ("removed", link)


def test_add_feature_of_the_wrong_kind_is_an_assertion():
    link = Link("L1")

    class Hooked(InterfaceFeature):
        def _on_added_from_link(self, link):  # pragma: no cover - must not run
            raise RuntimeError("called")

    with pytest.raises(AssertionError):
        link.add_feature(Hooked())
    assert link.features == set()


def test_remove_feature_not_attached_is_a_key_error():
    feature = Recorder()
    with pytest.raises(KeyError):
        Link("L1").remove_feature(feature)
    assert feature.calls == []


def test_registration_sets_the_named_attribute_on_each_device(r1, r2):
    link = Link("L1", interfaces=[intf(r1, "Gi1"), intf(r2, "Gi1")])
    feature = Recorder(register_name={"devices": "vlan_feature"})
    link.add_feature(feature)
    assert r1.vlan_feature is feature and r2.vlan_feature is feature
    link.remove_feature(feature)
    assert r1.vlan_feature is None and r2.vlan_feature is None


def test_registration_on_dict_values_and_plain_objects(r1):
    class Holder:
        pass

    link = Link("L1")
    link.table = {"x": Holder(), "y": Holder()}
    link.single = Holder()
    feature = Recorder(register_name={"table": "mark", "single": "mark"})
    link.add_feature(feature)
    assert all(v.mark is feature for v in link.table.values())
    assert link.single.mark is feature


def test_registration_failure_is_logged_and_the_next_pair_applies(r1, caplog):
    link = Link("L1", interfaces=[intf(r1, "Gi1")])
    feature = Recorder(register_name={"no_such_attribute": "x", "devices": "mark"})
    with caplog.at_level(logging.WARNING, logger="pelorin.conf.base.link"):
        link.add_feature(feature)
    assert r1.mark is feature
    assert any("no_such_attribute" in r.getMessage() for r in caplog.records)


def test_register_name_none_raises_after_attaching():
    link = Link("L1")
    feature = Recorder()
    feature.register_name = None
    with pytest.raises(AttributeError):
        link.add_feature(feature)
    assert link.features == {feature}
    assert feature.calls == [("added", link)]


def test_find_features():
    link = Link("L1")
    f1, f2 = Recorder(), Recorder()
    link.add_feature(f1)
    assert link.find_features() == [f1]
    assert sorted(link.find_features(iterable=[f1, f2]), key=id) == sorted([f1, f2], key=id)
    assert link.find_features(iterable=[]) == []


# -- interface search ---------------------------------------------------------------------------

def test_find_interfaces_returns_active_interfaces_in_order(r1, r2):
    a, b, c = intf(r1, "Gi1"), intf(r2, "Gi1"), intf(r2, "Gi2")
    link = Link("L1", interfaces=[a, b, c])
    assert link.find_interfaces() == [a, b, c]
    b.obj_state = "inactive"
    assert link.find_interfaces() == [a, c]
    assert link.find_interfaces(obj_state="inactive") == [b]
    assert len(link.find_interfaces(count=1)) == 1
    assert link.find_interfaces(name="Gi2") == [c]
    assert link.find_interfaces(cls=LoopbackInterface) == []
    assert link.find_interfaces(lambda i: i.device is r1) == [a]


def test_find_interfaces_default_class_is_the_interface_base(r1):
    assert inspect.signature(Link.find_interfaces).parameters["cls"].default is None
    a = intf(r1, "Gi1")
    assert Link("L1").find_interfaces(iterable=[object(), a, "Gi1"]) == [a]


# -- loopback links -----------------------------------------------------------------------------

def test_loopback_interface_builds_its_own_link(r1):
    lo = LoopbackInterface("Loopback0", device=r1)
    assert isinstance(lo._link, LoopbackLink)
    assert lo.link is lo._link
    assert lo.link.name == "R1:Loopback0"
    assert list(lo.link.interfaces) == [lo]


def test_loopback_link_gets_the_device_testbed(r1):
    tb = testbed_module.Testbed("tb", devices=[r1])
    lo = LoopbackInterface("Loopback0", device=r1)
    assert lo.link.testbed() is tb


def test_loopback_interface_not_attached_still_gets_its_link(r1):
    lo = LoopbackInterface("Loopback0", device=r1, attach=False)
    assert "Loopback0" not in r1.interfaces
    assert lo.link.name == "R1:Loopback0"


def test_loopback_interface_with_a_given_link_ends_on_its_loopback_link(r1):
    given = Link("L1")
    lo = LoopbackInterface("Loopback0", device=r1, links=[given])
    assert lo.link is lo._link
    # an interface lies on one link: it left the given link for its own
    assert list(given.interfaces) == []


def test_loopback_interface_needs_a_device():
    with pytest.raises(AttributeError):
        LoopbackInterface("Loopback0")


@pytest.mark.parametrize("interfaces", [None, []], ids=["none", "empty"])
def test_empty_loopback_link(interfaces):
    link = LoopbackLink("x", interfaces=interfaces)
    assert list(link.interfaces) == []


def test_loopback_link_with_two_interfaces_raises(r1):
    a, b = intf(r1, "Gi1"), intf(r1, "Gi2")
    with pytest.raises(Exception) as err:
        LoopbackLink("x", interfaces=[a, b])
    assert type(err.value) is Exception and err.value.args == ()
    assert a.link is None


def test_loopback_link_connect_checks(r1):
    phys = intf(r1, "Gi1")
    empty = LoopbackLink("x")
    with pytest.raises(LoopbackConnectionTypeError):
        empty.connect_interface(phys)
    lo1 = LoopbackInterface("Loopback1", device=r1)
    lo2 = LoopbackInterface("Loopback2", device=r1)
    with pytest.raises(SingleLoopbackConnectionError):
        lo1.link.connect_interface(phys)
    with pytest.raises(SingleLoopbackConnectionError):
        lo1.link.connect_interface(lo2)
    own = lo1.link
    own.disconnect_interface(lo1)
    own.connect_interface(lo2)
    assert list(own.interfaces) == [lo2] and lo2.link is own
