"""Stand-in: tidewire.libs.spindle.implementation, a device's REST connection over requests (`get`)."""

import contextlib
import http.client
import json
import logging
import os
import re
import socket
import ssl
import stat
import sys
import threading
import time
import warnings
from urllib.parse import quote, unquote_plus, urlsplit

import requests
import requests.utils
import urllib3

from olvane.topology import credentials
from wirelet.core.errors import ConnectionError  # noqa: A004 - the connection library's own name
from wirelet.core.errors import TimeoutError  # noqa: A004 - the connection library's own name
from wirelet.settings import Settings, describe_size, parse_size

log = logging.getLogger(__name__)
# what the user must see even when the connector's own log goes to a file only
notice = logging.getLogger("tidewire")

_SCHEMES = ("http", "https")
_PIECE = 65536  # what one read of a reply asks for


class ReplyTooLarge(ConnectionError):
    """A reply passed the size bound of its connection (`MAX_ANSWER_SIZE`, counted after
    decompression): "the reply to GET /path on ctl passed 64 MiB". The connection that carried it
    was closed. `command` is the path (as `shown_path` shows it), `limit` the bound in bytes."""

    def __init__(self, *args, command=None, limit=None):
        super().__init__(*args)
        self.command = command
        self.limit = limit


def _credential(device, description, names=("rest", "default")):
    """(username, password) from the connection's credentials, else the device's; or None."""
    for source in (description.get("credentials"), getattr(device, "credentials", None)):
        if not source:
            continue
        for name in names:
            cred = source.get(name) if hasattr(source, "get") else None
            if cred and cred.get("username") is not None:
                return str(cred.get("username")), str(cred.get("password") or "")
    return None


# ---------------------------------------------------------------------------------------------
# Paths as they are shown

# "name=value" after the start of a query ("?"), a parameter separator or a fragment; in a path
# the value runs to the next separator, in a message also to the next blank
_PARAMETER_IN_PATH = re.compile(r"([?&;#])([^=&;#]*)=([^&;#]*)")
_PARAMETER_IN_TEXT = re.compile(r"([?&;#])([^=&;#\s]*)=([^&;#\s]*)")


def _masked(text, pattern):
    text = str(text)
    start = text.find("?")
    if start < 0:
        return text

    def hide(match):
        if not match.group(3) or not credentials.is_secret_key(unquote_plus(match.group(2))):
            return match.group(0)
        return "%s%s=%s" % (match.group(1), match.group(2), credentials.HIDDEN)
    return text[:start] + pattern.sub(hide, text[start:])


def shown_path(path):
    """`path` (a REST path or a URL) as it may be logged, written or put in a file name: the value
    of each query parameter whose name is a secret one (`olvane.topology.credentials.is_secret_key`:
    "token", "api_key", "accessToken", ...) hidden ("/api/ok?token=*****&page=2")."""
    return _masked(path, _PARAMETER_IN_PATH)


def _shown_text(text):
    """A message that may quote a URL, with the secret query values hidden as `shown_path` does."""
    return _masked(text, _PARAMETER_IN_TEXT)


class _HiddenQueryValues(logging.Filter):
    """Hides, in each record of the HTTP library's loggers, the values of secret query parameters as
    `shown_path` does: the message (its arguments merged in), the exception text and the stack.
    The record is otherwise kept (its logger, level, time and place); one that cannot be formatted
    is kept out, as its arguments could only be shown raw."""

    def filter(self, record):
        try:
            message = record.getMessage()
        except Exception:
            return False
        shown = _shown_text(message)
        if shown != message:
            record.msg, record.args = shown, None
        if record.exc_info:
            if not record.exc_text:
                record.exc_text = logging.Formatter().formatException(record.exc_info)
            # a handler that formats the exception itself would see the clear URL again
            record.exc_info = None
        if record.exc_text:
            record.exc_text = _shown_text(record.exc_text)
        if record.stack_info:
            record.stack_info = _shown_text(record.stack_info)
        return True


_HIDDEN_QUERY_VALUES = _HiddenQueryValues()
# the HTTP library's own loggers (each module makes its own, and a record is filtered only by the
# logger it is made on); sys.modules' size when they were last looked for
_LIBRARY_LOGGERS = ("urllib3", "requests")
_loggers_seen = [0]


def _guard_library_loggers():
    """Puts the filter on every logger of the HTTP library, once each. A module of the library
    makes its logger when it is imported: the loggers are looked for again only when a module was
    imported since the last look."""
    count = len(sys.modules)
    if count == _loggers_seen[0]:
        return
    _loggers_seen[0] = count
    names = [name for name in list(logging.root.manager.loggerDict)
             if name in _LIBRARY_LOGGERS or name.startswith(tuple(n + "." for n in _LIBRARY_LOGGERS))]
    for name in names:
        logger = logging.root.manager.loggerDict.get(name)
        if isinstance(logger, logging.Logger) and _HIDDEN_QUERY_VALUES not in logger.filters:
            logger.addFilter(_HIDDEN_QUERY_VALUES)


@contextlib.contextmanager
def _quiet_insecure(on):
    """Silences urllib3's insecure-request warning while it lasts, for a connection whose testbed
    description turns certificate checks off; other warnings and other connections are untouched."""
    if not on:
        yield
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", urllib3.exceptions.InsecureRequestWarning)
        yield


def _insecure_already_quiet():
    """Whether the caller already keeps urllib3's insecure-request warning quiet: then it has
    chosen to, and said so itself, and the connector says nothing more."""
    category = urllib3.exceptions.InsecureRequestWarning
    for action, message, cat, module, lineno in warnings.filters:
        if not issubclass(category, cat) or lineno:
            continue
        if message is not None and not message.match("Unverified HTTPS request"):
            continue
        if module is not None and not module.match("urllib3.connectionpool"):
            continue
        return action == "ignore"
    return False


# ---------------------------------------------------------------------------------------------
# One deadline for a whole exchange

class _Deadline(object):
    """The end of one exchange with the server: connecting, the request, the status line, the
    headers and the whole body, however the server paces its bytes. Each socket that the exchange
    opens is watched (through a duplicate of its descriptor, so that a socket closed meanwhile is
    never confused with another); when the time is up, a timer shuts them down, and whatever read
    or write waits on them returns at once. `close` ends the watch before the sockets close."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.at = time.monotonic() + seconds
        self.passed = False
        self._lock = threading.Lock()
        self._watched = []
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True
        self._timer.start()

    def watch(self, sock):
        try:
            copy = sock.dup()
        except OSError:
            return
        with self._lock:
            self._watched.append(copy)
            if not self.passed:
                return
        _shut(copy)

    def _expire(self):
        with self._lock:
            self.passed = True
            watched = list(self._watched)
        for sock in watched:
            _shut(sock)

    def over(self):
        return self.passed or time.monotonic() >= self.at

    def close(self):
        self._timer.cancel()
        if self._timer is not threading.current_thread():
            self._timer.join()
        with self._lock:
            watched, self._watched = self._watched, []
        for sock in watched:
            sock.close()


def _shut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # closed by the server already


# the deadline of the exchange that this thread is in, for the sockets that it opens
_current = threading.local()


def _watch_socket(sock):
    deadline = getattr(_current, "deadline", None)
    if deadline is not None and sock is not None:
        deadline.watch(sock)


class _WatchedHTTPConnection(urllib3.connection.HTTPConnection):
    def _new_conn(self):
        sock = super()._new_conn()
        _watch_socket(sock)
        return sock


class _WatchedHTTPSConnection(urllib3.connection.HTTPSConnection):
    def _new_conn(self):
        # watched before the TLS handshake, which reads from the same socket
        sock = super()._new_conn()
        _watch_socket(sock)
        return sock


class _HTTPPool(urllib3.HTTPConnectionPool):
    ConnectionCls = _WatchedHTTPConnection


class _HTTPSPool(urllib3.HTTPSConnectionPool):
    ConnectionCls = _WatchedHTTPSConnection


class _Adapter(requests.adapters.HTTPAdapter):
    """The transport of a REST connection: its sockets are watched by the exchange's deadline."""

    def init_poolmanager(self, *args, **kwargs):
        super().init_poolmanager(*args, **kwargs)
        self.poolmanager.pool_classes_by_scheme = {"http": _HTTPPool, "https": _HTTPSPool}


# ---------------------------------------------------------------------------------------------
# Bodies

class _Bound(Exception):
    """A body passed its size bound (internal: the connection turns it into ReplyTooLarge)."""


def _read_body(raw, limit, keep=True):
    """The body of a streamed reply (`raw`, urllib3's reply), decompressed, read a piece at a time:
    a bytearray, the one copy of it (or its size alone, when it is not kept). A body that passes
    `limit` bytes raises _Bound as soon as it does."""
    read1 = getattr(raw, "read1", None)
    body = bytearray() if keep else None
    size = 0
    while True:
        if read1 is not None:
            piece = read1(_PIECE, decode_content=True)
        else:  # an older urllib3: small reads return soon enough
            piece = raw.read(4096, decode_content=True)
        if not piece:
            return body if keep else size
        size += len(piece)
        if size > limit:
            raise _Bound()
        if keep:
            body += piece


def _declared_too_large(reply, limit):
    """Whether a reply says, before its body comes, that the body is larger than `limit`: an
    uncompressed body of a larger Content-Length."""
    if reply.headers.get("Content-Encoding", "identity").strip().lower() not in ("", "identity"):
        return False
    try:
        return int(reply.headers.get("Content-Length", "")) > limit
    except ValueError:
        return False


def _text(reply, body):
    """The reply's text, as the HTTP library gives it: decoded with the charset that the headers
    give, else with the one that the body suggests, a byte that does not fit replaced."""
    encoding = reply.encoding
    if not encoding:
        detect = getattr(requests.compat, "chardet", None)
        encoding = detect.detect(body)["encoding"] if detect is not None else "utf-8"
    try:
        return str(body, encoding, errors="replace")
    except (LookupError, TypeError):  # a charset that Python does not know, or none found
        return str(body, errors="replace")


def _decoded(reply, body):
    """The reply's decoded JSON, else its text (a `Text`, whose `json_error` says why it is no
    JSON), read as the HTTP library reads them, from `body` (a bytearray, emptied on the way, so
    that no more than the body and one text of it are held at once)."""
    error = None
    if not reply.encoding and len(body) > 3:
        # JSON in UTF-8, -16 or -32, as its first bytes tell
        encoding = requests.utils.guess_json_utf(body)
        if encoding is not None:
            try:
                text = body.decode(encoding)
            except UnicodeDecodeError:
                text = None
            if text is not None:
                try:
                    value = json.loads(text)
                except ValueError as e:
                    error = e
                else:
                    del body[:]
                    return value
                del text
    text = _text(reply, body)
    del body[:]
    if error is None:
        try:
            return json.loads(text)
        except ValueError as e:
            error = e
    reply_text = Text(text, error)
    del text
    if isinstance(error, json.JSONDecodeError):
        error.doc = reply_text  # the error refers to the reply's one text
    return reply_text


_OFF = ("false", "no")
_ON = ("true", "yes")


def _file_setting(value, setting, via, hostname):
    """The path that a connection's `cert` or `key` gives, or None: a text that is not empty."""
    if value is None:
        return None
    if isinstance(value, str) and value.strip():
        return value
    raise ConnectionError("REST connection %r of %r: %s %r is not the path of a file"
                          % (via, hostname, setting, value))


def _verify_setting(value, via, hostname):
    """The certificate check that a connection's `verify` asks for: True (checked), False (not
    checked) or the path of a CA bundle. Only an explicit false (or "no") turns the checks off: an
    empty or other value that merely reads as false is an error naming the device."""
    if value is True or value is False:
        return value
    if isinstance(value, str) and value.strip():
        word = value.strip().lower()
        if word in _OFF:
            return False
        if word in _ON:
            return True
        return value
    raise ConnectionError("REST connection %r of %r: verify %r is not true, false or the path of a CA bundle"
                          % (via, hostname, value))


def _timeout_setting(value, via, hostname):
    """The connection's `timeout` in seconds: 30 when it is not given (or 0)."""
    if value is None or (value == 0 and not isinstance(value, bool)):
        return 30.0
    try:
        if isinstance(value, bool):
            raise ValueError(value)
        seconds = float(value)
    except (TypeError, ValueError):
        seconds = None
    if seconds is None or not seconds > 0 or seconds == float("inf"):
        raise ConnectionError("REST connection %r of %r: timeout %r is not a number of seconds"
                              % (via, hostname, value))
    return seconds


_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


def _kind(mode):
    return next((name for test, name in _KINDS if test(mode)), "not a regular file")


def _unusable_file(path, directory_ok):
    """Why the file `path` cannot be read as a setting names it (None when it can): it must be a
    regular file, or a directory when `directory_ok`. Nothing here waits: the path is looked at
    first (a FIFO is never opened), and a regular file is opened without blocking and looked at
    again through its descriptor, in case another file took its name meanwhile."""
    try:
        found = os.stat(path)
    except OSError as e:
        return _lowered(e.strerror or e)
    if directory_ok and stat.S_ISDIR(found.st_mode):
        return None
    needed = "a regular file or a directory" if directory_ok else "a regular file"
    if not stat.S_ISREG(found.st_mode):
        return "%s, not %s" % (_kind(found.st_mode), needed)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | getattr(os, "O_NOCTTY", 0))
    except OSError as e:
        return _lowered(e.strerror or e)
    try:
        opened = os.fstat(fd)
    finally:
        os.close(fd)
    if not stat.S_ISREG(opened.st_mode):
        return "%s, not %s" % (_kind(opened.st_mode), needed)
    return None


class Text(str):
    """The body of a reply that is no JSON, as text; `json_error` is why it could not be decoded."""

    __slots__ = ("json_error",)

    def __new__(cls, text, error=None):
        self = super().__new__(cls, text)
        self.json_error = error
        return self


# ---------------------------------------------------------------------------------------------
# A failure of the HTTP library, in words

def _chain(error):
    """The error and what it wraps, outermost first: its causes and contexts, a retry error's
    reason and the errors that an error holds among its arguments."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        yield error
        inner = getattr(error, "reason", None)
        if not isinstance(inner, BaseException):
            inner = next((a for a in getattr(error, "args", ()) if isinstance(a, BaseException)), None)
        error = inner or error.__cause__ or error.__context__


def _address(host, port):
    host = str(host)
    return "%s:%s" % ("[%s]" % host if ":" in host else host, port)


def _lowered(text):
    text = str(text).strip()
    return text[:1].lower() + text[1:] if text[1:2].islower() or len(text) < 2 else text


def _described_failure(error, url):
    """What went wrong in an exchange with the server, in a user's words: (the address that it
    concerns, the failure as a phrase that names the address, the failure without it), such as
    ("127.0.0.1:8080", "could not connect to 127.0.0.1:8080: connection refused", "connection
    refused"). The private classes and pools of the HTTP library are never named."""
    errors = list(_chain(error))
    parts = urlsplit(url)
    host, port = parts.hostname, parts.port or (443 if parts.scheme == "https" else 80)
    connecting = False
    for e in errors:
        # the pool or the connection of the HTTP library knows the address it used (a redirection
        # may have led elsewhere); read from the error's own attributes, as some of its properties
        # are deprecated
        own = getattr(e, "__dict__", {})
        for holder in (own.get("pool"), own.get("conn")):
            if getattr(holder, "host", None):
                host, port = holder.host, getattr(holder, "port", None) or port
        if isinstance(e, urllib3.exceptions.NewConnectionError):
            connecting = True
    where = _address(host, port)
    for e in errors:
        if isinstance(e, ssl.SSLCertVerificationError):
            detail = "certificate verify failed: %s" % (e.verify_message or e.reason or e)
            return (where, "the certificate of %s was not accepted (%s)" % (where, detail),
                    "its certificate was not accepted (%s)" % detail)
        if isinstance(e, ssl.SSLError):
            detail = str(e.reason).replace("_", " ").lower() if e.reason else _lowered(e.strerror or e)
            return where, "the TLS handshake with %s failed: %s" % (where, detail), \
                "the TLS handshake failed: %s" % detail
        if isinstance(e, socket.gaierror):
            why = _lowered(e.strerror or e)
            return where, "could not find the host %s: %s" % (host, why), \
                "could not find the host %s: %s" % (host, why)
        if isinstance(e, http.client.RemoteDisconnected):
            return where, "%s closed the connection without a reply" % where, \
                "the server closed the connection without a reply"
        if isinstance(e, http.client.IncompleteRead):
            return where, "the reply from %s ended early (the connection was closed)" % where, \
                "the reply ended early (the connection was closed)"
        if isinstance(e, OSError) and e.strerror:
            why = _lowered(e.strerror)
            if connecting:
                return where, "could not connect to %s: %s" % (where, why), why
            return where, "the connection to %s broke: %s" % (where, why), "the connection broke: %s" % why
    # none of the above: the innermost error's own words
    last = errors[-1] if errors else error
    text = _shown_text(str(last) or type(last).__name__)
    if connecting:
        return where, "could not connect to %s: %s" % (where, text), text
    return where, text, text


def _seconds(value):
    """A time-out as the user gave it: 2, not 2.0."""
    return int(value) if float(value).is_integer() else value


def _is_time_out(cause):
    """Whether an error of the HTTP library is the expiry of a socket time-out."""
    return isinstance(cause, (requests.Timeout, urllib3.exceptions.TimeoutError, socket.timeout))


class Implementation(object):
    """A REST connection described in the testbed like any other connection of a device:

        rest:
          class: tidewire.Rest
          protocol: http            # or https (certificates are checked unless `verify` says
          host: 127.0.0.1           # otherwise: false or "no", or the path of a CA bundle; any
                                    # other value, empty included, is an error)
          port: 8080
          cert: client.pem          # https: a client certificate (PEM; it may hold its key too)
          key: client.key           # https: the client certificate's private key
          timeout: 30               # seconds, for connecting and for each request
          settings:
            MAX_ANSWER_SIZE: 64M    # the most one reply may hold, after decompression

    Connecting (the server's whole reply to "/" included) ends within `timeout`; so does each
    request, with the whole of its reply, however the server paces its bytes: past it the request
    raises the connection library's `TimeoutError` ("GET /path on R1 timed out after N seconds").
    The time-out of a request is the one given to `get`, else the one that the device's `get` or
    `execute` service carries (a program's --timeout, a testbed's custom execute_timeout), else
    `timeout` above. A reply larger than MAX_ANSWER_SIZE once decompressed raises `ReplyTooLarge`
    ("the reply to GET /path on R1 passed 64 MiB") as soon as it passes it, and its connection is
    closed. With `verify: false` the connection says once, when it connects, that certificates are
    not checked (unless its caller already keeps the insecure-request warnings quiet, and so has
    said it), and urllib3's insecure-request warnings are not shown for its requests.

    Every file that the connection reads (the CA bundle that `verify` names, `cert` and `key`) must
    be a regular file (or, for `verify`, a directory of certificates): each is looked at without
    waiting on it, when the connection connects and before each request, and anything else (a
    FIFO, a device, a file not there) is a `ConnectionError` naming the setting, never a wait.

    `connect()` checks that the server answers; `get(path)` reads one path below the server and
    returns the decoded JSON reply (the text when the reply is no JSON: a `Text`, whose
    `json_error` says why). A path never names another server: it must begin with "/"; a path with
    a fragment ("#...") is refused, as the fragment would never reach the server. Any failure to
    connect, a bad description included, raises the connection library's `ConnectionError` naming
    the device; so does a failure to reach the server later. An error status raises
    `requests.HTTPError`.

    The connection records its session through the module's logger: connecting, each request and
    its outcome (status and size, or the error), disconnecting. Credentials are never recorded, and
    neither is the value of a query parameter whose name is a secret one (`shown_path`): the
    records, the errors and their messages show "?token=*****", and so do the records of the HTTP
    library's own loggers (urllib3's, with their exception text). A failure to reach the server is
    told in words ("could not connect to 127.0.0.1:8080: connection refused").
    `logfile` is accepted and not used: whoever wants the records in a file gives the logger a
    handler."""

    def __init__(self, device=None, alias="rest", via=None, description=None, logfile=None,
                 log_stdout=False, learn_hostname=False, learn_os=False, init_exec_commands=None,
                 init_config_commands=None, **kwargs):
        description = dict(description or {})
        self.device = device
        self.alias = alias
        self.via = via
        self.description = description
        self.hostname = getattr(device, "name", None)
        self.protocol = str(description.get("protocol") or "http").lower()
        if self.protocol not in _SCHEMES:
            raise ConnectionError("REST connection %r of %r: protocol %r is not http or https"
                                  % (via, self.hostname, self.protocol))
        self.host = description.get("host") or description.get("ip")
        if not self.host:
            raise ConnectionError("REST connection %r of %r needs a 'host'" % (via, self.hostname))
        self.port = description.get("port")
        self.verify = _verify_setting(description.get("verify", True), via, self.hostname)
        self.cert = _file_setting(description.get("cert"), "cert", via, self.hostname)
        self.key = _file_setting(description.get("key"), "key", via, self.hostname)
        if self.key is not None and self.cert is None:
            raise ConnectionError("REST connection %r of %r: key %r is the key of a client certificate, "
                                  "and no cert is given" % (via, self.hostname, self.key))
        self.timeout = _timeout_setting(description.get("timeout"), via, self.hostname)
        self.settings = Settings()
        try:
            self.settings.update(description.get("settings") or {})
            self.max_answer_size = parse_size(self.settings.MAX_ANSWER_SIZE, "MAX_ANSWER_SIZE")
        except (AttributeError, TypeError, ValueError) as e:
            raise ConnectionError("REST connection %r of %r: settings: %s"
                                  % (via, self.hostname, e)) from None
        self._session = None
        host = "[%s]" % self.host if ":" in str(self.host) else str(self.host)
        self.base_url = "%s://%s%s" % (self.protocol, host, ":%s" % self.port if self.port else "")

    @property
    def connected(self):
        return self._session is not None

    def is_connected(self):
        return self.connected

    # what each file setting must be, in its error: (setting, what it names, a directory allowed)
    _FILES = (("verify", "true, false or the path of a CA bundle", True),
              ("cert", "the path of a client certificate", False),
              ("key", "the path of a private key", False))

    def _check_files(self):
        """The files that an https exchange reads (the CA bundle that `verify` names, `cert`,
        `key`) must be there and be regular files (the CA bundle may be a directory), looked at
        without waiting on them: a typo, a FIFO or a device is the device's error, naming the
        setting."""
        if self.protocol != "https":
            return
        for setting, names, directory_ok in self._FILES:
            path = getattr(self, setting)
            if not isinstance(path, str):
                continue
            why = _unusable_file(path, directory_ok)
            if why is not None:
                raise ConnectionError("REST connection %r of %r: %s %r is not %s (%s)"
                                      % (self.via, self.hostname, setting, path, names, why))

    def connect(self):
        if self.connected:
            return self
        self._check_files()
        if self.verify is False and not _insecure_already_quiet():
            notice.warning("Certificates are not verified on the REST connection '%s' of %s (verify: "
                           "false in the testbed); its insecure-request warnings are not shown",
                           self.via, self.hostname)
        session = requests.Session()
        session.verify = self.verify
        # the testbed decides the server: proxies and .netrc from the environment play no part
        session.trust_env = False
        session.mount("http://", _Adapter())
        session.mount("https://", _Adapter())
        if self.cert is not None:
            session.cert = (self.cert, self.key) if self.key is not None else self.cert
        cred = _credential(self.device, self.description)
        if cred is not None:
            session.auth = cred
        log.info("+++ %s: connecting to %s (REST) +++", self.hostname, self.base_url)
        try:
            # the reply to "/" is read whole (and let go): the server answers within the time-out
            self._exchange(session, "/", self.timeout, keep=False)
        except Exception as e:
            # a failure to reach the server is said as it concerns the server; any other failure
            # (a time-out, a bound, an error of the connection's own) as it is
            why = getattr(e, "failure", None)
            if why is not None:
                where, phrase, short = why
                why = short if where == self._address() else phrase
            raise ConnectionError("Could not connect to %s at %s: %s"
                                  % (self.hostname, self.base_url, why or _shown_text(e))) from e
        self._session = session
        return self

    def disconnect(self):
        if self._session is not None:
            self._session.close()
            self._session = None
            log.info("+++ %s: disconnected from %s (REST) +++", self.hostname, self.base_url)

    def _address(self):
        """"host:port" of the server, as failures name it."""
        return _address(self.host, self.port or (443 if self.protocol == "https" else 80))

    def _url(self, path):
        path = str(path)
        parts = urlsplit(path)
        if not path.startswith("/") or path.startswith("//") or parts.scheme or parts.netloc:
            raise ValueError("REST path %r must begin with '/' and name no server" % shown_path(path))
        if "#" in path:
            # a fragment never reaches a server: what follows '#' would be dropped unseen
            raise ValueError("REST path %r holds '#': a fragment cannot be sent to the server"
                             % shown_path(path))
        # blanks and other characters that a URL cannot hold are escaped; the query stays as written
        return self.base_url + quote(parts.path, safe="/:@!$&'()*+,;=-._~%") + \
            ("?" + parts.query if parts.query else "")

    def _request_timeout(self, timeout):
        if timeout is not None:
            return float(timeout)
        for service in ("get", "execute"):
            value = getattr(getattr(self.device, service, None), "timeout", None)
            if value is None or isinstance(value, bool):
                continue
            try:
                value = float(value)
            except (TypeError, ValueError):
                continue
            if value > 0:
                return value
        return self.timeout

    def _too_large(self, path):
        error = ReplyTooLarge("the reply to GET %s on %s passed %s" % (path, self.hostname,
                                                                      describe_size(self.max_answer_size)),
                              command=path, limit=self.max_answer_size)
        log.error("%s", error)
        return error

    def _failed(self, path, url, cause):
        """The ConnectionError of a failed exchange: "GET /path on R1 failed: ..." in words, the
        failure itself kept as `failure` (see _described_failure)."""
        failure = _described_failure(cause, url)
        error = ConnectionError("GET %s on %s failed: %s" % (path, self.hostname, failure[1]))
        error.failure = failure
        return error

    def _exchange(self, session, path, timeout, keep=True, **kwargs):
        """GET `path` on `session` and read its whole reply (redirections followed) within `timeout`
        seconds and within the size bound: (the reply, its body as a bytearray, or its size when it
        is not kept). Raises TimeoutError, ReplyTooLarge or ConnectionError; the sockets used are
        closed whatever happens."""
        url = self._url(path)
        self._check_files()
        _guard_library_loggers()
        # what the records and errors show of the path and the URL
        path = shown_path(path)
        log.info("+++ %s: GET %s +++", self.hostname, shown_path(url))
        limit = self.max_answer_size

        def timed_out(cause=None):
            if cause is not None and not _is_time_out(cause):
                # the deadline shut the socket: the error that followed is its consequence
                cut = socket.timeout("timed out: the reply did not end within %s seconds (%s)"
                                     % (_seconds(timeout), _shown_text(cause)))
                cut.__cause__ = cause
                cause = cut
            error = TimeoutError("GET %s on %s timed out after %s seconds"
                                 % (path, self.hostname, _seconds(timeout)),
                                 command=path, timeout=timeout)
            error.__cause__ = cause
            log.error("%s", error)
            return error

        def drain_redirection(reply, *args, **kw):
            # the HTTP library reads a redirection's body whole, unbounded: it is read here first
            if reply.is_redirect:
                try:
                    _read_body(reply.raw, limit, keep=False)
                finally:
                    reply._content, reply._content_consumed = b"", True
            return reply

        for name in ("stream", "hooks", "timeout"):
            kwargs.pop(name, None)
        deadline = _Deadline(timeout)
        _current.deadline = deadline
        reply = None
        try:
            with _quiet_insecure(self.verify is False):
                try:
                    reply = session.get(url, timeout=timeout, stream=True,
                                        hooks={"response": [drain_redirection]}, **kwargs)
                    if _declared_too_large(reply, limit):
                        raise _Bound()
                    body = _read_body(reply.raw, limit, keep=keep)
                except _Bound:
                    raise self._too_large(path) from None
                except (requests.RequestException, urllib3.exceptions.HTTPError, OSError) as e:
                    if _is_time_out(e) or deadline.over():
                        error = timed_out(e)
                        raise error from error.__cause__
                    error = self._failed(path, url, e)
                    log.error("%s", error)
                    raise error from e
                if deadline.over():
                    # the deadline cut a reply whose end only the closing of its connection marks
                    raise timed_out()
        finally:
            _current.deadline = None
            deadline.close()
            if reply is not None:
                reply.close()
            # no socket is kept between requests: a command that holds thousands of connections
            # holds no descriptor for each, and its worker processes inherit none
            session.close()
        log.info("%s %s, %s", reply.status_code, reply.reason, describe_size(len(body) if keep else body))
        return reply, body

    def get(self, path, timeout=None, **kwargs):
        """GET `path` and return the reply: decoded JSON, or the text (a `Text`) when the reply is no JSON.
        The whole reply must arrive within the time-out, else TimeoutError; it may hold at most
        MAX_ANSWER_SIZE bytes once decompressed, else ReplyTooLarge."""
        if self._session is None:
            raise ConnectionError("REST connection of %s is not open" % self.hostname)
        timeout = self._request_timeout(timeout)
        reply, body = self._exchange(self._session, path, timeout, **kwargs)
        # an error status names the URL: as it may be shown
        reply.url = shown_path(reply.url)
        reply.raise_for_status()
        return _decoded(reply, body)

    def __repr__(self):
        return "<tidewire.Rest %s %s connected=%r>" % (self.hostname, self.base_url, self.connected)


_guard_library_loggers()
