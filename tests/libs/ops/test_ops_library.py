import json
import os

import pytest

from olvane.topology import Device
from pelorin.libs.parser.utils import get_parser
from pelorin.ops.utils import OpsNotFound, get_ops, get_ops_exclude, get_ops_features

import pelorin.libs.ops as ops_pkg

class ParsingDevice(Device):
    """A topology device that parses through the parser library, as the object model's device does."""

    def parse(self, command, **kwargs):
        parser, values = get_parser(command, self)
        return parser(self.cli).parse(**dict(kwargs, **values))


@pytest.fixture
def moraine(moraine_recording):
    dev = ParsingDevice("R1", os="moraine",
                        connections={"replay": {"protocol": "replay", "recording": moraine_recording}})
    dev.connect(via="replay")
    yield dev
    dev.disconnect_all()


def test_features_are_the_library_sub_packages():
    assert get_ops_features() == ["interface", "routing"]


@pytest.mark.parametrize("os_name", ["moraine", "linux"])
def test_get_ops_picks_the_class_of_the_device_os(os_name):
    cls = get_ops("interface", Device("d", os=os_name))
    assert cls.__name__ == "Interface" and cls.__module__ == "pelorin.libs.ops.interface.%s.interface" % os_name


@pytest.mark.parametrize("feature,device,words", [
    ("bgp", Device("d", os="moraine"), "Could not find ops 'bgp'"),
    ("interface", Device("d", os="other"), "for os 'other'"),
    ("interface", Device("d"), "has no 'os'"),
    ("../x", Device("d", os="moraine"), "is not an ops feature"),
], ids=["unknown-feature", "unknown-os", "no-os", "not-a-name"])
def test_get_ops_failures_are_lookup_errors(feature, device, words):
    with pytest.raises(OpsNotFound, match=words):
        get_ops(feature, device)


def test_exclude():
    assert "in_pkts" in get_ops_exclude("interface", Device("d", os="moraine"))


def test_moraine_interface_learn(moraine):
    ops = get_ops("interface", moraine)(moraine)
    ops.learn()
    info = ops.info
    assert sorted(info) == ["Ethernet1/1", "Ethernet1/2", "Loopback0", "Management0"]
    assert info["Management0"]["vrf"] == "mgmt"
    assert info["Ethernet1/1"]["ipv4"] == {"10.0.12.1/24": {"ip": "10.0.12.1", "prefix_length": 24}}
    assert info["Ethernet1/2"]["enabled"] is False
    data = ops.to_dict()
    assert data["device"] == "R1" and data["info"] == info
    json.dumps(data)


@pytest.mark.parametrize("options,entry", [
    ({"attributes": ["info[(.*)][vrf]"]}, {"vrf": "default"}),
    ({"attributes": ["info[Ethernet1/1][oper_status]", "info[(.*)][vrf]"]}, {"vrf": "default", "oper_status": "up"}),
    ({"commands": ["show ip interface brief"]}, {"vrf": "default"}),
], ids=["attribute-path", "two-paths", "command"])
def test_attributes_and_commands_narrow_learning(moraine, options, entry):
    ops = get_ops("interface", moraine)(moraine, **options)
    ops.learn()
    assert ops.info["Ethernet1/1"] == entry
    assert "attributes" not in ops.to_dict()


def test_moraine_routing_learn_every_vrf(moraine):
    ops = get_ops("routing", moraine)(moraine)
    ops.learn()
    vrfs = ops.info["vrf"]
    assert sorted(vrfs) == ["default", "mgmt"]
    default = vrfs["default"]["address_family"]["ipv4"]["routes"]
    assert default["0.0.0.0/0"]["next_hop"]["next_hop_list"][1] == {
        "index": 1, "next_hop": "10.0.12.2", "outgoing_interface": "Ethernet1/1"}
    assert default["10.0.23.0/24"]["metric"] == 20
    assert sorted(vrfs["mgmt"]["address_family"]["ipv4"]["routes"]) == ["198.51.100.0/24", "198.51.100.10/32"]
    assert not hasattr(ops, "_interface_vrf")


@pytest.mark.local
def test_linux_interface_learn_on_this_machine():
    dev = ParsingDevice("host", os="linux", connections={"local": {"protocol": "local"}})
    dev.connect(via="local")
    try:
        ops = get_ops("interface", dev)(dev)
        ops.learn()
    finally:
        dev.disconnect_all()
    assert ops.info["lo"]["type"] == "loopback"
    assert "127.0.0.1/8" in ops.info["lo"]["ipv4"]


def test_ops_index_matches_the_library():
    with open(os.path.join(ops_pkg.__path__[0], "ops.json")) as fh:
        index = json.load(fh)
    assert index["tokens"] == ["linux", "moraine"]
    for feature in get_ops_features():
        for token, record in index[feature].items():
            cls = get_ops(feature, Device("d", os=token))
            assert record["class_name"] == cls.__name__ and record["uid"] == cls.__name__.lower()
            assert record["doc"] == cls.__doc__
            assert record["module_name"] == "%s.%s" % (feature, feature)
