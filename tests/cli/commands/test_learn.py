import io
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

import pytest
import yaml
from hypothesis import given, settings, strategies as st

import pelorin.cli.commands.learn as learn_module
from olvane.cli.core import CLI
from pelorin.cli.commands.learn import LearnCommand
from pelorin.conf import Pelorin

from cmdtexts import END, SEP, TOP, box, read, summary_lines


@pytest.fixture
def run_learn():
    """Run `pelorin learn <argv>` the way the program does; returns the exit status."""
    def run(*argv):
        return CLI(prog="pelorin", commands=[LearnCommand]).main(["learn"] + [str(a) for a in argv])
    return run


@pytest.fixture
def two_routers(testbed, replay_device, moraine_recording):
    return testbed({"R1": replay_device(moraine_recording), "R2": replay_device(moraine_recording)})


# ---------------------------------------------------------------------------------------------
# options and argument checks

def test_options_and_their_defaults():
    cmd = LearnCommand()
    args = cmd.parse_args([])
    assert vars(args) == dict(vars(args), ops=[], testbed_file=None, devices=None, output=".",
                              single_process=False, via=None, archive_dir=None, learn_hostname=False,
                              learn_os=False)


def test_parse_args_leaves_unknown_words_in_argv():
    sys.argv = ["/usr/bin/pelorin", "learn"]
    args = LearnCommand().parse_args(["ospf,bgp", "config", "--testbed-file", "t", "--other", "x"])
    assert args.ops == ["ospf,bgp", "config"]
    assert sys.argv == ["/usr/bin/pelorin", "--other", "x"]


@pytest.mark.parametrize("argv, message", [
    pytest.param([], "No --testbed-file provided, pelorin learn --help for usage", id="nothing"),
    pytest.param(["interface", "--testbed-file", ""], "No --testbed-file provided", id="empty-testbed"),
    pytest.param(["--testbed-file", "missing.yaml"], "No feature provided, pelorin learn --help for usage",
                 id="no-feature-testbed-not-loaded"),
])
def test_missing_arguments(run_learn, capsys, argv, message):
    assert run_learn(*argv) == 1
    assert message in capsys.readouterr().err


def test_bad_via_ends_the_command_before_the_output_exists(run_learn, testbed, tmp_path, capsys):
    out = tmp_path / "out"
    assert run_learn("interface", "--testbed-file", testbed(), "--output", out, "--via", "R1:a:b") == 1
    assert "--via 'R1:a:b'" in capsys.readouterr().err
    assert not out.exists()


# ---------------------------------------------------------------------------------------------
# the recorded moraine router

@pytest.mark.parametrize("single", [False, True], ids=["workers", "single-process"])
def test_features_files_and_summary(run_learn, testbed, tmp_path, caplog, monkeypatch, single):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    argv = ["interface", "bgp", "config", "--testbed-file", testbed(), "--output", "out"]
    assert run_learn(*(argv + (["--single-process"] if single else []))) == 0
    lines = summary_lines(caplog)
    # in one process the ops builder's own command summary comes first
    lines = lines[lines.index(TOP):]
    lines = lines[lines.index(box("Pelorin Learn Summary for device R1")) - 1:]

    tb = Pelorin.init(testbed())
    device = tb.devices["R1"]
    device.connect(log_stdout=False)
    try:
        expected = device.learn("interface").to_dict()
        config = device.api.get_running_config_dict()
    finally:
        device.disconnect_all()
    expected["_exclude"] = ["in_pkts", "in_octets", "out_pkts", "out_octets"]
    assert read("out/interface_moraine_R1_ops.txt") == json.dumps(expected, sort_keys=True, indent=2)
    assert read("out/config_moraine_R1_ops.txt") == json.dumps(config, sort_keys=True, indent=2)
    console = read("out/interface_moraine_R1_console.txt")
    assert "executing command 'show interfaces'" in console
    assert os.stat("out/interface_moraine_R1_console.txt").st_mode & 0o777 == 0o600
    assert read("out/bgp_moraine_R1_exception.txt").startswith("bgp is not yet developed for device R1\n\n")
    assert sorted(os.listdir("out")) == [
        "bgp_moraine_R1_exception.txt", "config_moraine_R1_console.txt", "config_moraine_R1_ops.txt",
        "connection_R1.txt", "interface_moraine_R1_console.txt", "interface_moraine_R1_ops.txt"]

    assert lines == [
        TOP, box("Pelorin Learn Summary for device R1"), TOP,
        box(" Connected to R1"), box(" -   Log: out/connection_R1.txt"), SEP,
        box(" Learnt feature 'interface'"),
        box(" -  Ops structure:  out/interface_moraine_R1_ops.txt"),
        box(" -  Device Console: out/interface_moraine_R1_console.txt"), SEP,
        box(" Could not learn feature 'bgp'"),
        box(" -  Exception:      out/bgp_moraine_R1_exception.txt"),
        box(" -  Feature not yet developed for this os"), SEP,
        box(" Learnt feature 'config'"),
        box(" -  Ops structure:  out/config_moraine_R1_ops.txt"),
        box(" -  Device Console: out/config_moraine_R1_console.txt"), END]
    assert "\nLearning '['interface', 'bgp', 'config']' on devices '['R1']'" in caplog.messages


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("single", [False, True], ids=["workers", "single-process"])
def test_progress_bar_steps_once_a_feature_is_learnt_on_every_device(run_learn, two_routers, tmp_path,
                                                                     monkeypatch, single):
    out = tmp_path / "out"
    features = ["interface", "routing", "config"]
    steps = []

    def bar(items):
        for item in items:
            yield item
            steps.append(set(os.listdir(out)))
    monkeypatch.setattr(learn_module, "tqdm", bar)
    monkeypatch.setattr(sys, "stderr", Terminal())
    argv = features + ["--testbed-file", two_routers, "--output", out]
    assert run_learn(*(argv + (["--single-process"] if single else []))) == 0
    assert len(steps) == len(features)
    for done, files in enumerate(steps, 1):
        assert {"%s_moraine_%s_ops.txt" % (f, d) for f in features[:done] for d in ("R1", "R2")} <= files


def test_all_expands_to_the_ops_library_and_config(tmp_path, monkeypatch):
    ops_dir = tmp_path / "ops"
    for name in ("bgp", "tests", "interface", "__pycache__", "ospf"):
        (ops_dir / name).mkdir(parents=True)
    (ops_dir / "__init__.py").write_text("")
    monkeypatch.setattr(learn_module, "OpsDir", type("Pkg", (), {"__file__": str(ops_dir / "__init__.py")}))
    seen = []
    cmd = LearnCommand()
    cmd.vias = {}
    monkeypatch.setattr(cmd, "_retrieve_ops", lambda d, f, o: seen.append(f) or (None, None, None, d.name))
    tb = type("Tb", (), {"devices": {"R1": type("D", (), {"name": "R1", "alias": "R1",
                                                            "connect": lambda self, **kw: None})()}})()
    cmd._learn_ops(["all"], ["R1"], str(tmp_path), tb, True, False, False)
    assert seen == ["bgp", "interface", "ospf", "config"]
    seen.clear()
    cmd._learn_ops(["all", "bgp"], ["R1"], str(tmp_path), tb, True, False, False)
    assert seen == ["all", "bgp"]


def test_devices_named_twice_are_learnt_once_and_unknown_names_reported(run_learn, two_routers, tmp_path,
                                                                          caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    assert run_learn("routing", "--testbed-file", two_routers, "--output", "out",
                     "--devices", "R9", "R1", "R1", "R2") == 0
    lines = summary_lines(caplog)
    titles = [line for line in lines if "Pelorin Learn Summary" in line]
    assert titles == [box("Pelorin Learn Summary for device %s" % d) for d in ("R9", "R1", "R2")]
    assert lines[:6] == [TOP, box("Pelorin Learn Summary for device R9"), TOP,
                         box(" Device 'R9' does not exist in the Testbed file"), SEP, END]
    assert lines.count(box(" Learnt feature 'routing'")) == 2
    assert read("out/connection_R1.txt").count("connecting to R1") == 1


def test_no_known_device_learns_nothing(run_learn, testbed, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    assert run_learn("routing", "--testbed-file", testbed(), "--output", tmp_path, "--devices", "R8", "R9") == 1
    assert not summary_lines(caplog)


def test_failed_connection_is_reported_and_every_feature_recorded(run_learn, two_routers, tmp_path, caplog,
                                                                   monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    assert run_learn("routing", "--testbed-file", two_routers, "--output", "out", "--via", "R2:nowhere") == 0
    lines = summary_lines(caplog)
    r2 = lines[lines.index(box("Pelorin Learn Summary for device R2")):]
    assert r2[2:4] == [box(" Failed to connect to R2"), box(" -   Log: out/connection_R2.txt")]
    assert box(" Could not learn feature 'routing'") in r2
    assert "ConnectionError" in read("out/routing_moraine_R2_exception.txt") or \
        "not connected" in read("out/routing_moraine_R2_exception.txt")
    assert json.loads(read("out/routing_moraine_R1_ops.txt"))["device"] == "R1"


# ---------------------------------------------------------------------------------------------
# one feature on one device: failures, loggers, files

class FakeOps(object):
    exclude = ["x"]
    fail_with = None

    def __init__(self, device):
        self.device = device
        logging.getLogger("test.learn.other").info("root record")
        device.log.info("device record")

    def learn(self):
        if self.fail_with is not None:
            raise self.fail_with
        self.info = {"b": 1, "a": {}}

    def to_dict(self):
        out = {"device": self.device}
        if hasattr(self, "info"):
            out["info"] = self.info
        return out


class FakeDevice(object):
    os = "moraine"

    def __init__(self, name="D1"):
        self.name = name
        self.log = logging.getLogger("test.learn.device." + name)


class SchemaBroke(Exception):
    def __init__(self, parser):
        super().__init__("missing keys")
        self.parser = parser


class SampleParser(object):
    pass


@pytest.fixture
def worker(tmp_path, monkeypatch):
    """The worker on a fake device: returns (result, output directory)."""
    out = tmp_path / "out"
    out.mkdir()

    def run(ops=FakeOps, feature="feat", device=None, get_ops=None):
        monkeypatch.setattr(learn_module, "get_ops", get_ops or (lambda f, d: ops))
        monkeypatch.setattr(learn_module, "get_ops_exclude", lambda f, d: ops.exclude)
        return LearnCommand()._retrieve_ops(device or FakeDevice(), feature, str(out)), out
    return run


def test_worker_writes_sorted_json_and_one_console_stream(worker):
    root = logging.getLogger()
    device = FakeDevice()
    device.log.addHandler(logging.NullHandler())
    before = (list(root.handlers), root.level, list(device.log.handlers), device.log.level)
    result, out = worker(device=device)
    stem = "%s/feat_moraine_D1_" % out
    assert result == (stem + "ops.txt", stem + "console.txt", None, "D1")
    assert read(stem + "ops.txt") == ('{\n  "_exclude": [\n    "x"\n  ],\n  "device": "D1",\n  "info": {\n'
                                      '    "a": {},\n    "b": 1\n  }\n}')
    console = read(stem + "console.txt").splitlines()
    assert [line.rsplit(": ", 1)[-1] for line in console] == ["root record", "device record"]
    assert (list(root.handlers), root.level, list(device.log.handlers), device.log.level) == before


LEVELS = [logging.NOTSET, logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR]
_generated = iter(range(10 ** 9))


@settings(max_examples=40, deadline=None, derandomize=True)
@given(root_level=st.sampled_from(LEVELS[1:]),
       tree=st.lists(st.tuples(st.sampled_from(["a", "a.b", "a.b.c", "d", "a.e"]), st.sampled_from(LEVELS)),
                     min_size=1, max_size=6, unique_by=lambda item: item[0]),
       device_level=st.sampled_from(LEVELS))
def test_level_checks_during_and_after_a_turn_are_those_of_the_levels(root_level, tree, device_level):
    # the worker lowers the root's and the device's levels for its turn and puts them back: every
    # logger answers level checks as its levels say (a fresh walk up its parents), during the turn
    # and afterwards, whatever it had cached before
    root = logging.getLogger()
    prefix = "test.learn.levels%d." % next(_generated)
    loggers = {}
    for name, level in tree:
        loggers[name] = logging.getLogger(prefix + name)
        loggers[name].setLevel(level)
    device = FakeDevice("L%d" % next(_generated))
    device.log.setLevel(device_level)
    root.setLevel(root_level)
    everyone = list(loggers.values()) + [device.log, root]

    def checks():
        return [(lg.name, lv, lg.isEnabledFor(lv)) for lg in everyone for lv in LEVELS[1:]]

    def fresh():
        return [(lg.name, lv, lv >= lg.getEffectiveLevel()) for lg in everyone for lv in LEVELS[1:]]
    checks()  # the caches filled at the levels before the turn
    during = []

    class Probe(FakeOps):
        def learn(self):
            during.append((checks(), fresh()))
            super().learn()
    out = tempfile.mkdtemp()
    try:
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(learn_module, "get_ops", lambda f, d: Probe)
            patch.setattr(learn_module, "get_ops_exclude", lambda f, d: [])
            LearnCommand()._retrieve_ops(device, "feat", out)
    finally:
        shutil.rmtree(out)
    assert during[0][0] == during[0][1]
    assert checks() == fresh()
    assert (root.level, device.log.level) == (root_level, device_level)


@pytest.mark.parametrize("error, headline", [
    pytest.param(SchemaBroke(SampleParser()),
                 "Issue while parsing: <class '%s.SampleParser'>" % __name__, id="parser-error"),
    pytest.param(RuntimeError("broke"), "Issue while building the feature", id="other-error"),
])
def test_failed_learn_writes_exception_and_partial_ops(worker, error, headline):
    ops = type("Failing", (FakeOps,), {"fail_with": error})
    result, out = worker(ops)
    stem = "%s/feat_moraine_D1_" % out
    assert result == (stem + "ops.txt", stem + "console.txt", stem + "exception.txt", "D1")
    text = read(stem + "exception.txt")
    assert text.startswith(headline + "\n\nTraceback")
    assert json.loads(read(stem + "ops.txt")) == {"_exclude": ["x"], "device": "D1"}


def broken_init(self, device):
    raise ValueError("cannot build")


@pytest.mark.parametrize("case", ["construction", "ops-lookup", "to_dict", "config"])
def test_failures_outside_learn_are_caught_and_loggers_restored(worker, case, monkeypatch):
    root = logging.getLogger()
    device = FakeDevice()
    marker = logging.NullHandler()
    device.log.addHandler(marker)
    before = (list(root.handlers), list(device.log.handlers))
    feature = "feat"
    get_ops = None
    ops = FakeOps
    if case == "construction":
        ops = type("Broken", (FakeOps,), {"__init__": broken_init})
    elif case == "ops-lookup":
        def get_ops(f, d):
            raise ImportError("plug-in broke")
    elif case == "to_dict":
        ops = type("Bad", (FakeOps,), {"to_dict": lambda self: {"v": object()}})
    else:
        feature = "config"
        device.api = type("Api", (), {"get_running_config_dict": lambda self: 1 / 0})()
    result, out = worker(ops, feature=feature, device=device, get_ops=get_ops)
    stem = "%s/%s_moraine_D1_" % (out, feature)
    assert result == (None, stem + "console.txt", stem + "exception.txt", "D1")
    assert read(stem + "exception.txt").startswith("Issue while building the feature\n\n")
    assert not os.path.exists(stem + "ops.txt")
    assert (list(root.handlers), list(device.log.handlers)) == before
    device.log.removeHandler(marker)


def test_stale_files_of_an_earlier_run_go(worker):
    ops = type("Failing", (FakeOps,), {"fail_with": RuntimeError("x")})
    result, out = worker(ops)
    assert os.path.exists(result[2])
    result, _ = worker(FakeOps)
    assert result[2] is None and not os.path.exists("%s/feat_moraine_D1_exception.txt" % out)
    result, _ = worker(get_ops=lambda f, d: (_ for _ in ()).throw(KeyError(f)))
    assert result[:2] == (None, None)
    assert sorted(os.listdir(out)) == ["feat_moraine_D1_exception.txt"]


@pytest.mark.parametrize("feature, name, os_name, expected", [
    pytest.param("../../x", "R1", "moraine", "..-..-x_moraine_R1_", id="feature-separators"),
    pytest.param("feat", "../R1\n", "../os", "feat_..-os_..-R1-_", id="device-and-os"),
])
def test_file_names_stay_inside_the_output_directory(worker, feature, name, os_name, expected):
    device = FakeDevice(name)
    device.os = os_name
    result, out = worker(feature=feature, device=device)
    assert sorted(os.listdir(out)) == [expected + "console.txt", expected + "ops.txt"]


def test_long_names_are_cut_to_distinct_file_names(worker):
    for tail in "ab":
        worker(feature="f" * 300 + tail)
    names = os.listdir(worker(feature="x")[1])
    long_names = [n for n in names if n.startswith("fff")]
    assert len(long_names) == 4 and all(len(n.encode()) <= 255 for n in long_names)


def test_connection_log_handler_is_back_after_single_process_runs(run_learn, testbed, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tb = Pelorin.init(testbed())
    monkeypatch.setattr(learn_module, "Pelorin", type("L", (), {"init": staticmethod(lambda p: tb)}))
    assert run_learn("routing", "interface", "--testbed-file", "x", "--output", "out", "--single-process",
                     "-q") == 0
    # the command closed the connection it opened: its last words went to the connection log, not
    # to the last feature's console file
    device = tb.devices["R1"]
    assert not device.is_connected()
    assert "+++ disconnecting from R1" in read("out/connection_R1.txt")
    assert "disconnecting" not in read("out/interface_moraine_R1_console.txt")


PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")


@pytest.mark.parametrize("single", [[], ["--single-process"]], ids=["workers", "single-process"])
def test_many_devices_under_a_low_descriptor_limit(tmp_path, replay_device, moraine_recording, single):
    # more devices than the process may hold descriptors: each device's connection log is open
    # only while it is written to, and workers inherit none of the others'
    count, limit = 300, 128
    tb = tmp_path / "tb.yaml"
    tb.write_text(yaml.safe_dump({"devices": {"R%d" % i: replay_device(moraine_recording)
                                              for i in range(count)}}))
    out = tmp_path / "out"
    argv = [PELORIN, "learn", "interface", "--testbed-file", str(tb), "--output", str(out), "-q"] + single
    proc = subprocess.run(["bash", "-c", 'ulimit -n %d && exec "$@"' % limit, "learn"] + argv,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert len([name for name in os.listdir(out) if name.endswith("_ops.txt")]) == count
    log = read(out / "connection_R150.txt")
    assert log.index("+++ connecting to R150") < log.index("+++ disconnecting from R150")


# ---------------------------------------------------------------------------------------------
# archive

def test_archive_of_the_output_directory(run_learn, testbed, tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    assert run_learn("routing", "--testbed-file", testbed(), "--output", "out", "--archive-dir", "arc") == 0
    assert "Creating archive file: arc/snapshot.zip" in caplog.messages
    with zipfile.ZipFile("arc/snapshot.zip") as zf:
        assert sorted(zf.namelist()) == sorted(os.listdir("out"))
    assert os.stat("arc/snapshot.zip").st_mode & 0o777 == 0o600


def test_no_archive_for_the_default_output(run_learn, testbed, tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    assert run_learn("routing", "--testbed-file", testbed(), "--archive-dir", "arc") == 0
    assert not os.path.exists("arc")
    assert os.path.exists("routing_moraine_R1_ops.txt")


# ---------------------------------------------------------------------------------------------
# this machine: a local shell and ssh

@pytest.mark.local
@pytest.mark.parametrize("via", ["local", "ssh"])
def test_linux_device_over_local_and_ssh(run_learn, testbed, tmp_path, linux_devices, via):
    out = tmp_path / "out"
    assert run_learn("interface", "config", "--testbed-file", testbed(linux_devices), "--output", out,
                     "--via", "linux1:" + via, "-q") == 0
    ops = json.loads(read(out / "interface_linux_linux1_ops.txt"))
    assert "lo" in ops["info"] and ops["device"] == "linux1"
    assert ops["_exclude"] == ["valid_lft", "preferred_lft"]
    config = json.loads(read(out / "config_linux_linux1_ops.txt"))
    assert config
    assert not [n for n in os.listdir(out) if n.endswith("_exception.txt")]
