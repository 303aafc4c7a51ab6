"""Stand-in: wirelet.connection, the one connection class (execute, configure, error patterns, time-outs, dialogs, log file)."""

import logging
import re

from .core.errors import AnswerTooLargeError, ConnectionClosedError, ConnectionError, SubCommandFailure, \
    TimeoutError
from .eal.dialogs import Dialog
from .kinds import KINDS
from .levels import set_level
from .logs import attach, back_on_screen, detach, keep_off_screen
from .settings import Settings, parse_size

logger = logging.getLogger(__name__)

_ADDRESS = re.compile(r"^[A-Za-z0-9][A-Za-z0-9.:%_-]*$")

# The error patterns compiled, by pattern: a connection compiles its own when it connects (and a
# device the patterns it adds), so that a process forked afterwards to run commands (a worker of a
# parallel call) finds them compiled. Bounded: per-call patterns come and go.
_ERROR_PATTERNS = {}
_ERROR_PATTERNS_KEPT = 1024


def error_regex(pattern):
    """`pattern` compiled to search output line by line (re.error when it is no regular expression);
    a pattern given compiled is searched as it was compiled."""
    if isinstance(pattern, re.Pattern):
        return pattern
    try:
        return _ERROR_PATTERNS[pattern]
    except KeyError:
        pass
    except TypeError:  # unhashable: compiled each time, as re.search would
        return re.compile(pattern, re.M)
    regex = re.compile(pattern, re.M)
    if len(_ERROR_PATTERNS) >= _ERROR_PATTERNS_KEPT:
        _ERROR_PATTERNS.clear()
    _ERROR_PATTERNS[pattern] = regex
    return regex


def _lines(config):
    if config is None:
        return []
    if isinstance(config, str):
        return [line for line in config.splitlines() if line.strip()]
    out = []
    for item in config:
        out.extend(_lines(str(item)))
    return out


class Connection(object):
    """A connection to one device.

    The kind (`protocol` of the connection description) decides how the device is reached:
    "replay" plays a recorded device back, "local" runs a real shell on this machine, "ssh" a
    shell on another machine through the system ssh client.
    `settings.ERROR_PATTERN` / `settings.CONFIGURE_ERROR_PATTERN` mark errors in command output;
    `settings.EXEC_TIMEOUT` / `settings.CONFIG_TIMEOUT` are the default time-outs, each for a
    command's whole answer; `settings.MAX_ANSWER_SIZE` (bytes, or a text such as "64M"; from 1 byte to
    1 TiB) bounds what one answer may hold."""

    def __init__(self, hostname=None, device=None, alias="cli", via=None, description=None,
                 protocol=None, logfile=None, log_stdout=True, learn_hostname=False, learn_os=False,
                 init_exec_commands=None, init_config_commands=None, settings=None, **kwargs):
        description = dict(description or {})
        description.update(kwargs)
        self.device = device
        self.alias = alias
        self.via = via
        self.description = description
        self.protocol = protocol or description.get("protocol")
        self.hostname = hostname or (device.name if device is not None else None) or description.get("hostname")
        kind_cls = KINDS.get(self.protocol)
        if kind_cls is None:
            raise ConnectionError("Connection %r of %r: unknown protocol %r (known: %s)"
                                  % (via, self.hostname, self.protocol, ", ".join(sorted(KINDS))))
        self.settings = Settings()
        self._settings_overrides = dict(description.get("settings") or {})
        if isinstance(settings, Settings):
            self.settings = settings
        elif settings:
            self._settings_overrides.update(settings)
        self.logfile = logfile
        self.log_stdout = log_stdout
        self.learn_hostname = learn_hostname
        self.learn_os = learn_os
        # commands given to the call replace the description's: an empty list sends none
        if init_exec_commands is None:
            init_exec_commands = description.get("init_exec_commands")
        if init_config_commands is None:
            init_config_commands = description.get("init_config_commands")
        self.init_exec_commands = list(init_exec_commands or [])
        self.init_config_commands = list(init_config_commands or [])
        self.log = device.log if device is not None and getattr(device, "log", None) is not None \
            else logging.getLogger("wirelet.connection.%s" % self.hostname)
        self._kind = kind_cls(self, description)
        self._handler = None
        self._off_screen = False
        self._connected = False

    # state
    @property
    def connected(self):
        return self._connected and self._kind.alive

    def is_connected(self):
        return self.connected

    @property
    def kind(self):
        return self._kind

    @property
    def configured(self):
        """Configuration lines a replayed device accepted, in order."""
        return list(getattr(self._kind, "configured", []))

    def answer_limit(self):
        """The most one answer of this connection may hold, in bytes (its MAX_ANSWER_SIZE)."""
        return self._answer_limit(self.settings.MAX_ANSWER_SIZE)

    def _answer_limit(self, value):
        try:
            return parse_size(value, "MAX_ANSWER_SIZE")
        except ValueError as e:
            raise ConnectionError("Connection %r of %s: %s" % (self.via, self.hostname, e)) from None

    # lifecycle
    def connect(self):
        if self.connected:
            return self
        # a size bound that is not one is refused before anything is opened
        overridden = {str(k).upper(): v for k, v in self._settings_overrides.items()}
        self._answer_limit(overridden.get("MAX_ANSWER_SIZE", self.settings.MAX_ANSWER_SIZE))
        if self.logfile and self._handler is None:
            try:
                self._handler = attach(self.log, self.logfile)
            except OSError as e:
                raise ConnectionError("Could not connect to %s via %r: its connection log %s cannot be "
                                      "written: %s" % (self.hostname, self.via, self.logfile,
                                                       e.strerror or e)) from e
        if self.log.level == logging.NOTSET:
            set_level(self.log, logging.INFO)
        if not self.log_stdout and not self._off_screen:
            keep_off_screen(self.log)
            self._off_screen = True
        self.log.info("+++ connecting to %s with alias '%s' via '%s' (%s) +++",
                      self.hostname, self.alias, self.via, self.protocol)
        try:
            self._kind.start(self.settings.CONNECTION_TIMEOUT)
        except ConnectionError:
            self._release_log()
            raise
        except Exception as e:
            self._release_log()
            raise ConnectionError("Could not connect to %s via %r: %s" % (self.hostname, self.via, e)) from e
        initial = self._kind.initial_settings()
        for key, value in initial.items():
            if value:
                getattr(self.settings, key).extend(value)
        self.settings.update(self._settings_overrides)
        if self.learn_hostname:
            self.hostname = self._kind.hostname() or self.hostname
        if self.learn_os and self.device is not None and getattr(self.device, "os", None) is None:
            self.device.os = self._kind.os()
        self._connected = True
        for pattern in list(self.settings.ERROR_PATTERN) + list(self.settings.CONFIGURE_ERROR_PATTERN):
            try:
                error_regex(pattern)
            except (re.error, TypeError):
                pass  # said when a command's output is checked
        for command in self.init_exec_commands:
            self.execute(command)
        if self.init_config_commands:
            self.configure(self.init_config_commands)
        return self

    def disconnect(self):
        try:
            if self._kind.alive:
                self.log.info("+++ disconnecting from %s (alias '%s') +++", self.hostname, self.alias)
            self._kind.stop()
        finally:
            self._connected = False
            self._release_log()

    def _release_log(self):
        if self._handler is not None:
            handler, self._handler = self._handler, None
            detach(self.log, handler)
        if self._off_screen:
            self._off_screen = False
            back_on_screen(self.log)

    def __enter__(self):
        return self.connect()

    def __exit__(self, *exc):
        self.disconnect()

    # commands
    def _timeout(self, service, default):
        """The time-out of a command sent without one: the time-out that the device's service of
        that name carries (set by a program's --timeout or a testbed's custom time-out keys), else
        `default`. A parser sends its commands to the connection itself, so the device's time-outs
        are applied here and not only by the device's services."""
        value = getattr(getattr(self.device, service, None), "timeout", None) \
            if self.device is not None else None
        if value is None or isinstance(value, bool):
            return default
        try:
            value = float(value) if not isinstance(value, int) else value
        except (TypeError, ValueError):
            logger.warning("%s: the time-out %r of its %s is not a number of seconds; %s seconds apply",
                           self.hostname, value, service, default)
            return default
        return value if value > 0 else default

    def _check_open(self, command):
        if not self.connected:
            raise ConnectionClosedError("Cannot send '%s': the connection %r of %s is not open"
                                        % (command, self.alias, self.hostname))

    def _check_errors(self, command, output, patterns):
        matched = []
        for pattern in patterns or []:
            try:
                if error_regex(pattern).search(output):
                    matched.append(pattern)
            except re.error as e:
                logger.warning("error pattern %r is not a valid regular expression: %s", pattern, e)
        if matched:
            raise SubCommandFailure(
                "Command '%s' failed on %s; error patterns matched: %s\n%s"
                % (command, self.hostname, ", ".join(repr(p) for p in matched), output),
                command=command, output=output, patterns=matched)

    def _run(self, command, timeout, reply, patterns, configure=False):
        if reply is not None and not isinstance(reply, Dialog):
            reply = Dialog(reply)
        self.log.info("+++ %s with alias '%s': %s '%s' +++", self.hostname, self.alias,
                      "configure" if configure else "executing command", command)
        try:
            if configure:
                output = self._kind.configure_line(command, timeout)
            else:
                output = self._kind.run(command, timeout, reply)
        except (TimeoutError, AnswerTooLargeError) as e:
            # what came before the command was stopped (bounded as the answer is) goes to the log
            if e.output:
                self.log.info("%s", e.output)
            if isinstance(e, TimeoutError):
                self.log.error("Command '%s' timed out after %s seconds", command, timeout)
            else:
                self.log.error("%s", e)
            if not self._kind.alive:
                self._connected = False
            raise
        except SubCommandFailure as e:
            self.log.info("%s", e.output if e.output is not None else e)
            raise
        if output:
            self.log.info("%s", output)
        self._check_errors(command, output, patterns)
        return output

    def execute(self, command, timeout=None, reply=None, error_pattern=None, **kwargs):
        """Run `command` (a text, or a list of texts: then a dictionary command -> output) and
        return the device's output. Raises SubCommandFailure when the device rejects it or an
        error pattern matches, TimeoutError when its whole answer does not come within `timeout`
        seconds, AnswerTooLargeError when the answer passes `settings.MAX_ANSWER_SIZE` (the command
        is then stopped on the device, as after a time-out)."""
        if isinstance(command, (list, tuple)):
            return {c: self.execute(c, timeout=timeout, reply=reply, error_pattern=error_pattern)
                    for c in command}
        self._check_open(command)
        if timeout is None:
            timeout = self._timeout("execute", self.settings.EXEC_TIMEOUT)
        patterns = self.settings.ERROR_PATTERN if error_pattern is None else error_pattern
        return self._run(command, timeout, reply, patterns)

    def configure(self, config, timeout=None, error_pattern=None, reply=None, **kwargs):
        """Send configuration lines (a text of one line per command, or a list) and return the
        device's output. A rejected line raises SubCommandFailure naming it; the lines before it stay."""
        lines = _lines(config)
        if not lines:
            return ""
        self._check_open(lines[0])
        if timeout is None:
            timeout = self._timeout("configure", self.settings.CONFIG_TIMEOUT)
        patterns = self.settings.CONFIGURE_ERROR_PATTERN if error_pattern is None else error_pattern
        outputs = [self._run(line, timeout, reply, patterns, configure=True) for line in lines]
        return "\n".join(o for o in outputs if o)

    def traceroute(self, address, timeout=None, **kwargs):
        """Trace the route to `address`, a host name or an IP address: nothing else reaches the
        device's command line."""
        if not isinstance(address, str) or not _ADDRESS.match(address):
            raise ValueError("traceroute: %r is not a host name or an IP address" % (address,))
        if timeout is None:
            timeout = self._timeout("traceroute", None)
        return self.execute("traceroute %s" % address, timeout=timeout, **kwargs)

    def __repr__(self):
        return "<Connection %s alias=%r via=%r protocol=%r connected=%r>" % (
            self.hostname, self.alias, self.via, self.protocol, self.connected)
