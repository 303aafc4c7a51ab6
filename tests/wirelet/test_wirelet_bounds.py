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
from wirelet import screen
from wirelet.eal.dialogs import Dialog, Statement
from wirelet.screen import Screen, shown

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
# what a terminal shows of an answer, in bounded memory whatever it holds

ONE_LINE_FLOODS = [
    pytest.param("yes $'ab\\r' | tr -d '\\n'", "ab", id="carriage-returns"),
    pytest.param("printf 'Linux\\b'; yes $'\\xc4\\x81' | tr -d '\\n'", "Linu\u0101",
                 id="backspace-then-two-byte-characters"),
    pytest.param("yes $'\\e[1mab\\e[0m\\r' | tr -d '\\n'", "ab", id="colours-and-returns"),
    pytest.param("printf '\\e]0;'; yes $'ab\\r' | tr -d '\\n'", "abab", id="a-title-that-never-ends"),
]


@pytest.mark.local
@pytest.mark.parametrize("command, start", ONE_LINE_FLOODS)
def test_a_flood_that_rewrites_one_line_fails_at_the_bound_and_the_run_goes_on(command, start):
    def device(name):
        dev = Device(name, connections={"c": {"protocol": "local",
                                              "settings": {"MAX_ANSWER_SIZE": "1M"}}})
        dev.connect(via="c", log_stdout=False)
        return dev
    first = device("host1")
    try:
        bound = "the answer to '%s' on host1 passed 1 MiB" % command
        with pytest.raises(AnswerTooLargeError, match="^%s$" % re.escape(bound)) as err:
            first.execute(command, timeout=600)
        # what came, as a terminal shows it: the line's last state
        assert err.value.output.startswith(start) and len(err.value.output) <= MiB
        assert set(err.value.output[len(start):]) <= set(start)
        assert first.execute("echo next") == "next"
    finally:
        first.disconnect_all()
    second = device("host2")
    try:
        assert second.execute("echo other") == "other"
    finally:
        second.disconnect_all()


# The screen as the guide tells it, written apart from the code: a list of lines and a cursor column. A
# carriage return goes to the first column, a backspace one column back (none at the first), any other
# character overwrites the column at the cursor (or adds one at the end) and moves it on, a line end ends
# the line. Escape sequences are dropped whole; one that never ends drops its first two characters, and
# an escape character that starts none is dropped alone.

ESC = "\x1b"


def _after_escape(text, i):
    """Where the text after the escape sequence at `text[i]` starts."""
    n = len(text)
    kind = text[i + 1] if i + 1 < n else ""
    if kind == "[":                                  # ESC [ parameters intermediates final
        j = i + 2
        while j < n and "0" <= text[j] <= "?":
            j += 1
        while j < n and " " <= text[j] <= "/":
            j += 1
        return j + 1 if j < n and "@" <= text[j] <= "~" else i + 2
    if kind == "]":                                  # ESC ] ... BEL, or ESC ] ... ESC \
        j = i + 2
        while j < n and text[j] not in (ESC, "\x07"):
            j += 1
        if j < n and text[j] == "\x07":
            return j + 1
        return j + 2 if text[j:j + 2] == ESC + "\\" else i + 2
    if kind and kind in "PX^_":                      # ESC P ... ESC \ (and the other strings)
        j = text.find(ESC, i + 2)
        return j + 2 if j >= 0 and text[j:j + 2] == ESC + "\\" else i + 2
    j = i + 1                                        # ESC intermediates final
    while j < n and " " <= text[j] <= "/":
        j += 1
    return j + 1 if j < n and "0" <= text[j] <= "~" else i + 1


def terminal(text):
    """Every line the text leaves on the screen, each with its line end but the last."""
    lines, cells, col, i = [], [], 0, 0
    while i < len(text):
        ch = text[i]
        if ch == ESC:
            i = _after_escape(text, i)
            continue
        if ch == "\n":
            lines.append("".join(cells) + "\n")
            cells, col = [], 0
        elif ch == "\r":
            col = 0
        elif ch == "\b":
            col = max(col - 1, 0)
        else:
            if col < len(cells):
                cells[col] = ch
            else:
                cells.append(ch)
            col += 1
        i += 1
    return "".join(lines) + "".join(cells)


def terminal_shown(text):
    """What the connection returns: the screen, less the line end that closes its last line."""
    seen = terminal(text)
    return seen[:-1] if seen.endswith("\n") else seen


@pytest.mark.parametrize("text, seen", [
    pytest.param("10%\r20%\r30%\n", "30%", id="progress-counter"),
    pytest.param("abcdef\rXY", "XYcdef", id="return-overwrites-the-start"),
    pytest.param("Linux\bX", "LinuX", id="backspace-overwrites-the-last"),
    pytest.param("\b\bab", "ab", id="backspace-at-the-first-column"),
    pytest.param("abc\b\b\b\bZ", "Zbc", id="more-backspaces-than-columns"),
    pytest.param("ab\r\n", "ab", id="return-then-line-end"),
    pytest.param("one\r\ntwo\n", "one\ntwo", id="return-line-ends"),
    pytest.param("\x1b[1;31mred\x1b[0m plain", "red plain", id="colours"),
    pytest.param("\x1b]0;title\x07a\x1b]2;t\x1b\\b", "ab", id="titles-ended-by-bel-or-st"),
    pytest.param("\x1bP1$r\nq\x1b\\x", "x", id="device-string-over-a-line-end"),
    pytest.param("a\x1b]0;open\nnever\nclosed\n", "a0;open\nnever\nclosed", id="title-that-never-ends"),
    pytest.param("a\x1b\nb\x1b", "a\nb", id="escape-that-starts-nothing"),
    pytest.param("\x1b(Bx\x1b7y\x1b8", "xy", id="two-character-escapes"),
    pytest.param("\u0101\u0101\u0101\b\b\U0001F600\r\u20ac", "\u20ac\U0001F600\u0101",
                 id="multibyte-characters"),
    pytest.param("tab\tkept\r\n\n", "tab\tkept\n", id="tab-and-an-empty-last-line"),
    pytest.param("one\nabcd\rxyz\rp\ntwo", "one\npyzd\ntwo", id="the-later-over-the-earlier"),
])
def test_the_output_is_what_a_terminal_shows(text, seen):
    assert shown(text) == seen
    assert terminal_shown(text) == seen


PLAIN = st.sampled_from(["a", "b", "xyz", " ", "0", ";", "[", "]", "P", "\\", "~", "\t", "\x07",
                         "\u00e9", "\u0101", "\u20ac", "\U0001F600"])
CONTROLS = st.sampled_from(["\r", "\b", "\n", "\r\n", "\b\b", "\r\r", ESC])
CSI = st.builds("\x1b[{}{}{}".format, st.text(alphabet="0123456789;:<=>?", max_size=5),
                st.text(alphabet=" !$'/", max_size=2), st.sampled_from("@ABHJKmhl~a\u0101\n" + ESC))
OSC = st.builds("\x1b]{}{}".format,
                st.text(alphabet=st.sampled_from(["0", ";", "t", "\u0101", "\n", "\r", "\b"]), max_size=6),
                st.sampled_from(["\x07", "\x1b\\", "", ESC, "\x1bx"]))
STRINGS = st.builds("\x1b{}{}{}".format, st.sampled_from("PX^_"),
                    st.text(alphabet=st.sampled_from(["q", "\x07", "\n", "\u20ac", "\r", "\b"]), max_size=6),
                    st.sampled_from(["\x1b\\", "", ESC, "\x1bq"]))
SHORT = st.builds("\x1b{}{}".format, st.text(alphabet=" !(/", max_size=2),
                  st.sampled_from(["0", "=", "7", "c", "M", "B", "\n", "\r", ESC, "\u0101", ""]))
LINES = st.sampled_from(["ok\n", "a longer line\n", "\n", "20%\r40%\r\n", "--\r\b|\n"])
TERMINAL_TEXT = st.lists(st.one_of(PLAIN, PLAIN, CONTROLS, CONTROLS, CSI, OSC, STRINGS, SHORT, LINES, LINES),
                         max_size=60).map("".join)


def _cut(data, text):
    """`text` cut at a few places the test draws (anywhere: within an escape sequence, a line, and
    for bytes within a character)."""
    cuts = sorted(data.draw(st.lists(st.integers(0, len(text)), max_size=8), label="cuts"))
    return [text[a:b] for a, b in zip([0] + cuts, cuts + [len(text)])]


@pytest.mark.parametrize("block", [pytest.param(None, id="long-blocks"),
                                   pytest.param(3, id="three-column-blocks")])
@pytest.mark.parametrize("as_bytes", [pytest.param(False, id="text"), pytest.param(True, id="utf-8")])
@budget(max_examples=400, deadline=None, derandomize=True, database=None)
@given(text=TERMINAL_TEXT, data=st.data())
def test_a_screen_fed_in_pieces_shows_what_a_terminal_does(as_bytes, block, text, data):
    with pytest.MonkeyPatch.context() as patch:
        if block:
            patch.setattr(screen, "_BLOCK", block)
        pieces = _cut(data, text.encode() if as_bytes else text)
        seen = Screen()
        assert "".join(seen.feed(piece) for piece in pieces) + seen.end() == terminal(text)


@pytest.mark.parametrize("block", [pytest.param(None, id="long-blocks"),
                                   pytest.param(2, id="two-column-blocks")])
@budget(max_examples=300, deadline=None, derandomize=True, database=None)
@given(text=TERMINAL_TEXT, piece=st.integers(min_value=1, max_value=80))
def test_a_text_cleaned_in_pieces_of_any_size_is_what_a_terminal_shows(block, text, piece):
    with pytest.MonkeyPatch.context() as patch:
        if block:
            patch.setattr(screen, "_BLOCK", block)
        assert shown(text, piece) == terminal_shown(text)


def test_a_character_that_the_end_cuts_is_shown_as_a_replacement():
    seen = Screen()
    assert seen.feed("a\u0101".encode()[:2]) == ""
    assert seen.end() == "a\ufffd"
