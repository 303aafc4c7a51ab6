"""Stand-in: tidewire.libs.spindle.implementation, a device's REST connection over requests (`get` of a path)."""

import contextlib
import logging
import time
import warnings
from urllib.parse import quote, urlsplit

import requests
import urllib3

from wirelet.core.errors import ConnectionError  # noqa: A004 - the connection library's own name
from wirelet.core.errors import TimeoutError  # noqa: A004 - the connection library's own name
from wirelet.settings import Settings

log = logging.getLogger(__name__)
# what the user must see even when the connector's own log goes to a file only
notice = logging.getLogger("tidewire")

_SCHEMES = ("http", "https")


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


def _read_body(reply, deadline, timed_out):
    """The body of a streamed reply, read as it comes, so that a server that sends it a little at a
    time is held to the same bound as one that sends nothing."""
    raw = reply.raw
    read1 = getattr(raw, "read1", None)
    chunks = []
    while True:
        if read1 is not None:
            chunk = read1(65536, decode_content=True)
        else:  # an older urllib3: small reads return soon enough
            chunk = raw.read(4096, decode_content=True)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        if time.monotonic() > deadline:
            raise timed_out()


_OFF = ("false", "no")
_ON = ("true", "yes")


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


class Text(str):
    """The body of a reply that is no JSON, as text; `json_error` is why it could not be decoded."""

    __slots__ = ("json_error",)

    def __new__(cls, text, error=None):
        self = super().__new__(cls, text)
        self.json_error = error
        return self


def _seconds(value):
    """A time-out as the user gave it: 2, not 2.0."""
    return int(value) if float(value).is_integer() else value


class Implementation(object):
    """A REST connection described in the testbed like any other connection of a device:

        rest:
          class: tidewire.Rest
          protocol: http            # or https (certificates are checked unless `verify` says
          host: 127.0.0.1           # otherwise: false or "no", or the path of a CA bundle; any
                                    # other value, empty included, is an error)
          port: 8080
          timeout: 30               # seconds, for connecting and for each request

    A request whose whole reply does not arrive within its time-out raises the connection
    library's `TimeoutError` ("... timed out after N seconds"). The time-out of a request is the one
    given to `get`, else the one that the device's `get` or `execute` service carries (a program's
    --timeout, a testbed's custom execute_timeout), else `timeout` above. With `verify: false` the
    connection says once, when it connects, that certificates are not checked (unless its caller
    already keeps the insecure-request warnings quiet, and so has said it), and urllib3's
    insecure-request warnings are not shown for its requests.

    `connect()` checks that the server answers; `get(path)` reads one path below the server and
    returns the decoded JSON reply (the text when the reply is no JSON: a `Text`, whose
    `json_error` says why). A path never names another server: it must begin with "/"; a path with
    a fragment ("#...") is refused, as the fragment would never reach the server. Failures to reach the server raise the connection library's
    `ConnectionError`; an error status raises `requests.HTTPError`."""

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
        self.timeout = float(description.get("timeout") or 30)
        self.settings = Settings()
        self._session = None
        host = "[%s]" % self.host if ":" in str(self.host) else str(self.host)
        self.base_url = "%s://%s%s" % (self.protocol, host, ":%s" % self.port if self.port else "")

    @property
    def connected(self):
        return self._session is not None

    def is_connected(self):
        return self.connected

    def connect(self):
        if self.connected:
            return self
        if self.verify is False and not _insecure_already_quiet():
            notice.warning("Certificates are not verified on the REST connection '%s' of %s (verify: "
                           "false in the testbed); its insecure-request warnings are not shown",
                           self.via, self.hostname)
        session = requests.Session()
        session.verify = self.verify
        # the testbed decides the server: proxies and .netrc from the environment play no part
        session.trust_env = False
        cred = _credential(self.device, self.description)
        if cred is not None:
            session.auth = cred
        log.info("+++ %s: connecting to %s (REST) +++", self.hostname, self.base_url)
        try:
            with _quiet_insecure(self.verify is False):
                session.get(self.base_url + "/", timeout=self.timeout)
        except requests.RequestException as e:
            session.close()
            raise ConnectionError("Could not connect to %s at %s: %s" % (self.hostname, self.base_url, e)) from e
        # no socket is kept between requests: a command that holds thousands of connections
        # holds no descriptor for each, and its worker processes inherit none
        session.close()
        self._session = session
        return self

    def disconnect(self):
        if self._session is not None:
            self._session.close()
            self._session = None

    def _url(self, path):
        path = str(path)
        parts = urlsplit(path)
        if not path.startswith("/") or path.startswith("//") or parts.scheme or parts.netloc:
            raise ValueError("REST path %r must begin with '/' and name no server" % path)
        if "#" in path:
            # a fragment never reaches a server: what follows '#' would be dropped unseen
            raise ValueError("REST path %r holds '#': a fragment cannot be sent to the server" % path)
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

    def get(self, path, timeout=None, **kwargs):
        """GET `path` and return the reply: decoded JSON, or the text (a `Text`) when the reply is no JSON.
        The whole reply must arrive within the time-out, else TimeoutError."""
        if self._session is None:
            raise ConnectionError("REST connection of %s is not open" % self.hostname)
        url = self._url(path)
        timeout = self._request_timeout(timeout)
        log.info("+++ %s: GET %s +++", self.hostname, url)
        deadline = time.monotonic() + timeout

        def timed_out(cause=None):
            error = TimeoutError("GET %s on %s timed out after %s seconds" % (path, self.hostname, _seconds(timeout)),
                                 command=path, timeout=timeout)
            error.__cause__ = cause
            log.error("%s", error)
            return error

        kwargs.pop("stream", None)
        try:
            with _quiet_insecure(self.verify is False):
                reply = self._session.get(url, timeout=timeout, stream=True, **kwargs)
                try:
                    reply._content = _read_body(reply, deadline, timed_out)
                finally:
                    reply.close()
                    self._session.close()
        except requests.RequestException as e:
            if isinstance(e, requests.Timeout) or time.monotonic() >= deadline:
                raise timed_out(e) from e
            raise ConnectionError("GET %s on %s failed: %s" % (path, self.hostname, e)) from e
        except urllib3.exceptions.HTTPError as e:
            # raised while the body is read
            if isinstance(e, urllib3.exceptions.TimeoutError) or time.monotonic() >= deadline:
                raise timed_out(e) from e
            raise ConnectionError("GET %s on %s failed: %s" % (path, self.hostname, e)) from e
        log.info("%s %s", reply.status_code, reply.reason)
        reply.raise_for_status()
        try:
            return reply.json()
        except ValueError as e:
            return Text(reply.text, e)

    def __repr__(self):
        return "<tidewire.Rest %s %s connected=%r>" % (self.hostname, self.base_url, self.connected)
