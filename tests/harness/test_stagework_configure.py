"""The configure section: the file-transfer server, template and copy items applied in rounds,
and their verification."""

import functools
import logging
import re

import pytest

from olvane.caseloom import CommonSetup
from olvane.caseloom.signals import ResultSignal
from olvane.utils.fileserver import FileServer
from pelorin.harness import _stagework
from pelorin.utils.summary import Summary

CHECKS = """
ATTEMPTS = []


def ok(device):
    return True


def flaky(device, marker):
    ATTEMPTS.append(marker)
    if len(ATTEMPTS) == 1:
        raise RuntimeError("not yet")
    return True


def never(device):
    return False
"""


@pytest.fixture(autouse=True)
def checks(tmp_path, monkeypatch):
    """A module of verification callables, importable as `stagechecks`."""
    folder = tmp_path / "checks"
    folder.mkdir()
    (folder / "stagechecks.py").write_text(CHECKS)
    monkeypatch.syspath_prepend(str(folder))
    monkeypatch.delitem(__import__("sys").modules, "stagechecks", raising=False)


class RecordingDevice:
    """A device whose configuration lands in a file (copies run in worker processes)."""

    def __init__(self, name, record, os="moraine", type="router"):
        self.name, self.os, self.type, self.custom = name, os, type, {}
        self.record = record

    def configure(self, text):
        with open(self.record, "a") as handle:
            handle.write(text + "\n")

    def execute(self, command):
        return ""

    def __str__(self):
        return self.name


class Section:
    def __init__(self, mapped, configs, protocol=None):
        self.parent = type("Script", (), {})()
        self.parent.mapping_data = {"devices": {name: {} for name in mapped}}
        self.parent.url = "http://docs.invalid"
        self.parent.config_data = configs
        self.parent.filetransfer_protocol = protocol
        self.parent.debug_plugin = None

    def _end(self, result, reason=None, goto=None, from_exception=None):
        raise ResultSignal(result, reason, goto, from_exception)

    errored = functools.partialmethod(_end, "errored")
    failed = functools.partialmethod(_end, "failed")
    skipped = functools.partialmethod(_end, "skipped")


class SetupSection(Section, CommonSetup):
    """A section of the common setup: takes the entries of type "setup" only."""


@pytest.fixture
def file_server(tmp_path):
    """An HTTP file server on a loopback port serving tmp_path/served; yields its address."""
    served = tmp_path / "served"
    served.mkdir()
    with FileServer(served) as server:
        yield served, server.address


@pytest.mark.parametrize("servers, requested, expected", [
    ({"scp": {"address": "192.0.2.9"}}, "scp", ("192.0.2.9", "scp")),
    ({"ftp": {"address": "192.0.2.1"}, "tftp": {"address": "192.0.2.2"}}, None, ("192.0.2.2", "tftp")),
    ({"tftp": {"username": "u"}}, None, (None, None)),
    ({}, "", (None, "")),
])
def test_find_protocol(bed, servers, requested, expected):
    section = Section([], None)
    found = _stagework._configure_find_protocol(section, requested, bed(servers=servers), Summary("t", 150))
    assert tuple(found) == expected


@pytest.mark.parametrize("servers, reason", [
    ({}, "\n'http' protocol server must be provided in the testbed file"),
    ({"http": {"username": "u"}}, "A file transfer protocol 'http' has been provided, but no server"),
])
def test_requested_server_that_cannot_be_used_errors_the_section(bed, servers, reason):
    with pytest.raises(ResultSignal) as info:
        _stagework._configure_find_protocol(Section([], None), "http", bed(servers=servers), Summary("t", 150))
    assert info.value.result == "errored" and info.value.reason.startswith(reason)


def test_configure_applies_templates_and_copies_in_rounds(bed, tmp_path, file_server, caplog):
    caplog.set_level(logging.INFO)
    served, address = file_server
    (served / "r1.cfg").write_text("hostname R1-copied")
    (served / "r2.cfg").write_text("hostname R2-copied")
    template = tmp_path / "base.j2"
    template.write_text("interface {{ name }}")
    r1, r2 = (RecordingDevice(n, tmp_path / (n + ".txt")) for n in ("R1", "R2"))
    configs = {"devices": {
        # R1 has two items, R2 one: the second round copies for R1 only, with R1's own utility
        "R1": {1: {"jinja2_config": str(template), "jinja2_arguments": {"name": "Eth1"}},
               2: {"config": "/r1.cfg", "verify": {"method": "stagechecks.ok",
                                                   "max_time": 5, "interval": 1}},
               3: {"config": "/skipped.cfg", "type": "cleanup"}},
        "R2": {1: {"config": "r2.cfg"}}}}
    section = SetupSection(["R1", "R2"], configs, protocol="http")
    testbed = bed(r1, r2, servers={"http": {"address": address, "username": "lab", "password": "s3cret-pw"}})
    _stagework.configure(section, testbed, None)
    assert (tmp_path / "R1.txt").read_text() == "interface Eth1\nhostname R1-copied\n"
    assert (tmp_path / "R2.txt").read_text() == "hostname R2-copied\n"
    assert r1.filetransfer_attributes == {"server_address": address, "protocol": "http", "path": None,
                                          "username": "lab", "password": "s3cret-pw"}
    assert "Configuration applied on the following devices: R1, R2" in caplog.text
    assert "Applying 'http://%s//r1.cfg' on 'R1'" % address in caplog.text
    assert "s3cret-pw" not in caplog.text


@pytest.mark.parametrize("configs, result, reason", [
    (None, "skipped", "No configuration to be applied on any device"),
    # "config" as a device name is no copy entry: a templates-only datafile needs no server
    ({"devices": {"config": {1: {"jinja2_config": "/missing/file.j2"}}}}, "failed", "No such file"),
    ({"devices": {"R1": {1: {"config": "/r1.cfg"}}}}, "errored",
     "To copy the configuration to the devices, a server must be provided in the testbed datafile. "
     "Supported types: tftp"),
    ({"devices": {"R1": {1: {"config": "/r1.cfg", "type": "Setup"}}}}, "failed", None),
])
def test_configure_without_a_server(bed, tmp_path, configs, result, reason, caplog):
    caplog.set_level(logging.INFO)
    devices = [RecordingDevice(n, tmp_path / "x") for n in ("R1", "config")]
    testbed = bed(*devices)
    if result == "failed" and reason is None:  # a bad entry type fails even with a server
        testbed = bed(*devices, servers={"tftp": {"address": "192.0.2.1"}})
        reason = "Configuration 'type' must be either setup or cleanup - not 'Setup'"
    with pytest.raises(ResultSignal) as info:
        _stagework.configure(Section([], configs), testbed, None)
    assert info.value.result == result
    assert reason in info.value.reason
    if "No such file" in reason:
        assert info.value.goto == ["common_cleanup"]
        assert "Provided Jinja2 file is not valid" in caplog.text


def test_copy_that_fails_fails_the_section_naming_the_devices(bed, tmp_path, file_server):
    served, address = file_server
    device = RecordingDevice("R1", tmp_path / "R1.txt")
    section = Section(["R1"], {"devices": {"R1": {1: {"config": "/absent.cfg"}}}}, protocol="http")
    with pytest.raises(ResultSignal) as info:
        _stagework.configure(section, bed(device, servers={"http": {"address": address}}), None)
    assert info.value.result == "failed" and info.value.goto == ["common_cleanup"]
    assert info.value.reason == "Issue while applying the configuration on the devices."



def test_a_configuration_the_device_refuses_is_raised_from_that_error(caplog):
    class Refusing:
        name = "R1"

        def configure(self, text):
            raise ValueError("% Invalid input: " + text)

    expected = r"^Issue while applying the jinja2 configuration on the devices\.$"
    with pytest.raises(Exception, match=expected) as info:
        _stagework.pcall_configure([], {"R1": [{"device": Refusing(), "type": "jinja", "rendered": "bad"}]})
    assert type(info.value) is Exception  # the plain kind, no subclass
    assert isinstance(info.value.__cause__, ValueError) and info.value.__suppress_context__
    assert "% Invalid input: bad" in caplog.text


@pytest.mark.parametrize("args, message", [
    ({"method": "m", "max_time": 5}, "timeout has been provided but 'interval' is missing"),
    ({"max_time": 5}, "timeout has been provided but 'method' is missing"),
    ({"method": "m", "max_time": 0, "interval": 1}, "timeout has been provided but 'max_time' is missing"),
    ({"method": "nodots", "max_time": 1, "interval": 1}, "Method name 'nodots' is not a valid one"),
    ({"method": "no.such.module", "max_time": 1, "interval": 1}, "Could not find 'no.such.module'"),
    ({"method": "stagechecks.never", "max_time": 0.05, "interval": 0.01},
     "stagechecks.never failed to verify the configuration"),
])
def test_verification_errors(args, message):
    with pytest.raises(Exception, match="^" + re.escape(message)) as info:
        _stagework.verify_configuration(object(), args)
    assert type(info.value) is Exception  # the plain kind, no subclass


def test_verification_retries_after_an_error(caplog):
    args = {"method": "stagechecks.flaky", "max_time": 30, "interval": 0.01,
            "parameters": {"marker": "m"}}
    _stagework.verify_configuration(object(), args)
    assert __import__("stagechecks").ATTEMPTS == ["m", "m"]
    assert "has raised an exception - Trying again\nnot yet" in caplog.text


@pytest.fixture
def run_log(tmp_path):
    """Everything logged in this process and in the workers it forks, as one text."""
    path = tmp_path / "run.log"
    handler = logging.FileHandler(str(path))
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    yield lambda: (handler.flush(), path.read_text())[1]
    root.removeHandler(handler)
    handler.close()


@pytest.mark.local
def test_copy_to_a_linux_device_runs_through_its_shell_with_the_server_password(bed, tmp_path, run_log):
    from pelorin.conf.base.device import Device
    served = tmp_path / "served"
    served.mkdir()
    marker = tmp_path / "applied.txt"
    # a linux device's configuration is shell commands, one per line
    (served / "host.cfg").write_text("echo first > '%s'\necho second >> '%s'\n" % (marker, marker))
    password = "pw-" + "7e1d\"q\\uote"  # a password with characters that need quoting
    device = Device("host", os="linux", connections={"local": {"protocol": "local"}})
    device.connect(via="local")
    try:
        with FileServer(served, username="lab", password=password) as server:
            section = SetupSection(["host"], {"devices": {"host": {1: {"config": "/host.cfg"}}}},
                                   protocol="http")
            testbed = bed(device, servers={"http": {"address": server.address, "username": "lab",
                                                    "password": password}})
            _stagework.configure(section, testbed, None)
            assert marker.read_text() == "first\nsecond\n"
            # the same copy with a wrong password is refused by the server, and says so
            testbed.servers["http"]["password"] = "wrong"
            (served / "host.cfg").write_text("echo third >> '%s'\n" % marker)
            with pytest.raises(ResultSignal) as info:
                _stagework.configure(section, testbed, None)
            assert info.value.result == "failed"
    finally:
        device.disconnect_all()
    assert marker.read_text() == "first\nsecond\n"
    log = run_log()
    assert "curl -K - -fsS" in log  # the copy ran on the device
    assert "401" in log
    assert password not in log and "7e1d" not in log


def test_the_copy_log_names_the_device_not_its_object_text(bed, tmp_path, file_server, caplog):
    class ObjectText(RecordingDevice):
        def __str__(self):
            return "<Device '%s' at 0x7f0000001234>" % self.name

    caplog.set_level(logging.INFO)
    served, address = file_server
    (served / "r1.cfg").write_text("hostname R1-copied")
    r1 = ObjectText("R1", tmp_path / "R1.txt")
    section = SetupSection(["R1"], {"devices": {"R1": {1: {"config": "/r1.cfg"}}}}, protocol="http")
    testbed = bed(r1, servers={"http": {"address": address, "username": "lab", "password": "pw-0b1c"}})
    _stagework.configure(section, testbed, None)
    assert "Applying 'http://%s//r1.cfg' on 'R1'" % address in caplog.text
    assert "0x7f0000001234" not in caplog.text
