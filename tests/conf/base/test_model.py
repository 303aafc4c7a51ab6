"""The object-model modules as a whole: what each one loads, the warnings module, and the
operations wrapped by the logging decorator."""

import subprocess
import sys
import textwrap

import pytest

import pelorin.conf.base.warnings as warnings_module
from pelorin.conf.base.device import Device
from pelorin.conf.base.interface import BaseInterface, LoopbackInterface
from pelorin.conf.base.link import Link, LoopbackLink
from pelorin.conf.base import testbed as testbed_module


def loaded_after(statement):
    """The object-model modules in sys.modules after running `statement` in a fresh interpreter."""
    code = textwrap.dedent("""
        import sys
        %s
        names = ("device", "interface", "link", "testbed", "warnings")
        print(" ".join(n for n in names if "pelorin.conf.base." + n in sys.modules))
    """) % statement
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return out.stdout.split()


@pytest.mark.parametrize("module, loaded", [
    ("warnings", ["warnings"]),
    ("link", ["link"]),
    ("interface", ["interface", "link", "warnings"]),
    ("device", ["device", "interface", "link", "warnings"]),
    ("testbed", ["device", "interface", "link", "testbed", "warnings"]),
])
def test_what_each_module_loads(module, loaded):
    assert loaded_after("import pelorin.conf.base.%s" % module) == loaded


def test_link_first_then_interface_works():
    assert loaded_after("import pelorin.conf.base.link as l; l.Link('x').find_interfaces()") == \
        ["interface", "link", "warnings"]


def test_warnings_module():
    category = warnings_module.PelorinLibsConfNotAvailableWarning
    assert warnings_module.__doc__ == "Warnings related to base classes"
    assert category.__bases__ == (UserWarning,)
    assert category.__doc__ == "pelorin_libs.conf module is not available"
    assert category.__module__ == "pelorin.conf.base.warnings"
    own = {k for k in vars(warnings_module) if not k.startswith("__")}
    assert own == {"PelorinLibsConfNotAvailableWarning"}


WRAPPED = {
    Device: ["find_interfaces", "add_feature", "remove_feature", "find_features",
             "_on_added_from_testbed", "_on_removed_from_testbed"],
    BaseInterface: ["_on_added_from_device", "_on_removed_from_device", "_on_added_from_link",
                    "_on_removed_from_link", "add_feature", "remove_feature", "find_features"],
    Link: ["connect_interface", "disconnect_interface", "find_interfaces", "add_feature",
           "remove_feature", "find_features"],
    LoopbackLink: ["connect_interface"],
    testbed_module.Testbed: ["find_devices", "find_links", "find_interfaces", "find_features"],
}
PLAIN = {
    Device: ["__init__", "parse", "learn", "connect", "learn_management"],
    BaseInterface: ["__init__", "build_config", "build_unconfig"],
    Link: ["__init__", "testbed", "__lt__"],
    LoopbackInterface: ["__init__"],
    testbed_module.Testbed: ["__init__", "object_instances", "set_active_interfaces"],
}


@pytest.mark.parametrize("cls", list(WRAPPED), ids=lambda c: c.__name__)
def test_operations_wrapped_by_the_logging_decorator(cls):
    for name in WRAPPED[cls]:
        member = cls.__dict__[name]
        assert hasattr(member, "__wrapped__"), name
        assert member.__name__ == name and member.__module__ == cls.__module__
    for name in PLAIN.get(cls, []):
        assert not hasattr(cls.__dict__[name], "__wrapped__"), name


@pytest.mark.parametrize("cls, method", [
    (Device, "parse"), (Device, "find_interfaces"), (BaseInterface, "find_features"),
    (Link, "connect_interface"), (testbed_module.Testbed, "set_active_interfaces"),
])
def test_methods_carry_their_names(cls, method):
    func = cls.__dict__[method]
    assert func.__qualname__ == "%s.%s" % (cls.__name__, method)
    assert func.__module__ == cls.__module__


def test_subclassing_from_python_without_calling_the_initialiser():
    class Bare(Device):
        def __init__(self):
            pass

    bare = Bare()
    assert isinstance(bare, Device) and bare.features is None and bare.obj_state == "active"

    class MyLink(Link):
        def connect_interface(self, interface):
            self.seen = interface
            return super().connect_interface(interface)

    intf = LoopbackInterface.__mro__[1]("Gi1")  # a VirtualInterface
    link = MyLink("L", interfaces=[intf])
    assert link.seen is intf and intf.link is link


def test_kind_checks_are_assertions_skipped_under_optimisation():
    code = textwrap.dedent("""
        import warnings
        warnings.simplefilter("ignore")
        from pelorin.conf.base.base import InterfaceFeature
        from pelorin.conf.base.device import Device
        from pelorin.conf.base.link import Link
        f = InterfaceFeature()
        d = Device("r1"); d.add_feature(f)
        l = Link("L"); l.add_feature(f)
        print(f in d.features and f in l.features)
    """)
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"
