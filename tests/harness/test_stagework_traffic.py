"""The traffic-generator sections, run by the test engine on simulated traffic generators."""

import inspect
import logging
import os
import types

import pytest
import yaml

from olvane.caseloom import steps as engine_steps
from olvane.caseloom.container import CommonCleanup, CommonSetup
from olvane.caseloom import script as engine_script
from olvane.caseloom.sections import Subsection
from olvane.taskwell import runtime
from pelorin.conf import Pelorin
from pelorin.harness import _stagework, commons
from pelorin.harness.exceptions import PelorinTgnError
from pelorin.harness.main import Pelorin as Harness

GENERATOR = "pelorin.libs.trafficgen.TrafficGenerator"
DOC = "For more information visit Pelorin traffic section http://docs.invalid/userguide/harness/user/traffic.html"
TCL_KEYS = ("tgn_skip_configuration", "tgn_enable", "tgn_traffic_convergence_threshold",
            "tgn_reference_rate_threshold", "tgn_first_sample_threshold", "tgn_disable_traffic_post_execution",
            "tgn_traffic_loss_recovery_threshold", "tgn_traffic_loss_tolerance_percentage",
            "tgn_enable_traffic_loss_check", "tgn_config_post_device_config", "tgn_profile_snapshot_threshold",
            "tgn_routing_threshold", "tgn_port_list", "tgn_arp_wait_time", "tgntcl_enable_arp",
            "tgntcl_learn_after_n_samples", "tgntcl_stream_sample_rate_percentage", "tgntcl_wait_multiplier")
STREAMS = {"east": {"source": "1/1", "destination": "1/2", "rate": 1000},
           "west": {"source": "1/2", "destination": "1/1", "rate": 500, "loss": 1.0}}


def traffic_file(path, streams=STREAMS):
    path.write_text(yaml.safe_dump({"traffic_streams": streams}))
    return str(path)


@pytest.fixture
def run_dir(tmp_path, monkeypatch):
    directory = tmp_path / "run"
    directory.mkdir()
    # the run directory itself, not the property: reading the property outside a job gives the
    # working directory, and putting that back would pin every later task's report there
    monkeypatch.setattr(runtime, "_directory", str(directory))
    return directory


@pytest.fixture
def causes(monkeypatch):
    """Each step of the engine keeps the exception its result call carried, as `cause`."""
    signal = engine_steps.Step._signal

    def keep(self, result, reason=None, goto=None, from_exception=None, data=None):
        self.cause = from_exception
        signal(self, result, reason, goto, from_exception, data)

    monkeypatch.setattr(engine_steps.Step, "_signal", keep)


@pytest.fixture
def logged(caplog):
    caplog.set_level(logging.INFO)
    return lambda level=logging.INFO: [r.getMessage() for r in caplog.records
                                       if r.name == "pelorin.harness._stagework" and r.levelno == level]


class Run:
    """A testbed of simulated generators (and a router), and a testscript with the harness's
    default traffic settings, its mapping and configuration datafiles."""

    def __init__(self, tmp_path, names=("tg1",), mapped=None, router=False):
        devices = {name: {"type": "tgn", "connections": {"tgn": {"class": GENERATOR}}} for name in names}
        if router:
            devices["R1"] = {"type": "router", "os": "moraine",
                             "connections": {"cli": {"protocol": "ssh", "ip": "127.0.0.1"}}}
        self.testbed = Pelorin.init({"devices": devices})
        # the testbed's search answers in no fixed order: the generators come in the order named
        search = self.testbed.find_devices
        self.testbed.find_devices = lambda *a, **kw: sorted(
            search(*a, **kw), key=lambda d: list(devices).index(d.name))
        self.script = engine_script.TestScript(types.ModuleType("traffic_job"))
        defaults = {name: p.default for name, p in inspect.signature(Harness.run).parameters.items()
                    if name.startswith("tgn")}
        for name, value in defaults.items():
            if name not in TCL_KEYS or name in ("tgn_port_list", "tgn_arp_wait_time"):
                setattr(self.script, name, value)
        self.script.tgn_check_traffic_streams = []
        self.script.tgn_keys = {key: defaults[key] for key in TCL_KEYS}
        self.script.url = "http://docs.invalid"
        self.config = traffic_file(tmp_path / "traffic.yaml")
        mapped = names if mapped is None else mapped
        self.script.mapping_data = {"devices": {n: {"context": "tgn", "mapping": {"tgn": "tgn"}} for n in mapped}}
        self.script.config_data = {"devices": {n: {"traffic": {"config": self.config}} for n in names}}
        self.script.parameters["testbed"] = self.testbed

    def device(self, name="tg1"):
        return self.testbed.devices[name]

    def generator(self, name="tg1", alias="cli"):
        return getattr(self.device(name), alias)

    def run(self, body, cleanup=False):
        container = (CommonCleanup if cleanup else CommonSetup)(parent=self.script)
        section = Subsection(types.MethodType(body, container), parent=container)
        section.run()
        return section


def steps_of(section):
    return [(s.description, s.result.name, s.reason) for s in section.steps]


def calls(generator, *names):
    return [(n, kw) for n, kw in generator.calls if not names or n in names]


# ---- traffic start --------------------------------------------------------------------------

def test_start_runs_every_stage_with_the_default_settings(tmp_path, run_dir, logged):
    run = Run(tmp_path)
    section = run.run(_stagework.initialize_traffic)
    assert section.result.name == "passed"
    assert steps_of(section) == [
        ("Connect to traffic generator device 'tg1'", "passed",
         "Successfully connected to traffic generator device 'tg1'"),
        ("Load configuration and assign ports on traffic generator device 'tg1'", "passed",
         "Successfully loaded static configuration file onto traffic generator device 'tg1' and assigned ports"),
        ("Start protocols on traffic generator device 'tg1'", "passed",
         "Successfully started all protocols on traffic generator device 'tg1'"),
        ("Regenerate traffic streams on traffic generator device 'tg1'", "passed",
         "SKIP: 'tgn_disable_regenerate_traffic' set to True."),
        ("Apply L2/L3 traffic on traffic generator device 'tg1'", "passed",
         "Successfully applied L2/L3 traffic on traffic generator device 'tg1'"),
        ("Send ARP/NS packet from traffic generator device 'tg1'", "passed",
         "Successfully sent ARP/NS packet from traffic generator device 'tg1"),
        ("Start L2/L3 traffic on traffic generator device 'tg1'", "passed",
         "Successfully started L2/L3 traffic on traffic generator device 'tg1'"),
        ("Clear all traffic, port, protocol statistics on traffic generator device 'tg1'", "passed",
         "Successfully cleared statistics on traffic generator device 'tg1'"),
        ("Create custom traffic items view 'PELORIN' on traffic generator 'tg1'", "passed",
         "Successfully created custom traffic items view 'PELORIN'on traffic generator device 'tg1'"),
        ("Verify traffic loss (if any) within expected tolerance on traffic generator device 'tg1'", "passed",
         "Traffic outage/loss is within expected thresholds for all traffic streams."),
    ]
    assert calls(run.generator()) == [
        ("connect", {}),
        ("load_configuration", {"configuration": run.config, "wait_time": 60}),
        ("assign_ixia_ports", {"wait_time": 30}),
        ("start_all_protocols", {"wait_time": 120}),
        ("apply_traffic", {"wait_time": 60}),
        ("send_arp", {"wait_time": 60}),
        ("send_ns", {"wait_time": 60}),
        ("start_traffic", {"wait_time": 15}),
        ("clear_statistics", {"wait_time": 15}),
        ("create_pelorin_statistics_view", {"view_create_interval": 30, "view_create_iteration": 10,
                                            "disable_tracking": False, "disable_port_pair": False}),
        ("check_traffic_loss", {"max_outage": 120, "loss_tolerance": 15, "rate_tolerance": 5,
                                "check_iteration": 10, "check_interval": 60, "traffic_streams": [],
                                "outage_dict": {}}),
    ]
    assert run.generator().traffic_running
    info = logged()
    assert info[:2] == ["Connect to traffic generator device and configure/start traffic", DOC]
    assert "Successfully loaded static configuration file onto traffic generator device 'tg1'" in info


@pytest.mark.parametrize("switch, step, op", [
    ("tgn_disable_start_protocols", "Start protocols", "start_all_protocols"),
    ("tgn_disable_apply_traffic", "Apply L2/L3 traffic", "apply_traffic"),
    ("tgn_disable_start_traffic", "Start L2/L3 traffic", "start_traffic"),
    ("tgn_disable_clear_statistics", "Clear all traffic", "clear_statistics"),
    ("tgn_disable_check_traffic_loss", "Verify traffic loss", "check_traffic_loss"),
    ("tgn_disable_assign_ports", "Load configuration", "assign_ixia_ports"),
])
def test_a_switched_off_stage_passes_with_its_skip_text_and_does_nothing(tmp_path, run_dir, switch, step, op):
    run = Run(tmp_path)
    setattr(run.script, switch, True)
    if switch == "tgn_disable_start_traffic":
        run.script.tgn_disable_check_traffic_loss = True  # no traffic runs to check
    section = run.run(_stagework.initialize_traffic)
    [(title, result, reason)] = [s for s in steps_of(section) if s[0].startswith(step)]
    assert (result, reason) == ("passed", "SKIP: '%s' set to True." % switch)
    assert calls(run.generator(), op) == []
    assert section.result.name == "passed"


def test_load_switched_off_needs_no_configuration_datafile(tmp_path, run_dir):
    run = Run(tmp_path)
    run.script.tgn_disable_load_configuration = True
    del run.script.config_data
    run.generator  # not connected yet
    section = run.run(_stagework.initialize_traffic)
    assert steps_of(section)[1][1:] == ("passed", "SKIP: 'tgn_disable_load_configuration' set to True.")
    assert calls(run.generator(), "load_configuration", "assign_ixia_ports") == []


def test_regeneration_asks_for_the_streams_and_regenerates_them(tmp_path, run_dir):
    run = Run(tmp_path)
    run.script.tgn_disable_regenerate_traffic = False
    section = run.run(_stagework.initialize_traffic)
    assert steps_of(section)[3][1:] == (
        "passed", "Successfully regenerated all traffic streams on traffic generator device 'tg1'")
    assert calls(run.generator(), "generate_traffic_streams") == [
        ("generate_traffic_streams", {"traffic_streams": ["east", "west"], "wait_time": 30})]


def items(*configs):
    return {"item%d" % i: {"config": c} for i, c in enumerate(configs)}


@pytest.mark.parametrize("change, result, reason", [
    (lambda s: delattr(s, "config_data"), "skipped",
     "Argument 'config_datafile' is not provided in the jobfile or the command line arguments."),
    (lambda s: setattr(s, "config_data", {}), "skipped",
     "Argument 'config_datafile' is not provided in the jobfile or the command line arguments."),
    (lambda s: setattr(s, "config_data", {"devices": {"R9": items("x")}}), "skipped",
     "Device 'tg1' configuration information not provided in config_datafile"),
    (lambda s: setattr(s, "config_data", {"devices": {"tg1": items("a", "b")}}), "failed",
     "Multiple configuration files found for device 'tg1'\nOnly single configuration file loading is supported"),
    # an entry without items is not "multiple" files
    (lambda s: setattr(s, "config_data", {"devices": {"tg1": {}}}), "failed",
     "No configuration file found for device 'tg1' in config_datafile\nExactly one configuration file must be given"),
    (lambda s: setattr(s, "config_data", {"devices": {"tg1": None}}), "failed",
     "No configuration file found for device 'tg1' in config_datafile\nExactly one configuration file must be given"),
], ids=["no-datafile", "empty-datafile", "device-missing", "two-items", "no-items", "empty-entry"])
def test_the_configuration_datafile_entry_decides_the_section(tmp_path, run_dir, change, result, reason):
    run = Run(tmp_path)
    change(run.script)
    section = run.run(_stagework.initialize_traffic)
    assert (section.result.name, section.reason) == (result, reason)
    assert calls(run.generator(), "load_configuration") == []
    assert [s[0] for s in steps_of(section)][-1].startswith("Load configuration")


@pytest.mark.parametrize("body", [_stagework.initialize_traffic, _stagework.profile_traffic,
                                  _stagework.stop_traffic])
def test_a_run_without_generators_or_with_an_unmapped_one_is_skipped(tmp_path, run_dir, body, logged):
    run = Run(tmp_path, names=(), router=True)
    section = run.run(body)
    assert (section.result.name, section.reason) == ("skipped", "Traffic generator devices not found in testbed YAML")
    assert logged()[1] == DOC

    # the mapped generator is handled in full, then the unmapped one ends the section
    run = Run(tmp_path, names=("tg1", "tg2"), mapped=("tg1",))
    run.device("tg1").connect(via="tgn")
    run.generator("tg1").set_stream("east")  # something to profile
    section = run.run(body)
    assert (section.result.name, section.reason) == ("skipped", "Traffic generator devices not specified in --devices")
    titles = [s[0] for s in steps_of(section)]
    assert titles and all("'tg1" in t for t in titles)
    assert not run.device("tg2").is_connected()


def test_an_inactive_generator_is_not_handled(tmp_path, run_dir):
    run = Run(tmp_path)
    run.device().obj_state = "inactive"
    section = run.run(_stagework.stop_traffic, cleanup=True)
    assert section.reason == "Traffic generator devices not found in testbed YAML"


def test_a_generator_that_raises_fails_its_step_with_the_cause_and_the_others_go_on(tmp_path, run_dir, causes):
    run = Run(tmp_path, names=("tg1", "tg2"))
    run.device("tg1").connect(via="tgn")
    run.generator("tg1").fail("load_configuration", "chassis refused the file")
    section = run.run(_stagework.initialize_traffic)
    assert section.result.name == "failed"
    load = [s for s in section.steps if s.description.startswith("Load configuration")]
    assert [(s.result.name, s.reason) for s in load] == [
        ("failed", "Error while loading static configuration file onto traffic generator device 'tg1'"),
        ("passed", "Successfully loaded static configuration file onto traffic generator device 'tg2' and assigned ports"),
    ]
    assert isinstance(load[0].cause, PelorinTgnError) and str(load[0].cause) == "chassis refused the file"
    assert calls(run.generator("tg1"), "assign_ixia_ports") == []
    assert run.generator("tg2").traffic_running


def test_an_unexpected_error_of_a_generator_is_reported_with_its_type_and_text(tmp_path, run_dir, causes):
    run = Run(tmp_path, names=("tg1", "tg2"))
    run.device("tg1").connect(via="tgn")
    boom = RuntimeError("lost the session")
    run.device("tg1").start_all_protocols = lambda **kw: (_ for _ in ()).throw(boom)
    section = run.run(_stagework.initialize_traffic)
    [step] = [s for s in section.steps if s.description == "Start protocols on traffic generator device 'tg1'"]
    assert (step.result.name, step.reason, step.cause) == (
        "failed", "Error while starting all protocols on traffic generator device 'tg1' "
                  "(RuntimeError: lost the session)", boom)
    assert run.generator("tg2").traffic_running
    assert section.result.name == "failed"


@pytest.mark.parametrize("arp, ns, reason, ns_called", [
    ("fail", None, "Error while sending ARP from traffic generator device 'tg1'", False),
    ("off", "fail", "Error while sending NS packet from traffic generator device 'tg1'", True),
    ("off", "off", None, False),
])
def test_arp_and_ns_are_two_parts_of_one_step(tmp_path, run_dir, logged, arp, ns, reason, ns_called):
    run = Run(tmp_path)
    run.device().connect(via="tgn")
    for part, how in (("arp", arp), ("ns", ns)):
        if how == "fail":
            run.generator().fail("send_" + part, "no reply")
        elif how == "off":
            setattr(run.script, "tgn_disable_send_" + part, True)
    section = run.run(_stagework.initialize_traffic)
    [step] = [s for s in steps_of(section) if s[0].startswith("Send ARP/NS")]
    if reason:
        assert step[1:] == ("failed", reason)
    else:
        assert step[1:] == ("passed", "Successfully sent ARP/NS packet from traffic generator device 'tg1")
        assert calls(run.generator(), "send_arp", "send_ns") == []
    assert bool(calls(run.generator(), "send_ns")) is (ns_called and ns != "off")
    for part, how in (("arp", arp), ("ns", ns)):
        assert (("SKIP: 'tgn_disable_send_%s' set to True." % part) in logged()) is (how == "off")


def test_traffic_loss_beyond_the_tolerance_fails_the_check(tmp_path, run_dir, logged, causes):
    run = Run(tmp_path)
    run.script.tgn_traffic_loss_tolerance = 0.5
    run.script.tgn_stabilization_iteration = 2
    section = run.run(_stagework.initialize_traffic)
    step = section.steps.details[-1]
    assert (step.result.name, step.reason) == ("failed", "Traffic outage/loss observed for configured traffic streams.")
    assert isinstance(step.cause, PelorinTgnError) and "west: loss 1.0% > 0.5%" in str(step.cause)
    assert str(step.cause) in logged(logging.ERROR)


def test_stream_data_gives_streams_their_own_tolerances_and_is_copied(tmp_path, run_dir, logged):
    run = Run(tmp_path)
    run.script.tgn_traffic_loss_tolerance = 0.5
    data = tmp_path / "streams.yaml"
    data.write_text(yaml.safe_dump({"traffic_streams": {"west": {"loss_tolerance": 2}, "north": {}}},
                                   sort_keys=False))
    run.script.tgn_traffic_streams_data = str(data)
    section = run.run(_stagework.initialize_traffic)
    assert steps_of(section)[-1][1:] == (
        "passed", "Traffic outage/loss is within expected thresholds for all traffic streams.")
    [check] = calls(run.generator(), "check_traffic_loss")
    assert check[1]["outage_dict"] == {"traffic_streams": {"west": {"loss_tolerance": 2}, "north": {}}}
    info = logged()
    start = info.index("User has provided outage/tolerance values for the following streams:")
    assert info[start + 1:start + 3] == ["-> west", "-> north"]
    assert logged(logging.ERROR) == [
        "WARNING: Traffic item 'north' was not found in configuration but provided in traffic streams YAML"]
    assert yaml.safe_load((run_dir / "initialize_traffic_stream_data.yaml").read_text()) == yaml.safe_load(data.read_text())


def test_a_missing_stream_data_file_errors_the_check_before_it_runs(tmp_path, run_dir):
    run = Run(tmp_path)
    run.script.tgn_traffic_streams_data = str(tmp_path / "none.yaml")
    section = run.run(_stagework.initialize_traffic)
    assert section.result.name == "errored"
    assert "Traffic stream data file not found" in section.steps.details[-1].reason
    assert calls(run.generator(), "check_traffic_loss") == []


# ---- traffic profile ------------------------------------------------------------------------

def test_every_generator_is_profiled_into_its_own_file_without_a_golden_profile(tmp_path, run_dir):
    run = Run(tmp_path, names=("tg1", "tg2"))
    run.run(_stagework.initialize_traffic)
    section = run.run(_stagework.profile_traffic)
    assert section.result.name == "passed"
    for name in ("tg1", "tg2"):
        assert [s[1:] for s in steps_of(section) if "'%s" % name in s[0]] == [
            ("passed", "Successfully connected to traffic generator device '%s'" % name),
            ("passed", "Saved traffic profile to runtime logs"),
            ("passed", "SKIP: 'tgn_golden_profile' not provided."),
        ]
        assert calls(run.generator(name), "create_traffic_streams_table") == [
            ("create_traffic_streams_table", {"set_golden": True, "clear_stats": False, "clear_stats_time": 15})]
        saved = (run_dir / name / "golden_traffic_profile").read_text()
        assert "Traffic Item" in saved and "east" in saved
        assert calls(run.generator(name), "compare_traffic_profile") == []


def test_the_profile_is_compared_with_the_golden_profile(tmp_path, run_dir, logged, monkeypatch):
    run = Run(tmp_path, names=("tg1", "tg2"))
    run.run(_stagework.initialize_traffic)
    run.run(_stagework.profile_traffic)
    golden = tmp_path / "golden"
    (golden / "main").mkdir(parents=True)
    (golden / "main" / "golden_traffic_profile").write_text((run_dir / "tg1" / "golden_traffic_profile").read_text())
    run.script.tgn_golden_profile = str(golden)
    monkeypatch.setenv("BRANCH", "main")
    run.generator("tg2").set_stream("west", source="1/2", destination="1/1", rate=500, loss=9.0)
    section = run.run(_stagework.profile_traffic)
    compared = [s[1:] for s in steps_of(section) if s[0].startswith("Compare")]
    assert compared == [
        ("passed", "Verified key, values between current traffic profile and golden traffic profile match"),
        ("failed", "Unexpected differences while comparing current traffic to golden traffic profile"),
    ]
    assert any("west: loss 9.0% against golden 1.0%" in line for line in logged(logging.ERROR))
    [(_, kw)] = calls(run.generator("tg1"), "compare_traffic_profile")
    assert (kw["loss_tolerance"], kw["rate_tolerance"]) == (2, 2)
    assert section.result.name == "failed"


def test_a_golden_profile_in_the_run_directory_is_read_before_the_run_saves_its_own(tmp_path, run_dir,
                                                                                 monkeypatch):
    run = Run(tmp_path)
    run.run(_stagework.initialize_traffic)
    run.run(_stagework.profile_traffic)
    # the golden profile named is the very file that the next profile is saved to
    run.script.tgn_golden_profile = str(run_dir)
    monkeypatch.setenv("BRANCH", "tg1")
    run.generator("tg1").set_stream("west", source="1/2", destination="1/1", rate=500, loss=9.0)
    section = run.run(_stagework.profile_traffic)
    compared = [s[1:] for s in steps_of(section) if s[0].startswith("Compare")]
    assert compared == [
        ("failed", "Unexpected differences while comparing current traffic to golden traffic profile")]
    assert "9.0" in (run_dir / "tg1" / "golden_traffic_profile").read_text()


def test_no_comparison_is_made_without_a_profile_or_a_readable_golden_profile(tmp_path, run_dir, monkeypatch):
    run = Run(tmp_path, names=("tg1", "tg2"))
    run.run(_stagework.initialize_traffic)
    monkeypatch.delenv("BRANCH", raising=False)
    run.script.tgn_golden_profile = str(tmp_path)  # a directory, and no branch given
    run.generator("tg1").fail("create_traffic_streams_table", "view not ready")
    section = run.run(_stagework.profile_traffic)
    assert [s[1:] for s in steps_of(section)][1:] == [
        ("failed", "Error while creating snapshot profile of traffic stream configured on traffic generator device 'tg1'"),
        ("failed", "No current traffic profile of traffic generator device 'tg1' to compare to the golden traffic profile"),
        ("passed", "Successfully connected to traffic generator device 'tg2'"),
        ("passed", "Saved traffic profile to runtime logs"),
        ("failed", "Error while unpacking golden traffic profile into table format"),
    ]
    assert calls(run.generator("tg1"), "compare_traffic_profile") == []
    assert calls(run.generator("tg2"), "compare_traffic_profile") == []


def test_profile_clear_switch_is_handed_over_unchanged(tmp_path, run_dir):
    run = Run(tmp_path)
    run.run(_stagework.initialize_traffic)
    run.script.tgn_disable_profile_clear_stats = True
    run.run(_stagework.profile_traffic)
    [(_, kw)] = calls(run.generator(), "create_traffic_streams_table")
    assert kw == {"set_golden": True, "clear_stats": True, "clear_stats_time": 15}


def test_a_generator_name_that_is_no_plain_file_name_is_not_saved(tmp_path, run_dir):
    run = Run(tmp_path, names=("..",))
    run.run(_stagework.initialize_traffic)
    section = run.run(_stagework.profile_traffic)
    assert steps_of(section)[1][1:] == ("failed", "Error while saving golden traffic profile to runtime logs")
    assert sorted(os.listdir(tmp_path)) == ["run", "traffic.yaml"]


# ---- traffic stop ---------------------------------------------------------------------------

@pytest.mark.parametrize("remove", [False, True])
def test_stop_stops_protocols_and_traffic_and_may_remove_the_configuration(tmp_path, run_dir, remove, logged,
                                                                          caplog):
    run = Run(tmp_path)
    run.run(_stagework.initialize_traffic)
    run.generator().calls.clear()
    caplog.clear()
    run.script.tgn_remove_configuration = remove
    section = run.run(_stagework.stop_traffic, cleanup=True)
    expected = [
        ("Connect to traffic generator device 'tg1'", "passed", "Successfully connected to traffic generator device 'tg1'"),
        ("Stop protocols on traffic generator device 'tg1'", "passed",
         "Successfully stopped all protocols on traffic generator device 'tg1'"),
        ("Stop L2/L3 traffic on traffic generator device 'tg1'", "passed",
         "Successfully stopped L2/L3 traffic on traffic generator device 'tg1'"),
    ]
    wanted_calls = [("stop_all_protocols", {"wait_time": 30}), ("stop_traffic", {"wait_time": 15})]
    if remove:
        expected.append(("Remove configuration on traffic generator device 'tg1'", "passed",
                         "Successfully removed configuration on traffic generator device 'tg1'"))
        wanted_calls.append(("remove_configuration", {"wait_time": 30}))
    assert steps_of(section) == expected
    assert calls(run.generator()) == wanted_calls
    assert not run.generator().traffic_running
    assert logged()[:2] == ["Stop protocols and traffic on traffic generator", DOC]


def test_stop_goes_on_after_a_failed_step_and_with_the_next_generator(tmp_path, run_dir, causes):
    run = Run(tmp_path, names=("tg1", "tg2"))
    run.run(_stagework.initialize_traffic)
    run.generator("tg1").fail("stop_all_protocols", "protocol engine busy")
    section = run.run(_stagework.stop_traffic, cleanup=True)
    assert section.result.name == "failed"
    assert steps_of(section)[1][1:] == (
        "failed", "Error while stoping all protocols on traffic generator device 'tg1'")
    assert str(section.steps.details[1].cause) == "protocol engine busy"
    assert not run.generator("tg1").traffic_running and not run.generator("tg2").traffic_running


# ---- Tcl-driven form ------------------------------------------------------------------------

@pytest.fixture
def sleeps(monkeypatch):
    waited = []
    monkeypatch.setattr(_stagework, "time", types.SimpleNamespace(sleep=waited.append))
    return waited


def test_tcl_start_connects_under_the_mapping_alias_and_runs_every_stage(tmp_path, run_dir, sleeps, logged):
    run = Run(tmp_path, names=("tg1", "tg2"))
    run.script.tgn_keys["tgn_routing_threshold"] = 0.5
    run.device("tg1").tgn_routing_threshold = 99  # the run's table wins
    section = run.run(_stagework.initialize_traffic_tcl)
    assert section.result.name == "passed"
    assert steps_of(section)[:9] == [
        ("Connect to TGN 'tg1' and load configuration", "passed", "Successfully connected to TGN tg1"),
        ("Learn traffic configuration on TGN 'tg1'", "passed", "Successfully learnt traffic configuration on TGN tg1"),
        ("Start routing engine on TGN 'tg1'", "passed", "Successfully started routing engine on TGN 'tg1'"),
        ("Initialize TGN ARP, ND, PIM on TGN 'tg1'", "passed", "Successfully initialized ARP, ND, PIM on TGN 'tg1'"),
        ("Start TGN traffic on TGN 'tg1'", "passed", "Successfully started traffic on TGN 'tg1'"),
        ("Collecting first sample of traffic rates on TGN 'tg1'", "passed",
         "Successfully collected first sample of traffic rates on TGN 'tg1'"),
        ("Collect reference traffic rates on TGN 'tg1'", "passed",
         "Successfully collected reference traffic rates on TGN 'tg1'"),
        ("Validate traffic loss (if any) is within expected tolerance: 15.0% on TGN 'tg1'", "passed",
         "Successfully validated traffic loss is within expected tolerance on TGN 'tg1'"),
        ("Connect to TGN 'tg2' and load configuration", "passed", "Successfully connected to TGN tg2"),
    ]
    tcl = run.generator("tg1", alias="tgn")
    assert tcl.calls[0] == ("connect", {"config": run.config})
    assert [c for c in tcl.calls[1:]] == [
        ("learn_traffic_streams", {}), ("start_routing", {}), ("initialize_tgn_ArpNdPim", {}),
        ("start_traffic", {}), ("get_current_packet_rate", {"first_sample": True}),
        ("get_reference_packet_rate", {}), ("check_traffic_loss", {"max_outage": None, "loss_tolerance": None,
                                                                   "rate_tolerance": None, "check_iteration": None,
                                                                   "check_interval": None, "traffic_streams": None,
                                                                   "outage_dict": None})]
    assert sleeps == [0.5, 15.0, 0.5, 15.0]
    assert "Waiting 0.5 seconds after starting TGN routing engine." in logged()
    assert "Waiting 15.0 seconds after starting traffic for steady state to be reached" in logged()
    assert {key: getattr(run.device("tg2"), key) for key in TCL_KEYS} == run.script.tgn_keys
    assert logged()[:2] == ["Starts the traffic", DOC]


def test_tcl_arp_failure_continues_and_a_failed_step_ends_the_section(tmp_path, run_dir, sleeps, causes):
    run = Run(tmp_path, names=("tg1", "tg2"))
    original = run.device("tg1").connect

    def connect(**kw):
        original(**kw)
        run.generator("tg1", "tgn").fail("initialize_tgn_ArpNdPim", "no PIM")
        run.generator("tg1", "tgn").fail("start_traffic", "ports down")

    run.device("tg1").connect = connect
    section = run.run(_stagework.initialize_traffic_tcl)
    assert steps_of(section)[3:] == [
        ("Initialize TGN ARP, ND, PIM on TGN 'tg1'", "passx",
         "Warning - Unable to initialize ARP, ND, PIM on TGN tg1 - continuing execution"),
        ("Start TGN traffic on TGN 'tg1'", "failed", "Aborting subsection: Unable to start traffic on TGN 'tg1'"),
    ]
    assert str(section.steps.details[-1].cause) == "ports down"
    assert section.result.name == "failed"
    assert sleeps == [120.0]  # no wait after the failed start
    assert not run.device("tg2").is_connected()


@pytest.mark.parametrize("skip", [True, False], ids=["skip-configuration", "empty-config"])
def test_tcl_start_may_connect_without_a_configuration(tmp_path, run_dir, sleeps, logged, skip):
    run = Run(tmp_path)
    if skip:
        run.script.tgn_keys["tgn_skip_configuration"] = True
        del run.script.config_data
    else:
        run.script.config_data["devices"]["tg1"]["traffic"]["config"] = ""
    run.device().connect = lambda **kw: (connects.append(kw), original(**kw))
    connects, original = [], type(run.device()).connect.__get__(run.device())
    section = run.run(_stagework.initialize_traffic_tcl)
    assert connects == [{"via": "tgn", "alias": "tgn"}]
    assert steps_of(section)[0][0] == ("Connect to TGN 'tg1'" if skip else "Connect to TGN 'tg1' and load configuration")
    assert any("User has elected to skip loading configuration on TGN 'tg1'." in line for line in logged()) is skip
    # without a configuration the simulated generator has no streams to learn
    assert steps_of(section)[1][1:] == ("failed", "Aborting subsection: Unable to learn traffic configuration on TGN 'tg1'")


@pytest.mark.parametrize("change, result, reason", [
    (lambda r: r.script.tgn_keys.update(tgn_enable=False), "skipped",
     "Traffic not enabled; 'tgn_enable' is set to False"),
    (lambda r: delattr(r.script, "tgn_keys"), "skipped", "TGN arguments not configured."),
    (lambda r: delattr(r.script, "mapping_data"), "skipped", "TGN 'tg1' information not found in mapping datafile"),
    (lambda r: setattr(r.script, "config_data", None), "skipped", "Device configuration datafile not provided."),
    (lambda r: setattr(r.script, "config_data", {"devices": {}}), "skipped",
     "TGN 'tg1' information not found in configuration datafile"),
    (lambda r: setattr(r.script, "config_data", {"devices": {"tg1": items("a", "b")}}), "failed",
     "Multiple configuration files found for TGN 'tg1'. Only single configuration file loading supported."),
    (lambda r: setattr(r.script, "config_data", {"devices": {"tg1": {}}}), "failed",
     "No configuration file found for TGN 'tg1' in the configuration datafile. "
     "Exactly one configuration file must be given."),
], ids=["disabled", "no-table", "no-mapping", "no-config", "config-missing-device", "two-items", "no-items"])
def test_tcl_start_checks_end_the_section_before_any_step(tmp_path, run_dir, sleeps, change, result, reason):
    run = Run(tmp_path)
    change(run)
    section = run.run(_stagework.initialize_traffic_tcl)
    assert (section.result.name, section.reason, steps_of(section)) == (result, reason, [])
    assert not run.device().is_connected()


def test_tcl_start_without_generators_is_skipped(tmp_path, run_dir):
    run = Run(tmp_path, names=(), router=True)
    section = run.run(_stagework.initialize_traffic_tcl)
    assert section.reason == "No traffic generator devices has been found in the testbed."


def tcl_started(tmp_path, names=("tg1", "tg2")):
    run = Run(tmp_path, names=names)
    for name in names:
        run.device(name).connect(via="tgn", alias="tgn", config=run.config)
        run.generator(name, "tgn").start_traffic()
    return run


@pytest.mark.parametrize("setting, result, reason, stopped", [
    (False, "skipped", "User has elected *NOT* to stop traffic after Pelorin execution completes.", []),
    (None, "skipped", "User has elected *NOT* to stop traffic after Pelorin execution completes.", []),
    (True, "passed", None, ["tg1", "tg2"]),
    ("yes", "passed", None, ["tg1", "tg2"]),
])
def test_tcl_stop_stops_every_generator_when_asked(tmp_path, run_dir, logged, setting, result, reason, stopped):
    run = tcl_started(tmp_path)
    run.script.tgn_keys["tgn_disable_traffic_post_execution"] = setting
    section = run.run(_stagework.stop_traffic_tcl, cleanup=True)
    assert (section.result.name, section.reason) == (result, reason)
    assert [n for n in ("tg1", "tg2") if calls(run.generator(n, "tgn"), "stop_traffic")] == stopped
    assert calls(run.generator("tg1", "tgn"), "stop_traffic")[:1] == [("stop_traffic", {})][:len(stopped)]
    assert logged()[:2] == ["Stops the traffic", DOC]


def test_tcl_stop_tries_every_generator_and_reports_the_failure(tmp_path, run_dir, logged):
    run = tcl_started(tmp_path)
    run.script.tgn_keys["tgn_disable_traffic_post_execution"] = True
    run.generator("tg1", "tgn").fail("stop_traffic", "chassis busy")
    section = run.run(_stagework.stop_traffic_tcl, cleanup=True)
    assert (section.result.name, section.reason) == ("failed", "Unable to stop traffic after Pelorin execution.")
    assert isinstance(section.exception, PelorinTgnError) and str(section.exception) == "chassis busy"
    assert not run.generator("tg2", "tgn").traffic_running
    assert "Unable to stop traffic on TGN 'tg1': PelorinTgnError: chassis busy" in logged(logging.ERROR)


@pytest.mark.parametrize("change, reason", [
    (lambda r: r.script.mapping_data["devices"].pop("tg1"), "TGN 'tg1' information not found in mapping datafile"),
    (lambda r: r.device("tg1").disconnect("tgn"), "TGN 'tg1' not connected."),
    (lambda r: r.testbed.devices.clear(), "No traffic generator devices has been found in the testbed."),
])
def test_tcl_stop_is_skipped_for_an_unknown_or_closed_generator(tmp_path, run_dir, change, reason):
    run = tcl_started(tmp_path, names=("tg1",))
    run.script.tgn_keys["tgn_disable_traffic_post_execution"] = True
    change(run)
    section = run.run(_stagework.stop_traffic_tcl, cleanup=True)
    assert (section.result.name, section.reason) == ("skipped", reason)


# ---- the section wrappers -------------------------------------------------------------------

def test_the_harness_section_wrappers_run_the_traffic_sections(tmp_path, run_dir):
    run = Run(tmp_path)
    del run.script.url
    for body, cleanup in ((commons.initialize_traffic, False), (commons.profile_traffic, False),
                          (commons.stop_traffic, True)):
        assert run.run(body, cleanup).result.name == "passed"
    assert (run_dir / "tg1" / "golden_traffic_profile").is_file()
    run.script.tgn_keys["tgn_disable_traffic_post_execution"] = True
    run.device().connect(via="tgn", alias="tgn", config=run.config)
    assert run.run(commons.stop_traffic_tcl, True).result.name == "passed"


# ---- a whole harness job ----------------------------------------------------------------------

def test_a_harness_job_starts_profiles_and_stops_the_traffic(tmp_path, monkeypatch, capfd):
    from olvane import taskwell
    from pelorin.harness import main as hmain
    for name in ("args", "tasks"):
        monkeypatch.setattr(taskwell.runtime, name, [])
    monkeypatch.setattr(taskwell.runtime, "_directory", str(tmp_path))
    files = {
        "testbed.yaml": {"devices": {"tg1": {"type": "tgn", "connections": {"tgn": {"class": GENERATOR}}}}},
        "mapping.yaml": {"devices": {"tg1": {"context": "tgn", "mapping": {"tgn": "tgn"}}}},
        "config.yaml": {"devices": {"tg1": {"traffic": {"config": traffic_file(tmp_path / "traffic.yaml")}}}},
        "subsection.yaml": {
            "setup": {"sections": {name: {"method": "pelorin.harness.commons." + name}
                                   for name in ("initialize_traffic", "profile_traffic")},
                      "order": ["initialize_traffic", "profile_traffic"]},
            "cleanup": {"sections": {"stop_traffic": {"method": "pelorin.harness.commons.stop_traffic"}},
                        "order": ["stop_traffic"]}},
    }
    for name, content in files.items():
        (tmp_path / name).write_text(yaml.safe_dump(content))
    result = hmain.pelorinRun(testbed=str(tmp_path / "testbed.yaml"), max_runtime=120,
                              mapping_datafile=str(tmp_path / "mapping.yaml"),
                              config_datafile=str(tmp_path / "config.yaml"),
                              subsection_datafile=str(tmp_path / "subsection.yaml"))
    out = capfd.readouterr().out
    assert result == "passed", out
    report = out[out.index("Results report: pelorin_testscript"):]
    for line in ("initialize_traffic", "STEP 10: Verify traffic loss (if any) within expected tolerance on "
                 "traffic generator device 'tg1'", "profile_traffic", "stop_traffic",
                 "STEP 3: Stop L2/L3 traffic on traffic generator device 'tg1'"):
        assert line in report
    assert "west" in (tmp_path / "tg1" / "golden_traffic_profile").read_text()
