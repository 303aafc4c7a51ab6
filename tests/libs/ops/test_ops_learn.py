"""The sample ops features learned through the object model: Device.learn and system profiles."""

import os

import pytest

from pelorin.conf.base.device import Device
import pelorin.conf.base.testbed as testbed_module
from pelorin.utils.profile import Profile


class Router(Device):
    """A device that never looks for the plug-in class."""


@pytest.fixture
def r1(moraine_recording):
    dev = Router("R1", os="moraine", connections={"replay": {"protocol": "replay", "recording": moraine_recording}})
    dev.connect(via="replay")
    yield dev
    dev.connectionmgr.disconnect_all()


def test_device_learn_builds_the_interface_structure(r1):
    ops = r1.learn("interface")
    assert sorted(ops.info) == ["Ethernet1/1", "Ethernet1/2", "Loopback0", "Management0"]
    assert ops.info["Management0"]["vrf"] == "mgmt"
    assert ops.info["Ethernet1/1"]["ipv4"] == {"10.0.12.1/24": {"ip": "10.0.12.1", "prefix_length": 24}}
    data = ops.to_dict()
    assert data["device"] == "R1" and data["info"] == ops.info and type(data["info"]) is dict


@pytest.mark.parametrize("attributes,entry", [
    (["info[(.*)][oper_status]"], {"oper_status": "up"}),
    (["info[Ethernet1/1][ipv4]"], {"ipv4": {"10.0.12.1/24": {"ip": "10.0.12.1", "prefix_length": 24}}}),
], ids=["every-interface", "one-interface"])
def test_device_learn_keeps_the_key_paths_asked_for(r1, attributes, entry):
    ops = r1.learn("interface", attributes=attributes)
    assert ops.info["Ethernet1/1"] == entry
    if "Ethernet1/1" in attributes[0]:
        assert list(ops.info) == ["Ethernet1/1"]


def test_profile_learns_and_compares_an_ops_feature(r1):
    bed = testbed_module.Testbed("tb")
    bed.add_device(r1)
    pts = {"interface": {"source": {"class": "pelorin.libs.ops.interface.moraine.interface.Interface"},
                         "devices": ["R1"]}}
    snapshot = Profile.learn_features(["interface"], bed, pts_data=pts, file=True)
    learned = snapshot["interface"]["R1"]
    assert learned.info == r1.learn("interface").info
    again = Profile.learn_features(["interface"], bed, pts_data=pts, file=True)
    result = Profile.compare(snapshot, again, pts_data=pts, testbed=bed)
    assert result["interface"] == {"failed": {}, "passed": {"R1": {}}}


@pytest.mark.local
def test_device_learn_on_this_machine():
    dev = Router("host", os="linux", connections={"local": {"protocol": "local"}})
    dev.connect(via="local")
    try:
        ops = dev.learn("interface")
    finally:
        dev.connectionmgr.disconnect_all()
    assert ops.info["lo"]["type"] == "loopback" and ops.info["lo"]["enabled"] is True
    assert ops.info["lo"]["ipv4"]["127.0.0.1/8"] == {"ip": "127.0.0.1", "prefix_length": 8}
    assert set(ops.info) == set(os.listdir("/sys/class/net"))
