import os
import socket

import pytest

from olvane.topology import Device
from wirelet.core.errors import ConnectionError, SubCommandFailure, TimeoutError
from wirelet.eal.dialogs import Dialog, Statement

pytestmark = pytest.mark.local


@pytest.fixture
def ssh_device(ssh_connection):
    dev = Device("host", connections={"ssh": ssh_connection})
    dev.connect(via="ssh", log_stdout=False)
    yield dev
    dev.disconnect_all()


def test_key_login_runs_commands_on_this_machine(ssh_device):
    assert ssh_device.execute("echo hello") == "hello"
    assert ssh_device.execute("uname -n") == socket.gethostname()
    assert ssh_device.execute("printf 'a\\nb\\n'") == "a\nb"
    ssh_device.execute("cd /tmp && X=42")
    assert ssh_device.execute("pwd; echo $X") == "/tmp\n42"


def test_rejected_command_timeout_and_dialog(ssh_device):
    with pytest.raises(SubCommandFailure, match="command not found"):
        ssh_device.execute("no_such_command_pelorin")
    with pytest.raises(TimeoutError):
        ssh_device.execute("sleep 5", timeout=0.3)
    assert ssh_device.execute("echo after") == "after"
    dialog = Dialog([Statement(r"Continue\? $", action="sendline(yes)", loop_continue=False)])
    out = ssh_device.execute("printf 'Continue? '; read a; echo got $a", reply=dialog)
    assert out.endswith("got yes")


def test_password_login(sshd):
    if sshd.password_user is None:
        pytest.skip("a password user is made only when the tests run as root")
    dev = Device("host", connections={"ssh": {
        "protocol": "ssh", "host": sshd.host, "port": sshd.port, "known_hosts": sshd.known_hosts,
        "credentials": {"default": {"username": sshd.password_user, "password": sshd.password}}}})
    dev.connect(via="ssh", log_stdout=False)
    try:
        assert dev.execute("id -un") == sshd.password_user
    finally:
        dev.disconnect_all()


@pytest.fixture
def silent_server():
    """A loopback port that accepts connections and never says a word."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    yield server.getsockname()[1]
    server.close()


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("change, message", [
    pytest.param(lambda c, s: c.update(port=_free_port()), "Connection refused", id="refused"),
    pytest.param(lambda c, s: c.update(key=None, credentials={"default": {"username": s.user, "password": "x"}}),
                 "Permission denied|password was not accepted", id="wrong-password"),
    pytest.param(lambda c, s: c.update(key=None), "asks for a password|Permission denied", id="no-secret"),
    pytest.param(lambda c, s: c.update(known_hosts=os.devnull), "Host key verification failed", id="unknown-host-key"),
    pytest.param(lambda c, s: c.update(host_key_check="no"), "always checked", id="unchecked-host-key"),
    pytest.param(lambda c, s: c.update(port=s.silent_port, timeout=1), "did not log in within 1", id="timed-out"),
])
def test_failed_logins_raise_connection_error(sshd, ssh_connection, silent_server, change, message):
    sshd = type("Server", (), dict(vars(sshd), silent_port=silent_server))
    change(ssh_connection, sshd)
    dev = Device("host", connections={"ssh": ssh_connection})
    with pytest.raises(ConnectionError, match=message) as err:
        dev.connect(via="ssh", log_stdout=False)
    if "password" in ssh_connection.get("credentials", {}).get("default", {}):
        assert "'x'" not in str(err.value)
    assert not dev.is_connected()


def test_connection_log_holds_the_session_but_no_password(sshd, tmp_path):
    if sshd.password_user is None:
        pytest.skip("a password user is made only when the tests run as root")
    log = tmp_path / "conn.txt"
    dev = Device("host", connections={"ssh": {
        "protocol": "ssh", "host": sshd.host, "port": sshd.port, "known_hosts": sshd.known_hosts,
        "credentials": {"default": {"username": sshd.password_user, "password": sshd.password}}}})
    dev.connect(via="ssh", log_stdout=False, logfile=str(log))
    try:
        dev.execute("echo logged")
    finally:
        dev.disconnect_all()
    text = log.read_text()
    assert "logged" in text and sshd.password not in text
    assert oct(os.stat(log).st_mode & 0o777) == oct(0o600)


def test_a_command_longer_than_a_terminal_line_runs_whole_over_ssh(ssh_device):
    assert ssh_device.execute("echo %s | wc -c" % ("x" * 100_000)) == "100001"
    assert ssh_device.execute("echo next") == "next"


ECHOING_CLIENT = """#!/bin/sh
# an ssh client that shows what is typed at its password prompt
printf 'admin@127.0.0.1 password: '
read answer
printf 'you typed %s\\r\\n' "$answer"
printf 'Permission denied (publickey,password).\\r\\n'
exit 255
"""


@pytest.mark.parametrize("secret", ["s3cr3t-Pw", "two words"])
def test_a_password_shown_by_the_client_is_masked_in_the_error_and_the_log(tmp_path, secret):
    client = tmp_path / "ssh"
    client.write_text(ECHOING_CLIENT)
    client.chmod(0o700)
    log = tmp_path / "conn.txt"
    dev = Device("host", connections={"ssh": {
        "protocol": "ssh", "host": "127.0.0.1", "client": str(client),
        "credentials": {"default": {"username": "admin", "password": secret}}}})
    with pytest.raises(ConnectionError, match=r"Permission denied") as err:
        dev.connect(via="ssh", log_stdout=False, logfile=str(log))
    assert secret not in str(err.value) and secret.split()[0] not in str(err.value)
    assert "you typed ********" in str(err.value)
    assert secret not in log.read_text()
