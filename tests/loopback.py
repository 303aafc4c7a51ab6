"""A small HTTP server on a loopback port for the tests that talk to one."""

import contextlib
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@contextlib.contextmanager
def http_server(answer, ssl_context=None, keep_alive=False):
    """Serve GET requests with `answer(path)` -> (status, body) or None (no reply: the handler
    returns without answering). A str body is sent as text, bytes as they are, anything else as
    JSON. With `keep_alive` the server speaks HTTP/1.1 and keeps each connection open for the
    client's next request. Yields the port; the server is shut down when the block ends."""

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"

        def do_GET(self):
            reply = answer(self.path)
            if reply is None:
                return
            status, body = reply
            if isinstance(body, bytes):
                data, kind = body, "application/octet-stream"
            elif isinstance(body, str):
                data, kind = body.encode(), "text/plain"
            else:
                data, kind = json.dumps(body).encode(), "application/json"
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if ssl_context is not None:
        server.socket = ssl_context.wrap_socket(server.socket, server_side=True)
    # a short poll: shutting the server down waits for the loop to look again
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def self_signed_tls(directory):
    """A server-side TLS context with a throw-away self-signed certificate for 127.0.0.1, made with
    openssl in `directory`; the test is skipped where openssl is not installed."""
    import shutil
    import ssl
    import subprocess

    import pytest

    if not shutil.which("openssl"):
        pytest.skip("openssl is not installed")
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context
