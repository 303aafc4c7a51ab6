"""Stand-in: wirelet.kinds.ssh, a shell on another machine through the system ssh client under a pseudo-terminal."""

import logging
import os
import re
import secrets
import shutil
import signal
import time

from ..core.errors import ConnectionError, TimeoutError
from .local import LocalKind

# what the ssh client asks while it logs in (the prompt ends what it printed so far)
_PASSWORD = re.compile(r"(?i)password[^\n:]*:\s*$")
_PASSPHRASE = re.compile(r"(?i)enter passphrase for key[^\n]*:\s*$")
_HOST_KEY = re.compile(r"\(yes/no[^)]*\)\?\s*$")
_HOST_KEY_CHECKS = ("yes", "accept-new")

logger = logging.getLogger(__name__)

# Run in the shell on the far side once a stopped command's prompt is back: ends (SIGKILL) every process
# but the shell that is in the shell's session or has its terminal (the shell's input) open, with the
# shell's builtins only (nothing it starts is there to be ended). Its exit status: 0 when there was
# none, 1 when some were ended (the line runs again until there is none), 2 when /proc cannot be read
# or the shell does not lead its session (then the session is opened anew).
_END_LEFTOVERS = (
    "__wl_n=0; if read -r __wl_s </proc/$$/stat 2>/dev/null && __wl_s=${__wl_s##*) } && "
    "__wl_s=${__wl_s#* * * } && __wl_i=${__wl_s%% *} && [ \"$__wl_i\" = \"$$\" ]; then "
    "for __wl_d in /proc/[0-9]*; do "
    "[ \"${__wl_d#/proc/}\" = \"$$\" ] && continue; read -r __wl_s <\"$__wl_d/stat\" || continue; "
    "__wl_s=${__wl_s##*) }; case $__wl_s in [ZX]*) continue;; esac; __wl_s=${__wl_s#* * * }; __wl_h=; "
    "[ \"${__wl_s%% *}\" = \"$__wl_i\" ] && __wl_h=1; [ -n \"$__wl_h\" ] || ! [ -t 0 ] || "
    "for __wl_f in \"$__wl_d\"/fd/*; "
    "do [ \"$__wl_f\" -ef /proc/$$/fd/0 ] && __wl_h=1 && break; done; "
    "[ -n \"$__wl_h\" ] && __wl_n=1 && kill -9 \"${__wl_d#/proc/}\" || :; done 2>/dev/null; "
    "else __wl_n=2; fi; "
    "__wl_r=$__wl_n; unset __wl_n __wl_s __wl_i __wl_d __wl_h __wl_f; "
    "case $__wl_r in 0) unset __wl_r;; 1) unset __wl_r; ! :;; *) unset __wl_r; (exit 2);; esac")


def _credential(connection, description):
    """The login (username, password) of the connection's credentials, else of the device's."""
    device = connection.device
    for source in (description.get("credentials"), getattr(device, "credentials", None)):
        if not source or not hasattr(source, "get"):
            continue
        for name in ("ssh", "default"):
            cred = source.get(name)
            if cred:
                return cred.get("username"), cred.get("password"), cred.get("passphrase")
    return None, None, None


class SshKind(LocalKind):
    """A login shell reached with the system ssh client:

        ssh:
          protocol: ssh
          host: 127.0.0.1
          port: 2222
          username: admin             # else the credentials' username (ssh, then default)
          key: /path/to/private_key   # key login; otherwise the credentials' password is given
          known_hosts: /path/known_hosts
          host_key_check: yes         # or accept-new; the server's host key is always checked
          timeout: 30                 # seconds to log in (default: the connection time-out)

    The shell on the far side gets the same prompt as a local one, so commands, time-outs,
    dialogs and rejected commands behave alike. Passwords are typed at the client's prompt only
    and never logged."""

    name = "ssh"

    def __init__(self, connection, description):
        super().__init__(connection, description)
        self.host = description.get("host") or description.get("ip")
        if not self.host:
            raise ConnectionError("Connection %r of %r: an ssh connection needs 'host'"
                                  % (connection.via, connection.hostname))
        self.port = description.get("port")
        username, password, passphrase = _credential(connection, description)
        self.username = description.get("username") or username
        self._password = password
        self._passphrase = passphrase
        self.key = description.get("key")
        self.known_hosts = description.get("known_hosts")
        self.host_key_check = str(description.get("host_key_check") or "yes")
        if self.host_key_check not in _HOST_KEY_CHECKS:
            raise ConnectionError("Connection %r of %r: host_key_check %r is not one of %s (the "
                                  "server's host key is always checked)"
                                  % (connection.via, connection.hostname, self.host_key_check,
                                     ", ".join(_HOST_KEY_CHECKS)))
        self.client = description.get("client") or shutil.which("ssh") or "ssh"
        self.login_timeout = description.get("timeout")
        # the shell on the far side: given, else bash when it has one, else sh
        self.remote_shell = description.get("shell")

    def _argv(self, timeout, ready):
        argv = [self.client, "-tt", "-o", "LogLevel=ERROR", "-o", "NumberOfPasswordPrompts=1",
                "-o", "StrictHostKeyChecking=%s" % self.host_key_check,
                "-o", "ConnectTimeout=%d" % max(int(timeout), 1), "-o", "ServerAliveInterval=15"]
        if self.known_hosts:
            argv += ["-o", "UserKnownHostsFile=%s" % self.known_hosts]
        if self.key:
            argv += ["-i", str(self.key), "-o", "IdentitiesOnly=yes"]
        if self.port:
            argv += ["-p", str(int(self.port))]
        if self.username:
            argv += ["-l", str(self.username)]
        if self.remote_shell:
            shell = "exec %s -i" % self.remote_shell
        else:
            shell = ("command -v bash >/dev/null 2>&1 && exec bash --norc --noprofile --noediting -i; "
                     "exec sh -i")
        # the marker is printed by the far side once the login is done; its printed form differs
        # from the command that prints it
        remote = "printf '%%s%%s\\n' '%s' '%s'; %s" % (ready[:6], ready[6:], shell)
        argv += ["--", str(self.host), remote]
        return argv

    def _check_key(self):
        if not self.key:
            return
        key = str(self.key)
        if not os.path.exists(key):
            raise ConnectionError("ssh to %s: the key file %s does not exist" % (self.host, key))
        if not os.path.isfile(key):
            raise ConnectionError("ssh to %s: the key file %s is not a file" % (self.host, key))
        if not os.access(key, os.R_OK):
            raise ConnectionError("ssh to %s: the key file %s cannot be read" % (self.host, key))

    def start(self, timeout):
        self._check_key()
        if self.login_timeout:
            timeout = float(self.login_timeout)
        ready = "__READY%s__" % secrets.token_hex(4)
        env = self._environment()
        try:
            self._spawn(self._argv(timeout, ready), env)
            self._login(timeout, ready)
            self._handshake(timeout)
        except Exception as e:
            self.stop()
            if isinstance(e, ConnectionError):
                raise
            raise ConnectionError("Could not log in to %s over ssh: %s" % (self.host, e)) from e

    def _login(self, timeout, ready):
        """Answer the client's questions until the far side prints `ready`."""
        deadline = time.monotonic() + timeout
        seen, answered = "", set()
        while True:
            idx = seen.find(ready)
            if idx >= 0:
                self._buffer = seen[idx + len(ready):]
                return
            text = self._clean(seen)
            if _PASSPHRASE.search(text):
                self._answer("passphrase", self._passphrase, answered)
                seen = ""
            elif _PASSWORD.search(text):
                self._answer("password", self._password, answered)
                seen = ""
            elif _HOST_KEY.search(text):
                raise ConnectionError("ssh to %s asks whether to trust an unknown host key: give the "
                                      "connection a 'known_hosts' file that holds it" % self.host)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("ssh to %s did not log in within %s seconds" % (self.host, timeout))
            try:
                chunk = self._read_chunk(min(remaining, 0.5))
            except ConnectionError:
                said = self._masked(" ".join(self._masked(self._clean(seen)).split()))
                raise ConnectionError("ssh to %s%s failed: %s" % (
                    self.host, ":%s" % self.port if self.port else "", said or "the client exited")) from None
            if chunk:
                seen += chunk

    def _masked(self, text):
        """`text` (quoted from the login) with the secrets it may show (a client or a prompt that
        echoes what is typed) masked, also where its blanks were squeezed."""
        for secret in (self._password, self._passphrase):
            secret = "" if secret is None else str(secret)
            for form in {secret, " ".join(secret.split())}:
                if form.strip():
                    text = text.replace(form, "********")
        return text

    def _answer(self, what, secret, answered):
        if secret is None:
            raise ConnectionError("ssh to %s asks for a %s and the connection has none" % (self.host, what))
        if what in answered:
            raise ConnectionError("ssh to %s: the %s was not accepted" % (self.host, what))
        answered.add(what)
        self.send(str(secret) + "\n")

    # after a time-out
    def _drop(self):
        """End the ssh client at once (the far side then hangs up the session and its jobs)."""
        if self.fd is None:
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                break
            if self._reaped_within(1):
                break
        try:
            os.close(self.fd)
        except OSError:
            pass
        self.fd = self.pid = self._proc = self._poller = None

    def recover(self, timeout):
        """After a time-out or an answer past the limit, within `timeout` seconds: the interrupt
        character goes through the session's terminal to the job on the far side (the local
        terminal belongs to the ssh client, so no local signal can reach that job). Once the shell
        is back, a line run in it ends what is left of the command and of everything else the
        shell started (every process of its session and whatever has its terminal open: never the
        shell), again until none is left, and all printed before the last of those lines' fresh
        markers is let go. False when the shell does not come back or what is left does not end
        (then the session is opened anew)."""
        deadline = time.monotonic() + timeout
        try:
            ended = self._ended
            if not ended:
                self.send("\x03")
                ended = self._wait_prompt(min(1.0, timeout))
            if not ended:
                self.send("\x03")
                ended = self._wait_prompt(deadline - time.monotonic())
            while ended:
                status = self._sync(deadline - time.monotonic(), _END_LEFTOVERS)
                if status == 0:
                    return True
                # 1: some were ended, look again; else no prompt in time, or nothing to look in (2)
                ended = status == 1
        except (OSError, ConnectionError):
            pass
        return False

    def _start_anew(self):
        """What a stopped command left could not be ended: the session is closed (the far side then
        hangs up its terminal and what runs on it) and a new one opened, so that the device's later
        commands run."""
        logger.warning("%s: a stopped command on %s, or what it started, did not end, or the shell went "
                       "with it; the ssh session is opened anew (what the old session had set, such as "
                       "its directory, is lost)", self.connection.hostname, self.host)
        self._drop()
        try:
            self.start(self.connection.settings.CONNECTION_TIMEOUT)
        except Exception as e:
            logger.error("%s: the ssh session to %s could not be opened again: %s",
                         self.connection.hostname, self.host, e)

    # facts learnt while connecting
    def hostname(self):
        return self.run("uname -n", self.connection.settings.EXEC_TIMEOUT).strip() or None

    def os(self):
        return "linux"
