"""The bounds of a command's answer: its size (MAX_ANSWER_SIZE) and its time-out, on every kind."""

import json
import re
import shutil
import subprocess
import sys

import pytest
from hypothesis import given, settings as budget, strategies as st

from olvane.topology import Device
from wirelet.core.errors import AnswerTooLargeError, ConnectionError, TimeoutError
from wirelet.eal.dialogs import Dialog, Statement
from wirelet.kinds.local import LocalKind, _ESCAPES

MiB = 1024 * 1024

# Runs one command that prints without end on a device, in a process whose address space may grow
# by 256 MiB from the moment the device is connected: far more than a command whose answer is
# bounded at 1 MiB needs, far less than an unbounded one reaches before its time-out (ten minutes).
# Prints what came of the command and of the device's next one.
FLOOD = r"""
import json, resource, sys
from olvane.topology import Device
from wirelet.core.errors import AnswerTooLargeError
from wirelet.eal.dialogs import Dialog, Statement
description, command, log, with_dialog = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] == "1"
dev = Device("host", connections={"c": description})
dev.connect(via="c", log_stdout=False, logfile=log)
with open("/proc/self/status") as status:
    size = [int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:")][0]
resource.setrlimit(resource.RLIMIT_AS, (size + 256 * 1024 * 1024,) * 2)
reply = Dialog([Statement(r"Continue\? $", action="sendline(y)", loop_continue=True)]) \
    if with_dialog else None
result = {}
try:
    dev.execute(command, timeout=600, reply=reply)
except AnswerTooLargeError as e:
    result = {"error": str(e), "kept": len(e.output), "start": e.output[:40]}
result["next"] = dev.execute("echo next")
result["after"] = dev.execute("echo next")
print(json.dumps(result))
dev.disconnect_all()
"""

FLOODS = [
    pytest.param("yes", "y\ny\n", False, id="yes"),
    pytest.param("while :; do echo flood; done", "flood\nflood\n", False, id="shell-loop"),
    pytest.param("tr '\\0' x < /dev/zero", "xxxx", False, id="one-endless-line"),
    pytest.param("yes $'50%\\r'", "50%\n50%\n", False, id="progress-counter"),
    pytest.param("yes", "y\ny\n", True, id="yes-with-a-dialog"),
    pytest.param("""bash -c 'trap "" INT; yes'""", "y\ny\n", False, id="ignores-the-interrupt"),
    # the flood goes on in a child that the interrupt does not reach, in the job's group or in a
    # session of its own
    pytest.param("sh -c 'yes & wait'", "y\ny\n", False, id="a-background-child"),
    pytest.param("setsid -w yes", "y\ny\n", False, id="a-session-of-its-own",
                 marks=pytest.mark.skipif(shutil.which("setsid") is None, reason="setsid is not installed")),
]


def _flood(description, command, log, with_dialog):
    proc = subprocess.run([sys.executable, "-c", FLOOD, json.dumps(description), command, str(log),
                           "1" if with_dialog else "0"], capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr


@pytest.fixture(params=["local", "ssh"])
def flooded(request, tmp_path):
    """Run a command that floods on this machine over a local shell or ssh (MAX_ANSWER_SIZE 1M);
    returns (what came, the connection log's text, the error output, the kind)."""
    if request.param == "local":
        description = {"protocol": "local"}
    else:
        description = dict(request.getfixturevalue("ssh_connection"))
    description["settings"] = {"max_answer_size": "1M"}

    def run(command, with_dialog=False):
        log = tmp_path / "connection.txt"
        result, stderr = _flood(description, command, log, with_dialog)
        return result, log.read_text(errors="replace"), stderr, request.param
    return run


@pytest.mark.local
@pytest.mark.parametrize("command, start, with_dialog", FLOODS)
def test_a_command_that_floods_fails_at_the_bound_and_the_device_goes_on(flooded, command, start,
                                                                        with_dialog):
    result, log, stderr, kind = flooded(command, with_dialog)
    assert result["error"] == "the answer to '%s' on host passed 1 MiB" % command
    # what came is kept, up to the bound, and goes to the connection log with the error
    assert 0 < result["kept"] <= MiB and result["start"].startswith(start)
    assert start in log and "ERROR: the answer to '%s' on host passed 1 MiB" % command in log
    assert len(log) < MiB + 64 * 1024
    assert result["next"] == "next" and result["after"] == "next"
    if kind == "ssh" and "trap" in command:
        assert "the ssh session is opened anew" in stderr


# A dialog statement with continue_timer starts the time-out again when it matches: the time-outs
# below run from the moment the command printed its first line.
def _from(line):
    return Dialog([Statement(line, continue_timer=True)])


@pytest.mark.local
@pytest.mark.parametrize("kind", ["local", "ssh"])
def test_a_command_that_prints_slowly_for_ever_ends_at_its_timeout(kind, request):
    description = {"protocol": "local"} if kind == "local" else request.getfixturevalue("ssh_connection")
    dev = Device("host", connections={"c": description})
    dev.connect(via="c", log_stdout=False)
    try:
        with pytest.raises(TimeoutError, match=r"timed out after 3 seconds") as err:
            dev.execute("while :; do echo tick; sleep 0.1; done", timeout=3, reply=_from("tick"))
        assert err.value.output.startswith("tick\ntick\n")
        assert dev.execute("echo next") == "next"
    finally:
        dev.disconnect_all()


@pytest.mark.local
def test_what_a_timed_out_command_printed_is_in_the_connection_log(tmp_path):
    log = tmp_path / "connection.txt"
    dev = Device("host", connections={"local": {"protocol": "local"}})
    dev.connect(via="local", log_stdout=False, logfile=str(log))
    try:
        with pytest.raises(TimeoutError):
            dev.execute("echo started-$((6 * 7)); sleep 600", timeout=3, reply=_from("started-42"))
    finally:
        dev.disconnect_all()
    text = log.read_text()
    assert "started-42" in text
    assert text.index("started-42") < text.index("timed out after 3 seconds")


# ---------------------------------------------------------------------------------------------
# a recorded device, and the setting itself

BIG = """\
hostname: R7
commands:
  show big: "%s"
  show small: "fits"
""" % ("é" * 600)


@pytest.mark.parametrize("settings, bound, kept", [
    pytest.param({"MAX_ANSWER_SIZE": "1K"}, "1 KiB", 512, id="text-with-a-suffix"),
    pytest.param({"max_answer_size": 1000}, "1000 bytes", 500, id="lower-case-number"),
])
def test_a_recorded_answer_past_the_bound_fails_like_a_real_one(recorded_device, settings, bound, kept):
    dev = recorded_device(BIG)
    dev.connect(via="r", log_stdout=False, settings=settings)
    with pytest.raises(AnswerTooLargeError,
                       match=r"^the answer to 'show big' on R7 passed %s$" % bound) as err:
        dev.execute("show big")
    assert err.value.output == "é" * kept   # up to the bound, in bytes
    assert dev.execute("show small") == "fits"


def test_the_default_bound_is_64_mib(recorded_device):
    dev = recorded_device(BIG)
    dev.connect(via="r", log_stdout=False)
    assert dev.cli.answer_limit() == 64 * MiB
    assert dev.execute("show big") == "é" * 600


TiB = 1024 ** 4


@pytest.mark.parametrize("value, limit", [
    pytest.param(1, 1, id="one-byte"),
    pytest.param(TiB, TiB, id="1-TiB-as-a-number"),
    pytest.param("1024G", TiB, id="1-TiB-in-G"),
    pytest.param(" 1099511627776 ", TiB, id="1-TiB-in-bytes-with-blanks"),
    pytest.param("0" * 5000 + "1k", 1024, id="leading-zeros"),
])
def test_a_bound_from_one_byte_to_1_tib_is_taken(write_recording, value, limit):
    dev = Device("R7", connections={"r": {"protocol": "replay", "recording": write_recording(BIG),
                                          "settings": {"MAX_ANSWER_SIZE": value}}})
    dev.connect(via="r", log_stdout=False)
    try:
        assert dev.cli.answer_limit() == limit
    finally:
        dev.disconnect_all()


@pytest.mark.parametrize("value, shown", [
    pytest.param("lots", "'lots'", id="not-a-size"),
    pytest.param(0, "0", id="zero"),
    pytest.param("0K", "'0K'", id="zero-with-a-suffix"),
    pytest.param(-1, "-1", id="negative-number"),
    pytest.param("-1M", "'-1M'", id="negative"),
    pytest.param(TiB + 1, "1099511627777", id="1-TiB-and-a-byte"),
    pytest.param("1025G", "'1025G'", id="1025-G"),
    pytest.param(2 ** 62, "4611686018427387904", id="2-to-the-62"),
    pytest.param("99999999999999999999999G", "'99999999999999999999999G'", id="huge"),
    pytest.param("9" * 5000, "'" + "9" * 35 + "...'", id="five-thousand-digits"),
    pytest.param("\u00b2M", "'\u00b2M'", id="superscript-two"),
    pytest.param("\uff16\uff14M", "'\uff16\uff14M'", id="full-width-digits"),
    pytest.param("\u0663K", "'\u0663K'", id="arabic-indic-digit"),
    pytest.param(1.5, "1.5", id="float"),
    pytest.param(1048576.0, "1048576.0", id="whole-float"),
    pytest.param("1.5M", "'1.5M'", id="fraction"),
    pytest.param("1T", "'1T'", id="unknown-suffix"),
    pytest.param("K", "'K'", id="suffix-alone"),
    pytest.param(True, "True", id="yes"),
])
def test_a_bound_that_is_not_a_size_is_refused_at_connect(write_recording, value, shown):
    dev = Device("R7", connections={"r": {"protocol": "replay", "recording": write_recording(BIG),
                                          "settings": {"MAX_ANSWER_SIZE": value}}})
    problem = "MAX_ANSWER_SIZE=%s is not a number of bytes from 1 to 1 TiB (such as 64M)" % shown
    with pytest.raises(ConnectionError, match="^%s$" % re.escape("Connection 'r' of R7: " + problem)):
        dev.connect(via="r", log_stdout=False)
    assert not dev.is_connected()


# ---------------------------------------------------------------------------------------------
# the output cleaner: in pieces, the same text as cleaning it whole

def _screen_whole_line(line):
    cells, col = [], 0
    for ch in line:
        if ch == "\r":
            col = 0
        elif ch == "\b":
            col = max(col - 1, 0)
        else:
            if col < len(cells):
                cells[col] = ch
            else:
                cells.append(ch)
            col += 1
    return "".join(cells)


def _clean_whole(text):
    """The output as a terminal shows it, cleaned whole and a character at a time."""
    lines = _ESCAPES.sub("", text).replace("\r\n", "\n").split("\n")
    text = "\n".join(_screen_whole_line(line) for line in lines)
    return text[:-1] if text.endswith("\n") else text


TERMINAL_TEXT = st.text(alphabet=st.sampled_from(["a", "b", "0", ";", "[", "]", "P", "\\", "\x07", "\x1b",
                                                  "\r", "\b", "\n", "\n", "é"]), max_size=80)


@budget(max_examples=300, deadline=None)
@given(text=TERMINAL_TEXT, piece=st.integers(min_value=1, max_value=12))
def test_cleaning_in_pieces_gives_what_cleaning_whole_does(text, piece):
    assert LocalKind._clean(text, piece) == _clean_whole(text)


@pytest.mark.parametrize("text", [
    pytest.param("a\n\x1b]0;two\nlines\x07b\nc\n", id="title-over-a-line-end"),
    pytest.param("a\n\x1bPone\ntwo\x1b\\b\r\nc", id="device-string-over-a-line-end"),
    pytest.param("\x1b]0;open\nnever\nclosed\n", id="unclosed-title"),
    pytest.param("10%\r20%\n\x1b[1mx\x1b[0m\nab\bc\n", id="mixed"),
])
def test_escape_strings_over_line_ends_are_cleaned_in_pieces_too(text):
    assert LocalKind._clean(text, 1) == _clean_whole(text)
