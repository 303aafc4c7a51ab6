"""The common device sections: connect and disconnect of every mapped device."""

import logging
import threading

import pytest

from olvane.caseloom.signals import ResultSignal
from pelorin.harness import _stagework


class FakeDevice:
    """A device whose connections open and close in memory; `fail` makes `connect` raise."""

    def __init__(self, name, type="router", connections=None, fail=None, barrier=None,
                 management=None):
        self.name = name
        self.type = type
        self.connections = connections or {"a": {"protocol": "ssh"}}
        self.mapping = {}
        self.custom = {}
        self.open = {}
        self.fail = fail
        self.barrier = barrier
        self.management = management
        self.management_interface = None
        self.learned = []

    def connect(self, alias=None, via=None, pool_size=None):
        if self.barrier is not None:
            # every device waits here until all have arrived: they connect at the same time
            self.barrier.wait(timeout=30)
        if self.fail:
            raise ConnectionError(self.fail)
        self.open[alias] = via or "a"
        return type("Conn", (), {"via": via or "a"})()

    def disconnect(self, alias=None):
        if alias not in self.open:
            raise ValueError("no connection %r" % alias)
        del self.open[alias]

    def learn_management(self, connection_ip):
        self.learned.append(connection_ip)
        if isinstance(self.management, Exception):
            raise self.management
        self.management_interface = self.management


class Section:
    """The running section: its parent holds the mapping datafile."""

    def __init__(self, names):
        self.parent = type("Script", (), {})()
        self.parent.mapping_data = {"devices": {name: {} for name in names}}
        self.parent.url = "http://docs.invalid"

    def errored(self, reason=None, goto=None, from_exception=None):
        raise ResultSignal("errored", reason, goto, from_exception)


@pytest.fixture
def box(caplog):
    """The text the sections log (their summary boxes included)."""
    caplog.set_level(logging.INFO)
    return lambda: caplog.text


def test_connect_runs_every_device_at_once_and_reports_each(bed, box):
    barrier = threading.Barrier(3)
    devices = [FakeDevice(n, barrier=barrier) for n in ("R3", "R1", "R2")]
    tgn = FakeDevice("tg1", type="tgn")
    section = Section(["R3", "tg1", "R1", "R2"])
    section.parent.mapping_data["devices"]["R1"]["pool_size"] = 2
    _stagework.connect(section, bed(tgn, *devices), None)
    assert all(d.open == {"cli": "a"} for d in devices)
    assert tgn.open == {}
    text = box()
    assert "This subsection is not supported for TGN device 'tg1'" in text
    assert "'Testbed file': R3, R1, R2" in text
    assert "Connected with alias 'cli' using connection 'a' with '2' connection pool" in text
    assert "Connection to this device has not been established - This is expected" in text
    assert "Device 'R1' does not have a management interface configured which could be found" in text


@pytest.mark.parametrize("parallel", [True, False])
def test_connect_reports_every_failed_device_and_goes_to_cleanup(bed, box, parallel):
    good = FakeDevice("R1")
    refused = FakeDevice("R2", fail="connection refused")
    # the connection opens, but learning its management interface breaks
    broken = FakeDevice("R3", connections={"a": {"ip": "10.0.0.3"}}, management=KeyError("no sdk"))
    section = Section(["R1", "R2", "R3"])
    with pytest.raises(ResultSignal) as info:
        _stagework.connect(section, bed(good, refused, broken), None, parallel=parallel)
    assert info.value.reason == ("Failed to establish connection to R2, R3. "
                                 "Please check summary table for details")
    assert info.value.goto == ["common_cleanup"]
    assert good.open == {"cli": "a"}
    text = box()
    assert "Failed to establish connection, connection refused. Scroll up for tracebacks." in text
    assert "Failed to establish connection, 'no sdk'. Scroll up for tracebacks." in text
    assert "ConnectionError: connection refused" in text  # the traceback
    assert "Connected with alias 'cli' using connection 'a'" in text


@pytest.mark.parametrize("parallel", [True, False])
def test_connect_reports_an_error_whose_text_is_not_utf8(bed, box, parallel):
    odd = "refused by name-\udcff"  # a lone surrogate: a name from the file system that is not UTF-8
    with pytest.raises(ResultSignal) as info:
        _stagework.connect(Section(["R1"]), bed(FakeDevice("R1", fail=odd)), None, parallel=parallel)
    assert info.value.reason == "Failed to establish connection to R1. Please check summary table for details"
    text = box()
    assert "ConnectionError: %s\n" % odd in text  # the traceback
    assert "Failed to establish connection, %s. Scroll up for tracebacks." % odd in text


def test_connect_learns_management_over_the_first_address_that_yields_one(bed, box):
    device = FakeDevice("R1", connections={"a": {"protocol": "ssh"}, "b": {"ip": "2001:db8::1"},
                                           "c": {"ip": "10.1.1.1"}}, management="mgmt0")
    _stagework.connect(Section(["R1"]), bed(device), None)
    assert device.learned == ["2001:0db8:0000:0000:0000:0000:0000:0001"]
    assert "Device 'R1' management interface is 'mgmt0'" in box()


def test_connect_reports_a_device_left_without_connections(bed, box, monkeypatch):
    monkeypatch.setattr(_stagework, "connect_device", lambda device, pool, netconf, info: device)
    with pytest.raises(ResultSignal) as info:
        _stagework.connect(Section(["R1"]), bed(FakeDevice("R1")), None)
    assert "to R1." in info.value.reason
    assert "Connection to 'R1' is not successfull" in box()


@pytest.mark.parametrize("kind", ["tgn", "ixia"])
def test_excluded_types_are_left_alone_but_upper_case_is_not_excluded(bed, box, kind):
    excluded, upper = FakeDevice("ix1", type=kind), FakeDevice("R1", type=kind.upper())
    section = Section(["ix1", "R1"])
    testbed = bed(excluded, upper)
    _stagework.connect(section, testbed, None)
    _stagework.disconnect(section, testbed, None)
    assert excluded.open == {} and upper.open == {}
    text = box()
    assert text.count("This subsection is not supported for TGN device 'ix1'") == 2
    assert "Disconnected with alias 'cli'" in text
    assert "Disconnection to this device has not been executed - This is expected" in text


def test_disconnect_goes_on_past_a_bad_alias_and_raises_at_the_end(bed, box):
    r1, r2 = FakeDevice("R1"), FakeDevice("R2")
    r1.open = {"cli": "a"}
    r1.mapping = {"netconf": "nc", "cli": "cli", "tgn": "t"}  # "nc" was never opened
    r2.open = {"cli": "a", "nc": "b"}
    r2.mapping = {"netconf": "nc", "cli": "cli"}
    with pytest.raises(ValueError) as info:
        _stagework.disconnect(Section(["R2", "R1"]), bed(r1, r2), None)
    assert str(info.value) == ("'netconf' was provided in the mapping_datafile but does not "
                               "exists in the testbed file")
    assert isinstance(info.value.__cause__, ValueError)
    assert r1.open == {} and r2.open == {}
    text = box()
    # devices in name order, kinds in their fixed order
    assert text.index("Disconnected with alias 'cli'") < text.index("Failed to disconnect alias 'netconf'")
    assert text.count("Disconnected with alias") == 3


def test_unknown_mapped_device_is_a_key_error(bed):
    with pytest.raises(KeyError):
        _stagework.connect(Section(["R9"]), bed(FakeDevice("R1")), None)


def test_error_patterns_go_to_the_worker_with_the_device_time_outs():
    def service():
        return type("Service", (), {"error_pattern": [], "timeout": None})()

    device = FakeDevice("R1")
    device.custom = {"execute_timeout": 300}
    device.configure, device.execute = service(), service()
    worker = type("Worker", (), {})()
    worker.configure, worker.execute = service(), service()
    _stagework._error_patterns(device, worker=worker)
    assert worker.execute.timeout == 300 and worker.configure.timeout is None
    assert worker.configure.error_pattern == worker.execute.error_pattern != []
    assert device.execute.error_pattern == []


class PluginDevice:
    def __init__(self, name, plugin=None, connected=True, fails=False):
        self.name = name
        if plugin is not None:
            self.debug_plugin = plugin
        self.connected, self.fails, self.commands = connected, fails, []

    def is_connected(self):
        return self.connected

    def execute(self, command, reply=None):
        if self.fails:
            raise RuntimeError("device refused")
        self.commands.append((command, reply))


class FailingSection(Section):
    def failed(self, reason=None, goto=None, from_exception=None):
        raise ResultSignal("failed", reason, goto, from_exception)


def test_delete_plugin_deletes_each_connected_devices_plugin(bed):
    r1, r2, r3 = PluginDevice("R1", "dbg-1.0.tar"), PluginDevice("R2"), PluginDevice("R3", "p", False)
    _stagework.delete_plugin(FailingSection([]), bed(r1, r2, r3), None, None)
    assert [c for c, _ in r1.commands] == ["delete dbg-1.0.tar"]
    assert r2.commands == [] and r3.commands == []
    (statement,) = r1.commands[0][1].statements
    # only the confirmation that names this plugin is answered
    assert statement.regex.match("Do you want to delete bootflash:dbg-1.0.tar? [y/n]")
    assert not statement.regex.match("Do you want to delete *? [y/n]")


@pytest.mark.parametrize("plugin, cause", [
    ("a b", ValueError), ("*", ValueError), ("../x", ValueError), ("x\ny", ValueError),
    ("ok.bin", RuntimeError),
])
def test_delete_plugin_failure_fails_the_section(bed, plugin, cause):
    device = PluginDevice("R1", plugin, fails=True)
    with pytest.raises(ResultSignal) as info:
        _stagework.delete_plugin(FailingSection([]), bed(device), None, None)
    assert info.value.reason == "Unable to delete debug plugin from device R1"
    assert isinstance(info.value.from_exception, cause)


@pytest.mark.parametrize("mapping, used", [({}, "replay"), ({"cli": "replay"}, "replay")],
                         ids=["no-mapping", "mapped"])
def test_the_connection_summary_names_the_connection_used(mapping, used):
    import os
    from pelorin.conf import Pelorin
    from pelorin.harness.utils import connect_device
    examples = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples")
    device = Pelorin.init(os.path.join(examples, "testbed.yaml")).devices["R1"]
    device.mapping = dict(mapping)
    info = {}
    connect_device(device, summary_information=info)
    try:
        assert info["connected"] == [("cli", used, None)]
    finally:
        device.disconnect_all()
