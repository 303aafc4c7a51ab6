"""A controller that misbehaves: every REST exchange has one deadline and one size bound, a device's
failure stays that device's; the REST connection log holds the connecting, each command's console file
its request."""

import logging
import os
import re

import pytest
import yaml

from hostile_peers import GIB, MODES, hostile_server, run_bounded
from loopback import http_server

# a run that ends has ended within its bounds: this only keeps a broken one from hanging the suite
OUTER = 300
# (mode, where it misbehaves); what the failure says, {at} being the path
CASES = [(mode, phase) for phase in ("connect", "request") for mode in MODES
         if not (mode == "slow-connect" and phase == "request")]
SAYS = {"drip": "GET {at} on bad timed out after {seconds} seconds",
        "slow-connect": "GET {at} on bad timed out after {seconds} seconds",
        "endless": "the reply to GET {at} on bad passed 64 MiB",
        "gzip-bomb": "the reply to GET {at} on bad passed 64 MiB"}


def rest_device(port, os_name, **more):
    return {"os": os_name, "type": "controller", "connections": {"rest": dict(
        {"class": "tidewire.Rest", "protocol": "http", "host": "127.0.0.1", "port": port, "timeout": 2},
        **more)}}


def read(path):
    with open(path, encoding="utf-8") as fh:
        return fh.read()


def box_text(log):
    """The summary boxes of a log as one line of words (a box wraps long lines)."""
    rows = [m.group(1) for m in re.finditer(r"^.*?\| ?(.*?) *\|$", log, re.M)]
    return " ".join(" ".join(rows).split())


@pytest.mark.parametrize("program", ["parse", "kelmo"])
@pytest.mark.parametrize("mode,phase", CASES, ids=["%s-on-%s" % case for case in CASES])
def test_a_hostile_controller_fails_alone_within_its_bounds(program, mode, phase, tmp_path):
    os_name = "vexlo" if program == "kelmo" else "moraine"
    with http_server(lambda path: (200, {"up": True})) as good, \
            hostile_server(mode, paths_only=(phase == "request")) as bad:
        testbed = tmp_path / "testbed.yaml"
        testbed.write_text(yaml.safe_dump({"devices": {"bad": rest_device(bad, os_name),
                                                       "good": rest_device(good, os_name)}}))
        out = tmp_path / "out"
        args = [program, "/api/x", "--testbed-file", testbed, "--output", out]
        # the address space may grow by 1 GiB: an unbounded reply passes that at once
        # parse: --timeout bounds each request; connecting has the connection's own timeout (2)
        run = run_bounded(args + (["--rest", "--timeout", 3] if program == "parse" else []), headroom=GIB,
                          timeout=OUTER)
    assert run.returncode == 0, run.stderr
    assert "MemoryError" not in run.stderr
    # the next device was visited, and read
    good_file = "good_-api-x_parsed.txt" if program == "parse" else "api-x_vexlo_good_feature.txt"
    assert yaml.safe_load(read(out / good_file)) == {"up": True}
    seconds = 3 if program == "parse" and phase == "request" else 2
    says = SAYS[mode].format(at="/" if phase == "connect" else "/api/x", seconds=seconds)
    if phase == "connect":
        failure = "Could not connect to bad at http://127.0.0.1:%d: %s" % (bad, says)
        assert "Failed to connect to bad" in box_text(run.stderr)
        if program == "parse":
            assert read(out / "connection_bad.txt").splitlines()[-1].endswith(failure)
        else:
            assert "Cause: not connected: %s" % failure in box_text(run.stderr)
    else:
        exception = "bad_-api-x_exception.txt" if program == "parse" else "api-x_vexlo_bad_exception.txt"
        assert read(out / exception).splitlines()[-1].endswith(": " + says)


def test_a_redirection_whose_body_never_ends_is_bounded(tmp_path):
    from olvane.topology.device import Device
    from tidewire.libs.spindle.implementation import ReplyTooLarge
    with hostile_server("endless-redirect", paths_only=True) as port:
        device = Device("bad", connections={"rest": {
            "class": "tidewire.Rest", "host": "127.0.0.1", "port": port,
            "settings": {"max_answer_size": "1M"}}})
        device.connect(via="rest")
        try:
            with pytest.raises(ReplyTooLarge, match=r"^the reply to GET /api/x on bad passed 1 MiB$"):
                device.get("/api/x")
        finally:
            device.disconnect_all()


# ---------------------------------------------------------------------------------------------
# a connection that cannot be made is its device's failure

BAD_DESCRIPTIONS = {
    "verify-typo": ({"protocol": "https", "verify": "flase"},
                    "REST connection 'rest' of 'bad': verify 'flase' is not true, false or the path of a CA "
                    "bundle (no such file or directory)"),
    "verify-missing-bundle": ({"protocol": "https", "verify": "/nonexistent/ca.pem"},
                              "verify '/nonexistent/ca.pem' is not true, false or the path of a CA bundle"),
    "timeout-word": ({"timeout": "soon"},
                     "REST connection 'rest' of 'bad': timeout 'soon' is not a number of seconds"),
    "size-word": ({"settings": {"MAX_ANSWER_SIZE": "lots"}},
                  "REST connection 'rest' of 'bad': settings: MAX_ANSWER_SIZE='lots' is not a number of "
                  "bytes"),
    "settings-list": ({"settings": ["MAX_ANSWER_SIZE"]}, "REST connection 'rest' of 'bad': settings: "),
}


@pytest.mark.parametrize("program", ["parse", "kelmo"])
@pytest.mark.parametrize("name", sorted(BAD_DESCRIPTIONS))
def test_a_connection_that_cannot_be_made_fails_its_device_alone(run, name, program, tmp_path,
                                                                 caplog):
    caplog.set_level(logging.INFO)
    more, says = BAD_DESCRIPTIONS[name]
    os_name = "vexlo" if program == "kelmo" else "moraine"
    out = tmp_path / "out"
    with http_server(lambda path: (200, {"up": True})) as good:
        testbed = tmp_path / "testbed.yaml"
        testbed.write_text(yaml.safe_dump({"devices": {"bad": rest_device(good, os_name, **more),
                                                       "good": rest_device(good, os_name)}}))
        rest = ["--rest"] if program == "parse" else []
        assert run(program, "/api/x", "--testbed-file", testbed, "--output", out, *rest) == 0
    good_file = "good_-api-x_parsed.txt" if program == "parse" else "api-x_vexlo_good_feature.txt"
    assert yaml.safe_load(read(out / good_file)) == {"up": True}
    summary = box_text("\n".join(caplog.messages))
    assert "Failed to connect to bad" in summary
    assert " ".join(says.split()) in summary


# ---------------------------------------------------------------------------------------------
# the connection log and each command's files

CONSOLE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}: "
                     r"%tidewire\.libs\.spindle\.implementation-(INFO|ERROR): ")


def console_said(path):
    """What a command's console file says, each line stripped of its time stamp and origin."""
    lines = read(path).splitlines()
    assert all(CONSOLE.match(line) for line in lines), lines
    return [CONSOLE.sub("", line) for line in lines]


@pytest.mark.parametrize("quiet", [[], ["-q"]], ids=["info", "quiet"])
def test_the_connection_log_holds_the_connecting_and_each_console_file_its_request(run, tmp_path, quiet):
    def answer(path):
        if path == "/missing":
            return 404, {"error": "no such path"}
        return 200, {"up": True}
    out = tmp_path / "out"
    with http_server(answer) as port:
        testbed = tmp_path / "testbed.yaml"
        device = rest_device(port, "moraine")
        device["credentials"] = {"rest": {"username": "admin", "password": "s3cr3t-pa55"}}
        testbed.write_text(yaml.safe_dump({"devices": {"ctl": device}}))
        assert run("parse", "/a", "/missing", "--rest", "--testbed-file", testbed, "--output", out,
                   *quiet) == 0
    url = "http://127.0.0.1:%d" % port
    assert read(out / "connection_ctl.txt").splitlines() == [
        "+++ ctl: connecting to %s (REST) +++" % url, "+++ ctl: GET %s/ +++" % url, "200 OK, 12 bytes",
        "+++ ctl: disconnected from %s (REST) +++" % url]
    assert console_said(out / "ctl_-a_console.txt") == ["+++ ctl: GET %s/a +++" % url, "200 OK, 12 bytes"]
    assert console_said(out / "ctl_-missing_console.txt") == [
        "+++ ctl: GET %s/missing +++" % url, "404 Not Found, %d bytes" % len('{"error": "no such path"}')]
    assert read(out / "ctl_-missing_exception.txt").splitlines()[-1] == (
        "requests.exceptions.HTTPError: 404 Client Error: Not Found for url: %s/missing" % url)
    assert not [name for name in os.listdir(out) if "s3cr3t" in read(out / name)]


def test_a_request_past_its_bound_shows_in_its_console_and_exception_files(run, tmp_path):
    out = tmp_path / "out"
    with hostile_server("endless", paths_only=True) as port:
        testbed = tmp_path / "testbed.yaml"
        testbed.write_text(yaml.safe_dump({"devices": {"ctl": rest_device(
            port, "moraine", settings={"MAX_ANSWER_SIZE": "2M"})}}))
        assert run("parse", "/api/x", "--rest", "--testbed-file", testbed, "--output", out, "-q") == 0
    assert console_said(out / "ctl_-api-x_console.txt") == [
        "+++ ctl: GET http://127.0.0.1:%d/api/x +++" % port, "the reply to GET /api/x on ctl passed 2 MiB"]
    assert "-ERROR: the reply to GET /api/x" in read(out / "ctl_-api-x_console.txt")
    assert "/api/x" not in read(out / "connection_ctl.txt")
    assert read(out / "ctl_-api-x_exception.txt").splitlines()[-1] == (
        "tidewire.libs.spindle.implementation.ReplyTooLarge: "
        "the reply to GET /api/x on ctl passed 2 MiB")
