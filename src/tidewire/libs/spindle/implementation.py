"""Stand-in: tidewire.libs.spindle.implementation, a device's REST connection over requests (`get` of a path)."""

import logging
from urllib.parse import quote, urlsplit

import requests

from wirelet.core.errors import ConnectionError  # noqa: A004 - the connection library's own name
from wirelet.settings import Settings

log = logging.getLogger(__name__)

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


class Implementation(object):
    """A REST connection described in the testbed like any other connection of a device:

        rest:
          class: tidewire.Rest
          protocol: http            # or https (certificates are checked unless `verify` says
          host: 127.0.0.1           # otherwise: false, or the path of a CA bundle)
          port: 8080
          timeout: 30               # seconds, for connecting and for each request

    `connect()` checks that the server answers; `get(path)` reads one path below the server and
    returns the decoded JSON reply (the text when the reply is no JSON). A path never names another
    server: it must begin with "/". Failures to reach the server raise the connection library's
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
        self.verify = description.get("verify", True)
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
        session = requests.Session()
        session.verify = self.verify
        # the testbed decides the server: proxies and .netrc from the environment play no part
        session.trust_env = False
        cred = _credential(self.device, self.description)
        if cred is not None:
            session.auth = cred
        log.info("+++ %s: connecting to %s (REST) +++", self.hostname, self.base_url)
        try:
            session.get(self.base_url + "/", timeout=self.timeout)
        except requests.RequestException as e:
            session.close()
            raise ConnectionError("Could not connect to %s at %s: %s" % (self.hostname, self.base_url, e)) from e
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
        # blanks and other characters that a URL cannot hold are escaped; the query stays as written
        return self.base_url + quote(parts.path, safe="/:@!$&'()*+,;=-._~%") + \
            ("?" + parts.query if parts.query else "")

    def get(self, path, timeout=None, **kwargs):
        """GET `path` and return the reply: decoded JSON, or the text when the reply is no JSON."""
        if self._session is None:
            raise ConnectionError("REST connection of %s is not open" % self.hostname)
        url = self._url(path)
        log.info("+++ %s: GET %s +++", self.hostname, url)
        try:
            reply = self._session.get(url, timeout=timeout or self.timeout, **kwargs)
        except requests.RequestException as e:
            raise ConnectionError("GET %s on %s failed: %s" % (path, self.hostname, e)) from e
        log.info("%s %s", reply.status_code, reply.reason)
        reply.raise_for_status()
        try:
            return reply.json()
        except ValueError:
            return reply.text

    def __repr__(self):
        return "<tidewire.Rest %s %s connected=%r>" % (self.hostname, self.base_url, self.connected)
