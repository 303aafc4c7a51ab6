"""Stand-in: wirelet.kinds.local, a real shell on this machine under a pseudo-terminal."""

import codecs
import errno
import logging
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

logger = logging.getLogger(__name__)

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


# Every answer ends at the shell's prompt, which shows a marker drawn afresh for each command and the
# exit status of that command. No command can know the marker beforehand: it is drawn once the command
# is on its way and never exported, so no program finds it in its environment, and a command that
# prints a prompt of its own (an earlier marker, say) does not end its answer.
_PROMPT = "__WL%s:$?:__$ "
_MARKER_HEX = 16
# the most bytes that a prompt takes (with a status of three digits): the reading of an answer may
# go this far past the answer limit to find the prompt that ends an answer just within it
_PROMPT_BYTES = len(_PROMPT % ("0" * _MARKER_HEX)) + 1
# the end of the text read so far that is searched again with the next piece, for a prompt that
# arrives in two pieces
_TAIL = 128


def _processes():
    """(pid, parent, group, session, state, start time) of every process that /proc shows."""
    found = []
    try:
        names = os.listdir("/proc")
    except OSError:
        return found
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                # the program's name (in parentheses) may hold blanks and parentheses itself
                fields = f.read().rsplit(b")", 1)[1].split()
            found.append((int(name), int(fields[1]), int(fields[2]), int(fields[3]), fields[0][:1],
                          int(fields[19])))
        except (OSError, IndexError, ValueError):
            continue
    return found


def _holds(pid, tty):
    """Whether process `pid` has the terminal `tty` (its path) open."""
    base = "/proc/%d/fd" % pid
    try:
        fds = os.listdir(base)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("%s/%s" % (base, fd)) == tty:
                return True
        except OSError:
            continue
    return False


def _past(parts, drop, excess):
    """How many characters end the text of `parts` that are let go: its last `drop` ones, and then
    the fewest before them that hold `excess` bytes (in UTF-8)."""
    count = 0
    for part in reversed(parts):
        end = len(part)
        if drop >= end:
            drop -= end
            count += end
            continue
        end -= drop
        count += drop
        drop = 0
        while end and excess > 0:
            end -= 1
            count += 1
            excess -= len(part[end].encode("utf-8", "surrogatepass"))
        if excess <= 0:
            break
    return count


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
        self._tty = None        # the path of the shell's terminal
        self._prompt = None     # the prompt that ends the answer awaited now
        self._status = 0        # the exit status that the last prompt showed
        self._ended = False     # whether the command that ran last has shown its prompt

    def _new_prompt(self):
        """A prompt with a marker drawn afresh, which ends the next answer: its text as the shell's PS1."""
        token = secrets.token_hex(_MARKER_HEX // 2)
        self._prompt = re.compile(r"__WL%s:(\d+):__\$ " % token)
        return _PROMPT % token

    # lifecycle
    def _environment(self):
        env = dict(os.environ)
        env.update({"TERM": "dumb", "PS2": "", "LC_ALL": "C", "LANG": "C",
                    "HISTFILE": "/dev/null", "PAGER": "cat", "SYSTEMD_PAGER": "cat"})
        # the prompt is the shell's own variable, never in the environment of the commands
        env.pop("PS1", None)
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
        self._tty = os.ttyname(slave)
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
        # the prompt loses the export mark that a PS1 from the environment carries
        self.send("stty -echo -onlcr -icanon 2>/dev/null; unset PS1 PROMPT_COMMAND; PS1='%s'; PS2=''\n"
                  % self._new_prompt())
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
        self._status, self._ended = 0, True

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

        The answer starts after the prompt that the line giving the shell the answer's marker
        printed (what came before it is no command's output) and ends at the prompt that shows the
        marker again. The whole answer has one deadline, `timeout` seconds from now however the
        output is paced (a dialog statement with `continue_timer` starts it again when it answers);
        past it TimeoutError. It holds up to the connection's answer limit: past it
        AnswerTooLargeError, read no further. Both carry what had come, cleaned."""
        deadline = time.monotonic() + timeout
        limit = self._answer_limit()
        # the answer and the prompt that may end it: never more is read
        most = limit + _PROMPT_BYTES
        seen = self._buffer
        self._buffer = ""
        while True:
            m = self._prompt.search(seen)
            if m:
                break
            seen = seen[-_TAIL:]
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("Command '%s' timed out after %s seconds" % (command, timeout),
                                   command=command, output="", timeout=timeout)
            chunk = self._read_chunk(min(remaining, 0.5))
            if chunk:
                seen += chunk
        # what was read is kept in pieces and joined once: long outputs stay linear; the prompt is
        # searched in the newest piece and the end of the text before it
        first = seen[m.end():]
        parts, window = [first], first
        received = len(first.encode("utf-8", "surrogatepass"))
        pending = first[-_DIALOG_WINDOW:] if dialog is not None else ""
        while True:
            m = self._prompt.search(window)
            if m:
                # the prompt ends the answer (what a process in the background printed after it
                # is no one's answer)
                self._ended, self._status = True, int(m.group(1))
                after = window[m.start():]
                size = received - len(after.encode("utf-8", "surrogatepass"))
                if size > limit:
                    raise self._too_large(command, limit, _joined(parts, _past(parts, len(after),
                                                                                size - limit)))
                return _joined(parts, len(after)), self._status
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
            if received > most:
                # the output is kept up to the limit: what was read past it is let go
                raise self._too_large(command, limit, _joined(parts, _past(parts, 0, received - limit)))
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("Command '%s' timed out after %s seconds" % (command, timeout),
                                   command=command, output=self._clean(_joined(parts, 0)), timeout=timeout)
            data = self._read_raw(min(remaining, 0.5), min(65536, most + 1 - received))
            if data:
                received += len(data)
                chunk = self._decoder.decode(data)
                if chunk:
                    parts.append(chunk)
                    window = window[-_TAIL:] + chunk
                    if dialog is not None:
                        pending = (pending + chunk)[-_DIALOG_WINDOW:]

    def _too_large(self, command, limit, output):
        return AnswerTooLargeError(
            "the answer to '%s' on %s passed %s" % (command, self.connection.hostname, describe_size(limit)),
            command=command, output=self._clean(output), limit=limit)

    @staticmethod
    def _clean(text):
        """The text as a terminal shows it (wirelet.screen): no escape sequences, and within a line a
        carriage return goes back to its start and a backspace one column back, so that what follows
        overwrites (progress counters leave their last state); cleaned a piece at a time, in memory
        bounded by the text's size whatever it holds."""
        return shown(text)

    def _wait_prompt(self, timeout):
        """Read, and let go of, what the shell prints until it shows the awaited prompt (True), for
        up to `timeout` seconds (False): what a stopped command still printed is not kept."""
        deadline = time.monotonic() + timeout
        seen = self._buffer
        self._buffer = ""
        while True:
            m = self._prompt.search(seen)
            if m:
                self._status = int(m.group(1))
                return True
            seen = seen[-_TAIL:]
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            chunk = self._read_chunk(min(remaining, 0.5))
            if chunk:
                seen += chunk

    def _sync(self, timeout, line=""):
        """Give the shell a marker drawn afresh (and then `line` to run) and let go of all it prints
        up to the prompt that shows it: everything before that prompt was printed before the line
        was read. Returns the exit status that the prompt shows, or None when it did not come
        within `timeout` seconds."""
        self.send("PS1='%s'%s\n" % (self._new_prompt(), "; " + line if line else ""))
        return self._status if self._wait_prompt(timeout) else None

    def _job_family(self):
        """The processes of the job that the shell runs in the foreground and every process that
        descends from them, as (pid, start time): noted before the job is interrupted, so that what
        it started in a group or a session of its own is still known once the job has ended."""
        try:
            job = os.tcgetpgrp(self.fd)
            if job <= 0 or job == os.getpgid(self.pid):
                return set()
        except OSError:
            return set()
        table = _processes()
        children = {}
        for proc in table:
            children.setdefault(proc[1], []).append(proc)
        family = {proc[0]: proc for proc in table if proc[2] == job}
        todo = list(family)
        while todo:
            for child in children.get(todo.pop(), ()):
                if child[0] not in family:
                    family[child[0]] = child
                    todo.append(child[0])
        return {(proc[0], proc[5]) for proc in family.values()}

    def _end_leftovers(self, family, deadline):
        """End (SIGKILL) every process but the shell that is in the shell's session, that has its
        terminal open, or that is one of `family` (see _job_family), until none is left (True) or
        `deadline` has passed (False)."""
        if self.pid is None:
            return True
        try:
            session = os.getsid(self.pid)
        except OSError:
            session = None
        if session != self.pid:
            # a shell that does not lead a session of its own shares it with others
            session = None
        spared = {self.pid, os.getpid()}
        while True:
            left = [proc[0] for proc in _processes()
                    if proc[0] not in spared and proc[4] not in (b"Z", b"X")
                    and (proc[3] == session or (proc[0], proc[5]) in family or _holds(proc[0], self._tty))]
            if not left:
                return True
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)

    def recover(self, timeout):
        """After a time-out or an answer past the limit, within `timeout` seconds: interrupt the
        command, then end what is left of it and of everything else the shell started (its job,
        what the job started in groups and sessions of their own, whatever has the shell's terminal
        open: never the shell), and let go of all printed before a fresh marker. False when the
        shell does not come back."""
        deadline = time.monotonic() + timeout
        try:
            ended, family = self._ended, set()
            if not ended:
                family = self._job_family()
                self.send("\x03")
                ended = self._wait_prompt(min(1.0, timeout))
            if not self._end_leftovers(family, deadline):
                return False
            if not ended and not self._wait_prompt(deadline - time.monotonic()):
                return False
            return self._sync(deadline - time.monotonic()) is not None
        except (OSError, ConnectionError):
            return False

    def _start_anew(self):
        """A stopped command that could not be ended, or that took the shell with it: what is left of
        the shell goes and a new one starts, so that the device's later commands run."""
        logger.warning("%s: a stopped command did not end, or took the shell with it; the shell on this "
                       "machine is started anew (what the old shell had set, such as its directory, is lost)",
                       self.connection.hostname)
        self._end_leftovers(set(), time.monotonic() + 1)
        self.stop()
        try:
            self.start(self.connection.settings.CONNECTION_TIMEOUT)
        except Exception as e:
            logger.error("%s: the shell on this machine could not be started again: %s",
                         self.connection.hostname, e)

    def run(self, command, timeout, dialog=None):
        if "\n" in command.strip("\n"):
            raise ValueError("Command %r: a local command is one line; send several lines one by one"
                             % command)
        self._buffer = ""
        self._ended = False
        # the marker is drawn now, on a line of its own before the command (a command the shell
        # cannot parse leaves it set); that line gives the command the exit status of the last one
        restore = "; (exit %d) && :" % self._status if 0 < self._status < 256 else ""
        self.send("PS1='%s'%s\n%s\n" % (self._new_prompt(), restore, command.rstrip("\n")))
        try:
            out, status = self._read_until_prompt(timeout, command, dialog)
        except (TimeoutError, AnswerTooLargeError):
            # the command is stopped; what it still prints is read and let go
            if not self.recover(self.connection.settings.RECOVERY_TIMEOUT):
                self._start_anew()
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
