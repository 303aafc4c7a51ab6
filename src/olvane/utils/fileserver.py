"""Stand-in: olvane.utils.fileserver, `FileServer`, a small HTTP file server on a loopback port that the file utilities copy from."""

import base64
import binascii
import functools
import hmac
import http.server
import threading

__all__ = ("FileServer",)


class _Handler(http.server.SimpleHTTPRequestHandler):
    """Serves the files of one directory, read-only, without directory listings; with a password
    set, every request must carry it (HTTP basic authentication)."""

    credentials = None  # (username, password) or None

    def log_message(self, *args):
        # requests are not logged: a test or a job has its own log
        pass

    def _allowed(self):
        if self.credentials is None:
            return True
        header = self.headers.get("Authorization") or ""
        scheme, _, value = header.partition(" ")
        if scheme.lower() != "basic":
            return False
        try:
            given = base64.b64decode(value.strip(), validate=True)
        except (binascii.Error, ValueError):
            return False
        expected = ("%s:%s" % self.credentials).encode("utf-8")
        return hmac.compare_digest(given, expected)

    def send_head(self):
        if not self._allowed():
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="files"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        return super().send_head()

    def list_directory(self, path):
        self.send_error(404, "No such file")
        return None


class FileServer(object):
    """An HTTP server on `host` (loopback by default) and a free port (or `port`), serving the files
    under `directory` from a thread of its own. Use it as a context, or `start()` and `stop()`.

    With a `password`, requests must authenticate as `username` with it; the password is never
    shown (not in `repr`, not in a log line)."""

    def __init__(self, directory, host="127.0.0.1", port=0, username=None, password=None):
        self.directory = str(directory)
        self.host = host
        self.port = port
        self.username = username
        self._password = password
        self._server = None
        self._thread = None

    @property
    def address(self):
        """The server's address as a testbed names it: "host:port"."""
        return "%s:%d" % (self.host, self.port)

    def start(self):
        if self._server is not None:
            raise RuntimeError("The file server is already running on %s" % self.address)
        credentials = None
        if self._password is not None:
            credentials = (self.username or "", self._password)
        handler = type("Handler", (_Handler,), {"credentials": credentials})
        self._server = http.server.ThreadingHTTPServer(
            (self.host, self.port), functools.partial(handler, directory=self.directory))
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        # a short poll: `stop()` waits for the serving loop to look again
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="file-server", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        self._server = self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def __repr__(self):
        return "<FileServer %s serving %s%s>" % (
            self.address, self.directory, " (password protected)" if self._password is not None else "")
