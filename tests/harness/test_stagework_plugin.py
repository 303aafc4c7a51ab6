"""The debug plugin of a run: copied onto each device with its file-transfer settings, deleted
at the end of the run."""

import functools
import logging

import pytest

from olvane.caseloom.signals import ResultSignal
from pelorin.conf.base.device import Device
from pelorin.harness import _stagework
from wirelet.core.errors import SubCommandFailure

SERVER = "127.0.0.1:8080"  # a replayed device copies nothing over the network

RECORDING = """
hostname: R1
os: moraine
prompt: "R1#"
commands:
  copy http://lab@%(server)s/plugins/dbg-1.0.bin flash:dbg-1.0.bin:
    output: "Copy complete, 2048 bytes"
    dialog:
      - prompt: "Password:"
        reply: %(password)s
      - prompt: "Destination filename [dbg-1.0.bin]?"
  delete dbg-1.0.bin:
    output: ""
    dialog:
      - prompt: "Do you want to delete flash:dbg-1.0.bin? [confirm]"
        reply: "y"
"""


class Section:
    def __init__(self, mapped, plugin):
        self.parent = type("Script", (), {})()
        self.parent.mapping_data = {"devices": {name: {} for name in mapped}}
        self.parent.debug_plugin = plugin

    def _end(self, result, reason=None, goto=None, from_exception=None):
        raise ResultSignal(result, reason, goto, from_exception)

    failed = functools.partialmethod(_end, "failed")


def http(password="pw-71c"):
    """The testbed's file server, as the recorded router knows it."""
    return {"http": {"address": SERVER, "username": "lab", "password": password, "path": "/plugins/"}}


@pytest.fixture
def router(tmp_path):
    recording = tmp_path / "r1.yaml"
    recording.write_text(RECORDING % {"server": SERVER, "password": "pw-71c"})
    device = Device("R1", os="moraine", connections={"a": {"protocol": "replay",
                                                           "recording": str(recording)}})
    device.connect(via="a", log_stdout=False)
    yield device
    device.disconnect_all()


def test_plugin_is_copied_by_the_device_and_deleted_at_the_end(bed, tmp_path, router, caplog):
    caplog.set_level(logging.INFO)
    plugin = tmp_path / "dbg-1.0.bin"
    plugin.write_bytes(b"\x7fPLUGIN")
    section = Section(["R1"], str(plugin))
    testbed = bed(router, servers=http())
    _stagework.set_filetransfer_argument(section, testbed, SERVER, "http")
    # the device fetched it from the server's path and answered its password and file prompts
    assert router.debug_plugin == "dbg-1.0.bin"
    _stagework.delete_plugin(section, testbed, None, None)
    assert "pw-71c" not in caplog.text


def test_a_wrong_server_password_leaves_the_device_without_a_plugin(bed, tmp_path, router):
    plugin = tmp_path / "dbg-1.0.bin"
    plugin.write_bytes(b"x")
    refused = "the reply given at the device prompt 'Password:' is not the one it expects$"
    with pytest.raises(SubCommandFailure, match=refused) as info:
        _stagework.set_filetransfer_argument(Section(["R1"], str(plugin)), bed(router, servers=http("nope")),
                                             SERVER, "http")
    assert "nope" not in str(info.value)
    assert not hasattr(router, "debug_plugin")


@pytest.mark.parametrize("os, plugin, error, message", [
    ("linux", "dbg.bin", NotImplementedError, "^Devices of os 'linux' take no debug plugin$"),
    ("moraine", "dbg 1.bin", ValueError, "^The debug plugin '.*/dbg 1.bin' is not a plain file name$"),
])
def test_plugins_that_cannot_be_copied(bed, tmp_path, os, plugin, error, message):
    path = tmp_path / plugin
    path.write_text("x")
    device = Device("H1", os=os)
    with pytest.raises(error, match=message):
        _stagework.set_filetransfer_argument(Section(["H1"], str(path)), bed(device, servers=http()), SERVER, "http")
    assert not hasattr(device, "debug_plugin")
