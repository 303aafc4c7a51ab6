import argparse
import inspect
import logging
import os
import re
import subprocess
import sys

import pytest

from olvane import caseloom
from olvane.caseloom import runtime
from olvane.caseloom.main import Caseloom
from olvane.caseloom.reporter import StandaloneReporter
from pelorin.harness import main as hmain
from pelorin.harness.main import Pelorin

GROUPS = ["Pelorin arguments", "Python Traffic Generator (TGN) Arguments",
          "TCL Traffic Generator (TGN) Arguments"]


def build(legacy, commandline=False, parser=None):
    return Pelorin().configure_parser(commandline, parser, legacy)


def parse(args, legacy=False):
    parser = build(legacy)
    namespace, rest = parser.parse_known_args(args)
    return vars(namespace)


def harness_groups(parser):
    return [g for g in parser._action_groups if g.title in GROUPS]


def test_three_groups_of_options_in_either_spelling():
    for legacy in (True, False):
        parser = build(legacy)
        groups = harness_groups(parser)
        assert [g.title for g in groups] == GROUPS
        assert [len(g._group_actions) for g in groups] == [17, 39, 16]
        strings = [a.option_strings for g in groups for a in g._group_actions]
        assert all(len(s) == 1 for s in strings)
        assert all(a.default is argparse.SUPPRESS for g in groups for a in g._group_actions)
    assert parse(["-trigger_datafile", "t.yaml"], legacy=True) == {"trigger_datafile": "t.yaml"}
    assert parse(["--trigger-datafile", "t.yaml"]) == {"trigger_datafile": "t.yaml"}
    assert parse(["--trigger-datafile", "t.yaml"], legacy=True) == {}
    assert parse(["-tgn-assign-ports-time", "45"], legacy=True) == {"tgn_assign_ports_time": 45}
    assert parse(["-tgn_assign_ports_time", "45"], legacy=True) == {}


def test_configure_parser_returns_what_the_engine_returns(monkeypatch):
    other = argparse.ArgumentParser()
    monkeypatch.setattr(Caseloom, "configure_parser", lambda self, c, p, l: other)
    assert build(False, parser=argparse.ArgumentParser()) is other
    assert len(harness_groups(other)) == 3


@pytest.mark.parametrize("args, expected", [
    ([], {}),
    (["--devices"], {"devices": []}),
    (["--devices", "R1", "R2"], {"devices": ["R1", "R2"]}),
    (["--tgn-routing-threshold", "2"], {"tgn_routing_threshold": 2.0}),
    (["--tgn-traffic-streams-data", "s.yaml"], {"tgn_traffic_streams_data": "s.yaml"}),
    (["--tgn-check-traffic-streams", "a", "b"], {"tgn_check_traffic_streams": ["a", "b"]}),
    (["--trigger-uids", "And('a')"], {"trigger_uids": "And('a')"}),
    (["--pts-features", "bgp ospf"], {"pts_features": "bgp ospf"}),
    # flags: present alone is true, and a true default can be switched off
    (["--tgn-enable"], {"tgn_enable": True}),
    (["--tgn-enable", "false"], {"tgn_enable": False}),
    (["--tgn-disable-regenerate-traffic", "no"], {"tgn_disable_regenerate_traffic": False}),
    # truth values read as truth values, not as "is the text empty"
    (["--tgn-enable-traffic-loss-check", "False"], {"tgn_enable_traffic_loss_check": False}),
    (["--tgn-enable-traffic-loss-check", "0"], {"tgn_enable_traffic_loss_check": False}),
    (["--tgn-enable-traffic-loss-check", "yes"], {"tgn_enable_traffic_loss_check": True}),
    (["--tgn-skip-configuration", ""], {"tgn_skip_configuration": False}),
])
def test_option_values(args, expected):
    assert parse(args) == expected


@pytest.mark.parametrize("legacy, args, expected, rest", [
    (False, ["--tgn-remove-configuration", "myarg"], {"tgn_remove_configuration": True}, ["myarg"]),
    (False, ["--tgn-enable", "off", "myarg"], {"tgn_enable": False}, ["myarg"]),
    (False, ["--tgn-enable", "myarg", "--devices", "R1"], {"tgn_enable": True, "devices": ["R1"]},
     ["myarg"]),
    (True, ["-tgn_remove_configuration", "myarg"], {"tgn_remove_configuration": True}, ["myarg"]),
])
@pytest.mark.parametrize("own_parser", [False, True], ids=["new-parser", "callers-parser"])
def test_a_switch_before_a_word_that_is_no_truth_value_stays_bare(legacy, args, expected, rest,
                                                                   own_parser):
    # the parser that configure_parser returns behaves as the program does, however it is called
    parser = build(legacy, parser=argparse.ArgumentParser() if own_parser else None)
    namespace, left = parser.parse_known_args(args)
    assert (vars(namespace), left) == (expected, rest)


@pytest.mark.parametrize("args", [
    ["--tgn-load-configuration-time", "2.5"],
    ["--tgn-enable-traffic-loss-check", "maybe"],
    ["--tgn-routing-threshold", "fast"],
    ["--tgn-logfile"],
])
def test_option_values_rejected(args, capsys):
    with pytest.raises(SystemExit):
        parse(args)


def test_group_selections_are_logic_tests():
    value = parse(["--trigger-groups", "And('sanity', 'regression')"])["trigger_groups"]
    assert callable(value) and value(["sanity", "regression"]) and not value(["sanity"])


def test_every_help_text_states_the_default_in_force():
    defaults = {name: p.default for name, p in inspect.signature(Pelorin.run).parameters.items()}
    checked = 0
    for group in harness_groups(build(False)):
        for action in group._group_actions:
            found = re.search(r"Default: ([^\s%]+)", action.help)
            if not found:
                continue
            text, default = found.group(1), defaults[action.dest]
            if action.dest == "tgn_check_traffic_streams":
                assert text == "[]" and default is None
            elif isinstance(default, bool):
                assert text == str(default), action.dest
            elif isinstance(default, (int, float)):
                assert float(text.rstrip("%")) == default, action.dest
            elif default in ("", None):
                assert text in ("''", "None"), action.dest
            else:
                assert text == default, action.dest
            checked += 1
    assert checked > 50


# ---------------------------------------------------------------------------------------------
# The run


class FakeScript(object):
    """A testscript that records what the run hands it."""

    def __init__(self, testable, uid=None, reporter=None, swallow=False, fail=None):
        self.loaded = (testable, uid, reporter)
        self.calls = []
        self.swallow = swallow
        self.fail = fail
        self.processors = caseloom.processors.ProcessorList()

    def organize_testbed(self, **kw):
        self.calls.append(("organize_testbed", kw))
        return ("organised", kw["testbed"])

    def load_pelorin_datafiles(self, **kw):
        self.calls.append(("load_pelorin_datafiles", kw))

    def randomize(self, **kw):
        self.calls.append(("randomize", kw))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.exited = exc
        return self.swallow

    def __call__(self, **script_args):
        self.script_args = script_args
        if self.fail:
            raise self.fail
        return "the result"


@pytest.fixture
def harness(monkeypatch):
    """Pelorin's collaborators replaced by recorders; the process arguments are the test's."""
    made = []

    class Loader(object):
        options = {}

        def load(self, testable, uid=None, reporter=None):
            made.append(FakeScript(testable, uid, reporter, **Loader.options))
            return made[-1]

    monkeypatch.setattr(hmain, "PelorinLoader", Loader)
    monkeypatch.setattr(sys, "argv", ["job"])
    monkeypatch.setenv("OLVANE_CLI_STYLE", "modern")
    saved = (runtime.discoverer.testcase, caseloom.CommonSetup.discoverer,
             caseloom.CommonCleanup.discoverer)
    yield made, Loader
    (runtime.discoverer.testcase, caseloom.CommonSetup.discoverer,
     caseloom.CommonCleanup.discoverer) = saved


def test_a_run_loads_organises_and_runs_the_testscript(harness):
    made, _ = harness
    reporter = StandaloneReporter()
    result = Pelorin().run("my_script", reporter=reporter, testbed="tb", extra=1,
                           uids="ignored", groups="ignored", ids="ignored")
    assert result == "the result"
    (script,) = made
    assert script.loaded == ("my_script", None, reporter)
    names = [name for name, _ in script.calls]
    assert names == ["organize_testbed", "load_pelorin_datafiles", "randomize"]
    assert script.calls[0][1] == {"testbed": "tb", "mapping_datafile": None, "devices": None}
    assert script.calls[1][1]["testbed"] == ("organised", "tb")
    assert script.calls[2][1] == {"flag": False, "seed": None}
    assert script.script_args == {"testbed": ("organised", "tb"), "extra": 1}
    assert script.uids is None and script.groups is None
    assert caseloom.executer.uids is None
    assert sorted(script.tgn_keys) == sorted([
        "tgn_skip_configuration", "tgn_enable", "tgn_traffic_convergence_threshold",
        "tgn_reference_rate_threshold", "tgn_first_sample_threshold",
        "tgn_disable_traffic_post_execution", "tgn_traffic_loss_recovery_threshold",
        "tgn_traffic_loss_tolerance_percentage", "tgn_enable_traffic_loss_check",
        "tgn_config_post_device_config", "tgn_profile_snapshot_threshold", "tgn_routing_threshold",
        "tgn_port_list", "tgn_arp_wait_time", "tgntcl_enable_arp", "tgntcl_learn_after_n_samples",
        "tgntcl_stream_sample_rate_percentage", "tgntcl_wait_multiplier"])
    assert not hasattr(script, "tgn_enable") and script.tgn_logfile == "tgn.log"
    assert script.url == hmain.get_url()
    assert runtime.discoverer.testcase is hmain.PelorinTestcasesDiscover
    assert caseloom.CommonSetup.discoverer is hmain.PelorinCommonSetupDiscover
    assert caseloom.CommonCleanup.discoverer is hmain.PelorinCommonCleanupDiscover


def test_no_testbed_is_a_key_error_after_loading(harness):
    made, _ = harness
    with pytest.raises(KeyError, match="testbed"):
        Pelorin().run("my_script")
    assert len(made) == 1 and made[0].calls == []


def test_the_command_line_wins_over_keywords(harness, monkeypatch):
    made, _ = harness
    monkeypatch.setattr(sys, "argv", ["job", "--tgn-traffic-outage-tolerance", "300",
                                      "--tgn-routing-threshold", "7", "--uids", "Or('x')",
                                      "--verification-file", "v.yaml"])
    pelorin = Pelorin()
    pelorin.run("s", testbed=None, tgn_traffic_outage_tolerance=120, verification_datafile="old.yaml")
    script = made[0]
    assert script.tgn_traffic_outage_tolerance == 300
    assert script.tgn_keys["tgn_routing_threshold"] == 7.0
    assert callable(script.uids) and caseloom.executer.uids is script.uids
    # the older option name works on its own
    assert pelorin.verification_datafile == "v.yaml"
    assert script.calls[1][1]["verification_datafile"] == "v.yaml"


@pytest.mark.parametrize("given, expected", [
    ("ospf  bgp ", ["ospf", "bgp"]),
    (["a"], ["a"]),
    (None, None),
])
def test_uids_selections(harness, given, expected):
    made, _ = harness
    Pelorin().run("s", testbed=None, trigger_uids=given, verification_uids=given)
    assert made[0].trigger_uids == expected and made[0].verification_uids == expected


def test_a_logic_text_selection_becomes_a_logic_test(harness):
    made, _ = harness
    Pelorin().run("s", testbed=None, trigger_uids="And('ospf', 'bgp.+')")
    assert callable(made[0].trigger_uids) and made[0].trigger_uids("ospf_bgp1")


@pytest.mark.parametrize("kwargs, message", [
    ({"trigger_groups": ["a"]}, "trigger_groups must be a callable object"),
    ({"verification_uids": 5}, "verification_uids must be a callable object"),
    ({"verification_groups": "x"}, "verification_groups must be a callable object"),
])
def test_selections_of_the_wrong_type(harness, kwargs, message):
    made, _ = harness
    with pytest.raises(TypeError, match=message):
        Pelorin().run("s", testbed=None, **kwargs)
    assert not hasattr(made[0], "tgn_keys")


def test_a_bad_pause_on_phrase_ends_the_run_before_loading(harness, caplog):
    made, _ = harness
    with caplog.at_level(logging.ERROR, logger="pelorin.harness.main"):
        assert Pelorin().run("s", testbed=None, pause_on="not a mapping") is None
    assert made == []
    (record,) = [r for r in caplog.records if r.name == "pelorin.harness.main"]
    # one line that says what is wrong; a traceback would show only the harness's own frames
    assert record.getMessage() == ("Caught error while loading pause on phrase input not a mapping: "
                                   "ValueError: pause_on is neither a file nor a mapping: 'not a mapping'")
    assert record.exc_info is None


def test_each_run_gets_its_own_stream_list(harness):
    made, _ = harness
    Pelorin().run("s", testbed=None)
    Pelorin().run("s", testbed=None)
    first, second = made[0].tgn_check_traffic_streams, made[1].tgn_check_traffic_streams
    assert first == [] and second == [] and first is not second


def test_processors_are_prepended(harness):
    made, _ = harness

    def proc(section):
        pass
    Pelorin().run("s", testbed=None, processors={"pre": [proc]})
    assert made[0].processors.pre == [proc]
    with pytest.raises(TypeError):
        Pelorin().run("s", testbed=None, processors=[("pre", [proc])])


@pytest.mark.parametrize("swallow, result", [(True, None), (False, RuntimeError)])
def test_errors_of_the_testscript_go_to_its_context(harness, swallow, result):
    made, loader = harness
    loader.options = {"swallow": swallow, "fail": RuntimeError("script broke")}
    try:
        if result is None:
            assert Pelorin().run("s", testbed=None) is None
        else:
            with pytest.raises(RuntimeError, match="script broke"):
                Pelorin().run("s", testbed=None)
        assert made[0].exited[0] is RuntimeError
    finally:
        loader.options = {}


# ---------------------------------------------------------------------------------------------
# Entry points


def test_main_runs_a_fresh_pelorin(monkeypatch):
    seen = []

    def fake_run(self, **kwargs):
        seen.append((self, kwargs))
        return len(seen)
    monkeypatch.setattr(Pelorin, "run", fake_run)
    assert hmain.main() == 1
    assert hmain.main("script.py", testbed="tb") == 2
    assert seen[0][1] == {"testable": "__main__"}
    assert seen[1][1] == {"testable": "script.py", "testbed": "tb"}
    assert seen[0][0] is not seen[1][0]
    with pytest.raises(TypeError):
        hmain.main("a", "b")


class FakeTask(object):
    made = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        self.result = "task result"
        FakeTask.made.append(self)

    def start(self):
        self.started = True

    def wait(self, max_runtime):
        self.waited = max_runtime


@pytest.fixture
def fake_task(monkeypatch):
    FakeTask.made = []
    monkeypatch.setattr(hmain, "Task", FakeTask)
    return FakeTask.made


def test_pelorin_run_starts_a_task_on_the_builtin_testscript(fake_task):
    assert hmain.pelorinRun() == "task result"
    (task,) = fake_task
    path = os.path.join(os.path.dirname(os.path.abspath(hmain.__file__)), "pelorin_testscript.py")
    assert os.path.isfile(path)
    assert task.args == () and task.kwargs == {"testscript": path, "test_harness": "pelorin.harness"}
    assert list(task.kwargs) == ["testscript", "test_harness"]
    assert task.started and task.waited is None


@pytest.mark.parametrize("args, kwargs, task_args, waited", [
    ((), {"max_runtime": 600, "testbed": "tb"}, (), 600),
    ((None, 1, 2), {}, (1, 2), None),
    ((None, 600), {}, (600,), None),
])
def test_pelorin_run_arguments(fake_task, args, kwargs, task_args, waited):
    hmain.pelorinRun(*args, **kwargs)
    (task,) = fake_task
    assert task.args == task_args and task.waited == waited
    assert list(task.kwargs)[:2] == ["testscript", "test_harness"]
    assert {k: v for k, v in task.kwargs.items() if k not in ("testscript", "test_harness")} == \
        {k: v for k, v in kwargs.items() if k != "max_runtime"}


@pytest.mark.parametrize("call", [lambda: hmain.pelorinRun("x"), lambda: hmain.pelorinRun(testscript="x")])
def test_pelorin_run_takes_no_testscript(fake_task, call):
    with pytest.raises(AssertionError, match="Pelorin does not require any 'testscript'"):
        call()
    with pytest.raises(TypeError):
        hmain.pelorinRun(test_harness="other")
    assert fake_task == []


def test_the_testscript_check_holds_when_optimised():
    code = ("from pelorin.harness.main import pelorinRun\n"
            "try:\n    pelorinRun('x')\nexcept AssertionError as e:\n    print('refused:', e)\n")
    done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert "refused: Pelorin does not require any 'testscript'" in done.stdout, done.stderr


def test_module_constants():
    assert hmain.CLI_DESCRIPTION == "\n" + "-" * 80 + "\n"
    assert hmain.__pelorin_infra__ is True
    assert hmain.logger.name == "pelorin.harness.main"
    assert hmain.main.__doc__.startswith("Shortcut call to run Caseloom Main Program")
    assert hmain.pelorinRun.__doc__.startswith("run api")


# ---------------------------------------------------------------------------------------------
# A whole run: the built-in testscript as a job-runner task on the example testbed

TRIGGERS = '''
from olvane.caseloom import cleanup, setup, test
from pelorin.harness.base import Trigger


class TriggerShowVersion(Trigger):
    @setup
    def prepare(self, uut):
        assert uut.is_connected()

    @test
    def act(self, uut, steps):
        command = "show version" if uut.os == "moraine" else "uname -s"
        with steps.start("%s on %s" % (command, uut.name)) as step:
            step.passed("%d characters" % len(uut.execute(command)))

    @cleanup
    def restore(self, uut):
        pass


class TriggerBroken(Trigger):
    @test
    def act(self, uut):
        raise RuntimeError("nothing to act on")


def verify_connected(uut, **kwargs):
    assert uut.is_connected(), "%s is not connected" % uut.name
'''


@pytest.fixture
def job_files(tmp_path, monkeypatch):
    from olvane import taskwell
    (tmp_path / "e2e_triggers.py").write_text(TRIGGERS)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(taskwell.runtime, "args", [])
    monkeypatch.setattr(taskwell.runtime, "tasks", [])
    monkeypatch.setattr(taskwell.runtime, "_directory", str(tmp_path))
    files = {
        "trigger_datafile": "TriggerShowVersion:\n  source: {class: e2e_triggers.TriggerShowVersion}\n"
                            "  devices: [R1, localhost]\n"
                            "  verifications:\n    Verify_connected: {devices: [R1]}\n"
                            "TriggerBroken:\n  source: {class: e2e_triggers.TriggerBroken}\n"
                            "  devices: [R1]\n"
                            "order: [TriggerShowVersion, TriggerBroken]\n",
        "verification_datafile": "Verify_connected:\n  source: {class: e2e_triggers.verify_connected}\n"
                                 "  devices: [R1]\n",
        "subsection_datafile": "setup:\n  sections:\n    connect: {method: connect}\n"
                               "cleanup:\n  sections:\n    disconnect: {method: disconnect}\n",
    }
    paths = {}
    for name, text in files.items():
        path = tmp_path / (name + ".yaml")
        path.write_text(text)
        paths[name] = str(path)
    return paths


def test_pelorin_run_runs_a_harness_job(job_files, capfd):
    testbed = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples", "testbed.yaml")
    result = hmain.pelorinRun(testbed=os.path.abspath(testbed), max_runtime=120,
                              trigger_uids="TriggerShowVersion TriggerBroken",
                              verification_uids=["Verify_connected"], **job_files)
    assert result == "errored"
    out = capfd.readouterr().out
    report = out[out.index("Results report: pelorin_testscript"):].splitlines()[1:]
    rows = [line.split() for line in report if line and not line.startswith((" ", "=", "-"))]
    # triggers between the global verifications, in the datafile's order, one per device
    assert [row[0] for row in rows[:7]] == [
        "common_setup", "Verify_connected.R1.1", "TriggerShowVersion.R1", "Verify_connected.R1.2",
        "TriggerShowVersion.localhost", "Verify_connected.R1.3", "TriggerBroken.R1"]
    assert [row[-1] for row in rows[:7]] == ["PASSED"] * 6 + ["ERRORED"], out
    assert [row[0] for row in rows[7:9]] == ["Verify_connected.R1.4", "common_cleanup"]
    assert "pre_Verify_connected.R1" in out and "post_Verify_connected.R1" in out
    assert "STEP 1: uname -s on localhost" in out
