"""The testbed loader Pelorin.init: a testbed file becomes the system's objects."""
import pathlib

import pytest

from olvane.topology import loader
from olvane.topology.exceptions import TestbedLoadError
from pelorin.conf import Pelorin
from pelorin.conf.base.device import Device
from pelorin.conf.base.interface import BaseInterface
from pelorin.conf.base.testbed import Testbed as SystemTestbed

pytestmark = pytest.mark.filterwarnings("ignore:Community-based Pelorin version not available")

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "testbed.yaml"


def test_example_testbed_loads_into_system_objects():
    tb = Pelorin.init(str(EXAMPLE))
    assert isinstance(tb, SystemTestbed) and tb.name == "demo"
    assert sorted(tb.devices) == ["R1", "localhost"]
    r1 = tb.devices["R1"]
    assert isinstance(r1, Device) and r1.os == "moraine" and r1.testbed is tb
    assert all(isinstance(i, BaseInterface) and i.device is r1 for i in r1.interfaces.values())
    assert r1.interfaces["Management0"].vrf == "mgmt"
    assert r1.custom["abstraction"] == {"order": ["os"]}
    r1.connect()
    try:
        assert "Moraine Network OS" in r1.execute("show version")
    finally:
        r1.disconnect()


def test_dictionary_and_loaded_testbeds():
    data = {"devices": {"R1": {"os": "moraine", "connections": {"local": {"protocol": "local"}}}}}
    tb = Pelorin.init(data)
    assert isinstance(tb.devices["R1"], Device)
    framework = loader.load(data)
    converted = Pelorin.init(framework)
    assert isinstance(converted, SystemTestbed) and converted is not framework
    assert Pelorin.init(converted) is converted


def test_bad_testbed_file_names_file_and_item(tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text("devices:\n  R1:\n    os: moraine\n    colour: blue\n"
                   "    connections:\n      local:\n        protocol: local\n")
    with pytest.raises(TestbedLoadError) as err:
        Pelorin.init(str(bad))
    assert str(bad) in str(err.value) and "R1" in str(err.value) and "colour" in str(err.value)
