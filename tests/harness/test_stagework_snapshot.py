"""The configuration snapshot of the common setup and its check in the common cleanup."""

import logging
import os
import pickle

import pytest

from olvane.caseloom import CommonCleanup, CommonSetup, results
from olvane.caseloom.signals import ResultSignal
from pelorin.harness import _stagework
from pelorin.utils.config import Config

RUNNING = """\
Current configuration : 812 bytes
Wed Mar 13 14:02:11.372 UTC
Load for five secs: 3%/0%; one minute: 4%
Time source is NTP, 14:02:11.372 UTC Wed Mar 13 2024
hostname {name}
interface Ethernet1/1
 description uplink
 ip address 10.0.12.1 255.255.255.0
"""


class Router:
    """A moraine device whose commands are answered from `outputs`; each command it runs is also
    written to `record` (the snapshots run in worker processes, so memory would not show it)."""

    def __init__(self, name, record, type="router", os="moraine", fail=None):
        self.name, self.type, self.os, self.platform, self.custom = name, type, os, None, {}
        self.record = str(record)
        self.outputs = {"show running-config": RUNNING.format(name=name)}
        self.fail = fail or {}

    def execute(self, command):
        with open(self.record, "a") as handle:
            handle.write("%s: %s\n" % (self.name, command))
        for start, error in self.fail.items():
            if command.startswith(start):
                raise error
        if command.startswith("copy running-config "):
            return "Copy complete"
        if command not in self.outputs:
            raise RuntimeError("% Invalid input detected at '^' marker.")
        return self.outputs[command]


class Script:
    def __init__(self, mapped, config_data=None):
        self.uid, self.parent = "script", None
        self.parameters = {}
        self.url = "http://docs.invalid"
        self.mapping_data = {"devices": {name: {} for name in mapped}}
        self.config_data = config_data if config_data is not None else {}


@pytest.fixture
def record(tmp_path):
    path = tmp_path / "commands.txt"
    path.write_text("")
    return path


@pytest.fixture
def box(caplog):
    """The log lines of the sections, as (level, text) pairs."""
    caplog.set_level(logging.INFO)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records]


def run(body, section, testbed, *args):
    """The section's result and reason, as the test engine would record them."""
    try:
        body(section, testbed, section.parent, None, *args)
    except ResultSignal as signal:
        return signal.result, signal.reason
    return results.Passed, None


def text_of(box):
    return "\n".join(text for _, text in box())


def test_setup_snapshots_mapped_devices_and_leaves_generators_alone(bed, record, box):
    r1, r2, tg = Router("R1", record), Router("R2", record), Router("tg1", record, type="tgn")
    script = Script(["R2", "tg1", "R1"])
    section = CommonSetup(parent=script, uid="common_setup")
    assert run(_stagework.check_config, section, bed(r1, r2, tg)) == (results.Passed, None)
    configs = script.parameters["configs"]
    assert sorted(configs) == ["R1", "R2"]
    assert "hostname R2" in configs["R2"].config
    assert configs["R1"].config["interface Ethernet1/1"]["description uplink"] == {}
    assert pickle.loads(pickle.dumps(configs)) == configs
    assert sorted(record.read_text().splitlines()) == ["R1: show running-config", "R2: show running-config"]
    assert section.check_config_summary["tg1"] == (
        "Skipped configuration check, subsection is not supported for TGN devices")
    text = text_of(box)
    assert "Check config Summary" in text
    assert "* Summary for device: R1" in text and "Successfully saved configuration snapshot" in text


@pytest.mark.parametrize("devices,saved", [
    ({"R1": {"file_name": "r1.cfg"}, "R2": {}}, ["R1: copy running-config flash:r1.cfg"]),
    ("R1,R2", []),
    (["R1", "R2"], []),
], ids=["options", "text", "list"])
def test_setup_takes_only_the_selected_devices(bed, record, box, devices, saved):
    r1, r2, r3 = Router("R1", record), Router("R2", record), Router("R3", record)
    script = Script(["R3", "R2", "R1"])
    section = CommonSetup(parent=script, uid="common_setup")
    assert run(_stagework.check_config, section, bed(r1, r2, r3), devices)[0] is results.Passed
    assert sorted(script.parameters["configs"]) == ["R1", "R2"]
    copies = [line for line in record.read_text().splitlines() if "copy" in line]
    assert copies == saved
    assert section.check_config_summary["R3"] == (
        "Skipped configuration check, device is not in the provided devices list: 'R1, R2'")


@pytest.mark.parametrize("devices,message", [
    ("R1, R2", "' R2' is not a valid device"),
    ("R1,", "'' is not a valid device"),
    (["R9"], "'R9' is not a valid device"),
    ({"R1": "r1.cfg"}, "The options of device 'R1' must be a dictionary, not str"),
], ids=["blank-after-comma", "trailing-comma", "unknown", "options-not-a-dictionary"])
def test_setup_refuses_a_selection_it_cannot_take(bed, record, devices, message):
    script = Script(["R1", "R2"])
    section = CommonSetup(parent=script, uid="common_setup")
    with pytest.raises(ValueError) as info:
        _stagework.check_config(section, bed(Router("R1", record), Router("R2", record)), script, None, devices)
    assert str(info.value) == message
    assert "configs" not in script.parameters
    assert record.read_text() == ""


@pytest.mark.parametrize("r2,kept,cause", [
    (dict(fail={"show": ConnectionError("session dropped")}), False, "session dropped"),
    (dict(fail={"copy": RuntimeError("flash: is full")}), True, "flash: is full"),
    (dict(os="plan9"), False, "'ConfigureSnapshotCommand' not found"),
], ids=["command", "file-save", "no-platform-library"])
def test_setup_reports_the_failed_device_and_keeps_the_others(bed, record, box, r2, kept, cause):
    devices = bed(Router("R1", record), Router("R2", record, **r2), Router("R3", record))
    devices.devices["R2"].file_name = "r2.cfg"
    script = Script(["R1", "R2", "R3"])
    section = CommonSetup(parent=script, uid="common_setup")
    result, reason = run(_stagework.check_config, section, devices)
    assert (result, reason) == (results.Errored, "Issue while taking configuration snapshot on one of the "
                                                 "devices, check summary table for details")
    configs = script.parameters["configs"]
    # a snapshot whose file save failed is still the device's configuration
    assert sorted(configs) == (["R1", "R2", "R3"] if kept else ["R1", "R3"])
    message = section.check_config_summary["R2"][0]
    assert message.startswith("Failed to save configuration snapshot ") and cause in message
    errors = [text for level, text in box() if level == "ERROR"]
    assert any(cause in line for line in errors)
    assert section.check_config_summary["R3"] == "Successfully saved configuration snapshot"


class NoCommand:
    """A platform without a snapshot command."""

    @classmethod
    def from_device(cls, device, packages=None):
        command = type("Command", (), {"command": None})
        libs = type("Libs", (), {"configure_snapshot_command": type("M", (), {"ConfigureSnapshotCommand": command})})
        return type("Lookup", (), {"sdk": type("Sdk", (), {"libs": type("L", (), {"abstracted_libs": libs})})})


def test_platform_without_snapshot_command_counts_as_taken_and_is_not_compared(bed, record, box, monkeypatch):
    monkeypatch.setattr(_stagework, "Lookup", NoCommand)
    r1 = Router("R1", record)
    r1.file_name = "r1.cfg"
    script = Script(["R1"])
    assert run(_stagework.check_config, CommonSetup(parent=script), bed(r1))[0] is results.Passed
    assert script.parameters["configs"] == {"R1": "N/A"}
    assert record.read_text() == ""  # nothing ran on the device, no file saved
    cleanup = CommonCleanup(parent=script)
    assert run(_stagework.check_post_config, cleanup, bed(r1), script.parameters["configs"])[0] is results.Passed
    assert ("WARNING", "Could not diff configuration for device 'R1'") in box()


def setup_then_cleanup(bed, devices, script, change=None):
    """Run the setup snapshot, apply `change` to the devices, run the cleanup check."""
    testbed = bed(*devices)
    assert run(_stagework.check_config, CommonSetup(parent=script), testbed)[0] is results.Passed
    if change:
        change(testbed.devices)
    return run(_stagework.check_post_config, CommonCleanup(parent=script), testbed, script.parameters["configs"])


def reword(name, old, new):
    def change(devices):
        device = devices[name]
        device.outputs["show running-config"] = device.outputs["show running-config"].replace(old, new)
    return change


@pytest.mark.parametrize("old,new", [
    ("812 bytes", "907 bytes"),
    ("five secs: 3%", "five secs: 9%"),
    ("Time source is NTP, 14:02:11.372", "Time source is NTP, 18:40:02.001"),
    ("Wed Mar 13 14:02:11.372 UTC", "Thu Mar 14 09:00:00.5 UTC"),
], ids=["current-configuration", "load", "time-source", "time-stamp"])
def test_cleanup_passes_when_only_excluded_lines_changed(bed, record, box, old, new):
    script = Script(["R2", "R1"])
    result = setup_then_cleanup(bed, [Router("R1", record), Router("R2", record)], script, reword("R1", old, new))
    assert result == (results.Passed, None)
    assert sorted(script.parameters["post_configs"]) == ["R1", "R2"]
    text = text_of(box)
    assert "Check Post configuration Summary" in text
    assert text.index("* Summary for device: R1") < text.index("* Summary for device: R2")


@pytest.mark.parametrize("old,new", [
    ("hostname R1", "hostname R1-new"),
    # made of the letters of day and month names, but no time stamp
    ("hostname R1", "ride aura 12 10:20:30.400 ABC"),
    ("hostname R1", "x|ime source ntp"),
], ids=["hostname", "not-a-time-stamp", "not-a-time-source"])
def test_cleanup_fails_on_a_changed_line_and_shows_it(bed, record, box, old, new):
    result, reason = setup_then_cleanup(bed, [Router("R1", record), Router("R2", record)], Script(["R1", "R2"]),
                                        reword("R1", old, new))
    assert (result, reason) == (results.Failed, "Comparison of Configuration in Common Setup and Common "
                                                "Cleanup has been modified.  Check the summary table for "
                                                "more details")
    errors = "\n".join(text for level, text in box() if level == "ERROR")
    assert "+%s" % new in errors and "-%s" % old in errors
    # the difference is shown under the device that has it, the other device as unchanged
    text = text_of(box)
    text = text[text.index("Check Post configuration Summary"):]
    assert text.index("* Summary for device: R1") < text.index("+%s" % new) < text.index(
        "* Summary for device: R2") < text.index("shows no difference")


def test_cleanup_uses_the_datafile_exclusions(bed, record):
    script = Script(["R1"], config_data={"exclude_config_check": ["(hostname .*)"]})
    assert setup_then_cleanup(bed, [Router("R1", record)], script,
                              reword("R1", "hostname R1", "hostname other")) == (results.Passed, None)


def test_cleanup_difference_beats_a_failed_new_snapshot(bed, record, box):
    def change(devices):
        reword("R1", "uplink", "downlink")(devices)
        devices["R2"].fail = {"show": TimeoutError("no prompt")}
    result, _ = setup_then_cleanup(bed, [Router("R1", record), Router("R2", record)], Script(["R1", "R2"]), change)
    assert result is results.Failed


def test_cleanup_is_passx_when_only_a_new_snapshot_failed(bed, record, box):
    def change(devices):
        devices["R2"].fail = {"show": TimeoutError("no prompt")}
    script = Script(["R1", "R2"])
    result, reason = setup_then_cleanup(bed, [Router("R1", record), Router("R2", record)], script, change)
    assert (result, reason) == (results.Passx, "Post configuration snapshot is missing for one of the devices "
                                               "but a snapshot was taken in the Common Setup, Check summary "
                                               "table for details")
    assert sorted(script.parameters["post_configs"]) == ["R1"]
    errors = [text for level, text in box() if level == "ERROR"]
    assert any("Failed to save configuration snapshot no prompt" in e for e in errors)
    assert any("Configuration snapshot was taken in Common Setup but failed while taking in the Common "
               "Cleanup" in e for e in errors)


def test_cleanup_errors_naming_the_device_whose_comparison_raised(bed, record, box):
    r1, r2, r3 = Router("R1", record), Router("R2", record), Router("R3", record)
    script = Script(["R1", "R2", "R3"])
    # R1's setup value is of another type than its new snapshot: no comparison can be made
    configs = {"R1": {"hostname R1": {}}, "R2": Config(RUNNING.format(name="R2")),
               "R3": Config(RUNNING.format(name="R3"))}
    result, reason = run(_stagework.check_post_config, CommonCleanup(parent=script), bed(r1, r2, r3), configs)
    assert result is results.Errored
    assert "R1" in reason and "R2" not in reason and "R3" not in reason
    lines = box()
    assert ("ERROR", "Could not diff configuration for device 'R1'") in lines
    errors = "\n".join(text for level, text in lines if level == "ERROR")
    assert "Both object are not of the same type" in errors
    # the devices after it are still compared and reported
    text = text_of(box)
    assert "* Summary for device: R2" in text and "* Summary for device: R3" in text


@pytest.mark.parametrize("configs", [None, {}], ids=["none", "empty"])
def test_cleanup_skips_without_a_setup_snapshot(bed, record, configs):
    script = Script(["R1"])
    result = run(_stagework.check_post_config, CommonCleanup(parent=script), bed(Router("R1", record)), configs)
    assert result == (results.Skipped, "No initial configuration was taken in Common Setup")
    assert "post_configs" not in script.parameters
    assert record.read_text() == ""


def test_cleanup_leaves_generators_out(bed, record, box):
    r1, tg = Router("R1", record), Router("tg1", record, type="tgn")
    script = Script(["R1", "tg1"])
    configs = {"R1": Config(RUNNING.format(name="R1")), "tg1": Config("x")}
    assert run(_stagework.check_post_config, CommonCleanup(parent=script), bed(r1, tg), configs)[0] is results.Passed
    assert "tg1" not in record.read_text()
    text = text_of(box)
    assert "Verify configuration snapshot is not supported for TGN device" in text
    assert ("Configuration snapshot was taken in Common Setup but no snapshot was taken in the Common "
            "Cleanup") in text


def test_file_server_password_stays_out_of_logs_and_snapshots(bed, record, box):
    secret = "pw-Zq81x"
    devices = [Router("R1", record), Router("R2", record, fail={"copy": RuntimeError("no space")})]
    for device in devices:
        device.filetransfer_attributes = {"server_address": "127.0.0.1", "username": "u", "password": secret}
        device.file_name = "saved.cfg"
    script = Script(["R1", "R2"])
    run(_stagework.check_config, CommonSetup(parent=script), bed(*devices))
    run(_stagework.check_post_config, CommonCleanup(parent=script), bed(*devices), script.parameters["configs"])
    assert secret not in text_of(box)
    assert secret.encode() not in pickle.dumps(script.parameters)


JOB_SUBSECTIONS = """\
setup:
  sections:
    connect:
      method: pelorin.harness.commons.connect
    check_config:
      method: pelorin.harness.commons.check_config
  order: [connect, check_config]
cleanup:
  sections:
    check_post_config:
      method: pelorin.harness.commons.check_post_config
    disconnect:
      method: pelorin.harness.commons.disconnect
  order: [check_post_config, profile_show_version_post, disconnect]
"""

JOB_PTS = """\
show version:
  devices: [R1]
"""


def test_harness_job_snapshots_profiles_and_checks_at_the_end(tmp_path, monkeypatch, capfd):
    """The sections in a whole job on the example testbed: the recorded router and this machine."""
    from olvane import taskwell
    from pelorin.harness import main as hmain
    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "examples")
    monkeypatch.setattr(taskwell.runtime, "args", [])
    monkeypatch.setattr(taskwell.runtime, "tasks", [])
    monkeypatch.setattr(taskwell.runtime, "_directory", str(tmp_path))
    (tmp_path / "subsections.yaml").write_text(JOB_SUBSECTIONS)
    (tmp_path / "pts.yaml").write_text(JOB_PTS)
    # the job runs its testscript in a process of its own, which inherits this handler
    handler = logging.FileHandler(str(tmp_path / "job.log"))
    logging.getLogger().addHandler(handler)
    try:
        result = hmain.pelorinRun(
            testbed=os.path.join(examples, "testbed.yaml"), max_runtime=180,
            trigger_datafile=os.path.join(examples, "harness", "trigger_datafile.yaml"),
            verification_datafile=os.path.join(examples, "harness", "verification_datafile.yaml"),
            subsection_datafile=str(tmp_path / "subsections.yaml"),
            pts_datafile=str(tmp_path / "pts.yaml"), pts_features=["show version"],
            trigger_uids="TriggerShutNoShutEthernet", verification_uids="VerifyInterfacesUp")
    finally:
        logging.getLogger().removeHandler(handler)
        handler.close()
    captured = capfd.readouterr()
    assert result == "passed", captured.out
    report = captured.out[captured.out.index("Results report"):]
    for uid in ("check_config", "profile_show_version_pre", "check_post_config", "profile_show_version_post"):
        assert uid in report
    log = (tmp_path / "job.log").read_text()
    assert "Check config Summary" in log and "Check Post configuration Summary" in log
    assert "show version PTS Summary" in log


@pytest.mark.local
def test_linux_host_snapshot_and_saved_file(bed, tmp_path):
    """A real shell: the host's snapshot is taken over its connection and saved where asked."""
    from pelorin.conf.base.device import Device
    host = Device("host", os="linux", type="server", connections={"local": {"protocol": "local"}},
                  custom={"default_dir": str(tmp_path / "saved dir")})
    (tmp_path / "saved dir").mkdir()
    host.connect(via="local", log_stdout=False)
    try:
        script = Script(["host"])
        section = CommonSetup(parent=script)
        assert run(_stagework.check_config, section, bed(host), {"host": {"file_name": "host.cfg"}})[0] \
            is results.Passed
        lines = (tmp_path / "saved dir" / "host.cfg").read_text().splitlines()
        assert lines and lines[0].split()[0] == "lo"
        assert any(key.startswith("lo ") for key in script.parameters["configs"]["host"].config)
        host.file_name = "../escape.cfg"
        assert run(_stagework.check_config, section, bed(host))[0] is results.Errored
        assert "'../escape.cfg' is not a plain file name" in section.check_config_summary["host"][0]
        assert not (tmp_path / "escape.cfg").exists()
    finally:
        host.connectionmgr.disconnect_all()
