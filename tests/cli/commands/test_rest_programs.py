"""The REST commands as a user runs them (`pelorin parse --rest`, `pelorin kelmo`): a device that does
not connect fails for the one reason it has, said in words; a file that a REST connection names is
never waited on; a secret in a query is never shown; and `parse all` finds a clash of file names
before it connects anything."""

import os
import re
import socket
import subprocess
import sys

import pytest
import yaml

from cmdtexts import box_messages
from loopback import http_server

PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")
# a run that hangs fails here rather than holding the suite
OUTER = 240
PROGRAMS = {"parse": ["parse", "--rest"], "kelmo": ["kelmo"], "kelmo-single": ["kelmo", "--single-process"]}
SUMMARY_LINE = re.compile(r"^\S+ \S+: INFO: (\|.*\||\+=+\+)$", re.M)


def run(program, paths, testbed, *more):
    """`pelorin <program> <paths> ...` as a user runs it, in the testbed's directory, writing into
    "out" there; the finished process."""
    command, *options = PROGRAMS[program]
    argv = [PELORIN, command] + list(paths) + ["--testbed-file", str(testbed), "--output", "out"]
    return subprocess.run(argv + options + [str(m) for m in more], capture_output=True, text=True,
                          timeout=OUTER, stdin=subprocess.DEVNULL, cwd=os.path.dirname(str(testbed)))


def rest(port, **more):
    return dict({"class": "tidewire.Rest", "protocol": "http", "host": "127.0.0.1", "port": port}, **more)


def write_testbed(tmp_path, devices):
    path = tmp_path / "testbed.yaml"
    path.write_text(yaml.safe_dump({"devices": devices}))
    return path


def boxes(stderr):
    """The summary boxes that the program printed, device name -> its messages."""
    found, name = {}, None
    lines = SUMMARY_LINE.findall(stderr)
    for message in box_messages(lines):
        title = re.match(r"Pelorin (?:Parse|KELMO) Summary for (?:device )?(\S+)$", message)
        if title:
            name = title.group(1)
            found[name] = []
        elif name is not None:
            found[name].append(message.strip())
    return found


def read(path):
    with open(path, encoding="utf-8") as fh:
        return fh.read()


def file_names(program, device, path, os_name="vexlo"):
    """How the names of the files of `path` on `device` (of `os_name`) start in `program`."""
    stem = path.replace("/", "-")
    if program == "parse":
        return "%s_%s_" % (device, stem)
    return "%s_%s_%s_" % (stem.lstrip("-"), os_name, device)


@pytest.fixture
def closed_port():
    """A loopback port that refuses connections (bound, never listening), kept so while the test runs."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# a device that does not connect: the one cause, in words

@pytest.mark.parametrize("program", sorted(PROGRAMS))
@pytest.mark.parametrize("kind", ["controller-down", "no-rest-connection"])
def test_a_device_that_does_not_connect_fails_for_its_one_cause(program, kind, tmp_path, closed_port):
    if kind == "controller-down":
        device = {"os": "vexlo", "type": "controller", "connections": {"rest": rest(closed_port)}}
        why = "Could not connect to ctl at http://127.0.0.1:%d: connection refused" % closed_port
    else:
        device = {"os": "linux", "type": "server", "connections": {"ssh": {"protocol": "local"}}}
        why = "Device 'ctl' has no connection 'rest' (connections described: ssh)"
    path = "/vexlo/intent/api/v1/interface"
    out = tmp_path / "out"
    done = run(program, [path], write_testbed(tmp_path, {"ctl": device}), "--via", "ctl:rest")
    # no device could be connected: the run failed, and says so in its last line
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1] == ("pelorin %s: error: Could not connect to the device 'ctl'"
                                            % PROGRAMS[program][0])
    stem = file_names(program, "ctl", path, device["os"])
    exception = read(out / (stem + "exception.txt"))
    summary = boxes(done.stderr)["ctl"]
    if program == "parse":
        # the command names the connection asked for, and why it is not open
        assert exception.splitlines()[-1] == (
            "wirelet.core.errors.ConnectionError: ctl is not connected: its connection 'rest' could not be "
            "opened: " + why)
        assert summary[:3] == ["Failed to connect to ctl", "-  Log: out/connection_ctl.txt",
                               "-  Cause: " + why]
        assert read(out / "connection_ctl.txt").splitlines()[-1].endswith(why)
    else:
        # the feature's file and its summary say the connection's error, and no other
        assert exception.startswith("Issue while learning the feature\n\n")
        assert exception.splitlines()[-1] == "wirelet.core.errors.ConnectionError: " + why
        assert summary == ["Failed to connect to ctl", "-  Cause:          " + why,
                           "Could not learn '%s'" % path, "-  Exception:      out/%sexception.txt" % stem,
                           "-  Cause:          not connected: " + why]
    everything = done.stdout + done.stderr + "".join(read(out / name) for name in os.listdir(out))
    for private in ("_HTTPPool", "_Watched", "Max retries", "alias 'cli'", "ParserNotFound"):
        assert private not in everything


# ---------------------------------------------------------------------------------------------
# files that a REST connection reads

def fifo(tmp_path):
    path = tmp_path / "fifo.pem"
    os.mkfifo(path)
    return str(path)


def regular(tmp_path):
    path = tmp_path / "client.pem"
    path.write_text("not read: the check stops the connection first\n")
    return str(path)


# setting -> (the connection's description, what the device's error says); {p} is the path named
FILE_CASES = {
    "verify-fifo": (lambda tmp: {"verify": fifo(tmp)},
                    "verify '{p}' is not true, false or the path of a CA bundle (a FIFO, not a regular file "
                    "or a directory)"),
    "cert-fifo": (lambda tmp: {"cert": fifo(tmp)},
                  "cert '{p}' is not the path of a client certificate (a FIFO, not a regular file)"),
    "key-fifo": (lambda tmp: {"cert": regular(tmp), "key": fifo(tmp)},
                 "key '{p}' is not the path of a private key (a FIFO, not a regular file)"),
    "cert-directory": (lambda tmp: {"cert": str(tmp)},
                       "cert '{p}' is not the path of a client certificate (a directory, not a regular "
                       "file)"),
    "verify-device": (lambda tmp: {"verify": os.devnull},
                      "verify '{p}' is not true, false or the path of a CA bundle (a character device, not a "
                      "regular file or a directory)"),
}


@pytest.mark.parametrize("program", sorted(PROGRAMS))
@pytest.mark.parametrize("case", sorted(FILE_CASES))
def test_a_file_setting_that_is_no_regular_file_fails_its_device_without_a_wait(program, case, tmp_path):
    settings, says = FILE_CASES[case]
    given = settings(tmp_path)
    named = given.get("key") or given.get("cert") or given["verify"]
    path = "/api/x"
    out = tmp_path / "out"
    with http_server(lambda at: (200, {"up": True})) as port:
        os_name = "vexlo" if program.startswith("kelmo") else "moraine"
        devices = {"bad": {"os": os_name, "type": "controller",
                           "connections": {"rest": rest(port, protocol="https", **given)}},
                   "good": {"os": os_name, "type": "controller", "connections": {"rest": rest(port)}}}
        done = run(program, [path], write_testbed(tmp_path, devices))
    assert done.returncode == 0, done.stderr
    why = "REST connection 'rest' of 'bad': " + says.format(p=named)
    summary = boxes(done.stderr)
    assert summary["bad"][:1] == ["Failed to connect to bad"]
    assert ("-  Cause: " if program == "parse" else "-  Cause:          ") + why in summary["bad"]
    # the next device was read
    assert yaml.safe_load(read(out / (file_names(program, "good", path) + (
        "parsed.txt" if program == "parse" else "feature.txt")))) == {"up": True}


# ---------------------------------------------------------------------------------------------
# secrets in a query

@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_a_secret_in_a_query_is_never_shown(program, tmp_path):
    seen = []

    def answer(at):
        seen.append(at)
        return (404, {"error": "no such path"}) if at.startswith("/api/missing") else (200, {"up": True})
    out = tmp_path / "out"
    paths = ["/api/ok?token=S3CRETVALUE", "/api/missing?page=2&api_key=S3CRETVALUE"]
    with http_server(answer) as port:
        os_name = "vexlo" if program.startswith("kelmo") else "moraine"
        testbed = write_testbed(tmp_path, {"ctl": {"os": os_name, "type": "controller",
                                                   "connections": {"rest": rest(port)}}})
        done = run(program, paths, testbed)
    assert done.returncode == 0, done.stderr
    # the requests went out as written
    assert set(paths) <= set(seen)
    ok = file_names(program, "ctl", "/api/ok?token=*****")
    missing = file_names(program, "ctl", "/api/missing?page=2&api_key=*****")
    expected = {ok + ("parsed.txt" if program == "parse" else "feature.txt"), missing + "exception.txt"}
    if program == "parse":
        expected |= {ok + "console.txt", missing + "console.txt", "connection_ctl.txt"}
    assert set(os.listdir(out)) == expected
    shown = done.stdout + done.stderr + "".join(read(out / name) for name in os.listdir(out))
    assert "S3CRETVALUE" not in shown
    assert read(out / (missing + "exception.txt")).splitlines()[-1] == (
        "requests.exceptions.HTTPError: 404 Client Error: Not Found for url: "
        "http://127.0.0.1:%d/api/missing?page=2&api_key=*****" % port)
    messages = sum(boxes(done.stderr).values(), [])
    assert any("/api/ok?token=*****" in message for message in messages)


@pytest.mark.parametrize("program, output", [
    ("parse", []), ("kelmo", ["--output", "o"]), ("kelmo-single", ["--output", "o"]),
], ids=["parse-no-output", "kelmo", "kelmo-single"])
def test_a_secret_in_a_query_is_never_shown_with_verbose_records(program, output, tmp_path):
    # with -v the HTTP library's own records are shown too: they hide the value as well
    with http_server(lambda at: (200, {"up": True})) as port:
        os_name = "vexlo" if program.startswith("kelmo") else "moraine"
        testbed = write_testbed(tmp_path, {"ctl": {"os": os_name, "type": "controller",
                                                   "connections": {"rest": rest(port)}}})
        command, *options = PROGRAMS[program]
        argv = [PELORIN, command, "/api/ok?token=S3CRETVALUE", "--testbed-file", str(testbed),
                "--via", "ctl:rest", "-v"] + output + options
        done = subprocess.run(argv, capture_output=True, text=True, timeout=OUTER, stdin=subprocess.DEVNULL,
                              cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    files = [os.path.join(top, name) for top, _, names in os.walk(tmp_path) for name in names]
    shown = done.stdout + done.stderr + "".join(read(name) for name in files if not os.path.islink(name))
    assert "S3CRETVALUE" not in shown
    # the library's record is kept, with the value hidden
    assert '"GET /api/ok?token=***** HTTP/1.1" 200' in done.stderr


@pytest.mark.parametrize("path, shown", [
    ("/api/ok?token=S3CRET", "/api/ok?token=*****"),
    ("/api?page=2&api_key=S3CRET&accessToken=S3CRET", "/api?page=2&api_key=*****&accessToken=*****"),
    ("/api?page=2&sort=name", "/api?page=2&sort=name"),
    ("/api/token/x", "/api/token/x"),
    ("/api?token", "/api?token"),
    ("/api?%74oken=S3CRET", "/api?%74oken=*****"),
], ids=["token", "several", "none-secret", "in-the-path", "no-value", "escaped-name"])
def test_shown_path_hides_the_values_of_secret_query_parameters(path, shown):
    from tidewire import shown_path
    assert shown_path(path) == shown


# ---------------------------------------------------------------------------------------------
# `all`: every device's file names checked before anything is connected

LOCAL_SHELL = """#!/bin/sh
: > "{marker}.$$"
exec /bin/sh "$@"
"""


@pytest.mark.parametrize("devices, clash", [
    (["uname--a_console", "connection"],
     "the device 'uname--a_console' and the command 'uname -a' on the device 'connection' would write the "
     "same file '{out}/connection_uname--a_console.txt': rename the device in the testbed, or run them "
     "apart, in two runs with different --output directories"),
    (["connection"], None),
], ids=["clash", "no-clash"])
def test_parse_all_finds_a_clash_of_file_names_before_it_connects(devices, clash, tmp_path):
    # each shell that a device's connection starts leaves a mark: a device that is not connected
    # was sent nothing
    marker = tmp_path / "started"
    shell = tmp_path / "shell"
    shell.write_text(LOCAL_SHELL.format(marker=marker))
    shell.chmod(0o755)
    testbed = write_testbed(tmp_path, {name: {"os": "linux", "type": "server", "connections": {
        "local": {"protocol": "local", "shell": str(shell)}}} for name in devices})
    out = tmp_path / "out"
    out.mkdir()
    argv = [PELORIN, "parse", "all", "--testbed-file", str(testbed), "--devices"] + devices + [
        "--output", str(out), "-q"]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=OUTER, stdin=subprocess.DEVNULL)
    started = [name for name in os.listdir(tmp_path) if name.startswith("started.")]
    if clash is None:
        assert done.returncode == 0, done.stderr
        assert started and "connection_uname--a_console.txt" in os.listdir(out)
        return
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.splitlines()[-1] == "pelorin parse: error: " + clash.format(out=out)
    assert "error" not in "\n".join(done.stderr.splitlines()[:-1]).lower()
    assert started == [] and os.listdir(out) == []
