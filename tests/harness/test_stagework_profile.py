"""The system profile sections: a pts feature learned in the common setup (and compared with the
golden snapshot), learned again and compared in the common cleanup."""

import logging
import os

import dill
import pytest

from olvane.caseloom import CommonCleanup, CommonSetup, results
from olvane.caseloom import base as caseloom_base
from olvane.caseloom.signals import ResultSignal
from pelorin.harness import _stagework

FEATURE = "show version"


class Router:
    """A device whose parsed `show version` is `state` (learned in a worker process)."""

    def __init__(self, name, version="4.2.1", fail=None):
        self.name, self.alias, self.os, self.type, self.custom = name, None, "moraine", "router", {}
        self.state = {"version": version, "hostname": name}
        self.fail = fail

    def parse(self, command):
        if self.fail:
            raise self.fail
        return dict(self.state)


class Script:
    def __init__(self, devices, golden=None):
        self.uid, self.parent = "script", None
        self.parameters = {}
        self.url = "http://docs.invalid"
        self.pts_data = {FEATURE: {"devices": list(devices)}}
        self.pts_features = [FEATURE]
        self.verifications = {}
        self.pts_golden_config = golden


@pytest.fixture(autouse=True)
def run_directory(tmp_path, monkeypatch):
    """Snapshot files the profile library saves land in a directory of the test's own."""
    folder = tmp_path / "run"
    folder.mkdir()
    monkeypatch.setenv("OLVANE_RUN_DIRECTORY", str(folder))
    monkeypatch.delenv("BRANCH", raising=False)
    return folder


@pytest.fixture
def box(caplog):
    caplog.set_level(logging.INFO)
    return lambda: "\n".join(r.getMessage() for r in caplog.records)


def profile(kind, script, bed, feature=FEATURE):
    section = kind(parent=script, uid="profile_%s" % feature.replace(" ", "_"))
    try:
        _stagework.ProfileSystem.ProfileSystem(section, feature, {}, script, bed, None)
    except ResultSignal as signal:
        return signal.result, signal.reason, signal.from_exception
    return results.Passed, None, None


def golden_file(path, **versions):
    """A golden snapshot of `show version` with the given device -> version."""
    snapshot = {FEATURE: {name: {"version": v, "hostname": name} for name, v in versions.items()}}
    with open(path, "wb") as handle:
        dill.dump(snapshot, handle)
    return str(path)


def test_setup_without_golden_keeps_the_snapshot_and_says_so(bed, box):
    script = Script(["R1", "R2"])
    assert profile(CommonSetup, script, bed(Router("R1"), Router("R2")))[0] is results.Passed
    kept = script.parameters["pts"][FEATURE]
    assert kept == {"R1": {"version": "4.2.1", "hostname": "R1"}, "R2": {"version": "4.2.1", "hostname": "R2"}}
    assert "learnt_dict" in script.parameters
    text = box()
    assert "Take a snapshot of 'show version' to be compared within the Common Cleanup" in text
    assert "show version PTS Summary" in text
    assert text.count("No comparison to be performed, 'pts_golden_config' is not provided") == 2


def test_a_feature_named_by_outside_text_keeps_its_name_in_the_summary(bed, box):
    feature = "show \udcff"  # a name that is not UTF-8, as a command line may give it
    script = Script(["R1"])
    script.pts_data, script.pts_features = {feature: {"devices": ["R1"]}}, [feature]
    assert profile(CommonSetup, script, bed(Router("R1")), feature)[0] is results.Passed
    assert feature + " PTS Summary" in box()


def test_other_section_learns_and_keeps_without_comparing(bed, box):
    script = Script(["R1"], golden="/nonexistent/golden")
    assert profile(caseloom_base.TestItem, script, bed(Router("R1")))[0] is results.Passed
    assert script.parameters["pts"][FEATURE]["R1"]["version"] == "4.2.1"
    text = box()
    assert "PTS Summary" not in text and "Take a snapshot" not in text
    assert "For more information visit Pelorin PTS section http://docs.invalid/" in text


@pytest.mark.parametrize("versions,outcome", [
    ({"R1": "4.2.1", "R2": "4.2.1"}, (results.Passed, None)),
    ({"R1": "4.2.1", "R2": "4.1.0"},
     (results.Failed, "Comparison between pts_golden_config and snapshot is different, Check the summary "
                      "table for more details")),
], ids=["equal", "different"])
def test_setup_compares_with_the_golden_file(bed, tmp_path, box, versions, outcome):
    script = Script(["R1", "R2"], golden=golden_file(tmp_path / "golden", **versions))
    assert profile(CommonSetup, script, bed(Router("R1"), Router("R2")))[:2] == outcome
    # the snapshot is kept for the cleanup whatever the golden comparison says
    assert sorted(script.parameters["pts"][FEATURE]) == ["R1", "R2"]
    assert "Golden PTS file path is" not in box()


def test_setup_skips_a_feature_the_golden_file_lacks(bed, tmp_path):
    path = tmp_path / "golden"
    with open(path, "wb") as handle:
        dill.dump({"show ip route": {}}, handle)
    script = Script(["R1"], golden=str(path))
    assert profile(CommonSetup, script, bed(Router("R1")))[:2] == (
        results.Skipped, "No information about 'show version' in the golden config")


def test_golden_directory_with_a_branch(bed, tmp_path, monkeypatch, box):
    (tmp_path / "golden" / "dev-1.2").mkdir(parents=True)
    golden_file(tmp_path / "golden" / "dev-1.2" / "golden_pts", R1="4.2.1")
    monkeypatch.setenv("BRANCH", "dev-1.2")
    script = Script(["R1"], golden=str(tmp_path / "golden"))
    assert profile(CommonSetup, script, bed(Router("R1")))[0] is results.Passed
    expected = os.path.join(str(tmp_path / "golden"), "dev-1.2/golden_pts")
    assert script.pts_golden_config == expected
    assert "Golden PTS file path is '%s'" % expected in box()


def test_golden_directory_without_the_branch_file(bed, tmp_path, monkeypatch):
    (tmp_path / "golden").mkdir()
    monkeypatch.setenv("BRANCH", "main")
    script = Script(["R1"], golden=str(tmp_path / "golden"))
    expected = os.path.join(str(tmp_path / "golden"), "main/golden_pts")
    assert profile(CommonSetup, script, bed(Router("R1")))[:2] == (
        results.Failed, "Golden pts file is not found under the image branch directory '%s'" % expected)


def test_golden_directory_without_branch_is_no_file(bed, tmp_path):
    (tmp_path / "golden").mkdir()
    script = Script(["R1"], golden=str(tmp_path / "golden"))
    result, reason, cause = profile(CommonSetup, script, bed(Router("R1")))
    assert (result, reason) == (results.Failed, "Failed in processing the provided golden PTS file '%s', please "
                                                "verify its a valid file" % (tmp_path / "golden"))
    assert isinstance(cause, OSError)


@pytest.mark.parametrize("branch", ["../outside", "a/b", "..", "", "/abs", "a\\b"],
                         ids=["parent", "two-levels", "dotdot", "empty", "absolute", "backslash"])
def test_branch_is_one_directory_name_below_the_golden_directory(bed, tmp_path, monkeypatch, branch):
    # a golden file where each of these branch values would lead, outside the golden directory
    (tmp_path / "golden" / "a").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    for target in (tmp_path / "outside" / "golden_pts", tmp_path / "golden_pts",
                   tmp_path / "golden" / "a" / "b" / "golden_pts"):
        target.parent.mkdir(parents=True, exist_ok=True)
        golden_file(target, R1="4.2.1")
    monkeypatch.setenv("BRANCH", branch)
    script = Script(["R1"], golden=str(tmp_path / "golden"))
    result, reason, _ = profile(CommonSetup, script, bed(Router("R1")))
    assert result is results.Failed
    assert reason.startswith("The environment variable BRANCH '%s' is not a branch name" % branch)
    assert script.pts_golden_config == str(tmp_path / "golden")


def test_branch_file_that_leads_outside_the_golden_directory(bed, tmp_path, monkeypatch):
    (tmp_path / "golden" / "dev").mkdir(parents=True)
    golden_file(tmp_path / "elsewhere", R1="4.2.1")
    os.symlink(tmp_path / "elsewhere", tmp_path / "golden" / "dev" / "golden_pts")
    monkeypatch.setenv("BRANCH", "dev")
    script = Script(["R1"], golden=str(tmp_path / "golden"))
    result, reason, _ = profile(CommonSetup, script, bed(Router("R1")))
    assert result is results.Failed and "leads outside the golden directory" in reason


@pytest.mark.parametrize("cleanup_version,outcome", [
    ("4.2.1", (results.Passed, None)),
    ("5.0.0", (results.Failed, "Comparison between snapshot taken at common setup and the one taken at common "
                               "cleanup are not equal, Check the summary table for more details")),
], ids=["stable", "changed"])
def test_cleanup_compares_with_the_setup_snapshot(bed, box, cleanup_version, outcome):
    script = Script(["R1", "R2"])
    r1, r2 = Router("R1"), Router("R2")
    assert profile(CommonSetup, script, bed(r1, r2))[0] is results.Passed
    kept = dict(script.parameters["pts"][FEATURE])
    r2.state["version"] = cleanup_version
    assert profile(CommonCleanup, script, bed(r1, r2))[:2] == outcome
    # the cleanup compares against the setup snapshot and replaces nothing
    assert script.parameters["pts"][FEATURE] == kept
    assert "compare it with the snapshot taken in Common Setup" in box()


def test_unknown_feature_errors(bed):
    script = Script(["R1"])
    result, reason, _ = profile(CommonSetup, script, bed(Router("R1")), feature="show clock")
    assert (result, reason) == (results.Errored, "'show clock' does not exists in pts_data file")
    assert script.parameters["pts"] == {"show clock": {}}


def test_a_device_that_cannot_be_learned_is_named_and_the_others_kept(bed, box):
    script = Script(["R1", "R2", "R3"])
    bed = bed(Router("R1"), Router("R2", fail=ConnectionError("session dropped")), Router("R3"))
    result, reason, cause = profile(CommonSetup, script, bed)
    assert (result, reason) == (results.Errored, "Issue while profiling 'show version' feature")
    assert "session dropped" in str(cause)
    assert sorted(script.parameters["pts"][FEATURE]) == ["R1", "R3"]
    text = box()
    assert (text.index("* Summary for device: R2") < text.index("Not profiled: ") < text.index("session")
            < text.index("* Summary for device: R3"))
    assert text.count("Profiled successfully") == 2
