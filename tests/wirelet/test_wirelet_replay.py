import logging
import re

import pytest

from olvane.topology import Device
from wirelet import Connection, Settings
from wirelet.core.errors import ConnectionError, RecordingError, SubCommandFailure, TimeoutError
from wirelet.eal.dialogs import Dialog, Statement
from wirelet.logs import WireletFileHandler



def test_connection_is_reachable_under_its_alias(replay_device):
    assert replay_device.is_connected(alias="cli")
    assert replay_device.cli.connected
    assert replay_device.cli.execute("show clock") == "14:02:11.372 UTC Wed Mar 13 2024"


def test_commands_match_after_squeezing_blanks(replay_device):
    assert replay_device.execute("show   ip  route vrf mgmt").startswith("Codes:")


def test_unknown_command_is_rejected_with_device_text_and_connection_stays_usable(replay_device):
    with pytest.raises(SubCommandFailure) as err:
        replay_device.execute("show nonsense")
    assert "% Invalid input detected at '^' marker." in str(err.value)
    assert err.value.command == "show nonsense"
    assert replay_device.execute("show clock").startswith("14:02")
    # an empty line is no unknown command: it only brings the prompt back
    assert replay_device.execute("") == replay_device.execute("   ") == ""


def test_error_patterns_mark_output_as_failure(replay_device):
    replay_device.cli.settings.ERROR_PATTERN.append(r"^Uptime")
    with pytest.raises(SubCommandFailure) as err:
        replay_device.execute("show version")
    assert err.value.patterns == [r"^Uptime"]
    # a per-call pattern list replaces the settings
    assert replay_device.execute("show version", error_pattern=[]).startswith("Moraine")


def test_error_patterns_of_every_form_and_number(replay_device, caplog):
    """Patterns are kept compiled between commands: each command still applies its own list."""
    # an invalid pattern is said at every command that uses it, and the others still apply
    for _ in range(2):
        caplog.clear()
        with pytest.raises(SubCommandFailure) as err:
            replay_device.execute("show version", error_pattern=["(unclosed", "^Uptime"])
        assert err.value.patterns == ["^Uptime"]
        assert [r.getMessage() for r in caplog.records if "not a valid regular expression" in r.getMessage()] \
            == ["error pattern '(unclosed' is not a valid regular expression: missing ), unterminated subpattern "
                "at position 0"]
    # a compiled pattern is searched as it was compiled
    compiled = re.compile("uptime", re.I | re.M)
    with pytest.raises(SubCommandFailure) as err:
        replay_device.execute("show version", error_pattern=[compiled])
    assert err.value.patterns == [compiled]
    # more distinct patterns than are kept compiled: only the one that matches is named, first and last
    many = ["^no such line %d$" % i for i in range(1100)]
    for patterns in (many + ["^Uptime"], ["^Uptime"] + many):
        with pytest.raises(SubCommandFailure) as err:
            replay_device.execute("show version", error_pattern=patterns)
        assert err.value.patterns == ["^Uptime"]
    assert replay_device.execute("show version", error_pattern=many).startswith("Moraine")


def test_configure_records_accepted_lines_and_names_the_rejected_one(replay_device):
    replay_device.configure("hostname R1\ninterface Loopback1\n description test\n")
    assert replay_device.cli.configured == ["hostname R1", "interface Loopback1", "description test"]
    with pytest.raises(SubCommandFailure, match="router bgp 65001.*already running"):
        replay_device.configure(["ntp server 192.0.2.9", "router bgp 65001", "never sent"])
    assert replay_device.cli.configured[-1] == "ntp server 192.0.2.9"


CONFIG_WARNING = (
    "hostname: R7\n"
    "commands: {}\n"
    "error_patterns: ['^% Warning']\n"
    "configure_error_patterns: ['^% Error']\n"
    "config:\n"
    "  outputs:\n"
    "    logging host 192.0.2.50: '% Warning: host not reachable'\n"
    "    ntp server 192.0.2.9: '% Error: server unknown'\n"
)


def test_configure_error_patterns(recorded_device):
    dev = recorded_device(CONFIG_WARNING)
    dev.connect(via="r")
    assert dev.cli.settings.CONFIGURE_ERROR_PATTERN == ["^% Error"]
    # the execute patterns do not apply to configuration output
    assert dev.configure("logging host 192.0.2.50") == "% Warning: host not reachable"
    with pytest.raises(SubCommandFailure) as err:
        dev.configure(["hostname R7", "ntp server 192.0.2.9", "never sent"])
    assert err.value.command == "ntp server 192.0.2.9"
    assert err.value.patterns == ["^% Error"]
    assert err.value.output == "% Error: server unknown"
    # the line was sent and the one before it stays configured; the one after was never sent
    assert dev.cli.configured[-2:] == ["hostname R7", "ntp server 192.0.2.9"]
    # a per-call list replaces the settings' patterns, and a pattern added to the settings is used
    assert dev.configure("ntp server 192.0.2.9", error_pattern=[]) == "% Error: server unknown"
    dev.cli.settings.CONFIGURE_ERROR_PATTERN.append("not reachable$")
    with pytest.raises(SubCommandFailure) as err:
        dev.configure("logging host 192.0.2.50")
    assert err.value.patterns == ["not reachable$"]


def test_timeout_names_command_and_timeout(replay_device):
    with pytest.raises(TimeoutError) as err:
        replay_device.execute("show tech-support", timeout=0.1)
    assert "show tech-support" in str(err.value) and "0.1" in str(err.value)
    assert err.value.timeout == 0.1
    assert replay_device.execute("show clock")


def test_device_service_timeout_is_used(replay_device):
    replay_device.execute.timeout = 0.1
    with pytest.raises(TimeoutError):
        replay_device.execute("show tech-support")


def test_dialog_answers_device_prompt(replay_device):
    dialog = Dialog([Statement(r"\[confirm\]", action="sendline(y)", loop_continue=True,
                               continue_timer=False)])
    assert replay_device.execute("clear counters", reply=dialog) == ""
    with pytest.raises(SubCommandFailure, match="no reply"):
        replay_device.execute("clear counters")
    wrong = Dialog([Statement(r"\[confirm\]", action="sendline(n)")])
    with pytest.raises(SubCommandFailure, match="not the one it expects"):
        replay_device.execute("clear counters", reply=wrong)


def test_wrong_answer_to_a_password_prompt_shows_neither_password(recorded_device):
    dev = recorded_device("hostname: R7\ncommands:\n  enable:\n    dialog: [{prompt: 'Password:', reply: 'r1ght'}]\n")
    dev.connect(via="r")
    with pytest.raises(SubCommandFailure) as err:
        dev.execute("enable", reply=Dialog([Statement("Password:", action="sendline(wr0ng)")]))
    assert "'Password:'" in str(err.value) and "r1ght" not in str(err.value) and "wr0ng" not in str(err.value)
    dev.disconnect()


def test_list_of_commands_gives_dictionary(replay_device):
    out = replay_device.execute(["show clock", "show logging"])
    assert list(out) == ["show clock", "show logging"] and out["show logging"] == ""


def test_log_file_receives_commands_and_output(tmp_path, moraine_recording):
    logfile = tmp_path / "R1.log"
    dev = Device("R1", connections={"replay": {"protocol": "replay", "recording": moraine_recording}})
    dev.connect(via="replay", logfile=str(logfile), log_stdout=False)
    dev.execute("show clock")
    dev.disconnect()
    text = logfile.read_text()
    assert "show clock" in text and "14:02:11.372" in text


def test_console_file_handler_on_device_log(tmp_path, replay_device):
    handler = WireletFileHandler(str(tmp_path / "console.txt"), "w+")
    replay_device.log.addHandler(handler)
    try:
        replay_device.execute("show clock")
    finally:
        replay_device.log.removeHandler(handler)
        handler.close()
    assert "14:02:11.372" in (tmp_path / "console.txt").read_text()


def test_settings_lists_belong_to_one_connection():
    a, b = Settings(), Settings()
    a.ERROR_PATTERN.append("x")
    assert b.ERROR_PATTERN == [] and Settings.ERROR_PATTERN == ()


def test_not_connected_and_closed_connections_raise(replay_device):
    replay_device.disconnect()
    assert not replay_device.is_connected()
    assert not hasattr(replay_device, "cli") or "cli" not in replay_device.__dict__
    with pytest.raises(ConnectionError, match="not connected"):
        replay_device.execute("show clock")
    with pytest.raises(ValueError, match="no connection under the alias 'cli'"):
        replay_device.disconnect(alias="cli")


@pytest.mark.parametrize("description,words", [
    ({"protocol": "telnet"}, "unknown protocol 'telnet'"),
    ({"protocol": "replay"}, "needs 'recording'"),
    ({"protocol": "replay", "recording": "/nonexistent/rec.yaml"}, "Cannot read recording"),
], ids=["unknown-protocol", "no-recording", "missing-file"])
def test_bad_connection_descriptions(description, words):
    dev = Device("R1", connections={"c": description})
    with pytest.raises(ConnectionError, match=words):
        dev.connect(via="c")


def test_unknown_via_names_the_known_connections():
    dev = Device("R1", connections={"a": {"protocol": "local"}})
    with pytest.raises(ConnectionError, match=r"no connection 'b'.*a"):
        dev.connect(via="b")


@pytest.mark.parametrize("text,words", [
    ("hostname: R1\ncolour: red\n", "unknown key 'colour'"),
    ("commands:\n  show a: x\n  show  a: y\n", "recorded twice"),
    ("commands:\n  show a: {outptu: x}\n", "unknown key 'outptu'"),
    ("- a\n", "must be a mapping"),
    ("config:\n  errors: [a, b]\n", "'config' 'errors' must map configuration lines"),
    ("commands:\n  show a: {dialog: [y]}\n", "command 'show a' has a 'dialog' that is not a list of steps"),
    ("commands:\n  show a: {delay: soon}\n", "command 'show a' has a 'delay' that is not a number"),
    ("commands:\n  show a: {output: [1, 2]}\n", "command 'show a' has an 'output' that is not a text"),
    ("error_patterns: 5\n", "'error_patterns' must be a list of regular expressions"),
    ("hostname: R1\ncommands: [unclosed\n", r"is not valid YAML: (?s:.*)line 2, column 11"),
], ids=["unknown-key", "duplicate-command", "unknown-entry-key", "not-a-mapping", "config-errors-list",
        "dialog-step", "delay", "output-list", "error-patterns", "bad-yaml"])
def test_bad_recordings_name_file_and_item(write_recording, text, words):
    rec = write_recording(text)
    conn = Connection(hostname="R1", protocol="replay", recording=rec)
    with pytest.raises(RecordingError, match=words) as err:
        conn.connect()
    assert str(rec) in str(err.value)


def test_connection_without_device_uses_own_logger(caplog, moraine_recording):
    conn = Connection(hostname="R9", protocol="replay", recording=moraine_recording)
    with caplog.at_level(logging.INFO, logger="wirelet.connection.R9"):
        with conn:
            conn.execute("show clock")
    assert "show clock" in caplog.text
    assert not conn.connected


def test_recorded_rejection_and_init_commands(recorded_device):
    dev = recorded_device(
        "hostname: R7\nos: moraine\n"
        "commands:\n"
        "  terminal length 0: ''\n"
        "  show ip route vrf missing: {rejected: true, output: '% VRF missing not found'}\n")
    dev.connect(via="r", learn_os=True, learn_hostname=True, init_exec_commands=["terminal length 0"],
                init_config_commands=["logging console"])
    assert dev.os == "moraine" and dev.cli.hostname == "R7"
    assert ("exec", "terminal length 0") in dev.cli.kind.executed
    assert dev.cli.configured == ["logging console"]
    with pytest.raises(SubCommandFailure, match="% VRF missing not found"):
        dev.execute("show ip route vrf missing")
    dev.disconnect()


def test_failed_init_command_closes_the_connection(recorded_device):
    dev = recorded_device("hostname: R7\ncommands: {}\n")
    with pytest.raises(SubCommandFailure):
        dev.connect(via="r", init_exec_commands=["terminal length 0"])
    assert not dev.is_connected() and "cli" not in vars(dev)


def test_every_rejection_names_command_and_device(recorded_device):
    dev = recorded_device(
        "hostname: R7\n"
        "commands:\n"
        "  show vrf blue: {rejected: true, output: \"% VRF blue not found\\n\"}\n"
        "config:\n"
        "  errors:\n"
        "    router bgp 2: |\n"
        "      % BGP is already running; AS is 1\n")
    dev.connect(via="r")
    for call, command, text in [(dev.execute, "show vrf blue", "% VRF blue not found"),
                                (dev.configure, "router bgp 2", "% BGP is already running; AS is 1")]:
        with pytest.raises(SubCommandFailure) as err:
            call(command)
        assert str(err.value) == "Command '%s' was rejected by R7: %s" % (command, text)
        assert (err.value.command, err.value.output) == (command, text)
    dev.disconnect()


def test_recorded_error_pattern_given_as_one_text(write_recording):
    rec = write_recording("hostname: R7\nerror_patterns: '^%'\ncommands:\n  show a: '% no such thing'\n")
    conn = Connection(hostname="R7", protocol="replay", recording=rec)
    with conn:
        assert conn.settings.ERROR_PATTERN == ["^%"]
        with pytest.raises(SubCommandFailure, match="error patterns matched"):
            conn.execute("show a")


@pytest.mark.parametrize("given,sent", [
    (None, ["logging console"]),
    ([], []),
    (["hostname R1"], ["hostname R1"]),
], ids=["description", "empty-list-sends-none", "given"])
def test_initial_configuration_given_to_connect_replaces_the_description(moraine_recording, given, sent):
    dev = Device("R1", connections={"r": {"protocol": "replay", "recording": moraine_recording,
                                          "init_config_commands": ["logging console"]}})
    dev.connect(via="r", init_config_commands=given)
    assert dev.cli.configured == sent
    dev.disconnect()


@pytest.mark.parametrize("loop_continue", [True, False], ids=["continues", "ends"])
def test_dialog_that_ends_answers_no_later_prompt(recorded_device, loop_continue):
    dev = recorded_device("hostname: R7\ncommands:\n  reload:\n    dialog:\n"
                          "      - {prompt: 'Save? [yes/no]', reply: 'no'}\n"
                          "      - {prompt: 'Proceed? [confirm]', reply: 'y'}\n")
    dev.connect(via="r")
    dialog = Dialog([Statement(r"Save\?", action="sendline(no)", loop_continue=loop_continue),
                     Statement(r"Proceed\?", action="sendline(y)", loop_continue=True)])
    if loop_continue:
        assert dev.execute("reload", reply=dialog) == ""
    else:
        with pytest.raises(SubCommandFailure, match=r"no reply given for the device prompt 'Proceed"):
            dev.execute("reload", reply=dialog)
    dev.disconnect()
