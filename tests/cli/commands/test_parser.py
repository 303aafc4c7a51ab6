import enum
import json
import logging
import os
import random
import shutil
import socket
import subprocess
import sys
import zipfile

import pytest

import pelorin.cli.commands.parser as parser_module
from olvane.cli.core import CLI
from pelorin.cli.commands.parser import ParserCommand
from pelorin.conf import Pelorin
from pelorin.utils.summary import Summary

from cmdtexts import box, read, summary_lines


def mode(path):
    return os.stat(path).st_mode & 0o777


# ---------------------------------------------------------------------------------------------
# options and arguments

def test_options_and_their_defaults():
    cmd = ParserCommand()
    args = cmd.parse_args(["--testbed-file", "tb.yaml"])
    assert vars(args) == dict(vars(args), commands=[], testbed_file="tb.yaml", devices=None, output=None,
                              via=None, fuzzy=False, raw=False, timeout=None, developer=False,
                              archive_dir=None, learn_hostname=False, learn_os=False, rest=False)
    assert "--archive-dir  " in cmd.parser.format_help()


@pytest.mark.parametrize("argv, fields, left", [
    pytest.param(["show version", "--testbed-file", "t", "--devices", "uut"],
                 {"commands": ["show version"], "devices": ["uut"]}, [], id="all-consumed"),
    pytest.param(["show version", "--testbed-file", "t", "--devices", "uut", "--other", "x"],
                 {"devices": ["uut"]}, ["--other", "x"], id="unknown-left-in-argv"),
    pytest.param(["--testbed-file", "t", "--devices", "uut", "show version"],
                 {"commands": [], "devices": ["uut", "show version"]}, [], id="devices-take-what-follows"),
    pytest.param(["a", "b", "--testbed-file", "t", "--devices", "--via", "--timeout", "30"],
                 {"commands": ["a", "b"], "devices": [], "via": [], "timeout": 30}, [], id="empty-lists"),
])
def test_parse_args_leaves_what_it_does_not_know_in_argv(argv, fields, left):
    sys.argv = ["/usr/bin/pelorin", "parse"] + argv
    args = ParserCommand().parse_args(argv)
    for key, value in fields.items():
        assert getattr(args, key) == value
    assert sys.argv == ["/usr/bin/pelorin"] + left


@pytest.mark.parametrize("argv", [
    pytest.param(["show version"], id="no-testbed"),
    pytest.param(["--testbed-file", "t", "--timeout", "soon"], id="timeout-not-integer"),
    pytest.param(["--testbed-file", "t", "--timeout", "-5"], id="timeout-negative"),
])
def test_rejected_command_lines_do_not_run(run_parse, argv, capsys):
    assert run_parse(*argv) == 2
    assert "usage:" in capsys.readouterr().err


# ---------------------------------------------------------------------------------------------
# replayed device with an output directory

def test_each_command_of_a_device_has_its_own_console_file(run_parse, testbed, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    # a link planted where the second command's console file goes is replaced, not followed
    (tmp_path / "target.txt").write_text("keep")
    os.symlink(str(tmp_path / "target.txt"), "out/R1_show-interfaces-Ethernet1-1_console.txt")
    root = logging.getLogger()
    before = list(root.handlers)
    assert run_parse("show version", "show interfaces Ethernet1/1", "--testbed-file", testbed(),
                     "--output", "out", "-q") == 0
    first = read("out/R1_show-version_console.txt")
    second = read("out/R1_show-interfaces-Ethernet1-1_console.txt")
    assert "executing command 'show version'" in first and "Ethernet1/1" not in first
    assert "executing command 'show interfaces Ethernet1/1'" in second and "show version" not in second
    for name in ("R1_show-version_console.txt", "R1_show-interfaces-Ethernet1-1_console.txt"):
        assert not os.path.islink("out/" + name) and mode("out/" + name) == 0o600
    assert (tmp_path / "target.txt").read_text() == "keep"
    assert root.handlers == before
    assert not [h for h in logging.getLogger("wirelet.device.R1").handlers if isinstance(h, logging.FileHandler)]


def test_files_and_summary_of_a_replayed_device(run_parse, testbed, tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    out = "out"
    rc = run_parse("show version", "show foo", "--testbed-file", testbed(), "--output", out)
    assert rc == 0
    tb = Pelorin.init(testbed())
    device = tb.devices["R1"]
    device.connect(log_stdout=False)
    expected = dict(device.parse("show version"))
    device.disconnect_all()
    expected["_exclude"] = ["uptime", "free_mb"]
    parsed = read("out/R1_show-version_parsed.txt")
    assert parsed == json.dumps(expected, sort_keys=True, indent=2)
    console = read("out/R1_show-version_console.txt")
    assert "executing command 'show version'" in console and "Moraine Network OS" in console
    assert "connecting to R1" in read("out/connection_R1.txt")
    assert sorted(os.listdir(out)) == ["R1_show-version_console.txt", "R1_show-version_parsed.txt",
                                       "connection_R1.txt"]
    for name in ("R1_show-version_console.txt", "connection_R1.txt"):
        assert mode("out/" + name) == 0o600
    lines = summary_lines(caplog)
    top = "+" + "=" * 78 + "+"
    assert lines[:9] == [
        top, box("Pelorin Parse Summary for R1"), top,
        box(" Connected to R1"), box(" -  Log: %s/connection_R1.txt" % out), "|" + "-" * 78 + "|",
        box(" Parsed command 'show version'"),
        box(" -  Parsed structure: %s/R1_show-version_parsed.txt" % out),
        box(" -  Device Console:   %s/R1_show-version_console.txt" % out),
    ]
    rest = " ".join(line.strip("| ") for line in lines[10:-1])
    assert rest.split() == ("Could not find parser for 'show foo' Details: Could not find parser for "
                            "'show foo' on os 'moraine'").split()


@pytest.mark.parametrize("shown", [True, False], ids=["summary-shown", "summary-hidden"])
def test_quiet_run_boxes_its_summary_only_when_it_is_shown(run_parse, testbed, tmp_path, caplog, monkeypatch,
                                                           shown):
    caplog.set_level(logging.INFO if shown else logging.WARNING, logger="pelorin.utils.summary")
    monkeypatch.chdir(tmp_path)
    out = "out"
    assert run_parse("show version", "show foo", "--testbed-file", testbed(), "--output", out, "-q") == 0
    lines = summary_lines(caplog)
    if not shown:
        assert lines == []
        return
    assert lines[1] == box("Pelorin Parse Summary for R1")
    assert box(" -  Device Console:   %s/R1_show-version_console.txt" % out) in lines
    assert any("Could not find parser for 'show foo'" in line for line in lines)


@pytest.mark.parametrize("replace", ["summary-class", "parse-method"])
def test_each_line_reaches_a_replaced_summary_or_parse_as_it_is_made(run_parse, testbed, tmp_path,
                                                                    monkeypatch, replace):
    seen = []

    class Noting(Summary):
        def add_message(self, msg, indent=False, level="info"):
            seen.append(msg)
            super().add_message(msg, indent, level)

    if replace == "summary-class":
        monkeypatch.setattr(parser_module, "Summary", Noting)
    else:
        original = ParserCommand.parse

        def parse(self, data, device, directory, command, summary, developer=None, kwargs=None):
            seen.append(type(summary))
            return original(self, data, device, directory, command, summary, developer, kwargs)
        monkeypatch.setattr(ParserCommand, "parse", parse)
    assert run_parse("show version", "--testbed-file", testbed(), "--output", tmp_path / "out", "-q") == 0
    if replace == "summary-class":
        assert " Parsed command 'show version'" in seen
    else:
        assert seen == [Summary]


@pytest.mark.parametrize("replace", ["device-parse", "device-lookup"])
def test_a_replaced_device_parse_or_lookup_answers_each_command(run_parse, testbed, tmp_path, monkeypatch,
                                                                replace):
    import pelorin.conf.base.device as device_module
    seen = []
    if replace == "device-parse":
        original = device_module.Device.parse

        def parse(self, command, *args, **kwargs):
            seen.append(command)
            return original(self, command, *args, **kwargs)
        monkeypatch.setattr(device_module.Device, "parse", parse)
    else:
        lookup = device_module.get_parser

        def get_parser(command, device, fuzzy=False):
            seen.append(command)
            return lookup(command, device, fuzzy)
        monkeypatch.setattr(device_module, "get_parser", get_parser)
    out = tmp_path / "out"
    assert run_parse("show version", "show ip route", "--testbed-file", testbed(), "--output", out, "-q") == 0
    assert seen == ["show version", "show ip route"]
    assert json.loads(read(out / "R1_show-version_parsed.txt"))["_exclude"] == ["uptime", "free_mb"]


def test_all_runs_every_command_of_the_device_os(run_parse, testbed, tmp_path):
    out = tmp_path / "out"
    assert run_parse("all", "--testbed-file", testbed(), "--output", out) == 0
    parsed = sorted(f for f in os.listdir(out) if f.endswith("_parsed.txt"))
    assert parsed == ["R1_show-interfaces_parsed.txt", "R1_show-ip-interface-brief_parsed.txt",
                      "R1_show-ip-route_parsed.txt", "R1_show-running-config_parsed.txt",
                      "R1_show-version_parsed.txt"]


def test_raw_mode_and_placeholders_in_file_names(run_parse, testbed, tmp_path, caplog, capsys):
    caplog.set_level(logging.INFO)
    out = tmp_path / "out"
    assert run_parse("show interfaces Ethernet1/1", "--raw", "--testbed-file", testbed(), "--output", out) == 0
    assert sorted(os.listdir(out)) == ["R1_show-interfaces-Ethernet1-1_console.txt", "connection_R1.txt"]
    assert "Pelorin Execute Summary for R1" in "".join(summary_lines(caplog))
    assert box(" Executed command 'show interfaces Ethernet1/1'") in summary_lines(caplog)
    capsys.readouterr()
    assert run_parse("show interfaces Ethernet1/1", "--raw", "--testbed-file", testbed()) == 0
    assert capsys.readouterr().out.startswith("Ethernet1/1 is up")


def test_without_output_prints_json_and_logs_failures(run_parse, testbed, tmp_path, capsys, caplog):
    caplog.set_level(logging.INFO)
    assert run_parse("show version", "show foo", "--testbed-file", testbed()) == 0
    printed = capsys.readouterr().out
    data = json.loads(printed)
    assert "_exclude" not in data and data["version"]["hostname"] == "R1"
    assert printed.endswith("}\n")
    errors = [r.getMessage() for r in caplog.records if r.name == "pelorin.cli.commands.parser"]
    assert errors == ["Could not find parser for 'show foo'\n\nDetails:\nCould not find parser for 'show foo' "
                      "on os 'moraine'"]
    assert not list(tmp_path.glob("**/*.txt"))


def test_fuzzy_matches_fill_placeholders(run_parse, testbed, tmp_path):
    out = tmp_path / "out"
    assert run_parse("show ip route vrf mgmt", "--fuzzy", "--testbed-file", testbed(), "--output", out) == 0
    assert os.path.exists(out / "R1_show-ip-route-vrf-mgmt_parsed.txt")


# ---------------------------------------------------------------------------------------------
# bad input: each is reported where it belongs

def test_failed_connection_is_reported_and_commands_still_run(run_parse, testbed, tmp_path, caplog,
                                                              replay_device, moraine_recording, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "out"
    devices = {"R1": replay_device(moraine_recording), "R2": replay_device(moraine_recording)}
    path = testbed(devices)
    assert run_parse("show version", "--testbed-file", path, "--output", "out", "--via", "R2:nowhere",
                     "--timeout", "7") == 0
    lines = summary_lines(caplog)
    assert box(" Failed to connect to R2") in lines and box(" Connected to R1") in lines
    assert box(" Could not parse 'show version'") in lines
    assert box(" -  Device Console: out/R2_show-version_console.txt") in lines
    text = read(out / "R2_show-version_exception.txt")
    assert text.startswith("Issue with the parser show version\n\n")
    # the cause, not a device "not connected" under an alias the user never chose
    assert text.splitlines()[-1] == (
        "wirelet.core.errors.ConnectionError: R2 is not connected: its connection 'nowhere' could not be "
        "opened: Device 'R2' has no connection 'nowhere' (connections described: replay)")
    # R1 was parsed in full
    assert json.loads(read(out / "R1_show-version_parsed.txt"))["version"]["hostname"] == "R1"


def test_timeout_goes_to_a_connected_device_only(testbed, replay_device, moraine_recording, monkeypatch):
    tb = Pelorin.init(testbed({"R1": replay_device(moraine_recording), "R2": replay_device(moraine_recording)}))
    monkeypatch.setattr(parser_module, "Pelorin", type("Loader", (), {"init": staticmethod(lambda path: tb)}))
    cmd = ParserCommand()
    cmd.run(cmd.parse_args(["--testbed-file", "x", "--via", "R2:nowhere", "--timeout", "7", "-q"]))
    assert tb.devices["R1"].execute.timeout == 7
    assert tb.devices["R2"].execute.timeout != 7


@pytest.mark.parametrize("argv, message", [
    pytest.param(["--devices", "R1", "R9"], "Could not find device 'R9' in Testbed file", id="unknown-device"),
    pytest.param(["--via", "R1"], "--via 'R1': expected a device name or alias and a connection", id="bad-via"),
])
def test_errors_that_end_the_command(run_parse, testbed, tmp_path, capsys, argv, message):
    out = tmp_path / "out"
    assert run_parse("show version", "--testbed-file", testbed(), "--output", out, *argv) == 1
    assert message in capsys.readouterr().err


def test_missing_testbed_file(run_parse, tmp_path, capsys):
    assert run_parse("show version", "--testbed-file", tmp_path / "none.yaml") == 1
    assert "none.yaml" in capsys.readouterr().err


def test_unwritable_output_directory(run_parse, testbed, tmp_path, capsys):
    blocker = tmp_path / "file"
    blocker.write_text("")
    assert run_parse("show version", "--testbed-file", testbed(), "--output", blocker / "out") == 1
    assert "error" in capsys.readouterr().err


@pytest.mark.parametrize("argv", [["parse", "show version"], ["learn", "interface"], ["kelmo", "interface"]],
                         ids=lambda argv: argv[0])
@pytest.mark.parametrize("make, given, message", [
    pytest.param(lambda out: out.symlink_to("missing"), "{out}",
                 "The output directory '{out}' cannot be made: '{out}' is a symbolic link to 'missing', which "
                 "does not exist", id="dangling-link"),
    pytest.param(lambda out: out.write_text(""), "{out}",
                 "The output directory '{out}' cannot be made: '{out}' is not a directory", id="file"),
    pytest.param(lambda out: out.write_text(""), "{out}/x",
                 "The output directory '{out}/x' cannot be made: '{out}' is not a directory",
                 id="under-a-file"),
    pytest.param(lambda out: out.symlink_to("missing"), "{out}/x/y",
                 "The output directory '{out}/x/y' cannot be made: '{out}' is a symbolic link to 'missing', "
                 "which does not exist", id="under-a-dangling-link"),
])
def test_an_output_directory_that_cannot_be_made_is_named_with_what_is_in_the_way(run, testbed, tmp_path, capsys,
                                                                                  argv, make, given, message):
    out = tmp_path / "out"
    make(out)
    assert run(*argv, "--testbed-file", testbed(), "--output", given.format(out=out)) == 1
    assert capsys.readouterr().err.splitlines()[-1] == "pelorin %s: error: %s" % (argv[0], message.format(out=out))


@pytest.mark.parametrize("value, accepted", [
    pytest.param("-1", False, id="minus-one-would-be-no-time-out"),
    pytest.param("0", True, id="zero-the-devices-own"),
    pytest.param("1", True, id="one"),
    pytest.param("2147483647", True, id="the-largest"),
    pytest.param("2147483648", False, id="one-past-the-largest"),
    pytest.param("1" + "0" * 30, False, id="far-past-the-largest"),
])
def test_timeout_boundaries(run_parse, testbed, capsys, value, accepted):
    status = run_parse("show version", "--testbed-file", testbed(), "--timeout", value, "-q")
    out, err = capsys.readouterr()
    if accepted:
        assert status == 0, err
        assert json.loads(out)["version"]["hostname"] == "R1"
        return
    assert status == 2 and out == ""
    assert err.splitlines()[-1] == ("pelorin parse: error: argument --timeout: a time-out is a number of seconds "
                                    "from 1 to 2147483647, or 0 for the device's own: '%s'" % value)


@pytest.mark.parametrize("name, command, expected", [
    pytest.param("R1", "show ip route | include 10", "R1_show-ip-route-pipe-include-10_", id="pipe"),
    pytest.param("../../R1", "show ../../etc/passwd", "..-..-R1_show-..-..-etc-passwd_", id="separators"),
    pytest.param("R1", "show\nversion\x00", "R1_show-version-_", id="control-characters"),
    pytest.param("R1", "show\x7fversion | x", "R1_show-version-pipe-x_", id="delete-in-ascii"),
    pytest.param("Rö", "show int Éth0/1 | grep \x7fü", "Rö_show-int-Éth0-1-pipe-grep--ü_", id="latin-1"),
    pytest.param("R\u2603", "show \U0001f600/x|y", "R\u2603_show-\U0001f600-xpipey_", id="wide"),
])
def test_file_names_stay_inside_the_output_directory(tmp_path, name, command, expected):
    out = tmp_path / "out"
    out.mkdir()
    device = type("Dev", (), {})()
    device.name, device.os, device.log = name, "moraine", logging.getLogger("test.parser.device")
    device.execute = lambda c: "text"
    cmd = ParserCommand()
    cmd.raw, cmd.rest = True, False
    summary = Summary("t", 80)
    cmd.parse("", device, str(out), command, summary)
    assert os.listdir(out) == [expected + "console.txt"]


def test_long_commands_get_short_distinct_file_names(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    device = type("Dev", (), {})()
    device.name, device.os, device.log = "R1", "moraine", logging.getLogger("test.parser.device")
    device.execute = lambda c: "text"
    cmd = ParserCommand()
    cmd.raw, cmd.rest = True, False
    for tail in "ab":
        cmd.parse("", device, str(out), "show " + "x" * 400 + tail, Summary("t", 80))
    names = os.listdir(out)
    assert len(names) == 2 and all(len(n.encode()) <= 255 for n in names)


# ---------------------------------------------------------------------------------------------
# the parsed file's JSON text

def random_text(rng):
    pools = [(0x20, 0x7e), (0, 0x1f), (0x7f, 0xff), (0x100, 0xd7ff), (0xd800, 0xdfff), (0xe000, 0xffff),
             (0x10000, 0x10ffff)]
    return "".join(chr(rng.randint(*rng.choice(pools))) for _ in range(rng.randint(0, 12)))


def random_value(rng, depth=0):
    kind = rng.randrange(11 if depth < 4 else 8)
    if kind == 0:
        return random_text(rng)
    if kind == 1:
        return rng.choice([0, -1, 7, 2 ** 63, -(10 ** 40), rng.randrange(-10 ** 6, 10 ** 6)])
    if kind == 2:
        return rng.choice([0.0, -0.0, 1.5, 1e16, 1e-7, 5e-324, 1.7976931348623157e308, 0.1 + 0.2,
                           float("nan"), float("inf"), -float("inf"), rng.uniform(-1e6, 1e6)])
    if kind == 3:
        return rng.choice([True, False, None])
    if kind < 8:
        return rng.choice(["interface", "Ethernet1/1", "", "a" * 30, "\u00e9t\u00e9"])
    if kind == 8:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    if kind == 9:
        return tuple(random_value(rng, depth + 1) for _ in range(rng.randint(0, 3)))
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}


class AnswerDevice(object):
    name, os = "R1", "moraine"

    def __init__(self, answer):
        self.log = logging.getLogger("test.parser.device.R1")
        self.answer = answer

    def parse(self, command):
        return self.answer


class Text(str):
    pass


class Reversed(list):
    def __iter__(self):
        return reversed(self[:])


shared = [1, "x"]
ODD_ANSWERS = {
    "mixed keys": {1: "one", "2": "two", 3.5: [None]},
    "key types": {None: 1, True: 2},
    "subclasses": {"a": Text("b"), "n": type("Int", (int,), {"__repr__": lambda s: "x"})(4),
                   "f": type("Float", (float,), {})(2.5), "d": type("Map", (dict,), {})(z=1, y=[2]),
                   "t": type("Row", (tuple,), {})((1, 2))},
    "text key subclass": {Text("k"): {"x": 1.0}, "a": 1},
    "own iteration": {"a": Reversed([1, 2, 3])},
    "shared list": {"a": shared, "b": [shared, shared]},
    "empty": {"a": {}, "b": [], "c": ()},
    "integer bounds": {"max": 2 ** 63 - 1, "min": -2 ** 63, "over": 2 ** 63, "under": -2 ** 63 - 1,
                       "enum": enum.IntEnum("Speed", {"FAST": 10 ** 9}).FAST},
}


@pytest.mark.parametrize("answer", [random_value(random.Random(seed), 0) for seed in range(30)]
                         + list(ODD_ANSWERS.values()),
                         ids=["random-%d" % seed for seed in range(30)] + list(ODD_ANSWERS))
@pytest.mark.parametrize("to_file", [True, False], ids=["file", "screen"])
def test_parsed_json_is_byte_for_byte_json_dumps(tmp_path, capsys, answer, to_file):
    answer = answer if isinstance(answer, dict) else {"value": answer}
    try:
        expected = json.dumps(answer, sort_keys=True, indent=2)
    except TypeError:
        expected = json.dumps(json.loads(json.dumps(answer)), sort_keys=True, indent=2)
    out = tmp_path / "out"
    out.mkdir()
    cmd = ParserCommand()
    cmd.raw = cmd.rest = False
    cmd.loglevel = logging.WARNING
    cmd.parse("", AnswerDevice(answer), str(out) if to_file else None, "show it",
              Summary("t", 80) if to_file else None)
    if to_file:
        assert read(out / "R1_show-it_parsed.txt") == expected
    else:
        assert capsys.readouterr().out == expected + "\n"


JSON_CALLS = []


class Entries(dict):
    """A mapping of the user's own type whose items() is the user's code."""

    def items(self):
        JSON_CALLS.append(("items", len(self)))
        return dict.items(self)


class Number(float):
    """A number of the user's own type whose text form is the user's code."""

    def __repr__(self):
        JSON_CALLS.append(("repr", float(self)))
        return float.__repr__(self)


class Count(int):
    def __repr__(self):
        JSON_CALLS.append(("int-repr", int(self)))
        return "x"


class Dotted(str):
    def __str__(self):
        JSON_CALLS.append(("str", str.__str__(self)))
        return str.__str__(self)


def json_reference(answer):
    """The text json.dumps gives the answer, with the command's way out for keys that cannot be sorted."""
    try:
        return json.dumps(answer, sort_keys=True, indent=2)
    except TypeError:
        return json.dumps(json.loads(json.dumps(answer)), sort_keys=True, indent=2)


def test_generated_answers_are_written_as_json_dumps_writes_them(tmp_path):
    import hypothesis
    st = hypothesis.strategies
    texts = st.text(max_size=8) | st.sampled_from(["", "a\u2028b", "\x7f", "\udcff", "\U0001f600", "</x>"])
    numbers = (st.integers() | st.integers(-2 ** 70, 2 ** 70) | st.floats() | st.floats(allow_nan=False).map(Number)
               | st.integers(-5, 5).map(Count))
    atoms = texts | texts.map(Dotted) | numbers | st.sampled_from([True, False, None])
    keys = texts | texts.map(Dotted) | st.sampled_from([1, 2.5, None, True])

    def containers(inner):
        mapping = st.dictionaries(keys, inner, max_size=3)
        return (mapping | mapping.map(Entries) | st.lists(inner, max_size=3)
                | st.lists(inner, max_size=3).map(tuple))

    answers = st.dictionaries(texts, st.recursive(atoms, containers, max_leaves=12), max_size=4)
    cmd = ParserCommand()
    cmd.raw = cmd.rest = False
    cmd.loglevel = logging.WARNING
    out = tmp_path / "out"
    out.mkdir()

    @hypothesis.settings(max_examples=200, deadline=None, derandomize=True, database=None,
                         suppress_health_check=list(hypothesis.HealthCheck))
    @hypothesis.given(answers)
    def check(answer):
        del JSON_CALLS[:]
        try:
            expected = ("text", json_reference(answer))
        except Exception as e:
            expected = ("raised", type(e), str(e))
        reference_calls = list(JSON_CALLS)
        del JSON_CALLS[:]
        path = out / "R1_show-it_parsed.txt"
        if path.exists():
            path.unlink()
        try:
            cmd.parse("", AnswerDevice(answer), str(out), "show it", Summary("t", 80))
            written = ("text", read(path))
        except Exception as e:
            written = ("raised", type(e), str(e))
        assert written == expected
        assert JSON_CALLS == reference_calls

    check()


def test_json_that_cannot_be_written_escapes(tmp_path):
    cycle = {"a": []}
    cycle["a"].append(cycle)
    cmd = ParserCommand()
    cmd.raw = cmd.rest = False
    cmd.loglevel = logging.WARNING
    with pytest.raises(ValueError, match="Circular reference"):
        cmd.parse("", AnswerDevice(cycle), str(tmp_path), "show it", Summary("t", 80))
    assert not (tmp_path / "R1_show-it_parsed.txt").exists()


# ---------------------------------------------------------------------------------------------
# one command: loggers, console file, developer record

class LoggingDevice(object):
    """A device whose parse writes records through the root logger and its own logger in turn."""

    name, os = "D1", "moraine"

    def __init__(self, fail=False):
        self.log = logging.getLogger("test.parser.device.D1")
        self.fail = fail

    def parse(self, command):
        for i in range(3):
            logging.getLogger("test.parser.other").info("root record %d", i)
            self.log.info("device record %d", i)
        if self.fail:
            raise RuntimeError("parser broke")
        return {"ok": True}


@pytest.mark.parametrize("fail", [False, True], ids=["success", "failure"])
def test_console_file_holds_both_loggers_and_levels_come_back(tmp_path, fail):
    out = tmp_path / "out"
    out.mkdir()
    device = LoggingDevice(fail)
    root = logging.getLogger()
    saved = (root.level, list(root.handlers), device.log.level, list(device.log.handlers))
    device.log.setLevel(logging.WARNING)
    device.log.propagate = True
    cmd = ParserCommand()
    cmd.raw = cmd.rest = False
    cmd.loglevel = logging.WARNING
    try:
        cmd.parse("P", device, str(out), "show it", Summary("t", 80))
        console = read(out / "D1_show-it_console.txt").splitlines()
        records = [line.split(": ", 2)[-1] for line in console]
        assert records == [r for i in range(3) for r in ("root record %d" % i, "device record %d" % i)]
        assert (root.level, root.handlers) == saved[:2]
        assert (device.log.level, device.log.handlers) == (logging.WARNING, saved[3])
    finally:
        root.setLevel(saved[0])
        device.log.setLevel(saved[2])


@pytest.mark.parametrize("fail", [False, True], ids=["success", "failure"])
def test_developer_record_is_emptied_after_every_command(tmp_path, monkeypatch, fail):
    class Record(object):
        def __init__(self):
            self.resets = 0

        def colour_output(self):
            return "coloured"

        def percentage(self):
            return 0.5

        def reset(self):
            self.resets += 1
    record = Record()
    monkeypatch.setattr(parser_module, "re", record, raising=False)
    out = tmp_path / "out"
    out.mkdir()
    cmd = ParserCommand()
    cmd.raw = cmd.rest = False
    cmd.parse("P", LoggingDevice(fail), str(out), "show it", Summary("t", 80), True)
    assert record.resets == 1
    if not fail:
        assert read(out / "D1_show-it_console_dev.txt") == "coloured\nDeveloper percentage: 0.5"


@pytest.mark.parametrize("os_name, line", [
    ("generic", " -  Mandatory field 'os' was not given in the yaml file"),
    ("moraine", " -  Device Console: out/D1_show-it_console.txt"),
])
def test_failure_lines_of_the_summary(tmp_path, monkeypatch, os_name, line):
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    device = LoggingDevice(fail=True)
    device.os = os_name
    cmd = ParserCommand()
    cmd.raw = cmd.rest = False
    summary = Summary("t", 80)
    cmd.parse("P", device, "out", "show it", summary)
    assert [m.msg for m in summary.summary_msgs[3:]] == [
        box(" Could not parse 'show it'"), box(" -  Exception:      out/D1_show-it_exception.txt"), box(line),
        "|" + "-" * 78 + "|"]
    text = read("out/D1_show-it_exception.txt")
    assert text.startswith("Issue with the parser show it\n\nTraceback") and text.endswith("RuntimeError: parser broke\n")


DEVELOPER_RUN = r"""
import re as standard, sys
from olvane.cli.core import CLI
from pelorin.cli.commands.parser import ParserCommand
sys.exit(CLI(prog="pelorin", commands=[ParserCommand]).main(sys.argv[1:]) or
         (0 if sys.modules["re"] is standard else 3))
"""


def test_developer_mode_writes_the_coverage_of_each_command(testbed, tmp_path):
    out = tmp_path / "out"
    proc = subprocess.run([sys.executable, "-c", DEVELOPER_RUN, "parse", "show version", "show ip route",
                           "--testbed-file", testbed(), "--output", str(out), "--developer", "-q"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    version = read(out / "R1_show-version_console_dev.txt")
    route = read(out / "R1_show-ip-route_console_dev.txt")
    assert "\x1b[92mR1" in version and "Hostname" in version and "Hostname" not in route
    for text in (version, route):
        share = float(text.rsplit("Developer percentage: ", 1)[1])
        assert 0 < share <= 1


# ---------------------------------------------------------------------------------------------
# archive

def test_archive_of_the_output_directory(run_parse, testbed, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    out, arch = tmp_path / "out", tmp_path / "arch"
    assert run_parse("show version", "--testbed-file", testbed(), "--output", out, "--archive-dir", arch) == 0
    archive = arch / "snapshot.zip"
    assert "Creating archive file: %s/snapshot.zip" % arch in caplog.messages
    with zipfile.ZipFile(archive) as zf:
        assert sorted(zf.namelist()) == sorted(os.listdir(out))
        assert zf.read("R1_show-version_parsed.txt").decode() == read(out / "R1_show-version_parsed.txt")
    assert mode(archive) == 0o600


def test_archive_needs_an_output_directory(run_parse, testbed, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    assert run_parse("show version", "--testbed-file", testbed(), "--archive-dir", tmp_path / "arch") == 0
    assert not (tmp_path / "arch").exists()
    assert not [m for m in caplog.messages if "archive" in m]


# ---------------------------------------------------------------------------------------------
# real devices: this machine through a local shell and through ssh

@pytest.mark.local
@pytest.mark.parametrize("via", ["local", "ssh"])
def test_linux_device_over_local_and_ssh(run_parse, testbed, tmp_path, linux_devices, via):
    out = tmp_path / "out"
    assert run_parse("uname -a", "ip -o link", "--testbed-file", testbed(linux_devices), "--output", out,
                     "--via", "linux1:" + via) == 0
    uname = json.loads(read(out / "linux1_uname--a_parsed.txt"))
    assert uname["hostname"] == socket.gethostname() and uname["kernel_name"] == os.uname().sysname
    assert uname["_exclude"] == []
    links = json.loads(read(out / "linux1_ip--o-link_parsed.txt"))
    assert "lo" in links["interfaces"]
    assert mode(out / "connection_linux1.txt") == 0o600


# ---------------------------------------------------------------------------------------------
# REST mode

@pytest.fixture
def rest_testbed(testbed, rest_server):
    port = rest_server[0]
    return testbed({"ctl": {"os": "moraine", "type": "controller", "connections": {
        "rest": {"class": "tidewire.Rest", "protocol": "http", "host": "127.0.0.1", "port": port}}}})


def test_rest_paths_are_read_and_the_log_handler_goes_with_the_device(run_parse, rest_testbed, rest_server,
                                                                      tmp_path, caplog):
    caplog.set_level(logging.INFO)
    rest_logger = logging.getLogger("tidewire.libs.spindle.implementation")
    before = (list(rest_logger.handlers), rest_logger.propagate)
    out = tmp_path / "out"
    assert run_parse("/api/interfaces", "/api/missing", "--rest", "--testbed-file", rest_testbed,
                     "--output", out) == 0
    assert json.loads(read(out / "ctl_-api-interfaces_parsed.txt")) == {"interfaces": {"eth0": {"mtu": 1500}}}
    assert "404" in read(out / "ctl_-api-missing_exception.txt")
    assert "GET http://127.0.0.1:%d/api/interfaces" % rest_server[0] in read(out / "ctl_-api-interfaces_console.txt")
    assert "connecting to http://127.0.0.1" in read(out / "connection_ctl.txt")
    assert (rest_logger.handlers, rest_logger.propagate) == before
    assert rest_server[2].count("/api/interfaces") == 1


@pytest.mark.parametrize("quiet", [[], ["-q"]], ids=["info", "quiet"])
def test_quiet_rest_still_writes_the_whole_connection_log(run_parse, rest_testbed, rest_server, tmp_path, capsys,
                                                          quiet):
    out = tmp_path / "out"
    assert run_parse("/api/interfaces", "--rest", "--testbed-file", rest_testbed, "--output", out, *quiet) == 0
    assert "connecting to http://127.0.0.1:%d" % rest_server[0] in read(out / "connection_ctl.txt")
    assert logging.getLogger("tidewire.libs.spindle.implementation").level == logging.NOTSET
    if quiet:
        assert "connecting to" not in capsys.readouterr().err


def test_rest_without_output_prints_the_reply(run_parse, rest_testbed, capsys):
    assert run_parse("/api/text", "--rest", "--testbed-file", rest_testbed) == 0
    assert capsys.readouterr().out == '"plain words"\n'


def test_fuzzy_rest_reports_a_failed_lookup(run_parse, rest_testbed, caplog):
    caplog.set_level(logging.INFO)
    assert run_parse("/api/interfaces", "--rest", "--fuzzy", "--testbed-file", rest_testbed) == 0
    assert any(m.startswith("Could not find parser for '/api/interfaces'") for m in caplog.messages)


def test_rest_connection_refused_is_a_failed_connection(run_parse, testbed, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    path = testbed({"ctl": {"os": "moraine", "type": "controller", "connections": {
        "rest": {"class": "tidewire.Rest", "protocol": "http", "host": "127.0.0.1", "port": port}}}})
    out = tmp_path / "out"
    assert run_parse("/api/interfaces", "--rest", "--testbed-file", path, "--output", out) == 1
    assert box(" Failed to connect to ctl") in summary_lines(caplog)
    assert os.path.exists(out / "ctl_-api-interfaces_exception.txt")


# ---------------------------------------------------------------------------------------------
# the command-line core

def test_core_lists_commands_and_rejects_unknown_words(capsys):
    cli = CLI(prog="pelorin", commands=[ParserCommand])
    assert cli.main(["--help"]) == 0
    assert "parse" in capsys.readouterr().out
    assert cli.main(["nosuch"]) == 2
    assert "unknown command 'nosuch'" in capsys.readouterr().err


def test_a_rerun_replaces_old_files_and_follows_no_link(run_parse, testbed, tmp_path):
    out = tmp_path / "out"
    assert run_parse("show version", "--testbed-file", testbed(), "--output", out, "-q") == 0
    outside = tmp_path / "outside.txt"
    outside.write_text("keep")
    for name in ("R1_show-version_parsed.txt", "R1_show-version_console.txt"):
        (out / name).unlink()
        (out / name).symlink_to(outside)
    assert run_parse("show version", "--testbed-file", testbed(), "--output", out, "-q") == 0
    assert outside.read_text() == "keep"
    assert not (out / "R1_show-version_parsed.txt").is_symlink()
    assert json.loads(read(out / "R1_show-version_parsed.txt"))["version"]["hostname"] == "R1"
    assert mode(out / "R1_show-version_console.txt") == 0o600


# ---------------------------------------------------------------------------------------------
# what a rerun finds in the output directory

def test_a_rerun_gives_the_same_files(run_parse, testbed, tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    commands = ["show version", "show interfaces Ethernet1/1", "show ip route"]
    assert run_parse(*commands, "--testbed-file", testbed(), "--output", first, "-q") == 0
    # the second directory holds longer, wider-open leftovers under every name of a command's files
    second.mkdir()
    written = [name for name in os.listdir(first) if not name.startswith("connection_")]
    assert len(written) == 2 * len(commands)
    for name in written:
        (second / name).write_text("stale " * 2000)
        os.chmod(second / name, 0o666)
    assert run_parse(*commands, "--testbed-file", testbed(), "--output", second, "-q") == 0
    assert sorted(os.listdir(second)) == sorted(os.listdir(first))
    for name in written:
        if name.endswith("_parsed.txt"):
            assert read(second / name) == read(first / name), name
        else:
            assert "stale" not in read(second / name) and read(second / name).count("executing command") == 1
            assert mode(second / name) == 0o600, name


@pytest.mark.parametrize("kind", ["console", "parsed"])
def test_a_directory_in_the_way_of_a_file_ends_the_command(run_parse, testbed, tmp_path, capsys, kind):
    out = tmp_path / "out"
    (out / ("R1_show-version_%s.txt" % kind)).mkdir(parents=True)
    assert run_parse("show version", "show interfaces", "--testbed-file", testbed(), "--output", out, "-q") == 1
    assert "Is a directory: '%s/R1_show-version_%s.txt'" % (out, kind) in capsys.readouterr().err
    # the error is the command's end before the device is sent the next command
    log = read(out / "connection_R1.txt")
    assert "executing command 'show interfaces'" not in log
    assert not (out / "R1_show-interfaces_console.txt").exists()


def test_an_output_directory_made_anew_during_a_run_takes_the_later_files(run_parse, testbed, tmp_path,
                                                                         replay_device, moraine_recording,
                                                                         caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    out = tmp_path / "out"
    made_anew = []

    def exclude(command, device):
        # the user removes the output directory and makes it again while R1's first command is answered
        if not made_anew:
            shutil.rmtree(out)
            out.mkdir()
            made_anew.append(command)
        return []

    monkeypatch.setattr(parser_module, "get_parser_exclude", exclude)
    path = testbed({"R1": replay_device(moraine_recording), "R2": replay_device(moraine_recording)})
    assert run_parse("show version", "show interfaces", "--testbed-file", path, "--output", out) == 0
    assert made_anew == ["show version"]
    for name in ("R1_show-version_parsed.txt", "R1_show-interfaces_parsed.txt", "R1_show-interfaces_console.txt",
                 "R2_show-version_parsed.txt", "R2_show-interfaces_console.txt", "connection_R2.txt"):
        assert (out / name).is_file(), name
    assert json.loads(read(out / "R2_show-interfaces_parsed.txt"))["_exclude"] == []
    lines = summary_lines(caplog)
    assert box("Pelorin Parse Summary for R1") in lines and box("Pelorin Parse Summary for R2") in lines


@pytest.mark.parametrize("output", ["out", "out/", "./out", "sub/../out", "{tmp}/out"],
                         ids=["relative", "trailing-slash", "dot", "dot-dot", "absolute"])
def test_console_files_of_every_command_however_the_directory_is_written(run_parse, testbed, tmp_path,
                                                                        monkeypatch, output):
    monkeypatch.chdir(tmp_path)
    os.mkdir("sub")
    output = output.format(tmp=tmp_path)
    names = ["show version", "show interfaces", "show interfaces Ethernet1/1", "show ip interface brief",
             "show ip route"]
    root = logging.getLogger()
    before = list(root.handlers)
    assert run_parse(*names, "--testbed-file", testbed(), "--output", output, "-q") == 0
    for name in names:
        console = read(tmp_path / "out" / ("R1_%s_console.txt" % name.replace(" ", "-").replace("/", "-")))
        assert console.count("executing command") == 1 and "executing command '%s'" % name in console
    assert root.handlers == before
