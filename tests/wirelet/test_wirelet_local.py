import os
import signal
import socket
import threading

import pytest

from wirelet.core.errors import ConnectionError, SubCommandFailure, TimeoutError
from wirelet.eal.dialogs import Dialog, Statement

pytestmark = pytest.mark.local


def test_execute_returns_real_output(local_device):
    assert local_device.execute("echo hello") == "hello"
    assert local_device.execute("uname -s") == os.uname().sysname
    assert local_device.execute("printf 'a\\nb\\n'") == "a\nb"
    assert local_device.execute("true") == ""


def test_unknown_command_is_rejected_and_shell_stays_usable(local_device):
    with pytest.raises(SubCommandFailure, match="command not found"):
        local_device.execute("no_such_command_pelorin")
    assert local_device.execute("echo still here") == "still here"


def test_nonzero_exit_status_is_not_a_rejection(local_device):
    assert local_device.execute("false") == ""


def test_timeout_interrupts_the_command_and_leaves_shell_usable(local_device):
    with pytest.raises(TimeoutError) as err:
        local_device.execute("sleep 5", timeout=0.3)
    assert "sleep 5" in str(err.value) and "0.3" in str(err.value)
    assert local_device.execute("echo after") == "after"


def test_custom_timeout_of_device_service(local_device):
    local_device.execute.timeout = 0.3
    with pytest.raises(TimeoutError):
        local_device.execute("sleep 5")


def test_state_persists_between_commands(local_device):
    local_device.execute("cd /tmp && PELORIN_X=42")
    assert local_device.execute("pwd") == "/tmp"
    assert local_device.execute("echo $PELORIN_X") == "42"


def test_error_pattern_on_real_output(local_device):
    local_device.cli.settings.ERROR_PATTERN.append("^oops")
    with pytest.raises(SubCommandFailure):
        local_device.execute("echo oops")


def test_configure_runs_lines_in_order(local_device):
    out = local_device.configure(["echo one", "echo two"])
    assert out == "one\ntwo"


def test_dialog_answers_a_prompt(local_device):
    dialog = Dialog([Statement(r"Continue\? $", action="sendline(yes)", loop_continue=True)])
    out = local_device.execute("read -p 'Continue? ' ans; echo got $ans", reply=dialog)
    assert out.endswith("got yes")


def test_learn_hostname(local_device):
    local_device.disconnect()
    local_device.connect(via="local", learn_hostname=True)
    assert local_device.cli.hostname == socket.gethostname()


@pytest.mark.parametrize("command,expected", [
    (r"printf '\033[1;31mred\033[0m plain\n'", "red plain"),
    (r"printf '\033]0;title\033\\text\n'", "text"),
    (r"printf '\033]0;title\007text\n'", "text"),
    (r"printf '10%%\r20%%\r100%%\n'", "100%"),
    (r"printf 'abc\rd\n'", "dbc"),
    (r"printf 'ab\bc\n'", "ac"),
    (r"printf 'a\r\nb\r\n'", "a\nb"),
    (r"printf 'no newline'", "no newline"),
], ids=["colours", "title-st", "title-bel", "progress", "overwrite", "backspace", "crlf", "no-newline"])
def test_output_as_the_terminal_shows_it(local_device, command, expected):
    assert local_device.execute(command) == expected


def test_long_output_comes_back_whole(local_device):
    out = local_device.execute("seq 1 300000")
    lines = out.split("\n")
    assert len(lines) == 300000 and lines[0] == "1" and lines[-1] == "300000"


def test_timeout_of_a_command_that_ignores_the_interrupt_leaves_shell_usable(local_device):
    with pytest.raises(TimeoutError, match="timed out after 0.3 seconds"):
        local_device.execute("""bash -c 'trap "" INT; sleep 30'""", timeout=0.3)
    assert local_device.is_connected(alias="cli")
    assert local_device.execute("echo after") == "after"


def test_shell_that_exits_names_the_command(local_device):
    with pytest.raises(ConnectionError, match="exited while running 'exit 3'"):
        local_device.execute("exit 3")
    assert not local_device.is_connected(alias="cli")


@pytest.mark.parametrize("address", ["127.0.0.1; touch /tmp/pelorin_injected", "$(id)", "-f x", "", None],
                         ids=["command-list", "substitution", "option", "empty", "none"])
def test_traceroute_takes_only_an_address(local_device, address):
    with pytest.raises(ValueError, match="not a host name or an IP address"):
        local_device.traceroute(address)
    assert not os.path.exists("/tmp/pelorin_injected")


def test_reconnecting_after_the_shell_exited_releases_the_old_log_file(tmp_path):
    from olvane.topology import Device
    first, second = tmp_path / "first.txt", tmp_path / "second.txt"
    dev = Device("host", connections={"local": {"protocol": "local"}})
    dev.connect(via="local", logfile=str(first), log_stdout=False)
    with pytest.raises(ConnectionError):
        dev.execute("exit")
    dev.connect(via="local", logfile=str(second), log_stdout=False)
    dev.execute("echo second-session")
    dev.disconnect()
    assert "second-session" in second.read_text() and "second-session" not in first.read_text()
    assert dev.log.handlers == [] and dev.log.propagate


def test_dialog_that_ends_early_leaves_the_shell_in_step(local_device):
    dialog = Dialog([Statement(r"Continue\? $", action="sendline(yes)")])
    out = local_device.execute("read -p 'Continue? ' ans; sleep 0.2; echo got $ans", reply=dialog)
    assert out.endswith("got yes")
    assert local_device.execute("echo next") == "next"


# A lock another thread holds when the shell is started: a child that ran any code of this
# interpreter before it became the shell (a fork hook here, an allocator in a real program) would
# wait for it for ever. Armed only by the test below, so other forks in the suite pass through.
_held_by_another_thread = threading.Lock()
_hook_armed = False


def _child_takes_the_held_lock():
    if _hook_armed:
        _held_by_another_thread.acquire()


os.register_at_fork(after_in_child=_child_takes_the_held_lock)


def test_shell_starts_while_another_thread_holds_a_lock():
    global _hook_armed
    from olvane.topology import Device
    dev = Device("host", connections={"local": {"protocol": "local"}})
    _held_by_another_thread.acquire()
    _hook_armed = True
    try:
        dev.connect(via="local", log_stdout=False, settings={"CONNECTION_TIMEOUT": 5})
        assert dev.execute("echo started") == "started"
    finally:
        _hook_armed = False
        _held_by_another_thread.release()
        dev.disconnect_all()


def test_shell_has_a_controlling_terminal_and_default_signals(local_device):
    # the shell leads a session of its own, whose controlling terminal is the shell's terminal
    pid = int(local_device.execute("echo $$"))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    session, tty_nr = int(fields[3]), int(fields[4])
    assert session == pid and os.major(tty_nr) in range(136, 144)  # a pseudo-terminal's device
    # a pipe's reader that stops early ends its writer by SIGPIPE, as in a login shell
    assert local_device.execute("yes | head -1; echo ${PIPESTATUS[0]}") == "y\n141"


def test_every_signal_is_at_its_default_in_the_commands_even_one_this_process_ignores():
    from olvane.topology import Device
    dev = Device("host", connections={"local": {"protocol": "local"}})
    old = signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        dev.connect(via="local", log_stdout=False)
    finally:
        signal.signal(signal.SIGHUP, old)
    try:
        assert dev.execute("grep -E 'SigIgn|SigBlk' /proc/self/status") == \
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000"
    finally:
        dev.disconnect_all()


def test_a_shell_whose_path_holds_an_equals_sign(tmp_path):
    from olvane.topology import Device
    shell = tmp_path / "a=b" / "bash"
    shell.parent.mkdir()
    shell.symlink_to(local_shell())
    dev = Device("host", connections={"local": {"protocol": "local", "shell": str(shell)}})
    dev.connect(via="local", log_stdout=False)
    try:
        assert dev.execute("echo $0") == str(shell)
    finally:
        dev.disconnect_all()


def local_shell():
    import shutil
    return shutil.which("bash") or shutil.which("sh")


@pytest.mark.parametrize("length", [4090, 4100, 100_000])
def test_a_command_longer_than_a_terminal_line_runs_whole(local_device, length):
    text = "x" * length
    assert local_device.execute("echo %s | wc -c" % text) == str(length + 1)
    assert local_device.execute("echo next") == "next"


def test_a_dialog_statement_that_sends_without_a_newline(local_device):
    dialog = Dialog([Statement(r"Code\? $", action="send(abc)", loop_continue=False)])
    assert local_device.execute("read -n 3 -p 'Code? ' c; echo; echo got $c", reply=dialog).endswith("got abc")


@pytest.mark.parametrize("action, sent", [
    ("sendline(yes)", "yes\n"), ("send(yes)", "yes"), ("send()", ""), (" send(a b) ", "a b"), (None, None),
])
def test_what_a_statement_sends(action, sent):
    assert Statement("x", action=action).reply_text() == sent


def test_a_statement_with_an_unknown_action_is_refused():
    with pytest.raises(ValueError, match=r"unknown statement action 'type\(yes\)'"):
        Statement("x", action="type(yes)").reply_text()


def test_shell_that_cannot_be_started_is_a_connection_error():
    from olvane.topology import Device
    dev = Device("host", connections={"local": {"protocol": "local", "shell": "/nonexistent/pelorin-sh"}})
    with pytest.raises(ConnectionError, match=r"Could not start a shell \(/nonexistent/pelorin-sh\) on this "
                                              r"machine: .*No such file"):
        dev.connect(via="local", log_stdout=False)
    assert not dev.is_connected(alias="local")
