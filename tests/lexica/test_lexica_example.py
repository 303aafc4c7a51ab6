"""The bundled sample parser parses its recording, and validates it."""
import importlib.util
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "..", "examples", "parsers", "show_interfaces_brief.py")


@pytest.fixture(scope="module")
def sample():
    spec = importlib.util.spec_from_file_location("sample_show_interfaces_brief", SAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_recording_parses(sample):
    parsed = sample.parse_recording()
    assert len(parsed["interface"]) == 6
    assert parsed["interface"]["Ethernet1/3"] == {
        "status": "admin-down", "protocol": "down", "mtu": 1500,
        "counters": {"in_pkts": 0, "out_pkts": 0, "in_errors": 0, "out_errors": 0},
    }
    assert parsed["interface"]["Loopback0"]["ipv4"] == {"192.0.2.1/32": {"ip": "192.0.2.1", "prefix_length": 32}}


def test_a_bad_row_fails_validation(sample, tmp_path):
    bad = tmp_path / "bad.txt"
    bad.write_text("Ethernet9/9   unassigned   up   up   20   1   1   0   0\n")
    with pytest.raises(Exception, match="^Parser ShowInterfacesBrief schema checking failed\n") as info:
        sample.parse_recording(str(bad))
    # the message names the failing key path
    assert "interface.Ethernet9/9." in str(info.value)


def test_the_device_is_asked_when_no_output_is_given(sample):
    class Device:
        def execute(self, command):
            assert command == "show interfaces brief"
            with open(sample.RECORDING) as f:
                return f.read()

    assert sample.ShowInterfacesBrief(Device()).parse() == sample.parse_recording()


def test_script_prints_json():
    out = subprocess.run([sys.executable, SAMPLE], check=True, capture_output=True, text=True).stdout
    # An editable install may report a rebuild first: the JSON starts at the first "{" line.
    assert json.loads(out[out.index("{\n"):])["interface"]["mgmt0"]["mtu"] == 1500
