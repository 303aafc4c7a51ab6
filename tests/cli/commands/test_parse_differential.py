"""The parse command against the straightforward path it stands for: generated command lists (with
`--raw`, with and without `--output`, with a directory in the way of one of the files) answered by the
command and by `Device.parse` + `json.dumps` + the documented files, written one after the other by
plain logging handlers and `open`. Results, files, summary and error records, and the error that ends
the command must be the same."""
import json
import logging
import os
import re
import shutil
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from olvane.cli.core import CLI
from olvane.caseloom.utils import format_filter_exception
from pelorin.cli.commands.parser import ParserCommand
from pelorin.conf import Pelorin
from pelorin.conf.base.device import CONFIG_CMDS
from pelorin.lexica.util.exceptions import SchemaEmptyParserError
from pelorin.libs.parser.utils import get_parser, get_parser_exclude
from pelorin.utils.summary import Summary

# recorded commands with parsers, one the device refuses, commands without a parser, the running
# configuration
COMMANDS = ["show version", "show interfaces", "show interfaces Ethernet1/1", "show interfaces Ethernet9/9",
            "show ip interface brief", "show ip route", "show ip route vrf mgmt", "show running-config",
            "show clock", "show logging"]
CONSOLE_FORMAT = "%(asctime)s: %%%(name)s-%(levelname)s: %(message)s"
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}: ", re.M)


def safe(command):
    return command.replace(" ", "-").replace("/", "-").replace("|", "pipe")


class Ended(Exception):
    """The error that ends the command, as the program shows it."""


class Once(logging.Filter):
    def __init__(self):
        super().__init__()
        self.last = None

    def filter(self, record):
        if record is self.last:
            return False
        self.last = record
        return True


def answer(device, command, raw, out, summary, errors):
    """One command, as the documented steps have it."""
    console = "%s/%s_%s_console.txt" % (out, device.name, safe(command))
    parsed = "%s/%s_%s_parsed.txt" % (out, device.name, safe(command))
    root = logging.getLogger()
    saved = (list(root.handlers), root.level, list(device.log.handlers), device.log.level)
    handler = None
    if out:
        try:
            handler = logging.StreamHandler(open(console, "w", encoding="utf-8"))
        except OSError as e:
            raise Ended(str(e)) from None
        handler.setFormatter(logging.Formatter(CONSOLE_FORMAT))
        handler.setLevel(logging.INFO)
        handler.addFilter(Once())
        for logger in (root, device.log):
            logger.addHandler(handler)
            logger.setLevel(logging.INFO)
    ok = False
    try:
        if raw:
            output = device.execute(command)
        elif command in CONFIG_CMDS:
            output = device.api.get_running_config_dict()
        else:
            output = device.parse(command)
        ok = True
    except SchemaEmptyParserError:
        message = " Parsed command '%s' but it returned empty" % command
        if out:
            summary += [message, " -  Device Console: " + console, None]
        else:
            errors.append(message)
    except Exception as e:
        headline = "Issue with the %s %s\n\n" % ("show command" if raw else "parser", command)
        if out:
            exception = "%s/%s_%s_exception.txt" % (out, device.name, safe(command))
            summary += [" Could not %s '%s'" % ("execute" if raw else "parse", command),
                        " -  Exception:      " + exception, " -  Device Console: " + console, None]
            with open(exception, "w") as fh:
                fh.write(headline + format_filter_exception(exc_type=type(e), exc_value=e, tb=e.__traceback__))
        else:
            errors.append(headline)
    finally:
        root.handlers[:], device.log.handlers[:] = saved[0], saved[2]
        root.setLevel(saved[1])
        device.log.setLevel(saved[3])
        if handler:
            handler.stream.close()
    if not ok:
        return ""
    if out:
        summary.append(" %s command '%s'" % ("Executed" if raw else "Parsed", command))
        if not raw:
            summary.append(" -  Parsed structure: " + parsed)
        summary += [" -  Device Console:   " + console, None]
    if raw:
        return "" if out else output + "\n"
    if out:
        try:
            output["_exclude"] = get_parser_exclude(command, device)
        except Exception:
            output["_exclude"] = []
    text = json.dumps(output, sort_keys=True, indent=2)
    if not out:
        return text + "\n"
    try:
        with open(parsed, "w") as fh:
            fh.write(text)
    except OSError as e:
        raise Ended(str(e)) from None
    return ""


def reference(testbed_file, commands, devices, raw, out):
    """(printed text, summary lines, error records, the error that ended it) of the straightforward path."""
    printed, records, errors, ended = [], [], [], None
    testbed = Pelorin.init(testbed_file)
    try:
        for name in devices:
            device = testbed.devices[name]
            summary = []
            kwargs = dict(log_stdout=False, learn_hostname=False, learn_os=False, init_config_commands=[])
            if out:
                os.makedirs(out, exist_ok=True)
                kwargs["logfile"] = "%s/connection_%s.txt" % (out, name)
                summary += [" Connected to " + name, " -  Log: " + kwargs["logfile"], None]
            device.connect(**kwargs)
            try:
                for command in commands:
                    try:
                        parser, _ = get_parser(command, device, fuzzy=False)
                    except Exception as e:
                        message = "Could not find parser for '%s'\n\nDetails:\n%s" % (command, e)
                        if out:
                            summary += [message, None]
                        else:
                            errors.append(message)
                        continue
                    printed.append(answer(device, command, raw, out, summary, errors))
            finally:
                device.disconnect_all()
            if out:
                box = Summary("Pelorin %s Summary for %s" % ("Execute" if raw else "Parse", name), 80)
                for line in summary:
                    box.add_sep_line() if line is None else box.add_message(line)
                records.append(box)
    except Ended as e:
        ended = str(e)
    return "".join(printed), records, errors, ended


def files_of(out):
    """Every file under `out`: its text (timestamps left out; an exception file by its headline and
    its last line; a connection log by the commands it shows being sent)."""
    found = {}
    if not os.path.isdir(out):
        return found
    for name in sorted(os.listdir(out)):
        path = os.path.join(out, name)
        if os.path.isdir(path):
            found[name] = "<directory>"
            continue
        with open(path) as fh:
            text = fh.read()
        if name.startswith("connection_"):
            text = re.findall(r"executing command '[^']*'", text)
        elif name.endswith("_exception.txt"):
            lines = text.splitlines()
            text = (lines[0], lines[-1])
        else:
            text = STAMP.sub("", text)
        found[name] = text
    return found


def summary_lines(records):
    return [r.getMessage() for r in records if r.name == "pelorin.utils.summary"]


@settings(max_examples=25, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(commands=st.lists(st.sampled_from(COMMANDS), min_size=1, max_size=5),
       two_devices=st.booleans(), raw=st.booleans(), to_files=st.booleans(),
       blocked=st.none() | st.tuples(st.integers(0, 4), st.sampled_from(["console", "parsed"])))
def test_the_command_answers_as_the_straightforward_path(testbed, replay_device, moraine_recording, caplog, capsys,
                                                         commands, two_devices, raw, to_files, blocked):
    devices = ["R1", "R2"] if two_devices else ["R1"]
    scratch = tempfile.mkdtemp()
    here = os.getcwd()
    try:
        path = os.path.join(scratch, "testbed.yaml")
        shutil.copy(testbed({name: replay_device(moraine_recording) for name in devices}), path)
        results = []
        for side in ("reference", "command"):
            work = os.path.join(scratch, side)
            os.mkdir(work)
            os.chdir(work)
            out = "out" if to_files else None
            if out and blocked:
                os.makedirs("out/R1_%s_%s.txt" % (safe(commands[blocked[0] % len(commands)]), blocked[1]))
            capsys.readouterr()
            caplog.clear()
            with caplog.at_level(logging.INFO):
                if side == "reference":
                    printed, boxes, errors, ended = reference(path, commands, devices, raw, out)
                    for box in boxes:
                        box.print()
                else:
                    argv = list(commands) + ["--testbed-file", path, "--devices"] + devices
                    argv += (["--output", out] if out else []) + (["--raw"] if raw else [])
                    status = CLI(prog="pelorin", commands=[ParserCommand]).main(["parse"] + argv)
                    captured = capsys.readouterr()
                    printed = captured.out
                    ended = captured.err.splitlines()[-1][len("pelorin parse: error: "):] if status else None
                    assert status == (1 if ended else 0)
            records = [r for r in caplog.records if r.name == "pelorin.cli.commands.parser"]
            error_records = errors if side == "reference" else [r.getMessage() for r in records
                                                                if r.levelno == logging.ERROR]
            results.append((printed, summary_lines(caplog.records), error_records, ended, files_of("out")))
        assert results[1] == results[0]
    finally:
        os.chdir(here)
        shutil.rmtree(scratch)
