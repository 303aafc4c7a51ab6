"""A configuration feature of the sample moraine library, built with CliConfigBuilder and applied
to a recorded device's configure."""
import pathlib

import pytest

from pelorin.conf import Pelorin
from pelorin.conf.base.config import CliConfig
from pelorin.libs.conf.moraine.features import Ospf

pytestmark = pytest.mark.filterwarnings("ignore:Community-based Pelorin version not available")

EXAMPLE = pathlib.Path(__file__).resolve().parents[3] / "examples" / "testbed.yaml"

FULL = """\
router ospf 1
 router-id 1.1.1.1
 area 0
  network 10.0.12.0/24
  interface Ethernet1/1
   cost 10
   passive
   exit
  exit
 area 1
  stub
  exit
 exit"""


@pytest.fixture
def r1():
    tb = Pelorin.init(str(EXAMPLE))
    device = tb.devices["R1"]
    device.connect()
    yield device
    device.disconnect()


@pytest.fixture
def ospf(r1):
    feature = Ospf(1, router_id="1.1.1.1")
    r1.add_feature(feature)
    area = feature.device_attr[r1].area_attr["0"]
    area.networks = ["10.0.12.0/24"]
    area.interface_attr["Ethernet1/1"].cost = 10
    area.interface_attr["Ethernet1/1"].passive = True
    feature.device_attr["R1"].area_attr["1"].stub = True
    return feature


def test_build_config_text(ospf, r1):
    configs = ospf.build_config(apply=False)
    assert list(configs) == ["R1"]
    assert isinstance(configs["R1"], CliConfig) and configs["R1"].device is r1
    assert str(configs["R1"]) == FULL


def test_build_config_applies_to_the_device(ospf, r1):
    ospf.build_config()
    assert r1.cli.configured == [line.strip() for line in FULL.splitlines()]


@pytest.mark.parametrize(
    "attributes, text",
    [
        (None, "no router ospf 1"),
        ("device_attr__R1", "no router ospf 1"),
        ("device_attr__*__router_id", "router ospf 1\n no router-id 1.1.1.1\n exit"),
        ("device_attr__*__area_attr__1", "router ospf 1\n no area 1\n exit"),
        ("device_attr__*__area_attr__0__interface_attr__Ethernet1/1__cost",
         "router ospf 1\n area 0\n  interface Ethernet1/1\n   no cost 10\n   exit\n  exit\n exit"),
        ({"device_attr": {"*": {"area_attr": {"0": {"networks": ["10.0.12.0/24"],
                                                    "interface_attr": {"Ethernet1/1": None}}}}}},
         "router ospf 1\n area 0\n  no network 10.0.12.0/24\n  no interface Ethernet1/1\n  exit\n exit"),
        ("device_attr__*__area_attr__0__interface_attr__Ethernet1/1__hello_interval", ""),
    ],
    ids=["whole-process", "whole-device", "one-line", "whole-area", "nested-line", "network-and-interface",
         "nothing-set-drops-every-submode"],
)
def test_build_unconfig_text(ospf, attributes, text):
    assert str(ospf.build_unconfig(apply=False, attributes=attributes)["R1"]) == text


def test_values_are_inherited_per_device(ospf, r1):
    ospf.device_attr["R1"].router_id = "9.9.9.9"
    text = str(ospf.build_config(apply=False, attributes="device_attr__*__router_id")["R1"])
    assert text == "router ospf 1\n router-id 9.9.9.9\n exit"
    assert ospf.router_id == "1.1.1.1"


def test_build_unconfig_applies(ospf, r1):
    ospf.build_unconfig(attributes="device_attr__*__area_attr__1")
    assert r1.cli.configured == ["router ospf 1", "no area 1", "exit"]
    ospf.build_unconfig()
    assert r1.cli.configured[-1] == "no router ospf 1"
