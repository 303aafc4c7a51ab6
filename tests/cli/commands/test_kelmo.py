import json
import logging
import os
import socket
import subprocess
import sys

import pytest

import pelorin.cli.commands.kelmo as kelmo_module
from olvane.cli.core import CLI
from pelorin.cli.commands.kelmo import FEATURES, KelmoCommand

from cmdtexts import END, SEP, TOP, box, box_messages, read, summary_lines
from loopback import http_server, self_signed_tls


INTERFACES = {"response": [{"portName": "Ethernet1/1", "adminStatus": "UP", "status": "up", "mtu": "1500",
                            "ipv4Address": "10.0.12.1", "ipv4Mask": "255.255.255.0"},
                           {"portName": "Ethernet1/2", "adminStatus": "DOWN", "status": "down"}]}
OSPF = {"response": [{"portName": "Ethernet1/1", "area": "0.0.0.0", "cost": 10, "state": "DR"}]}


@pytest.fixture
def run_kelmo():
    def run(*argv):
        return CLI(prog="pelorin", commands=[KelmoCommand]).main(["kelmo"] + [str(a) for a in argv])
    return run


@pytest.fixture
def controller(rest_server):
    port, routes, seen = rest_server
    routes[FEATURES["interface"]] = (200, INTERFACES)
    routes[FEATURES["ospf"]] = (200, OSPF)
    routes[FEATURES["isis"]] = (200, {"response": []})
    return port, routes, seen


def rest_device(port, os_name="vexlo", **extra):
    rest = {"class": "tidewire.Rest", "protocol": "http", "host": "127.0.0.1", "port": port}
    rest.update(extra)
    return {"os": os_name, "type": "router", "connections": {"rest": rest}}


# ---------------------------------------------------------------------------------------------
# options and argument checks

def test_options_defaults_and_unknown_words():
    sys.argv = ["/usr/bin/pelorin", "kelmo"]
    args = KelmoCommand().parse_args(["interface,isis", "--other", "x"])
    assert vars(args) == dict(vars(args), feature=["interface,isis"], testbed_file=None, devices=None,
                              output=".", single_process=False, via=None)
    assert sys.argv == ["/usr/bin/pelorin", "--other", "x"]


@pytest.mark.parametrize("argv, message", [
    pytest.param([], "No --testbed-file provided, pelorin kelmo --help for usage", id="nothing"),
    pytest.param(["--testbed-file", "missing.yaml"], "No feature provided, pelorin kelmo --help for usage",
                 id="no-feature"),
])
def test_missing_arguments(run_kelmo, capsys, argv, message):
    assert run_kelmo(*argv) == 1
    assert message in capsys.readouterr().err


def test_bad_via_ends_the_command_before_the_output_exists(run_kelmo, testbed, controller, tmp_path, capsys):
    out = tmp_path / "out"
    path = testbed({"ctl1": rest_device(controller[0])})
    assert run_kelmo("interface", "--testbed-file", path, "--output", out, "--via", "ctl1") == 1
    assert "--via 'ctl1'" in capsys.readouterr().err
    assert not out.exists()


# ---------------------------------------------------------------------------------------------
# a controller on a loopback port

@pytest.mark.parametrize("single", [False, True], ids=["workers", "single-process"])
def test_features_raw_paths_files_and_summary(run_kelmo, testbed, controller, tmp_path, caplog, monkeypatch,
                                              single):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    path = testbed({"ctl1": rest_device(controller[0])})
    argv = ["interface", "isis", "/api/interfaces", "/api/missing", "--testbed-file", path, "--output", "out"]
    assert run_kelmo(*(argv + (["--single-process"] if single else []))) == 0

    interface = json.loads(read("out/interface_vexlo_ctl1_feature.txt"))
    assert interface == {"interface": {
        "Ethernet1/1": {"admin_status": "up", "oper_status": "up", "mtu": 1500,
                        "ipv4": {"10.0.12.1/24": {"ip": "10.0.12.1", "prefix_length": 24}}},
        "Ethernet1/2": {"admin_status": "down", "oper_status": "down"}}}
    assert read("out/interface_vexlo_ctl1_feature.txt") == json.dumps(interface, sort_keys=True, indent=2)
    assert read("out/isis_vexlo_ctl1_feature.txt") == "{}"
    assert json.loads(read("out/api-interfaces_vexlo_ctl1_feature.txt")) == {"interfaces": {"eth0": {"mtu": 1500}}}
    exception = read("out/api-missing_vexlo_ctl1_exception.txt")
    assert exception.startswith("Issue while learning the feature\n\nTraceback")
    assert sorted(os.listdir("out")) == ["api-interfaces_vexlo_ctl1_feature.txt",
                                         "api-missing_vexlo_ctl1_exception.txt",
                                         "interface_vexlo_ctl1_feature.txt", "isis_vexlo_ctl1_feature.txt"]
    lines = summary_lines(caplog)
    at = next(i for i, line in enumerate(lines) if line.startswith("|  -  Cause:"))
    assert lines[:at] == [
        TOP, box("Pelorin KELMO Summary for device ctl1"), TOP, box(" Connected to ctl1"), SEP,
        box(" Learnt 'interface'"), box(" -  output:  out/interface_vexlo_ctl1_feature.txt"), SEP,
        box(" Learnt 'isis'"), box(" -  output:  out/isis_vexlo_ctl1_feature.txt"), SEP,
        box(" Learnt '/api/interfaces'"), box(" -  output:  out/api-interfaces_vexlo_ctl1_feature.txt"), SEP,
        box(" Could not learn '/api/missing'"), box(" -  Exception:      out/api-missing_vexlo_ctl1_exception.txt"),
        box(" -  Feature not yet developed for this os")]
    assert lines[at].startswith("|  -  Cause:          requests.exceptions.HTTPError: 404 Client Error")
    assert lines[-1] == END
    assert "\nLearning '['interface', 'isis', '/api/interfaces', '/api/missing']' on devices '['ctl1']'" \
        in caplog.messages


def test_all_names_the_three_features(run_kelmo, testbed, controller, tmp_path):
    out = tmp_path / "out"
    assert run_kelmo("all", "--testbed-file", testbed({"ctl1": rest_device(controller[0])}), "--output", out,
                     "-q") == 0
    assert sorted(os.listdir(out)) == ["interface_vexlo_ctl1_feature.txt", "isis_vexlo_ctl1_feature.txt",
                                       "ospf_vexlo_ctl1_feature.txt"]
    assert json.loads(read(out / "ospf_vexlo_ctl1_feature.txt")) == {
        "ospf": {"interface": {"Ethernet1/1": {"area": "0.0.0.0", "cost": 10, "state": "dr"}}}}


@pytest.mark.parametrize("feature, stem, cause", [
    pytest.param("ospf", "ospf", "pelorin.libs.parser.utils.ParserNotFound: Could not find", id="feature"),
    pytest.param("/api/missing", "api-missing", "requests.exceptions.HTTPError: 404", id="raw-path"),
])
@pytest.mark.parametrize("os_name, hint", [
    pytest.param("generic", " -  Mandatory field 'os' was not given in the yaml file", id="generic"),
    pytest.param("moraine", " -  Feature not yet developed for this os", id="other-os"),
])
def test_every_failed_feature_has_its_hint_and_cause(run_kelmo, testbed, controller, tmp_path, caplog,
                                                      monkeypatch, os_name, hint, feature, stem, cause):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    path = testbed({"ctl1": rest_device(controller[0], os_name=os_name)})
    assert run_kelmo(feature, "--testbed-file", path, "--output", "out") == 0
    lines = summary_lines(caplog)
    exception = "out/%s_%s_ctl1_exception.txt" % (stem, os_name)
    at = next(i for i, line in enumerate(lines) if line.startswith("|  -  Cause:"))
    assert lines[5:at] == [box(" Could not learn '%s'" % feature), box(" -  Exception:      %s" % exception),
                           box(hint)]
    assert " ".join(line.strip("| ") for line in lines[at:-1]).startswith("-  Cause:          " + cause)


def test_a_reply_that_is_not_json_is_no_feature(run_kelmo, testbed, controller, tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    controller[1]["/notjson"] = (200, "hello")
    controller[1]["/jsontext"] = (200, b'"hello"')
    path = testbed({"ctl1": rest_device(controller[0])})
    assert run_kelmo("/notjson", "/jsontext", "--testbed-file", path, "--output", "out") == 0
    assert sorted(os.listdir("out")) == ["jsontext_vexlo_ctl1_feature.txt", "notjson_vexlo_ctl1_exception.txt"]
    assert read("out/jsontext_vexlo_ctl1_feature.txt") == '"hello"'
    exception = read("out/notjson_vexlo_ctl1_exception.txt")
    assert exception.startswith("Issue while learning the feature\n\n")
    assert "ValueError: the reply to GET /notjson on ctl1 is not JSON: Expecting value" in exception
    lines = summary_lines(caplog)
    assert box(" Could not learn '/notjson'") in lines and box(" Learnt '/jsontext'") in lines
    assert any(line.startswith("|  -  Cause:          ValueError: the reply to GET /notjson") for line in lines)


def test_a_rest_device_keeps_its_execute_timeout(run_kelmo, testbed, tmp_path, caplog):
    import threading
    caplog.set_level(logging.INFO)
    release = threading.Event()

    def slow(path):
        if path != "/":
            release.wait(10)
        return 200, {"ok": True}
    out = tmp_path / "out"
    with http_server(slow) as port:
        device = dict(rest_device(port), custom={"execute_timeout": 1})
        try:
            assert run_kelmo("/api/slow", "--testbed-file", testbed({"ctl1": device}), "--output", out,
                             "--single-process") == 0
        finally:
            release.set()
    assert "GET /api/slow on ctl1 timed out after 1 seconds" in read(out / "api-slow_vexlo_ctl1_exception.txt")


def test_unknown_and_repeated_devices(run_kelmo, testbed, controller, tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    path = testbed({"ctl1": rest_device(controller[0])})
    assert run_kelmo("interface", "--testbed-file", path, "--output", "out", "--devices", "R9", "ctl1",
                     "ctl1") == 0
    lines = summary_lines(caplog)
    assert lines[:6] == [TOP, box("Pelorin KELMO Summary for device R9"), TOP,
                         box(" Device 'R9' does not exist in the Testbed file"), SEP, END]
    assert [line for line in lines if "Summary for device" in line] == [
        box("Pelorin KELMO Summary for device R9"), box("Pelorin KELMO Summary for device ctl1")]
    assert controller[2].count(FEATURES["interface"]) == 1


def test_no_known_device_learns_nothing(run_kelmo, testbed, controller, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    path = testbed({"ctl1": rest_device(controller[0])})
    assert run_kelmo("interface", "--testbed-file", path, "--output", tmp_path, "--devices", "R9") == 1
    assert not summary_lines(caplog)


def test_unreachable_controller_is_recorded_and_the_rest_learnt(run_kelmo, testbed, controller, tmp_path,
                                                                 caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    path = testbed({"down": rest_device(closed), "ctl1": rest_device(controller[0])})
    assert run_kelmo("interface", "/api/interfaces", "--testbed-file", path, "--output", "out") == 0
    why = "Could not connect to down at http://127.0.0.1:%d: connection refused" % closed
    lines = summary_lines(caplog)
    lines = lines[lines.index(box("Pelorin KELMO Summary for device down")):]
    down = box_messages(lines[:lines.index(END) + 1])
    # each feature fails for the one reason, said once, in its summary and in its file
    assert down == ["Pelorin KELMO Summary for device down", " Failed to connect to down",
                    " -  Cause:          " + why] + [
        line for stem, feature in (("interface", "interface"), ("api-interfaces", "/api/interfaces"))
        for line in (" Could not learn '%s'" % feature,
                     " -  Exception:      out/%s_vexlo_down_exception.txt" % stem,
                     " -  Cause:          not connected: " + why)]
    for stem in ("interface", "api-interfaces"):
        exception = read("out/%s_vexlo_down_exception.txt" % stem)
        assert exception.startswith("Issue while learning the feature\n\n")
        assert exception.splitlines()[-1] == "wirelet.core.errors.ConnectionError: " + why
    assert os.path.exists("out/interface_vexlo_ctl1_feature.txt")


def test_stale_files_of_an_earlier_run_go(run_kelmo, testbed, controller, tmp_path):
    out = tmp_path / "out"
    path = testbed({"ctl1": rest_device(controller[0])})
    routes = controller[1]
    routes["/api/flaky"] = (500, {"error": "busy"})
    assert run_kelmo("/api/flaky", "--testbed-file", path, "--output", out, "-q") == 0
    assert os.listdir(out) == ["api-flaky_vexlo_ctl1_exception.txt"]
    routes["/api/flaky"] = (200, {"ok": True})
    assert run_kelmo("/api/flaky", "--testbed-file", path, "--output", out, "-q") == 0
    assert os.listdir(out) == ["api-flaky_vexlo_ctl1_feature.txt"]
    routes["/api/flaky"] = (503, {"error": "busy"})
    assert run_kelmo("/api/flaky", "--testbed-file", path, "--output", out, "-q") == 0
    assert os.listdir(out) == ["api-flaky_vexlo_ctl1_exception.txt"]


@pytest.mark.parametrize("feature, name, stem", [
    pytest.param("//a//b", "ctl1", "a--b_vexlo_ctl1_", id="slashes"),
    pytest.param("/../../x", "ctl1", "..-..-x_vexlo_ctl1_", id="parent-directories"),
    pytest.param("/a\nb", "../ctl1", "a-b_vexlo_..-ctl1_", id="control-character-and-device-name"),
])
def test_file_names_stay_inside_the_output_directory(controller, tmp_path, feature, name, stem):
    out = tmp_path / "out"
    out.mkdir()
    device = type("Dev", (), {"name": name, "alias": None, "os": "vexlo", "connections": {}})()
    device.connectionmgr = type("Mgr", (), {"connections": {}})()
    cmd = KelmoCommand()
    cmd.vias = {}
    result = cmd._retrieve_feature(device, feature, str(out))
    assert result == (None, None, "%s/%sexception.txt" % (out, stem), name)
    assert os.listdir(out) == [stem + "exception.txt"]


@pytest.mark.parametrize("vias, expected", [
    pytest.param({}, "rest", id="default"),
    pytest.param({"ctl1": "other", "alias1": "third"}, "other", id="name-wins"),
    pytest.param({"alias1": "third"}, "third", id="alias"),
])
def test_connection_chosen_per_device(tmp_path, vias, expected):
    seen = []

    class Conn(object):
        def get(self, path):
            seen.append(path)
            return {"path": path}
    device = type("Dev", (), {"name": "ctl1", "alias": "alias1", "os": "vexlo", "connections": {}})()
    device.connectionmgr = type("Mgr", (), {"connections": {expected: Conn()}})()
    cmd = KelmoCommand()
    cmd.vias = vias
    result = cmd._retrieve_feature(device, "/x/y", str(tmp_path))
    assert result[0] == "%s/x-y_vexlo_ctl1_feature.txt" % tmp_path and seen == ["/x/y"]


def test_many_devices_under_a_low_descriptor_limit(testbed, tmp_path):
    # more devices than the process may hold descriptors, on a server that would keep every
    # connection open: no connection keeps a socket between its requests
    count, limit = 300, 128
    with http_server(lambda path: (200, INTERFACES), keep_alive=True) as port:
        path = testbed({"ctl%d" % i: rest_device(port) for i in range(count)})
        out = tmp_path / "out"
        program = os.path.join(os.path.dirname(sys.executable), "pelorin")
        argv = [program, "kelmo", "interface", "--testbed-file", path, "--output", str(out), "-q"]
        proc = subprocess.run(["bash", "-c", 'ulimit -n %d && exec "$@"' % limit, "kelmo"] + argv,
                              capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert sorted(os.listdir(out)) == sorted("interface_vexlo_ctl%d_feature.txt" % i for i in range(count))


# ---------------------------------------------------------------------------------------------
# certificates

IMPORT_CHECK = r"""
import warnings, urllib3
before = list(warnings.filters)
import pelorin.cli.commands.kelmo
assert warnings.filters == before, "the import changed the warning filters"
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("default")
    warnings.warn("checked", urllib3.exceptions.InsecureRequestWarning)
assert len(caught) == 1
"""


def test_import_leaves_the_insecure_request_warning_on():
    proc = subprocess.run([sys.executable, "-c", IMPORT_CHECK], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    """An HTTPS controller on a loopback port with a throw-away self-signed certificate."""
    context = self_signed_tls(str(tmp_path_factory.mktemp("tls")))

    def answer(path):
        return 200, INTERFACES if path == FEATURES["interface"] else {"ok": True}

    with http_server(answer, ssl_context=context) as port:
        yield port


@pytest.mark.parametrize("single", [False, True], ids=["workers", "single-process"])
def test_unverified_connection_is_quiet_only_where_asked(run_kelmo, testbed, tls_server, tmp_path, caplog,
                                                         single):
    import warnings
    caplog.set_level(logging.INFO)
    out = tmp_path / "out"
    path = testbed({"open": rest_device(tls_server, protocol="https", verify=False),
                    "strict": rest_device(tls_server, protocol="https")})
    filters = list(warnings.filters)
    argv = ["interface", "/api/x", "--testbed-file", path, "--output", out] + (["--single-process"] if single else [])
    assert run_kelmo(*argv) == 0
    assert warnings.filters == filters
    assert json.loads(read(out / "api-x_vexlo_open_feature.txt")) == {"ok": True}
    assert os.path.exists(out / "interface_vexlo_open_feature.txt")
    notes = [m for m in caplog.messages if "Certificates are not verified" in m]
    assert notes == ["Certificates are not verified on the REST connection 'rest' of open (verify: false in the "
                     "testbed); its insecure-request warnings are not shown"]
    lines = summary_lines(caplog)
    assert box(" Failed to connect to strict") in lines
    assert any("CERTIFICATE_VERIFY_FAILED" in line or "certificate verify failed" in line for line in lines)


def test_a_killed_worker_fails_its_device_alone(run_kelmo, testbed, controller, tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    retrieve = KelmoCommand._retrieve_feature

    def dies_on_ctl2(self, device, feature, directory):
        if device.name == "ctl2" and feature == "interface":
            os.kill(os.getpid(), 9)
        return retrieve(self, device, feature, directory)
    monkeypatch.setattr(KelmoCommand, "_retrieve_feature", dies_on_ctl2)
    path = testbed({"ctl1": rest_device(controller[0]), "ctl2": rest_device(controller[0])})
    assert run_kelmo("interface", "isis", "--testbed-file", path, "--output", "out") == 0
    lines = summary_lines(caplog)
    ctl2 = lines[lines.index(box("Pelorin KELMO Summary for device ctl2")):]
    # how the worker ended is the one cause: no hint about the operating system
    assert ctl2[4:8] == [box(" Could not learn 'interface'"),
                         box(" -  Exception:      out/interface_vexlo_ctl2_exception.txt"),
                         box(" -  Cause:          worker ended by signal 9"), SEP]
    assert ctl2[8] == box(" Learnt 'isis'")
    assert "worker ended by signal 9" in read("out/interface_vexlo_ctl2_exception.txt")
    assert sorted(os.listdir("out")) == ["interface_vexlo_ctl1_feature.txt", "interface_vexlo_ctl2_exception.txt",
                                         "isis_vexlo_ctl1_feature.txt", "isis_vexlo_ctl2_feature.txt"]


def test_exception_file_reader_that_gives_no_list_is_refused(run_kelmo, testbed, controller, tmp_path, capsys,
                                                             monkeypatch):
    class Lines(str):
        def splitlines(self, keepends=False):
            return tuple(str(self).split("\n"))

    class Reader(object):
        def __init__(self, path):
            with open(path) as fh:
                self.text = fh.read()

        def read(self):
            return Lines(self.text)

        def close(self):
            pass
    monkeypatch.setattr(kelmo_module, "builtins", type("Builtins", (), {"open": staticmethod(Reader)}))
    path = testbed({"ctl1": rest_device(controller[0])})
    assert run_kelmo("/api/missing", "--testbed-file", path, "--output", tmp_path / "out", "-q") == 1
    assert "exception.txt' must be a list, not tuple" in capsys.readouterr().err
