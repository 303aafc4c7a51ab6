"""Plain testscripts, run by the test engine, that run triggers and verifications by name: from a
section body with `run_pelorin_sdk`, or as a testcase class derived from `PelorinStandalone`."""

import logging
import os
import subprocess
import sys
import textwrap

import pytest
import yaml

from olvane.caseloom import results
from olvane.caseloom.main import Caseloom
from olvane.caseloom.reporter import StandaloneReporter
from pelorin.harness import standalone

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

RUNNER = '''
from olvane.caseloom import Testcase, test
from pelorin.harness.standalone import run_pelorin_sdk


class Runner(Testcase):
    @test
    def by_name(self, steps):
        run_pelorin_sdk(self, steps, {names!r}, uut={uut}, parameters={parameters!r})
'''


@pytest.fixture
def run(standalone_world, monkeypatch):
    """Run a testscript's code on the world's testbed with trigger and verification datafiles; the
    report's records come back."""
    w = standalone_world
    triggers = {"T": w.entry("TriggerRec", devices=["R1"]),
                "T2": w.entry("TriggerRec", devices=["R1", "R2"]),
                "Broken": w.entry("TriggerBroken", devices=["R1"]),
                "P": w.entry("TriggerParams", devices=["R1"]),
                "Q": w.entry("TriggerParams", devices=["R1"]),
                "P2": w.entry("TriggerParams", devices=["R1", "R2"], count=2),
                "Both": w.entry("TriggerRec", devices=["R2"]),
                "G": w.entry("TriggerGuarded", devices=["R1"]),
                "Says": w.entry("TriggerSays", devices=["R1"]),
                "Empty": w.entry("TriggerEmpty", devices=["R1"]),
                "Attached": w.entry("TriggerAttached", devices=["R1"]),
                "Odd": w.entry("TriggerOddName", devices=["R1"])}
    verifications = {"V": w.entry("verify_fn", devices=["R1"], parameters={"k": 1}),
                     "Down": w.entry("verify_down", devices=["R1"]),
                     "Both": w.entry("verify_fn", devices=["R1"])}
    paths = {}
    for kind, data in (("trigger", triggers), ("verification", verifications)):
        paths[kind] = w.tmp_path / ("%s.yaml" % kind)
        paths[kind].write_text(yaml.safe_dump(data))
    monkeypatch.setattr(standalone.CmdArgs, "trigger_datafile_opt", {})
    monkeypatch.setattr(standalone.CmdArgs, "verification_datafile_opt", {})
    monkeypatch.setattr(standalone, "LEGACY_CLI", True)
    count = [0]

    def go(code):
        count[0] += 1
        script = w.tmp_path / ("script_%d_%d.py" % (id(w), count[0]))
        script.write_text(textwrap.dedent(code))
        monkeypatch.setattr(sys, "argv", ["prog", "-trigger_datafile", str(paths["trigger"]),
                                          "-verification_datafile", str(paths["verification"])])
        reporter = StandaloneReporter()
        go.result = Caseloom().run(str(script), reporter=reporter, testbed=w.testbed)
        sys.modules.pop(script.stem, None)
        return reporter.records
    return go


def steps_of(records):
    (case,) = records
    (section,) = case["sections"]
    return section, [(s["description"], s["result"]) for s in section["steps"]]


@pytest.mark.parametrize("uut", ["'R1'", "self.parameters['testbed'].devices['R1']"],
                         ids=["name", "device"])
def test_each_loaded_testcase_is_one_step(run, standalone_world, uut):
    records = run(RUNNER.format(names=["T2", "V"], uut=uut, parameters=None))
    section, steps = steps_of(records)
    assert steps == [("T2.R1", results.Passed), ("T2.R2", results.Passed), ("V.R1", results.Passed)]
    assert section["result"] == results.Passed
    runs = standalone_world.samples.RUNS
    assert runs == [("T2.R1", "prepare", "R1"), ("T2.R1", "act", "R1"), ("T2.R2", "prepare", "R2"),
                    ("T2.R2", "act", "R2"), ("verify_fn", "R1", {"k": 1})]
    assert ("connect", "R1") in standalone_world.calls


def test_a_failing_section_fails_its_step_only(run, standalone_world, caplog):
    caplog.set_level(logging.ERROR, logger="pelorin.harness.standalone")
    records = run(RUNNER.format(names=["Broken", "T"], uut="'R1'", parameters=None))
    section, steps = steps_of(records)
    assert steps == [("Broken.R1", results.Failed), ("T.R1", results.Passed)]
    assert section["result"] == results.Failed
    # every failure in the order raised: the exceptions and the section's own `failed` call
    reason = section["steps"][0]["reason"]
    assert [type(e) for e in reason] == [ValueError, str, KeyError]
    assert reason[1] == "ended by its own result call"
    # the sections after a failure ran
    assert ("Broken.R1", "two") in standalone_world.samples.RUNS
    mine = [r.getMessage() for r in caplog.records if r.name == "pelorin.harness.standalone"]
    assert mine == ["one broke", "ended by its own result call", "'four broke'"]


SIGNALS = ["failed", "errored", "skipped", "blocked", "passx", "aborted"]


@pytest.mark.parametrize("outcome", SIGNALS)
def test_a_section_s_own_result_call_is_its_step_s_result(run, outcome):
    params = {"Says": {"outcome": outcome}}
    section, steps = steps_of(run(RUNNER.format(names=["Says", "T"], uut="'R1'", parameters=params)))
    expected = results.RESULTS[outcome]
    assert steps == [("Says.R1", expected), ("T.R1", results.Passed)]
    assert section["steps"][0]["reason"] == "R1 says %s" % outcome
    # the calling section rolls its steps up as it does any steps
    assert section["result"] == results.roll_up(results.Passed, expected)


ODD = "file x\udcff.txt"


@pytest.mark.parametrize("how, expected, reason, level", [
    ("failed", results.Failed, ODD, logging.ERROR),
    ("raise", results.Failed, [ValueError(ODD)], logging.ERROR),
    ("errored", results.Errored, ODD, logging.ERROR),
    ("passx", results.Passx, ODD, logging.INFO),
    ("skipped", results.Skipped, ODD, logging.INFO),
])
def test_a_reason_naming_a_file_that_is_not_utf8_keeps_its_result(run, caplog, how, expected, reason, level):
    caplog.set_level(logging.INFO, logger="pelorin.harness.standalone")
    params = {"Odd": {"how": how}}
    section, steps = steps_of(run(RUNNER.format(names=["Odd", "T"], uut="'R1'", parameters=params)))
    assert steps == [("Odd.R1", expected), ("T.R1", results.Passed)]
    got = section["steps"][0]["reason"]
    if isinstance(reason, list):
        assert [(type(e), str(e)) for e in got] == [(type(e), str(e)) for e in reason]
    else:
        assert got == reason
    mine = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "pelorin.harness.standalone"]
    assert mine == [(level, ODD)]


def test_a_trigger_without_sections_is_skipped_not_passed(run):
    # nothing ran, so nothing passed: the step, the section, the testcase and the run are skipped,
    # as the engine skips a testcase without sections
    records = run(RUNNER.format(names=["Empty"], uut="'R1'", parameters=None))
    section, steps = steps_of(records)
    assert steps == [("Empty.R1", results.Skipped)]
    assert section["steps"][0]["reason"] == "no section to run"
    assert section["result"] == records[0]["result"] == run.result == results.Skipped
    # beside a trigger that ran, it spoils nothing
    records = run(RUNNER.format(names=["Empty", "T"], uut="'R1'", parameters=None))
    section, steps = steps_of(records)
    assert steps == [("Empty.R1", results.Skipped), ("T.R1", results.Passed)]
    assert section["result"] == records[0]["result"] == run.result == results.Passed


def test_a_section_attached_to_the_trigger_class_later_runs(run, standalone_world):
    section, steps = steps_of(run(RUNNER.format(names=["Attached"], uut="'R1'", parameters=None)))
    assert steps == [("Attached.R1", results.Passed)]
    assert standalone_world.samples.RUNS == [("Attached.R1", "attached", "R1")]


ATTACHED_DECLARED = '''
from pelorin.harness.standalone import PelorinStandalone


class Declared(PelorinStandalone):
    uut = "R1"
    triggers = {triggers!r}
'''


@pytest.mark.parametrize("triggers, expected, result", [
    (["Attached"], [("Attached.R1_act.1", results.Passed)], results.Passed),
    (["Empty"], [], results.Skipped),
], ids=["attached", "empty"])
def test_a_declared_class_finds_the_same_sections(run, triggers, expected, result):
    (case,) = run(ATTACHED_DECLARED.format(triggers=triggers))
    assert [(s["uid"], s["result"]) for s in case["sections"]] == expected
    assert case["result"] == result


PLAIN_ATTACHED = '''
from olvane.caseloom import Testcase, setup, test

RAN = []


class Plain(Testcase):
    @setup
    def first(self):
        RAN.append("first")


def later(self):
    RAN.append("later")


Plain.later = test(later)
'''


def test_a_section_attached_to_a_plain_testcase_later_runs(run):
    (case,) = run(PLAIN_ATTACHED)
    assert [(s["uid"], s["result"]) for s in case["sections"]] == [("first", results.Passed),
                                                                    ("later", results.Passed)]


def test_a_failing_verification_by_name_fails_the_run(run, caplog):
    caplog.set_level(logging.ERROR, logger="pelorin.harness.standalone")
    records = run(RUNNER.format(names=["Down", "V"], uut="'R1'", parameters=None))
    section, steps = steps_of(records)
    assert steps == [("Down.R1", results.Failed), ("V.R1", results.Passed)]
    assert section["result"] == records[0]["result"] == results.Failed
    assert section["steps"][0]["reason"] == "Verification Down failed on R1: R1 is down"
    mine = [r.getMessage() for r in caplog.records if r.name == "pelorin.harness.standalone"]
    assert mine == ["Verification Down failed on R1: R1 is down"]


def test_an_unknown_name_ends_the_run_there(run, standalone_world):
    records = run(RUNNER.format(names=["T", "nope", "V"], uut="'R1'", parameters=None))
    section, steps = steps_of(records)
    assert steps == [("T.R1", results.Passed)]
    assert section["result"] == results.Errored
    assert "Cannot find 'nope'" in section["reason"]
    assert not [r for r in standalone_world.samples.RUNS if r[0] == "verify_fn"]


def test_a_name_in_both_datafiles_runs_as_a_trigger(run):
    section, steps = steps_of(run(RUNNER.format(names=["Both"], uut="'R1'", parameters=None)))
    assert steps == [("Both.R2", results.Passed)]


def test_extra_parameters_for_all_items_and_for_one(run, standalone_world):
    params = {"timeout": 5, "P": {"x": 1, "timeout": 7}}
    run(RUNNER.format(names=["P", "Q"], uut="'R1'", parameters=params))
    got = dict((uid, p) for uid, p in standalone_world.samples.RUNS)
    assert (got["P.R1"]["timeout"], got["P.R1"]["x"]) == (7, 1)
    assert got["Q.R1"]["timeout"] == 5 and "x" not in got["Q.R1"]
    assert got["Q.R1"]["P"] == {"x": 1, "timeout": 7}
    assert got["P.R1"]["uut"] is standalone_world.r1


def test_each_testcase_has_parameters_of_its_own(run, standalone_world):
    run(RUNNER.format(names=["P2"], uut="'R1'", parameters={"P2": {"tags": ["a"], "limits": {"mtu": [1500]}}}))
    got = [(uid, p) for uid, p in standalone_world.samples.RUNS]
    assert [uid for uid, _ in got] == ["P2.R1.1", "P2.R1.2", "P2.R2.1", "P2.R2.2"]
    assert all(p["tags"] == ["a"] and p["limits"] == {"mtu": [1500]} for _, p in got)
    # no nested value is shared between testcases: one testcase changing its own leaves the others'
    assert len({id(p["tags"]) for _, p in got}) == 4
    assert len({id(p["limits"]["mtu"]) for _, p in got}) == 4
    assert got[0][1]["uut"] is got[1][1]["uut"] is standalone_world.r1


def test_a_verification_run_by_name_uses_the_parameters_of_the_call(run, standalone_world):
    params = {"V": {"parameters": {"k": 2, "extra": "x"}}}
    section, steps = steps_of(run(RUNNER.format(names=["V"], uut="'R1'", parameters=params)))
    assert steps == [("V.R1", results.Passed)]
    assert standalone_world.samples.RUNS == [("verify_fn", "R1", {"k": 2, "extra": "x"})]
    standalone_world.samples.RUNS.clear()
    run(RUNNER.format(names=["V"], uut="'R1'", parameters=None))
    assert standalone_world.samples.RUNS == [("verify_fn", "R1", {"k": 1})]


@pytest.mark.parametrize("parameters, message", [
    ({"T": None}, "must be a mapping"),
    ({"T": {1: "x"}}, "keywords must be strings"),
])
def test_bad_item_parameters(run, parameters, message):
    section, steps = steps_of(run(RUNNER.format(names=["T"], uut="'R1'", parameters=parameters)))
    assert steps == []
    assert section["result"] == results.Errored and message in section["reason"]


def test_no_names_still_prepares(run, standalone_world):
    section, steps = steps_of(run(RUNNER.format(names=[], uut="'R1'", parameters=None)))
    assert steps == [] and section["result"] == results.Passed
    assert standalone_world.calls == [("connect", "R1")]


DECLARED = '''
from olvane.caseloom import setup, test
from pelorin.harness.standalone import PelorinStandalone


class Declared(PelorinStandalone):
    uut = "R1"
    triggers = ["T"]
    verifications = ["V", "Down"]
    order = {order!r}

    @setup
    def local_setup(self):
        pass
'''


@pytest.mark.parametrize("order, expected", [
    ([], [("V.R1_verify.1", "passed"), ("Down.R1_verify.2", "failed"), ("T.R1_prepare.3", "passed"),
          ("T.R1_act.4", "passed"), ("V.R1_verify.5", "passed"), ("Down.R1_verify.6", "failed")]),
    (["local_setup", "T", "V"], [("local_setup.1", "passed"), ("T.R1_prepare.2", "passed"),
                                 ("T.R1_act.3", "passed"), ("V.R1_verify.4", "passed")]),
], ids=["default-order", "given-order"])
def test_a_declared_class_runs_as_a_testcase(run, order, expected):
    (case,) = run(DECLARED.format(order=order))
    assert case["uid"] == "Declared"
    assert [(s["uid"], s["result"].name) for s in case["sections"]] == expected
    failed = [s for s in case["sections"] if s["result"] == results.Failed]
    assert all("R1 is down" in s["reason"] for s in failed)


SAYS = '''
from pelorin.harness.standalone import PelorinStandalone


class Declared(PelorinStandalone):
    uut = "R1"
    triggers = ["Says"]
    custom_arguments = {{"Says": {{"outcome": {outcome!r}}}}}
'''


@pytest.mark.parametrize("outcome", SIGNALS)
def test_a_declared_class_takes_its_sections_result_calls(run, outcome):
    (case,) = run(SAYS.format(outcome=outcome))
    expected = results.RESULTS[outcome]
    assert [(s["uid"], s["result"], s["reason"]) for s in case["sections"]] == [
        ("Says.R1_say.1", expected, "R1 says %s" % outcome)]
    assert case["result"] == expected


GUARDED = '''
from pelorin.harness.standalone import PelorinStandalone


class Declared(PelorinStandalone):
    uut = "R1"
    triggers = ["G", "T"]
    verifications = ["V"]
'''


def test_a_trigger_whose_setup_skips_skips_only_its_own_sections(run, standalone_world):
    (case,) = run(GUARDED)
    got = [(s["uid"].rsplit(".", 1)[0], s["result"].name) for s in case["sections"]]
    assert got == [("V.R1_verify", "passed"), ("G.R1_look", "skipped"), ("G.R1_act", "skipped"),
                   ("V.R1_verify", "passed"), ("T.R1_prepare", "passed"), ("T.R1_act", "passed"),
                   ("V.R1_verify", "passed")]
    assert [r for r in standalone_world.samples.RUNS if r[1] == "act"] == [("T.R1", "act", "R1")]


def test_the_example_testscript(tmp_path):
    env = dict(os.environ)
    env.pop("OLVANE_CLI_STYLE", None)
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "standalone_trigger.py")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = [" ".join(line.split()) for line in done.stdout.splitlines()]
    assert "STEP 1: TriggerShutNoShutEthernet.R1 PASSED" in lines
    assert "STEP 2: VerifyInterfacesUp.R1 PASSED" in lines
    assert "configure 'shutdown'" in done.stdout + done.stderr


ISSUE_CALL = '''
from olvane.caseloom import Testcase, test
from pelorin.harness.standalone import run_pelorin_sdk


class Uplink(Testcase):
    @test
    def by_name(self, steps):
        run_pelorin_sdk(self, steps, ["VerifyInterfacesUp"], uut="R1",
                        parameters={"VerifyInterfacesUp": {"parameters": {"interfaces": ["Ethernet1/2"]}}})
'''


def test_the_example_verification_fails_on_a_down_interface(tmp_path, monkeypatch):
    # Ethernet1/2 of the recorded router is administratively down
    from pelorin.conf import Pelorin
    monkeypatch.setattr(standalone.CmdArgs, "trigger_datafile_opt", {})
    monkeypatch.setattr(standalone.CmdArgs, "verification_datafile_opt", {})
    monkeypatch.setattr(standalone, "LEGACY_CLI", True)
    harness = os.path.join(ROOT, "examples", "harness")
    script = tmp_path / "uplink_down.py"
    script.write_text(ISSUE_CALL)
    monkeypatch.setattr(sys, "argv", [str(script),
                                      "-trigger_datafile", os.path.join(harness, "trigger_datafile.yaml"),
                                      "-verification_datafile",
                                      os.path.join(harness, "verification_datafile.yaml")])
    reporter = StandaloneReporter()
    testbed = Pelorin.init(os.path.join(ROOT, "examples", "testbed.yaml"))
    try:
        result = Caseloom().run(str(script), reporter=reporter, testbed=testbed)
    finally:
        sys.modules.pop(script.stem, None)
    section, steps = steps_of(reporter.records)
    assert steps == [("VerifyInterfacesUp.R1", results.Failed)]
    assert "Interfaces not up on R1: Ethernet1/2" in section["steps"][0]["reason"]
    assert result == results.Failed
