"""Devices that hang, log paths that are links, sessions that must survive: what a user of the
connection library and the REST connector sees."""

import logging
import os
import subprocess
import threading

import pytest
import yaml

from olvane.topology import Device
from wirelet.core.errors import ConnectionError, SubCommandFailure, TimeoutError
from wirelet.files import safe_open

from loopback import http_server, self_signed_tls


# ---------------------------------------------------------------------------------------------
# devices that hang

@pytest.fixture
def hanging_server():
    """A loopback HTTP server: "/" answers, "/hang" never does (until the test ends), "/ok"
    answers JSON. Yields its port."""
    release = threading.Event()

    def answer(path):
        if path == "/hang":
            release.wait(60)
            return None
        return 200, {"up": True}

    with http_server(answer) as port:
        try:
            yield port
        finally:
            release.set()  # a request still hanging ends before the server shuts down


def _hanging_device(kind, tmp_path, request):
    """A connected device of the given kind with a command that never ends: (device, the command,
    a command that answers)."""
    if kind == "replay":
        rec = tmp_path / "hang.yaml"
        rec.write_text(yaml.safe_dump({"hostname": "R9", "commands": {
            "show version": {"delay": 60, "output": "never seen"}, "show clock": "12:00"}}))
        conn = {"protocol": "replay", "recording": str(rec)}
        hang, fine, answer = "show version", "show clock", "12:00"
    elif kind == "local":
        conn = {"protocol": "local"}
        hang, fine, answer = "sleep 60", "echo alive", "alive"
    elif kind == "ssh":
        conn = request.getfixturevalue("ssh_connection")
        hang, fine, answer = "sleep 60", "echo alive", "alive"
    else:
        port = request.getfixturevalue("hanging_server")
        conn = {"class": "tidewire.Rest", "protocol": "http", "host": "127.0.0.1", "port": port}
        hang, fine, answer = "/hang", "/ok", {"up": True}
    dev = Device("R9", connections={"c": conn})
    dev.connect(via="c", log_stdout=False)
    request.addfinalizer(dev.disconnect_all)
    return dev, hang, fine, answer


KINDS = ["replay", pytest.param("local", marks=pytest.mark.local),
         pytest.param("ssh", marks=pytest.mark.local), "rest"]


def _send(connection, command):
    """A command sent the way a parser sends it: on the connection itself, with no time-out."""
    if hasattr(connection, "get") and not hasattr(connection, "execute"):
        return connection.get(command)
    return connection.execute(command)


@pytest.mark.parametrize("kind", KINDS)
def test_the_device_time_out_bounds_a_command_sent_on_the_connection(kind, tmp_path, request):
    dev, hang, fine, answer = _hanging_device(kind, tmp_path, request)
    # what --timeout and a testbed's custom execute_timeout set
    dev.execute.timeout = 1
    with pytest.raises(TimeoutError, match=r"timed out after 1 seconds") as err:
        _send(dev.cli, hang)
    # a time-out is not a rejected command: a parser does not turn it into "invalid command"
    assert not isinstance(err.value, SubCommandFailure)
    assert err.value.timeout == 1
    # the device's next commands still run
    assert _send(dev.cli, fine) == answer
    assert dev.is_connected()


def test_a_rest_time_out_is_chained_to_its_cause(hanging_server):
    dev = Device("C1", connections={"rest": {"class": "tidewire.Rest", "host": "127.0.0.1",
                                              "port": hanging_server, "timeout": 0.5}})
    dev.connect(via="rest")
    try:
        with pytest.raises(TimeoutError, match=r"GET /hang on C1 timed out after 0.5 seconds") as err:
            dev.cli.get("/hang")
        assert err.value.__cause__ is not None
        assert "timed out" in str(err.value.__cause__).lower()
    finally:
        dev.disconnect_all()


def _recording_data(path):
    with open(path, encoding="utf-8") as fh:
        return yaml.safe_load(fh)


def test_a_parsed_command_that_times_out_reads_as_a_time_out(tmp_path, moraine_recording):
    from pelorin.conf import Pelorin
    rec = tmp_path / "hang.yaml"
    data = _recording_data(moraine_recording)
    data["commands"]["show version"] = {"delay": 60, "output": data["commands"]["show version"]}
    rec.write_text(yaml.safe_dump(data))
    tb = tmp_path / "tb.yaml"
    tb.write_text(yaml.safe_dump({"devices": {"R1": {
        "os": "moraine", "type": "router", "custom": {"execute_timeout": 1},
        "connections": {"replay": {"protocol": "replay", "recording": str(rec)}}}}}))
    device = Pelorin.init(str(tb)).devices["R1"]
    device.connect(log_stdout=False)
    try:
        with pytest.raises(TimeoutError, match=r"'show version' timed out after 1 seconds"):
            device.parse("show version")
        assert device.parse("show ip route")
    finally:
        device.disconnect_all()


# ---------------------------------------------------------------------------------------------
# the program on a device that hangs

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(os.sys.executable)), "pelorin")


def _program_testbed(tmp_path, custom_timeout=None):
    here = os.path.dirname(os.path.abspath(__file__))
    recording = os.path.join(here, "..", "data", "recordings", "r1-moraine.yaml")
    data = _recording_data(recording)
    data["commands"]["show version"] = {"delay": 120, "output": data["commands"]["show version"]}
    hang = tmp_path / "hang.yaml"
    hang.write_text(yaml.safe_dump(data))
    r1 = {"os": "moraine", "type": "router",
          "connections": {"replay": {"protocol": "replay", "recording": str(hang)}}}
    if custom_timeout:
        r1["custom"] = {"execute_timeout": custom_timeout}
    r2 = {"os": "moraine", "type": "router",
          "connections": {"replay": {"protocol": "replay", "recording": os.path.abspath(recording)}}}
    tb = tmp_path / "tb.yaml"
    tb.write_text(yaml.safe_dump({"testbed": {"name": "t"}, "devices": {"R1": r1, "R2": r2}}))
    return str(tb)


def _run_program(tmp_path, *argv):
    env = dict(os.environ, SKBUILD_EDITABLE_VERBOSE="0", HOME=str(tmp_path))
    env.pop("PYTHONWARNINGS", None)
    # the bound of the run: a hung device held for its recorded 120 seconds would pass it
    return subprocess.run([PROGRAM] + list(argv), cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=90)


@pytest.mark.parametrize("how", [["--timeout", "2"], "custom"], ids=["--timeout", "execute_timeout"])
def test_the_program_reports_a_hung_command_and_goes_on(tmp_path, how):
    testbed = _program_testbed(tmp_path, custom_timeout=2 if how == "custom" else None)
    options = how if isinstance(how, list) else []
    proc = _run_program(tmp_path, "parse", "show version", "show ip route", "--testbed-file", testbed,
                        "--devices", "R1", "R2", "--output", "o", *options)
    out = tmp_path / "o"
    exception = (out / "R1_show-version_exception.txt").read_text()
    assert "timed out after 2 seconds" in exception, exception
    assert "Invalid command has been executed" not in exception
    # the hung device's other command and the other device are parsed
    for name in ("R1_show-ip-route_parsed.txt", "R2_show-version_parsed.txt", "R2_show-ip-route_parsed.txt"):
        assert (out / name).is_file(), (name, proc.stdout, proc.stderr)
    # the summary of R1 reports the command as failed
    assert "Could not parse 'show version'" in proc.stdout + proc.stderr
    assert "timed out after 2 seconds" in (out / "connection_R1.txt").read_text()


# ---------------------------------------------------------------------------------------------
# files made in an output directory never follow a link

def _plant(out, name, target_kind, outside):
    path = out / name
    if target_kind == "link-to-file":
        outside.write_text("keep me\n")
        path.symlink_to(outside)
    elif target_kind == "link-to-nothing":
        path.symlink_to(outside)
    elif target_kind == "hard-link":
        outside.write_text("keep me\n")
        os.link(outside, path)
    return path


PLANTED = ["link-to-file", "link-to-nothing", "hard-link"]


@pytest.mark.parametrize("planted", PLANTED)
def test_connection_log_replaces_a_planted_link(tmp_path, moraine_recording, planted):
    out, outside = tmp_path / "out", tmp_path / "elsewhere" / "target.txt"
    out.mkdir()
    outside.parent.mkdir()
    log = _plant(out, "connection_R1.txt", planted, outside)
    dev = Device("R1", connections={"r": {"protocol": "replay", "recording": moraine_recording}})
    dev.connect(via="r", logfile=str(log), log_stdout=False)
    dev.execute("show clock")
    dev.disconnect_all()
    if planted == "link-to-nothing":
        assert not os.path.lexists(outside)
    else:
        assert outside.read_text() == "keep me\n"
    assert os.listdir(outside.parent) == ([] if planted == "link-to-nothing" else ["target.txt"])
    assert not log.is_symlink() and os.stat(log).st_nlink == 1
    assert (os.stat(log).st_mode & 0o777) == 0o600
    assert "executing command 'show clock'" in log.read_text()


def test_connection_log_appends_to_its_own_file_and_tightens_its_mode(tmp_path, moraine_recording):
    log = tmp_path / "connection_R1.txt"
    log.write_text("earlier session\n")
    os.chmod(log, 0o644)
    dev = Device("R1", connections={"r": {"protocol": "replay", "recording": moraine_recording}})
    dev.connect(via="r", logfile=str(log), log_stdout=False)
    dev.disconnect_all()
    text = log.read_text()
    assert text.startswith("earlier session\n") and "connecting to R1" in text
    assert (os.stat(log).st_mode & 0o777) == 0o600


def test_a_log_path_that_cannot_be_made_is_a_connection_error(tmp_path, moraine_recording):
    (tmp_path / "connection_R1.txt").mkdir()
    before = list(logging.getLogger("wirelet.device.R1").handlers)
    dev = Device("R1", connections={"r": {"protocol": "replay", "recording": moraine_recording}})
    with pytest.raises(ConnectionError, match="connection log .*connection_R1.txt cannot be written"):
        dev.connect(via="r", logfile=str(tmp_path / "connection_R1.txt"), log_stdout=False)
    assert logging.getLogger("wirelet.device.R1").handlers == before


@pytest.mark.parametrize("planted", PLANTED)
def test_the_program_connection_log_follows_no_link(tmp_path, moraine_recording, planted):
    out, outside = tmp_path / "o", tmp_path / "elsewhere" / "target.txt"
    out.mkdir()
    outside.parent.mkdir()
    _plant(out, "connection_R1.txt", planted, outside)
    tb = tmp_path / "tb.yaml"
    tb.write_text(yaml.safe_dump({"devices": {"R1": {"os": "moraine", "type": "router", "connections": {
        "replay": {"protocol": "replay", "recording": moraine_recording}}}}}))
    proc = _run_program(tmp_path, "parse", "show version", "--testbed-file", str(tb), "--output", "o")
    assert proc.returncode == 0, proc.stderr
    if planted == "link-to-nothing":
        assert not os.path.lexists(outside)
    else:
        assert outside.read_text() == "keep me\n"
    assert "connecting to R1" in (out / "connection_R1.txt").read_text()
    assert (out / "R1_show-version_parsed.txt").is_file()


def test_safe_open_keeps_files_inside_the_directory(tmp_path):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    (out / "sub").symlink_to(elsewhere)
    with pytest.raises(PermissionError, match="not inside the directory"):
        safe_open(out / "sub" / "x.txt", "w", within=out)
    assert os.listdir(elsewhere) == []
    with safe_open(out / "x.txt", "w", within=out) as fh:
        fh.write("ok")
    assert (out / "x.txt").read_text() == "ok"


@pytest.mark.parametrize("planted", PLANTED)
def test_a_file_copied_from_a_server_follows_no_link(tmp_path, planted):
    from olvane.utils.fileutils import FileUtils

    with http_server(lambda path: (200, b"hostname R1\n")) as port:
        out, outside = tmp_path / "out", tmp_path / "elsewhere" / "target.txt"
        out.mkdir()
        outside.parent.mkdir()
        dest = _plant(out, "r1.cfg", planted, outside)
        device = Device("R1", connections={"r": {"protocol": "replay", "recording": "x"}})
        FileUtils(device).copyfile("http://127.0.0.1:%d/r1.cfg" % port, str(dest))
    assert dest.read_text() == "hostname R1\n" and not dest.is_symlink()
    if planted == "link-to-nothing":
        assert not os.path.lexists(outside)
    else:
        assert outside.read_text() == "keep me\n"


# ---------------------------------------------------------------------------------------------
# log handlers are released

def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_disconnect_releases_the_log_handler_and_its_file(tmp_path, moraine_recording):
    logger = logging.getLogger("wirelet.device.R1")
    before = (list(logger.handlers), _open_descriptors())
    for run in range(2):
        dev = Device("R1", connections={"r": {"protocol": "replay", "recording": moraine_recording}})
        dev.connect(via="r", logfile=str(tmp_path / "connection_R1.txt"), log_stdout=False)
        dev.execute("show clock")
        dev.disconnect_all()
        assert (list(logger.handlers), _open_descriptors()) == before


def test_a_pool_writes_each_record_once_and_releases_its_handler(tmp_path, moraine_recording):
    logger = logging.getLogger("wirelet.device.R1")
    before = list(logger.handlers)
    log = tmp_path / "connection_R1.txt"
    dev = Device("R1", connections={"r": {"protocol": "replay", "recording": moraine_recording}})
    dev.connect(via="r", logfile=str(log), log_stdout=False, pool_size=3)
    dev.execute("show clock")
    dev.disconnect_all()
    assert log.read_text().count("executing command 'show clock'") == 1
    assert log.read_text().count("connecting to R1") == 3
    assert list(logger.handlers) == before


@pytest.mark.parametrize("order", [("a", "b"), ("b", "a")], ids=["first-opened-first", "last-opened-first"])
def test_two_quiet_connections_of_a_device_put_the_screen_back_in_any_order(moraine_recording, caplog, order):
    dev = Device("R1", connections={"r": {"protocol": "replay", "recording": moraine_recording}})
    for alias in ("a", "b"):
        dev.connect(via="r", alias=alias, log_stdout=False)
    with caplog.at_level(logging.INFO):
        dev.a.execute("show clock")
        assert "show clock" not in caplog.text  # nothing on the screen while they are open
        for alias in order:
            dev.disconnect(alias=alias)
        assert dev.log.propagate
        dev.connect(via="r", alias="c")
        dev.c.execute("show clock")
        assert "show clock" in caplog.text
    dev.disconnect_all()


# ---------------------------------------------------------------------------------------------
# ssh: a job that ignores the interrupt, a key file that is not there

IGNORES_INTERRUPT = "bash -c \"trap '' INT; sleep 60\""


@pytest.mark.local
@pytest.mark.parametrize("via", ["local", "ssh"])
def test_a_job_that_ignores_the_interrupt_leaves_the_device_usable(via, ssh_connection):
    conn = ssh_connection if via == "ssh" else {"protocol": "local"}
    dev = Device("host", connections={via: conn})
    dev.connect(via=via, log_stdout=False)
    try:
        with pytest.raises(TimeoutError, match="timed out after 1 seconds"):
            dev.execute(IGNORES_INTERRUPT, timeout=1)
        assert dev.execute("echo still here") == "still here"
        assert dev.is_connected()
    finally:
        dev.disconnect_all()


@pytest.mark.local
def test_a_missing_ssh_key_file_is_named(ssh_connection, tmp_path):
    missing = tmp_path / "no_such_key"
    dev = Device("host", connections={"ssh": dict(ssh_connection, key=str(missing))})
    with pytest.raises(ConnectionError, match="the key file %s does not exist" % missing):
        dev.connect(via="ssh", log_stdout=False)


# ---------------------------------------------------------------------------------------------
# REST without certificate checks

@pytest.fixture
def https_server(tmp_path):
    """A loopback HTTPS server with a self-signed certificate; yields its port."""
    context = self_signed_tls(str(tmp_path))
    with http_server(lambda path: (200, {"up": True}), ssl_context=context) as port:
        yield port


def _https_device(port, **verify):
    return Device("C1", connections={"rest": dict({"class": "tidewire.Rest", "protocol": "https",
                                                   "host": "127.0.0.1", "port": port}, **verify)})


@pytest.mark.parametrize("verify", [False, "no", "No"])
def test_rest_without_certificate_checks_says_so_once_and_stays_quiet(https_server, caplog, verify):
    caplog.set_level(logging.INFO)
    dev = _https_device(https_server, verify=verify)
    # warnings are errors in the tests: an insecure-request warning would fail the test here
    dev.connect(via="rest")
    try:
        assert dev.get("/a") == {"up": True}
        assert dev.get("/b") == {"up": True}
    finally:
        dev.disconnect_all()
    notes = [r for r in caplog.records if "Certificates are not verified" in r.getMessage()]
    assert len(notes) == 1 and notes[0].levelno == logging.WARNING
    assert "'rest' of C1" in notes[0].getMessage()


@pytest.mark.parametrize("verify", [{}, {"verify": True}, {"verify": "yes"}, {"verify": "cert.pem"}],
                         ids=["absent", "true", "yes", "ca-bundle"])
def test_rest_with_certificate_checks_refuses_a_self_signed_server(https_server, tmp_path, verify):
    if verify.get("verify") == "cert.pem":
        # the server's own certificate as the CA bundle: it is read, and names no 127.0.0.1
        verify = {"verify": str(tmp_path / "cert.pem")}
    dev = _https_device(https_server, **verify)
    with pytest.raises(ConnectionError, match="CERTIFICATE_VERIFY_FAILED|certificate verify failed"):
        dev.connect(via="rest")


@pytest.mark.parametrize("verify", [None, "", "  ", 0, [], {}], ids=["empty", "empty-text", "blank", "zero",
                                                                  "list", "mapping"])
def test_rest_verify_that_only_reads_as_false_is_an_error_naming_the_device(https_server, caplog, verify):
    dev = _https_device(https_server, verify=verify)
    with pytest.raises(ConnectionError, match=r"REST connection 'rest' of 'C1': verify .* is not true, false or "
                                              r"the path of a CA bundle"):
        dev.connect(via="rest")
    assert not [m for m in caplog.messages if "Certificates are not verified" in m]


def test_rest_path_with_a_fragment_is_refused_and_a_query_sent_as_given():
    seen = []

    def answer(path):
        seen.append(path)
        return 200, {"path": path}
    with http_server(answer) as port:
        dev = Device("C1", connections={"rest": {"class": "tidewire.Rest", "host": "127.0.0.1", "port": port}})
        dev.connect(via="rest")
        try:
            with pytest.raises(ValueError, match="holds '#': a fragment cannot be sent to the server"):
                dev.get("/a#frag/../../b")
            assert dev.get("/a?x=1&y=2") == {"path": "/a?x=1&y=2"}
        finally:
            dev.disconnect_all()
    assert seen == ["/", "/a?x=1&y=2"]


def test_parse_rest_without_certificate_checks_says_so_once(https_server, tmp_path, caplog, monkeypatch):
    import json
    import sys
    from olvane.cli.core import CLI
    from pelorin.cli.commands.parser import ParserCommand
    monkeypatch.setattr(sys, "argv", ["pelorin"])
    caplog.set_level(logging.INFO)
    tb = tmp_path / "tb.yaml"
    tb.write_text(yaml.safe_dump({"devices": {"ctl": {"os": "moraine", "type": "controller", "connections": {
        "rest": {"class": "tidewire.Rest", "protocol": "https", "host": "127.0.0.1", "port": https_server,
                 "verify": False}}}}}))
    out = tmp_path / "out"
    # warnings are errors in the tests: an insecure-request warning would fail the request
    status = CLI(prog="pelorin", commands=[ParserCommand]).main(
        ["parse", "/a", "/b", "--rest", "--testbed-file", str(tb), "--output", str(out)])
    assert status == 0
    for name in ("ctl_-a_parsed.txt", "ctl_-b_parsed.txt"):
        with open(out / name) as fh:
            assert json.load(fh) == {"up": True}
    notes = [m for m in caplog.messages if "Certificates are not verified" in m]
    assert notes == ["Certificates are not verified on the REST connection 'rest' of ctl (verify: false in the "
                     "testbed); its insecure-request warnings are not shown"]


def test_rest_reply_that_is_no_json_comes_back_as_its_text_and_travels():
    import pickle
    with http_server(lambda path: (200, "plain words" if path == "/text" else {"up": True})) as port:
        dev = Device("C1", connections={"rest": {"class": "tidewire.Rest", "host": "127.0.0.1", "port": port}})
        dev.connect(via="rest")
        try:
            reply = dev.get("/text")
        finally:
            dev.disconnect_all()
    assert reply == "plain words" and isinstance(reply.json_error, ValueError)
    copy = pickle.loads(pickle.dumps(reply))
    assert copy == "plain words" and type(copy.json_error) is type(reply.json_error)


# ---------------------------------------------------------------------------------------------
# a process with more than 1,023 descriptors open

@pytest.fixture
def descriptors_beyond_1023():
    """1,100 more descriptors open (the soft limit raised as far as needed), all given back after."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = len(os.listdir("/proc/self/fd")) + 1200
    if hard != resource.RLIM_INFINITY and hard < needed:
        pytest.skip("the hard limit on open files (%d) is too low" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, needed), hard))
    fds = []
    try:
        for _ in range(1100):
            fds.append(os.open(os.devnull, os.O_RDONLY))
        assert max(fds) > 1023
        yield
    finally:
        for fd in fds:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def _pid(leaf):
    return leaf, os.getpid()


@pytest.mark.local
def test_parallel_calls_and_shells_work_with_more_than_1023_descriptors_open(descriptors_beyond_1023,
                                                                              ssh_connection):
    from olvane.async_ import pcall
    assert [leaf for leaf, _ in pcall(_pid, leaf=[1, 2, 3])] == [1, 2, 3]
    assert [leaf for leaf, _ in pcall(_pid, leaf=list(range(9)), max_workers=2)] == list(range(9))
    dev = Device("host", connections={"local": {"protocol": "local"}, "ssh": ssh_connection})
    try:
        for via in ("local", "ssh"):
            dev.connect(via=via, alias=via, log_stdout=False)
            assert getattr(dev, via).execute("echo %s" % via) == via
    finally:
        dev.disconnect_all()
