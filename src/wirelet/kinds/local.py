"""Stand-in: wirelet.kinds.local, a real shell on this machine under a pseudo-terminal."""

import errno
import os
import pty
import re
import secrets
import select
import shutil
import signal
import socket
import time

from ..core.errors import ConnectionError, SubCommandFailure, TimeoutError

_ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07")
# exit statuses of a shell that could not run the command at all
_REJECTED = {126: "command not executable", 127: "command not found"}


class LocalKind(object):
    """A shell (bash when present, else sh) started under a pty, with a prompt of its own that
    carries the exit status of the last command, so that the end of every command is detected
    from the prompt and a command the shell cannot run is recognised."""

    name = "local"

    def __init__(self, connection, description):
        self.connection = connection
        self.shell = description.get("shell") or shutil.which("bash") or shutil.which("sh") or "/bin/sh"
        self.pid = None
        self.fd = None
        self._buffer = ""
        token = secrets.token_hex(6)
        self._ps1 = "__WL%s:$?:__$ " % token
        self._prompt = re.compile(r"__WL%s:(\d+):__\$ $" % token)

    # lifecycle
    def start(self, timeout):
        env = dict(os.environ)
        env.update({"TERM": "dumb", "PS1": self._ps1, "PS2": "", "LC_ALL": "C", "LANG": "C",
                    "HISTFILE": "/dev/null", "PAGER": "cat", "SYSTEMD_PAGER": "cat"})
        env.pop("PROMPT_COMMAND", None)
        argv = [self.shell]
        if os.path.basename(self.shell) == "bash":
            argv += ["--norc", "--noprofile", "--noediting", "-i"]
        else:
            argv += ["-i"]
        pid, fd = pty.fork()
        if pid == 0:  # child
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        try:
            self.send("stty -echo -onlcr 2>/dev/null; PS1='%s'; PS2=''; unset PROMPT_COMMAND\n" % self._ps1)
            # the shell may echo the line above and print a prompt before and after it: send a
            # marker whose printed form differs from its typed form and read up to the prompt after it
            sync = "__SYNC%s__" % secrets.token_hex(4)
            self.send("printf '%%s\\n' '%s''%s'\n" % (sync[:6], sync[6:]))
            deadline = time.monotonic() + timeout
            while True:
                idx = self._buffer.find(sync + "\n")
                if idx < 0:
                    idx = self._buffer.find(sync + "\r\n")
                if idx >= 0:
                    tail = self._buffer[idx + len(sync):]
                    if self._prompt.search(tail):
                        break
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("the shell did not show its prompt within %s seconds" % timeout)
                chunk = self._read_chunk(min(remaining, 0.5))
                if chunk:
                    self._buffer += chunk
            self._buffer = ""
        except Exception as e:
            self.stop()
            raise ConnectionError("Could not start a shell (%s) on this machine: %s" % (self.shell, e)) from e

    def stop(self):
        if self.fd is None:
            return
        try:
            os.write(self.fd, b"exit\n")
        except OSError:
            pass
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                done, _ = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                done = self.pid
            if done:
                break
            time.sleep(0.02)
        else:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        try:
            os.close(self.fd)
        except OSError:
            pass
        self.fd = self.pid = None

    @property
    def alive(self):
        if self.fd is None:
            return False
        try:
            done, _ = os.waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:
            return False
        return done == 0

    # facts learnt while connecting
    def hostname(self):
        return socket.gethostname()

    def os(self):
        return "linux"

    def initial_settings(self):
        return {}

    prompt = "$"
    config_prompt = "$"

    # i/o
    def send(self, text):
        data = text.encode()
        while data:
            n = os.write(self.fd, data)
            data = data[n:]

    def _read_chunk(self, wait):
        ready, _, _ = select.select([self.fd], [], [], max(wait, 0))
        if not ready:
            return None
        try:
            data = os.read(self.fd, 65536)
        except OSError as e:
            if e.errno == errno.EIO:  # the shell went away
                raise ConnectionError("the shell on this machine has exited") from e
            raise
        if not data:
            raise ConnectionError("the shell on this machine has exited")
        return data.decode("utf-8", "replace")

    def _read_until_prompt(self, timeout, command, dialog=None):
        """Read until the prompt ends the buffer; returns (output, exit status)."""
        deadline = time.monotonic() + timeout
        answered_upto = 0
        while True:
            m = self._prompt.search(self._buffer)
            if m:
                out = self._buffer[:m.start()]
                self._buffer = self._buffer[m.end():]
                return out, int(m.group(1))
            if dialog is not None:
                statement, match = dialog.match(self._buffer[answered_upto:])
                if statement is not None:
                    answered_upto += match.end()
                    statement.run(self)
                    if statement.continue_timer:
                        deadline = time.monotonic() + timeout
                    if not statement.loop_continue:
                        out = self._buffer
                        self._buffer = ""
                        return out, 0
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("Command '%s' timed out after %s seconds" % (command, timeout),
                                   command=command, output=self._clean(self._buffer), timeout=timeout)
            chunk = self._read_chunk(min(remaining, 0.5))
            if chunk:
                self._buffer += chunk

    @staticmethod
    def _clean(text):
        text = _ANSI.sub("", text).replace("\r\n", "\n").replace("\r", "")
        return text[:-1] if text.endswith("\n") else text

    def recover(self, timeout):
        """After a time-out: interrupt the command and wait for the prompt again."""
        self.send("\x03")
        try:
            self._read_until_prompt(timeout, command="<interrupt>")
        except TimeoutError:
            return False
        self._buffer = ""
        return True

    def run(self, command, timeout, dialog=None):
        if "\n" in command.strip("\n"):
            raise ValueError("a local command is one line; send several lines one by one")
        self._buffer = ""
        self.send(command.rstrip("\n") + "\n")
        try:
            out, status = self._read_until_prompt(timeout, command, dialog)
        except TimeoutError:
            if not self.recover(self.connection.settings.RECOVERY_TIMEOUT):
                self.stop()
            raise
        out = self._clean(out)
        self.last_status = status
        if status in _REJECTED:
            raise SubCommandFailure(out or _REJECTED[status], command=command, output=out)
        return out

    def configure_line(self, line, timeout):
        return self.run(line, timeout)
