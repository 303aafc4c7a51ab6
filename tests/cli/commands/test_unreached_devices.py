"""The device commands as a user runs them when a device cannot be reached or is not in the testbed:
the cause said once, nothing sent, and an exit status that says the run failed."""
import os
import subprocess
import sys

import pytest

from cmdtexts import read

PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")
# a run that hangs fails here rather than holding the suite
OUTER = 240

NO_NOPE = ("R1 is not connected: its connection 'nope' could not be opened: Device 'R1' has no connection "
           "'nope' (connections described: replay)")
BAD_SIZE = ("R1 is not connected: its connection 'replay' could not be opened: Connection 'replay' of R1: "
            "MAX_ANSWER_SIZE='lots' is not a number of bytes from 1 to 1 TiB (such as 64M)")


def pelorin(*argv, cwd):
    done = subprocess.run([PELORIN] + [str(a) for a in argv], capture_output=True, text=True, timeout=OUTER,
                          stdin=subprocess.DEVNULL, cwd=str(cwd))
    # the program's deprecation notice is no part of what the command says
    lines = [line for line in done.stderr.splitlines()
             if "DeprecationWarning" not in line and not line.startswith("  ")]
    return done, lines


def messages(lines):
    """The log lines' messages, without their time stamps."""
    return [line.split(": ", 1)[1] if line[:2] == "20" else line for line in lines]


@pytest.fixture
def unreachable(testbed, replay_device, moraine_recording):
    """A testbed with R1 and the arguments that keep it from connecting, by case."""
    def make(case):
        device = replay_device(moraine_recording)
        if case == "bad-size":
            device["connections"]["replay"]["settings"] = {"MAX_ANSWER_SIZE": "lots"}
            return testbed({"R1": device}), [], BAD_SIZE
        return testbed({"R1": device}), ["--via", "R1:nope"], NO_NOPE
    return make


@pytest.mark.parametrize("case", ["no-connection", "bad-size"])
@pytest.mark.parametrize("mode", [[], ["--raw"]], ids=["parsed", "raw"])
def test_parse_says_once_why_a_device_is_not_connected_and_fails(unreachable, tmp_path, case, mode):
    path, via, why = unreachable(case)
    done, lines = pelorin("parse", "show version", "show ip route", *mode, "--testbed-file", path, *via,
                          "-q", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout == ""
    assert messages(lines) == ["ERROR: " + why, "pelorin parse: error: Could not connect to the device 'R1'"]
    assert "Traceback" not in done.stderr


def test_parse_shows_the_connection_traceback_with_verbose(unreachable, tmp_path):
    path, via, why = unreachable("no-connection")
    done, _ = pelorin("parse", "show version", "--testbed-file", path, *via, "-v", cwd=tmp_path)
    assert done.returncode == 1
    assert ": ERROR: %s\nTraceback (most recent call last):\n" % why in done.stderr
    assert "wirelet.core.errors.ConnectionError: Device 'R1' has no connection 'nope'" in done.stderr


@pytest.mark.parametrize("case", ["no-connection", "bad-size"])
@pytest.mark.parametrize("mode", [[], ["--raw"]], ids=["parsed", "raw"])
def test_each_command_file_of_an_unconnected_device_holds_the_cause(unreachable, tmp_path, case, mode):
    path, via, why = unreachable(case)
    done, lines = pelorin("parse", "show version", "show ip route", *mode, "--testbed-file", path, *via,
                          "--output", "out", "-q", cwd=tmp_path)
    assert done.returncode == 1
    assert lines == ["pelorin parse: error: Could not connect to the device 'R1'"]
    for stem in ("show-version", "show-ip-route"):
        text = read(tmp_path / "out" / ("R1_%s_exception.txt" % stem))
        assert text.splitlines()[-1] == "wirelet.core.errors.ConnectionError: " + why
        assert "output must be provided" not in text


def test_a_run_that_reaches_one_device_of_two_succeeds(testbed, replay_device, moraine_recording, tmp_path):
    path = testbed({"R1": replay_device(moraine_recording), "R2": replay_device(moraine_recording)})
    done, lines = pelorin("parse", "show version", "--testbed-file", path, "--via", "R1:nope", "-q",
                          cwd=tmp_path)
    assert done.returncode == 0
    assert messages(lines) == ["ERROR: " + NO_NOPE]
    assert done.stdout.count('"version": {') == 1  # R2's answer, R1's commands not sent


@pytest.mark.parametrize("argv", [["learn", "interface"], ["learn", "interface", "--single-process"]],
                         ids=["learn", "learn-single"])
def test_learn_fails_when_no_device_connects(unreachable, tmp_path, argv):
    path, via, why = unreachable("no-connection")
    done, lines = pelorin(*argv, "--testbed-file", path, *via, "--output", "out", "-q", cwd=tmp_path)
    assert done.returncode == 1
    assert lines == ["pelorin learn: error: Could not connect to the device 'R1'"]


@pytest.mark.parametrize("argv", [["parse", "show version"], ["learn", "interface"], ["kelmo", "interface"]],
                         ids=["parse", "learn", "kelmo"])
@pytest.mark.parametrize("names, error", [
    (["R9"], "Could not find device 'R9' in Testbed file"),
    (["R8", "R9"], "Could not find devices 'R8', 'R9' in Testbed file"),
], ids=["one", "two"])
def test_only_unknown_devices_is_an_error(testbed, tmp_path, argv, names, error):
    done, lines = pelorin(*argv, "--testbed-file", testbed(), "--devices", *names, "--output", "out", "-q",
                          cwd=tmp_path)
    assert done.returncode == 1
    if argv[0] == "parse":
        # parse stops at the first device it cannot find
        error = "Could not find device 'R8' in Testbed file" if len(names) > 1 else error
    assert lines == ["pelorin %s: error: %s" % (argv[0], error)]


@pytest.mark.parametrize("argv", [["parse", "show version"], ["learn", "interface"], ["kelmo", "interface"]],
                         ids=["parse", "learn", "kelmo"])
def test_via_for_a_device_the_testbed_lacks_is_an_error(testbed, tmp_path, argv):
    done, lines = pelorin(*argv, "--testbed-file", testbed(), "--via", "R1:replay", "R9:cli",
                          "--devices", "R1", "--output", "out", "-q", cwd=tmp_path)
    assert done.returncode == 1
    assert lines == ["pelorin %s: error: --via 'R9:cli': the testbed has no device or alias 'R9'" % argv[0]]
    assert not os.path.exists(tmp_path / "out")  # nothing connected, nothing written


def test_via_may_name_a_device_by_its_alias(testbed, replay_device, moraine_recording, tmp_path):
    device = dict(replay_device(moraine_recording), alias="edge")
    done, lines = pelorin("parse", "show version", "--testbed-file", testbed({"R1": device}), "--via",
                          "edge:replay", "-q", cwd=tmp_path)
    assert done.returncode == 0, lines
    assert '"version": {' in done.stdout
