"""Servers on a loopback port for the tests that talk to one: a small HTTP server, and a raw one that
hands each connection to the test's own code (for peers that misbehave on purpose)."""

import contextlib
import json
import os
import socket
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


def request_path(conn):
    """The path of the request that arrives on `conn` (its head read up to the blank line, at most
    64 KiB), or None when the client goes first or sends no request line."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
    try:
        return data.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
    except IndexError:
        return None


def answer_up(conn):
    """The controller's answer to "/": {"up": true}, the connection closed after it."""
    body = json.dumps({"up": True}).encode()
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n%s" % (len(body), body))


@contextlib.contextmanager
def raw_server(serve, stop=None, listener=None, join=60):
    """A TCP server on a loopback port that hands each connection to `serve(conn)` in a thread of its
    own and closes it afterwards (an OSError there means the client went). `stop`, an Event, ends
    the accepting when set; `listener` is a bound socket to use. Yields the port; when the block ends
    the server stops and waits up to `join` seconds for each thread."""
    stop = stop or threading.Event()
    if listener is None:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.1)
    threads = []

    def handle(conn):
        with conn:
            try:
                serve(conn)
            except OSError:
                pass  # the client went

    def accept():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=handle, args=(conn,), daemon=True)
            threads.append(thread)
            thread.start()

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    try:
        yield listener.getsockname()[1]
    finally:
        stop.set()
        acceptor.join(join)
        for thread in threads:
            thread.join(join)
        listener.close()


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
