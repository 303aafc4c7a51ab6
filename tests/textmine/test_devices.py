import os

import pytest

from pelorin.conf.base.sprinkler import InterfaceName, Ip
from pelorin.textmine import core, oper_check, oper_fill
from pelorin.truthkit import NotPredicate, Prerequisite


def test_prerequisite_of_checks_on_the_recorded_router(moraine):
    up = oper_check(moraine, "interfaces", [("intf.name", "Ethernet1/1"), ("intf.oper_status", "up")])
    down = oper_check(moraine, "interfaces", [("intf.name", "Ethernet1/2"), ("intf.protocol", "up")])
    assert Prerequisite(up, NotPredicate(down), timeout=10)()
    routes = oper_fill(moraine, "routes", [("route.prefix", "10.0.23.0/24"), ("route.nexthop", None),
                                           ("route.interface", None)])
    assert routes() and core.ext_dictio["R1"]["route.nexthop"] == "10.0.12.2"
    assert core.ext_dictio["R1"]["route.interface"] == "Ethernet1/1"


@pytest.mark.local
def test_checks_and_fills_on_this_machine():
    from olvane.topology import Device

    dev = Device("host", os="linux", connections={"local": {"protocol": "local"}})
    dev.connect(via="local")
    try:
        assert oper_check(dev, "uname", [("uname.kernel_name", os.uname().sysname)])()
        fill = oper_fill(dev, "links", [("link.name", "lo"), ("link.mtu", None), ("link.state", None)])
        assert fill() and core.ext_dictio["host"]["link.mtu"].isdigit()
        free = InterfaceName.loopback(type("D", (), {"name": "host", "interfaces": {"lo0": 1}})(), "lo")
        assert free == "lo1"
        ip = Ip("192.0.2.0", 24)
        assert str(ip.next_ip()) == "192.0.2.1/24"
    finally:
        dev.disconnect_all()


@pytest.mark.local
def test_the_testscript_example_runs(capsys):
    import importlib.util

    path = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples", "testscript_checks.py")
    spec = importlib.util.spec_from_file_location("testscript_checks", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    assert example.main(["testscript_checks"]) == 0
    out = capsys.readouterr().out
    assert "=== R1: ready" in out and "new interface Loopback1 with 10.99.0.1/24" in out
    assert "=== localhost: ready" in out and "new interface lo0 with 10.99.1.1/24" in out
