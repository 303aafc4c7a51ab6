"""Stand-in: wirelet.kinds.local, a real shell on this machine under a pseudo-terminal."""

import codecs
import errno
import math
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

from ..core.errors import AnswerTooLargeError, ConnectionError, TimeoutError, rejection
from ..screen import shown
from ..settings import describe_size

# exit statuses of a shell that could not run the command at all
_REJECTED = {126: "command not executable", 127: "command not found"}
# A dialog's statements are matched against the output since its last answer, up to this many of its
# last characters: a device's prompt ends what it printed, and a command that prints without end
# costs every read a bounded search.
_DIALOG_WINDOW = 64 * 1024

# The C library keeps two signals (32 and 33) for itself: no program can set them through it, so
# `env --default-signal` leaves them as they are. A process started by posix_spawn (make starts its
# commands so) has them ignored, and every program below it inherits that. Where this process has
# them ignored, a new interpreter sets every signal to its default with the system call itself and
# then runs the program.
_ALL_SIGNALS_DEFAULT = """
import ctypes, os, signal, sys
call = {"x86_64": 13, "aarch64": 134}.get(os.uname().machine)
libc = ctypes.CDLL(None, use_errno=True)
action = (ctypes.c_ulong * 4)()
for sig in range(1, 65):
    if sig in (signal.SIGKILL, signal.SIGSTOP):
        continue
    if call is None or libc.syscall(ctypes.c_long(call), ctypes.c_long(sig), action, None, ctypes.c_long(8)):
        try:
            signal.signal(sig, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
os.execv(sys.argv[1], sys.argv[1:])
"""


def _reserved_signals_ignored():
    """Whether this process ignores one of the C library's own signals (32, 33)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("SigIgn:"):
                    return bool(int(line.split()[1], 16) & (0b11 << 31))
    except (OSError, ValueError):
        pass
    return True


def _joined(parts, drop):
    """The texts of `parts` as one, less its last `drop` characters, made without a second whole
    copy; `parts` is emptied."""
    while drop and parts:
        last = parts.pop()
        if len(last) > drop:
            parts.append(last[:len(last) - drop])
            break
        drop -= len(last)
    text = "".join(parts)
    parts.clear()
    return text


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
        self._proc = None
        self._poller = None
        self._buffer = ""
        token = secrets.token_hex(6)
        self._ps1 = "__WL%s:$?:__$ " % token
        self._prompt = re.compile(r"__WL%s:(\d+):__\$ $" % token)

    # lifecycle
    def _environment(self):
        env = dict(os.environ)
        env.update({"TERM": "dumb", "PS1": self._ps1, "PS2": "", "LC_ALL": "C", "LANG": "C",
                    "HISTFILE": "/dev/null", "PAGER": "cat", "SYSTEMD_PAGER": "cat"})
        env.pop("PROMPT_COMMAND", None)
        return env

    def _spawn(self, argv, env):
        """Start `argv` under a new pseudo-terminal; its output is read from `fd`.

        The child runs no Python code between fork and exec: a fork taken while another thread of
        this process holds a lock (an allocator's, a logging handler's) would leave a child that
        waits for it for ever. The program is started through `env --default-signal`, which sets
        every signal back to its default (a signal this process ignores would stay ignored in every
        command the shell runs otherwise), and `setsid --ctty`, which makes it lead a session of
        its own whose controlling terminal is the new terminal (job control, the interrupt key and
        a password prompt need one). `setsid` takes the program's path as it is (`env` would read
        a path holding "=" as a variable to set)."""
        program = shutil.which(argv[0], path=env.get("PATH", os.defpath))
        if program is None:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), argv[0])
        helpers = []
        for helper, package in (("env", "coreutils"), ("setsid", "util-linux")):
            found = shutil.which(helper)
            if found is None:
                raise FileNotFoundError(errno.ENOENT, "%s (%s) is needed to start it and is not installed"
                                        % (helper, package), helper)
            helpers.append(found)
        fd, slave = os.openpty()
        start = [helpers[0], "--default-signal"]
        if _reserved_signals_ignored():
            start = [sys.executable, "-I", "-S", "-c", _ALL_SIGNALS_DEFAULT]
        try:
            self._proc = subprocess.Popen(
                start + [helpers[1], "--ctty", program] + list(argv[1:]),
                stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True, restore_signals=True)
        except BaseException:
            os.close(fd)
            raise
        finally:
            os.close(slave)
        self.pid = self._proc.pid
        self.fd = fd
        self._poller = select.poll()
        self._poller.register(fd, select.POLLIN)
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")

    def _waited(self, block):
        """True once the program has ended and been waited for (or was waited for elsewhere)."""
        try:
            done, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
        except ChildProcessError:
            done, status = self.pid, 0
        if done and self._proc is not None:
            self._proc.returncode = os.waitstatus_to_exitcode(status)  # its Popen has nothing left to do
        return bool(done)

    def _handshake(self, timeout):
        """Give the shell our prompt and wait until it shows it (after what is in `_buffer`)."""
        # no echo, and the terminal hands each character on as it comes: a command of any length
        # arrives whole (a line longer than the terminal's line editor holds would be cut)
        self.send("stty -echo -onlcr -icanon 2>/dev/null; PS1='%s'; PS2=''; unset PROMPT_COMMAND\n" % self._ps1)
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

    def start(self, timeout):
        argv = [self.shell]
        if os.path.basename(self.shell) == "bash":
            argv += ["--norc", "--noprofile", "--noediting", "-i"]
        else:
            argv += ["-i"]
        try:
            self._spawn(argv, self._environment())
            self._handshake(timeout)
        except Exception as e:
            self.stop()
            raise ConnectionError("Could not start a shell (%s) on this machine: %s" % (self.shell, e)) from e

    def _reaped_within(self, seconds):
        """Wait up to `seconds` for the child to end; True once it has been reaped (or is gone)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self._waited(block=False):
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        if self.fd is None:
            return
        try:
            os.write(self.fd, b"exit\n")
        except OSError:
            pass
        if not self._reaped_within(2):
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._waited(block=True)
        try:
            os.close(self.fd)
        except OSError:
            pass
        self.fd = self.pid = self._proc = self._poller = None

    @property
    def alive(self):
        if self.fd is None:
            return False
        try:
            done, status = os.waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:
            # a worker process forked from the one that opened the session shares the session
            # but is not the shell's parent: the shell is alive while it exists
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                return False
            except PermissionError:
                return True
            return True
        if done and self._proc is not None:
            self._proc.returncode = os.waitstatus_to_exitcode(status)
        return done == 0

    # facts learnt while connecting
    def hostname(self):
        return socket.gethostname()

    def os(self):
        return "linux"

    def initial_settings(self):
        return {}

    # i/o
    def send(self, text):
        data = text.encode()
        while data:
            n = os.write(self.fd, data)
            data = data[n:]

    def _read_raw(self, wait, most=65536):
        """Up to `most` bytes that the shell printed, waiting for them up to `wait` seconds (None
        when nothing came)."""
        if not self._poller.poll(math.ceil(max(wait, 0) * 1000)):
            return None
        try:
            data = os.read(self.fd, most)
        except OSError as e:
            if e.errno == errno.EIO:  # the shell went away
                raise ConnectionError("the shell on this machine has exited") from e
            raise
        if not data:
            raise ConnectionError("the shell on this machine has exited")
        return data

    def _read_chunk(self, wait):
        data = self._read_raw(wait)
        # a character may be split between two reads
        return None if data is None else self._decoder.decode(data)

    def _answer_limit(self):
        return self.connection.answer_limit()

    def _read_until_prompt(self, timeout, command, dialog=None):
        """Read until the prompt ends what the shell printed; returns (output, exit status).

        The whole answer has one deadline, `timeout` seconds from now however the output is paced (a
        dialog statement with `continue_timer` starts it again when it answers); past it TimeoutError.
        It holds up to the connection's answer limit: past it AnswerTooLargeError, read no further.
        Both carry what had come, cleaned."""
        deadline = time.monotonic() + timeout
        limit = self._answer_limit()
        # what was read is kept in pieces and joined once: long outputs stay linear; the prompt
        # ends the text, so only its tail is searched for it
        parts, tail = [self._buffer], self._buffer[-128:]
        received = len(self._buffer.encode("utf-8", "surrogatepass"))
        pending = self._buffer[-_DIALOG_WINDOW:] if dialog is not None else ""
        self._buffer = ""
        while True:
            m = self._prompt.search(tail)
            if m:
                return _joined(parts, len(tail) - m.start()), int(m.group(1))
            if dialog is not None:
                statement, match = dialog.match(pending)
                if statement is not None:
                    pending = pending[match.end():]
                    statement.run(self)
                    if statement.continue_timer:
                        deadline = time.monotonic() + timeout
                    if not statement.loop_continue:
                        # the dialog ends here; the command itself still runs up to the prompt,
                        # so that the next command starts on a shell that waits for it
                        dialog, pending = None, ""
            if received > limit:
                # the output is kept up to the limit: the one character read past it is let go
                raise AnswerTooLargeError(
                    "the answer to '%s' on %s passed %s" % (command, self.connection.hostname,
                                                             describe_size(limit)),
                    command=command, output=self._clean(_joined(parts, 1)), limit=limit)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("Command '%s' timed out after %s seconds" % (command, timeout),
                                   command=command, output=self._clean(_joined(parts, 0)), timeout=timeout)
            # never more than one byte past the limit is read
            data = self._read_raw(min(remaining, 0.5), min(65536, limit + 1 - received))
            if data:
                received += len(data)
                chunk = self._decoder.decode(data)
                if chunk:
                    parts.append(chunk)
                    tail = (tail + chunk)[-128:]
                    if dialog is not None:
                        pending = (pending + chunk)[-_DIALOG_WINDOW:]

    @staticmethod
    def _clean(text):
        """The text as a terminal shows it (wirelet.screen): no escape sequences, and within a line a
        carriage return goes back to its start and a backspace one column back, so that what follows
        overwrites (progress counters leave their last state); cleaned a piece at a time, in memory
        bounded by the text's size whatever it holds."""
        return shown(text)

    def _wait_prompt(self, timeout):
        """Read, and let go of, what the shell prints until it shows its prompt (True), for up to
        `timeout` seconds (False): what a stopped command still printed is not kept."""
        deadline = time.monotonic() + timeout
        tail = self._buffer[-128:]
        self._buffer = ""
        while not self._prompt.search(tail):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            chunk = self._read_chunk(min(remaining, 0.5))
            if chunk:
                tail = (tail + chunk)[-128:]
        return True

    def recover(self, timeout):
        """After a time-out: interrupt the command and wait for the prompt again; a command that
        ignores the interrupt is killed (its process group, never the shell)."""
        self.send("\x03")
        if self._wait_prompt(min(1.0, timeout)):
            return True
        try:
            job = os.tcgetpgrp(self.fd)
            if job > 0 and job != os.getpgid(self.pid):
                os.killpg(job, signal.SIGKILL)
        except OSError:
            return False
        return self._wait_prompt(timeout)

    def run(self, command, timeout, dialog=None):
        if "\n" in command.strip("\n"):
            raise ValueError("Command %r: a local command is one line; send several lines one by one"
                             % command)
        self._buffer = ""
        self.send(command.rstrip("\n") + "\n")
        try:
            out, status = self._read_until_prompt(timeout, command, dialog)
        except (TimeoutError, AnswerTooLargeError):
            # the command is stopped; what it still prints is read and let go
            if not self.recover(self.connection.settings.RECOVERY_TIMEOUT):
                self.stop()
            raise
        except ConnectionError as e:
            self.stop()
            raise ConnectionError("The shell on this machine exited while running '%s'" % command) from e
        out = self._clean(out)
        if status in _REJECTED:
            raise rejection(command, self.connection.hostname, out, _REJECTED[status])
        return out

    def configure_line(self, line, timeout):
        return self.run(line, timeout)
