"""System profiles: learning in worker processes, snapshot files, comparison, traffic files."""

import json
import logging
import os

import dill
import prettytable
import pytest
import yaml

import pelorin.utils.profile as profile
from olvane.caseloom.exceptions import DatafileError
from olvane.taskwell import runtime
from pelorin.base import Base
from pelorin.harness.exceptions import PelorinTgnError
from pelorin.utils.diff import Diff
from pelorin.utils.profile import (
    Profile,
    load_datafile,
    pickle,
    pickle_traffic,
    summarize_comparison,
    unpickle,
    unpickle_stream_data,
    unpickle_traffic,
)

# ---------------------------------------------------------------------------------------------
# Small fakes: devices that parse from canned output, a testbed, and a stub ops feature.


class FakeDevice(object):
    def __init__(self, name, alias=None, outputs=None):
        self.name = name
        self.alias = alias
        self.outputs = outputs or {}
        self.testbed = None

    def parse(self, command):
        if command not in self.outputs:
            raise ValueError("no parser for '%s'" % command)
        return dict(self.outputs[command], pid=os.getpid())

    def __eq__(self, other):
        if not isinstance(other, FakeDevice):
            return NotImplemented
        return (self.name, id(self.testbed)) == (other.name, id(other.testbed))

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return "<FakeDevice %s>" % self.name


class FakeTestbed(object):
    def __init__(self, *devices):
        self.devices = {}
        for device in devices:
            device.testbed = self
            self.devices[device.name] = device
        for device in devices:
            if device.alias:
                self.devices.setdefault(device.alias, device)
        self._all = list(devices)

    def find_devices(self, aliases=None):
        return [d for d in self._all if d.alias in (aliases or [])]


class StubOps(Base):
    """An ops feature that learns the device's name and the worker's process id."""

    def __init__(self, device):
        self.device_name = device.name

    def learn(self):
        if self.device_name == "BAD":
            raise RuntimeError("cannot learn on BAD")
        self.info = {"device_name": self.device_name, "pid": os.getpid(), "routes": {"10.0.0.0/8": "up"}}

    def pickle(self, obj):
        if obj.device_name == "R2" and obj.info.get("unpicklable"):
            raise ValueError("no text form for R2")
        return json.dumps(obj.info)

    def unpickle(self, value):
        learned = StubOps.__new__(StubOps)
        learned.info = json.loads(value)
        return learned


def stub_entry(devices=None, **extra):
    entry = {"source": {"class": "%s.StubOps" % StubOps.__module__}}
    if devices is not None:
        entry["devices"] = devices
    entry.update(extra)
    return entry


@pytest.fixture
def testbed():
    version = {"version": "1.0"}
    return FakeTestbed(
        FakeDevice("R1", alias="uut", outputs={"show version": version}),
        FakeDevice("R2", alias="R2", outputs={"show version": version}),
        FakeDevice("BAD", alias="BAD"),
    )


@pytest.fixture
def run_dir(tmp_path):
    old = runtime._directory
    runtime.directory = str(tmp_path)
    yield tmp_path
    runtime._directory = old


@pytest.fixture
def saved(monkeypatch):
    calls = []
    monkeypatch.setattr(profile, "pickle", lambda pts, location=None, pts_name=None: calls.append(
        (dict(pts), location, pts_name)))
    return calls


# ---------------------------------------------------------------------------------------------
# Learning


def test_learns_an_ops_feature_on_each_device_in_its_own_process(testbed, caplog, saved):
    caplog.set_level(logging.INFO, logger="pelorin.utils.profile")
    pts = {"stub": stub_entry(["R1", "R2"])}
    snapshot = Profile.learn_features(["stub"], testbed, pts_data=pts, file=True)
    assert list(snapshot) == ["stub"]
    assert sorted(snapshot["stub"]) == ["R2", "uut"]
    r1, r2 = snapshot["stub"]["uut"], snapshot["stub"]["R2"]
    assert isinstance(r1, StubOps) and r1.info["device_name"] == "R1" and r2.info["device_name"] == "R2"
    assert len({os.getpid(), r1.info["pid"], r2.info["pid"]}) == 3
    assert "Profile 'stub' on '['uut', 'R2']'" in caplog.messages
    assert saved == []


def test_show_command_without_devices_uses_the_uut(testbed, saved):
    snapshot = Profile.learn_features(["show version"], testbed, pts_data={"show version": {}})
    assert list(snapshot["show version"]) == ["uut"]
    parsed = snapshot["show version"]["uut"]
    assert parsed["version"] == "1.0" and parsed["pid"] != os.getpid()
    assert saved == [(snapshot, None, None)]


def test_unknown_device_falls_back_to_the_uut_and_repeats_are_dropped(testbed, caplog, saved):
    caplog.set_level(logging.INFO, logger="pelorin.utils.profile")
    snapshot = Profile.learn_features(["stub"], testbed, pts_data={"stub": stub_entry(["R1", "R9"])}, file=True)
    assert list(snapshot["stub"]) == ["uut"]
    snapshot = Profile.learn_features(["stub"], testbed, pts_data={"stub": stub_entry(["R2", "R1", "R2"])},
                                      file=True)
    assert sorted(snapshot["stub"]) == ["R2", "uut"]
    assert "Profile 'stub' on '['R2', 'uut']'" in caplog.messages


def test_devices_of_a_testbed_that_knows_them_by_name_only_are_found_by_alias(saved):
    from pelorin.conf.base.device import Device
    from pelorin.conf.base.testbed import Testbed

    bed = Testbed("bed")
    bed.add_device(Device("R1", alias="uut"))
    bed.add_device(Device("R2"))
    pts = {"stub": stub_entry(["R1", "R2"])}
    snapshot = Profile.learn_features(["stub"], bed, pts_data=pts, file=True)
    assert sorted(snapshot["stub"]) == ["R2", "uut"]
    assert snapshot["stub"]["uut"].info["device_name"] == "R1"
    named = Profile.learn_features(["stub"], bed, pts_data={"stub": stub_entry(["uut"])}, file=True)
    assert list(named["stub"]) == ["uut"]
    result = Profile.compare(snapshot, snapshot, pts_data={"x": {}}, testbed=bed)
    assert sorted(result["stub"]["passed"]) == ["R2", "uut"]
    with pytest.raises(KeyError):
        Profile.compare({"f": {"R9": {}}}, {"f": {"R9": {}}}, pts_data={"x": {}}, testbed=bed)


def test_a_feature_named_twice_is_learnt_again(testbed, saved):
    pts = {"stub": stub_entry(["R2"])}
    snapshot = Profile.learn_features(["stub", "stub"], testbed, pts_data=pts, file=True)
    assert list(snapshot["stub"]) == ["R2"] and isinstance(snapshot["stub"]["R2"], StubOps)


def test_devices_without_alias_are_kept_under_their_names(saved):
    bed = FakeTestbed(FakeDevice("A"), FakeDevice("B"))
    snapshot = Profile.learn_features(["stub"], bed, pts_data={"stub": stub_entry(["A", "B"])}, file=True)
    assert sorted(snapshot["stub"]) == ["A", "B"]
    assert snapshot["stub"]["B"].info["device_name"] == "B"


@pytest.mark.parametrize("features", [None, []], ids=["none", "empty"])
def test_no_features(testbed, features):
    with pytest.raises(KeyError) as err:
        Profile.learn_features(features, testbed, pts_data={"x": {}})
    assert err.value.args == ("No features were passed to be learnt",)


def test_feature_missing_from_pts_data(testbed):
    with pytest.raises(KeyError) as err:
        Profile.learn_features(["show version"], testbed, pts_data={"stub": stub_entry()})
    assert err.value.args == ("'show version' does not exists in pts_data file",)


def test_uut_fallback_errors():
    bed = FakeTestbed(FakeDevice("A"))
    with pytest.raises(Exception, match="^No 'uut' device was found$") as err:
        Profile.learn_features(["stub"], bed, pts_data={"stub": stub_entry()})
    assert type(err.value) is Exception  # the plain kind, no subclass
    bed = FakeTestbed(FakeDevice("A", alias="uut"), FakeDevice("B", alias="uut"))
    with pytest.raises(Exception) as err:
        Profile.learn_features(["stub"], bed, pts_data={"stub": stub_entry()})
    assert type(err.value) is Exception
    assert str(err.value) == "More than one device were found with alias 'uut'; [<FakeDevice A>, <FakeDevice B>]"


def test_a_failing_worker_fails_the_feature(testbed, saved):
    with pytest.raises(Exception) as err:
        Profile.learn_features(["stub"], testbed, pts_data={"stub": stub_entry(["R1", "BAD", "R2"])})
    assert type(err.value) is Exception  # the plain kind, no subclass
    message = str(err.value)
    assert message.startswith("Failed in learning 'stub' feature\n")
    assert ("Issue with loading a pts class or when learning the 'stub' feature on device 'BAD'\n"
            "cannot learn on BAD") in message
    assert err.value.__cause__ is None and err.value.__suppress_context__
    assert saved == []
    with pytest.raises(Exception, match="Issue with 'show version'\nno parser for 'show version'") as err:
        Profile.learn_features(["show version"], testbed, pts_data={"show version": {"devices": ["BAD"]}})
    assert type(err.value) is Exception


def test_a_pickling_failure_in_a_worker_keeps_its_cause(testbed, saved, monkeypatch):
    learn = StubOps.learn

    def learn_unpicklable(self):
        learn(self)
        self.info["unpicklable"] = True

    monkeypatch.setattr(StubOps, "learn", learn_unpicklable)
    with pytest.raises(Exception) as err:
        Profile.learn_features(["stub"], testbed, pts_data={"stub": stub_entry(["R2"])})
    assert type(err.value) is Exception  # the plain kind, no subclass
    assert "Issue while pickling the object" in str(err.value)
    assert "no text form for R2" in str(err.value)


def test_compare_lists_features_in_the_first_snapshots_order(testbed, no_excludes):
    names = ["f%02d" % i for i in range(40)]
    first = {name: {"R1": {}} for name in reversed(names)}
    second = {name: {"R1": {}} for name in names}
    assert [k for k in Profile.compare(first, second, pts_data={"x": {}}, testbed=testbed)
            if k != "not_compared"] == list(reversed(names))


def test_worker_directly(testbed):
    device = testbed.devices["R2"]
    entry = profile.asynchronous_profile(device, "stub", stub_entry(), {"stub": {}})
    assert sorted(entry) == ["R2", "obj"] and isinstance(entry["obj"], StubOps)
    entry = profile.asynchronous_profile(device, "show version", {}, {"show version": {}})
    assert entry["obj"] == "show version" and dill.loads(entry["R2"])["version"] == "1.0"


class Script(object):
    def __init__(self, features):
        self.parameters = {"learnt_dict": {}}
        self.pts_features = features


def test_snapshots_are_gathered_over_a_run_and_saved_when_complete(testbed, saved):
    pts = {"stub": stub_entry(["R2"]), "show version": {"devices": ["R2"]}}
    script = Script(["stub", "show version"])
    first = Profile.learn_features(["stub"], testbed, pts_data=pts, testscript=script, location="/d", pts_name="n")
    assert list(first) == ["stub"] and saved == []
    second = Profile.learn_features(["show version"], testbed, pts_data=pts, testscript=script, location="/d",
                                    pts_name="n")
    assert list(second) == ["show version"]
    assert len(saved) == 1 and sorted(saved[0][0]) == ["show version", "stub"] and saved[0][1:] == ("/d", "n")
    Profile.learn_features(["stub"], testbed, pts_data=pts, testscript=script, file=True)
    assert len(saved) == 1


def test_pts_data_from_file_and_default(testbed, tmp_path, saved, monkeypatch):
    datafile = tmp_path / "pts.yaml"
    datafile.write_text("stub:\n  devices: [R2]\n  source:\n    class: %s.StubOps\n" % StubOps.__module__)
    snapshot = Profile.learn_features(["stub"], testbed, pts_data=str(datafile), file=True)
    assert list(snapshot["stub"]) == ["R2"]
    monkeypatch.setattr(profile.pelorin_yamls, "pts_datafile", str(datafile))
    snapshot = Profile.learn_features(["stub"], testbed, pts_data={}, file=True)
    assert list(snapshot["stub"]) == ["R2"]


def test_load_datafile_failure(tmp_path):
    missing = str(tmp_path / "missing.yaml")
    with pytest.raises(DatafileError) as err:
        load_datafile(missing, profile.PtsdatafileLoader)
    assert str(err.value) == "Failed to load the datafile '%s'" % missing
    assert isinstance(err.value.__cause__, FileNotFoundError)


# ---------------------------------------------------------------------------------------------
# Snapshot files


def read_json(path):
    with open(path) as handle:
        return handle.read()


def test_pickle_writes_the_snapshot_and_one_file_per_feature_and_device(tmp_path):
    snap = {"bgp": {"R1": {"as": 1}, "R2": {"as": 2}}, "ospf": {"R1": {"area": 0}, "R2": {"area": 1}}}
    last = pickle(snap, location=str(tmp_path), pts_name="golden")
    assert last == str(tmp_path / "golden_R2_ospf_pts.json")
    assert sorted(os.listdir(tmp_path)) == [
        "golden", "golden_R1_bgp_pts.json", "golden_R1_ospf_pts.json", "golden_R2_bgp_pts.json",
        "golden_R2_ospf_pts.json",
    ]
    assert read_json(tmp_path / "golden_R1_bgp_pts.json") == '{\n    "bgp": {\n        "R1": {\n            "as": 1\n        }\n    }\n}'
    assert unpickle(str(tmp_path / "golden")) == snap
    # saving again replaces every file
    snap["bgp"]["R1"]["as"] = 5
    pickle(snap, location=str(tmp_path), pts_name="golden")
    assert unpickle(str(tmp_path / "golden"))["bgp"]["R1"]["as"] == 5
    assert json.loads(read_json(tmp_path / "golden_R1_bgp_pts.json")) == {"bgp": {"R1": {"as": 5}}}


def test_pickle_defaults_and_nothing_to_save(run_dir):
    assert pickle(None) is None and pickle({}) is None and os.listdir(run_dir) == []
    assert pickle({"bgp": {}}, location="", pts_name="") == str(run_dir / "pts")
    assert os.listdir(run_dir) == ["pts"]


def test_learned_objects_round_trip_and_are_trimmed_in_json(tmp_path):
    learned = StubOps.__new__(StubOps)
    learned.info = {"x": 1}
    pickle({"stub": {"R1": learned}}, location=str(tmp_path))
    back = unpickle(str(tmp_path / "pts"))["stub"]["R1"]
    assert isinstance(back, StubOps) and back.info == {"x": 1}
    assert json.loads(read_json(tmp_path / "pts_R1_stub_pts.json")) == {"stub": {"R1": {"info": {"x": 1}}}}


def test_feature_file_names_stay_inside_the_snapshot_directory(tmp_path):
    target = tmp_path / "snap"
    target.mkdir()
    last = pickle({"../../etc/x": {"R/1": {"a": 1}}, "show ip\nroute": {"..": {"b": 2}}}, location=str(target))
    assert sorted(os.listdir(target)) == ["pts", "pts_.._show ip_route_pts.json", "pts_R_1_.._.._etc_x_pts.json"]
    assert os.path.dirname(last) == str(target)
    assert sorted(os.listdir(tmp_path)) == ["snap"]


def test_unpickle_errors(tmp_path):
    for empty in (None, ""):
        with pytest.raises(Exception, match="^No Golden PTS profile file provided$") as err:
            unpickle(empty)
        assert type(err.value) is Exception  # the plain kind, no subclass
    corrupt = tmp_path / "corrupt"
    corrupt.write_bytes(b"not a snapshot")
    with pytest.raises(Exception) as err:
        unpickle(str(corrupt))
    assert type(err.value) is Exception
    assert str(corrupt) in str(err.value) and err.value.__cause__ is not None
    with pytest.raises(FileNotFoundError):
        unpickle(str(tmp_path / "missing"))


# ---------------------------------------------------------------------------------------------
# Comparison


@pytest.fixture
def no_excludes(monkeypatch):
    monkeypatch.setattr(profile, "get_ops_exclude", lambda f, d: [])
    monkeypatch.setattr(profile, "get_parser_exclude", lambda f, d: [])


def test_compare_sorts_devices_into_failed_and_passed(testbed, caplog, no_excludes):
    caplog.set_level(logging.INFO, logger="pelorin.utils.profile")
    first = {"bgp": {"R1": {"as": 1}, "R2": {"as": 2}}, "ospf": {"R1": {}}}
    second = {"bgp": {"R1": {"as": 1}, "R2": {"as": 3}}, "isis": {"R1": {}}}
    result = Profile.compare(first, second, pts_data={"x": {}}, testbed=testbed)
    assert result["not_compared"] == {"ospf", "isis"}
    assert list(result["bgp"]["passed"]) == ["R1"] and result["bgp"]["passed"]["R1"] == {}
    diff = result["bgp"]["failed"]["R2"]
    assert isinstance(diff, Diff) and str(diff) == "-as: 2\n+as: 3"
    assert "Verify 'bgp' snapshot with initial snapshot for device 'R2'\n    Failed" in caplog.messages
    assert "\n" in caplog.messages
    # the record keeps its arguments apart, formatted only when it is emitted
    (failed,) = [r for r in caplog.records if r.msg.startswith("Verify")]
    assert failed.args == ("bgp", "R2")
    assert first == {"bgp": {"R1": {"as": 1}, "R2": {"as": 2}}, "ospf": {"R1": {}}}


def test_a_device_in_one_snapshot_only_fails(testbed, no_excludes):
    first = {"bgp": {"R1": {"as": 1}, "R9": {"as": 9}}}
    second = {"bgp": {"R1": {"as": 1}, "R2": {"as": 2}}}
    result = Profile.compare(first, second, pts_data={"x": {}}, testbed=testbed)
    assert list(result["bgp"]["passed"]) == ["R1"]
    failed = result["bgp"]["failed"]
    assert list(failed) == ["R2", "R9"]
    assert str(failed["R2"]) == "+R2: \n+ as: 2"
    assert str(failed["R9"]) == "-R9: \n- as: 9"


def test_compare_exclusions(testbed, monkeypatch):
    calls = []

    def ops_exclude(feature, device):
        calls.append((feature, device.name))
        raise LookupError("not an ops feature")

    monkeypatch.setattr(profile, "get_ops_exclude", ops_exclude)
    monkeypatch.setattr(profile, "get_parser_exclude", lambda f, d: ["uptime"])
    first = {"show x": {"R1": {"uptime": 1, "maker": 1, "mtu": 1, "age": 1, "Current configuration : 5": 1}}}
    second = {"show x": {"R1": {"uptime": 2, "maker": 2, "mtu": 2, "age": 2, "Current configuration : 6": 2}}}
    pts = {"show x": {"exclude": ["mtu"]}, "exclude": ["age"]}
    result = Profile.compare(first, second, pts_data=pts, testbed=testbed)
    assert list(result["show x"]["passed"]) == ["R1"]
    assert calls == [("show x", "R1")]
    monkeypatch.setattr(profile, "get_parser_exclude", lambda f, d: 1 / 0)
    result = Profile.compare(first, second, pts_data=pts, testbed=testbed)
    assert str(result["show x"]["failed"]["R1"]) == "-uptime: 1\n+uptime: 2"


def test_compare_reads_snapshot_files_and_the_default_datafile(testbed, tmp_path, monkeypatch, no_excludes):
    snap = {"bgp": {"R1": {"as": 1}}}
    pickle(snap, location=str(tmp_path), pts_name="golden")
    datafile = tmp_path / "pts.yaml"
    datafile.write_text("bgp:\n  exclude: [as]\n")
    monkeypatch.setattr(profile.pelorin_yamls, "pts_datafile", str(datafile))
    result = Profile.compare(str(tmp_path / "golden"), {"bgp": {"R1": {"as": 2}}}, testbed=testbed)
    assert list(result["bgp"]["passed"]) == ["R1"]
    # nothing in common: the datafile is still read, the testbed is not used
    monkeypatch.setattr(profile.pelorin_yamls, "pts_datafile", str(tmp_path / "missing.yaml"))
    with pytest.raises(DatafileError):
        Profile.compare({"a": {}}, {"b": {}})
    assert Profile.compare({"a": {}}, {"b": {}}, pts_data={"x": {}}) == {"not_compared": {"a", "b"}}


def test_summarize_comparison(testbed, caplog, no_excludes):
    caplog.set_level(logging.INFO, logger="pelorin.utils.summary")
    result = Profile.compare({"bgp": {"R1": {"as": 1}, "R2": {}}, "show ip route": {}, "ospf": {}},
                             {"bgp": {"R1": {"as": 2}, "R2": {}}, "show ip route": {}, "isis": {}},
                             pts_data={"x": {}}, testbed=testbed)
    summarize_comparison(result)
    messages = [m.strip(" |") for m in caplog.messages]
    assert "Bgp PTS Summary" in messages and "Show Ip Route PTS Summary" in messages
    assert "Ospf PTS Summary" in messages and "Isis PTS Summary" in messages
    assert "- No comparison performed, it wasn't learnt at this section" in messages
    assert "-as: 1" in messages and "+as: 2" in messages
    assert all(len(m) == 151 or len(m) == 150 for m in caplog.messages)
    caplog.clear()
    summarize_comparison(result, passed_feature="bgp", print_not_compared=False)
    messages = [m.strip(" |") for m in caplog.messages]
    assert "Bgp PTS Summary" in messages and "Isis PTS Summary" not in messages
    assert "Show Ip Route PTS Summary" not in messages


# ---------------------------------------------------------------------------------------------
# Traffic files

COLUMNS = ["Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames", "Frames Delta", "Tx Frame Rate",
           "Rx Frame Rate", "Loss %", "Outage (seconds)"]


def traffic_table():
    table = prettytable.PrettyTable()
    table.field_names = COLUMNS
    table.add_row(["1/1/1-1/1/2", "vlan10_v4", 1000, 998, 2, 100, 99, 0.2, 0.02])
    table.add_row(["1/1/2-1/1/1", "vlan10_v6", 1000, 1000, 0, 100, 100, 0.0, ""])
    table.align = "l"
    return table


def test_traffic_profile_round_trip(run_dir, caplog):
    caplog.set_level(logging.INFO, logger="pelorin.utils.profile")
    table = traffic_table()
    path = pickle_traffic(table)
    assert path == str(run_dir / "traffic_profile")
    assert any("Save traffic profile to Pelorin Logs" in m for m in caplog.messages)
    assert read_json(path) == table.get_string()
    back = unpickle_traffic(path)
    assert back.field_names == COLUMNS and back.align["Loss %"] == "l"
    assert back.rows == [["1/1/1-1/1/2", "vlan10_v4", "1000", "998", "2", "100", "99", "0.2", "0.02"],
                         ["1/1/2-1/1/1", "vlan10_v6", "1000", "1000", "0", "100", "100", "0.0", ""]]
    assert pickle_traffic(back, tgn_profile_name="golden_traffic_profile") == str(run_dir / "golden_traffic_profile")
    assert read_json(run_dir / "golden_traffic_profile") == table.get_string()


@pytest.mark.parametrize("value", [None, {"a": 1}, ["a"]], ids=["none", "dict", "list"])
def test_pickle_traffic_ignores_what_is_no_table(run_dir, value):
    assert pickle_traffic(value) is None and os.listdir(run_dir) == []


def test_golden_traffic_profile_under_a_branch(tmp_path, monkeypatch):
    monkeypatch.delenv("BRANCH", raising=False)
    with pytest.raises(PelorinTgnError, match="^Golden traffic profile is a directory, branch information not provided$"):
        unpickle_traffic(str(tmp_path / "nowhere"))
    monkeypatch.setenv("BRANCH", "main")
    with pytest.raises(PelorinTgnError, match="^Golden traffic profile file not found$"):
        unpickle_traffic(str(tmp_path))
    (tmp_path / "main").mkdir()
    (tmp_path / "main" / "golden_traffic_profile").write_text(traffic_table().get_string())
    assert len(unpickle_traffic(str(tmp_path)).rows) == 2


def test_traffic_profile_with_a_bad_line(tmp_path):
    bad = tmp_path / "bad"
    bad.write_text(traffic_table().get_string() + "\n\n")
    with pytest.raises(ValueError, match=r"^Row has incorrect number of values, \(actual\) 0!=9 \(expected\)$"):
        unpickle_traffic(str(bad))


SAVES = {
    "pickle": (lambda d: pickle({"bgp": {"R1": {"as": 1}}}, location=str(d), pts_name="golden"),
               ["golden", "golden_R1_bgp_pts.json"]),
    "pickle_traffic": (lambda d: pickle_traffic(traffic_table(), location=str(d)), ["traffic_profile"]),
    "stream_data_copy": (lambda d: unpickle_stream_data(str(d / "streams.yaml"), copy=True, copy_file="copy"),
                         ["copy.yaml"]),
}


@pytest.mark.parametrize("save", sorted(SAVES))
def test_saved_files_replace_planted_links_and_are_owner_only(run_dir, tmp_path, save):
    call, names = SAVES[save]
    (run_dir / "streams.yaml").write_text("traffic_streams: {}\n")
    outside = tmp_path.parent / ("outside-" + tmp_path.name)
    outside.write_text("keep")
    for name in names:
        (run_dir / name).symlink_to(outside)
    call(run_dir)
    assert outside.read_text() == "keep"
    for name in names:
        assert not os.path.islink(run_dir / name) and os.stat(run_dir / name).st_mode & 0o777 == 0o600, name


def test_stream_data(run_dir, tmp_path):
    data = tmp_path / "streams.yaml"
    data.write_text("traffic_streams:\n  stream1: {max_outage: 120, tolerance: 5}\n")
    expected = {"traffic_streams": {"stream1": {"max_outage": 120, "tolerance": 5}}}
    assert unpickle_stream_data(str(data)) == expected
    assert unpickle_stream_data(str(data), copy=True) == expected
    assert not (run_dir / "None.yaml").exists()
    assert unpickle_stream_data(str(data), copy=True, copy_file="initialize_traffic_stream_data") == expected
    assert read_json(run_dir / "initialize_traffic_stream_data.yaml") == (
        "traffic_streams:\n  stream1:\n    max_outage: 120\n    tolerance: 5\n")
    with pytest.raises(PelorinTgnError, match="^Traffic stream data file not found$"):
        unpickle_stream_data(str(tmp_path / "missing.yaml"))
    tagged = tmp_path / "tagged.yaml"
    tagged.write_text("!!python/object/apply:os.system ['true']\n")
    with pytest.raises(yaml.constructor.ConstructorError,
                       match="could not determine a constructor for the tag 'tag:yaml.org,2002:python/object/apply"):
        unpickle_stream_data(str(tagged))


@pytest.mark.parametrize("which", ["first", "second"])
def test_compare_takes_a_file_only_by_its_path(which):
    read_end, write_end = os.pipe()
    try:
        args = (read_end, {}) if which == "first" else ({}, read_end)
        with pytest.raises(TypeError, match="expected a file path"):
            Profile.compare(*args, pts_data={"x": {}})
        os.fstat(read_end)  # still open: nothing read from or closed the descriptor
        with pytest.raises(TypeError, match="expected a file path"):
            unpickle(1.5)
    finally:
        os.close(read_end)
        os.close(write_end)
