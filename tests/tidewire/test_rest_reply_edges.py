"""The size bound of a REST reply at its edges, each way a reply can tell its size: a streamed
(chunked) body with no Content-Length is counted as it comes, and a Content-Length past the bound
is refused before its body is read."""

import contextlib
import socket
import threading

import pytest

from loopback import answer_up, raw_server, request_path
from olvane.topology.device import Device
from tidewire.libs.spindle.implementation import ReplyTooLarge

LIMIT = 1024 ** 2  # the connection's MAX_ANSWER_SIZE below: 1M
PIECE = 65536
# how long the server waits for the client to go before it sends a body after all: far longer than
# a client that refuses the reply needs, and it only bounds a client that does not
GENEROUS = 30


def _chunked(conn, size):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                 b"Connection: close\r\n\r\n")
    left = size
    while left:
        piece = min(PIECE, left)
        conn.sendall(b"%x\r\n%s\r\n" % (piece, b"x" * piece))
        left -= piece
    conn.sendall(b"0\r\n\r\n")


@contextlib.contextmanager
def controller():
    """A loopback controller: "/" answers {"up": true}; "/chunked/N" a chunked body of N bytes
    without a Content-Length; "/declared/N" says Content-Length: N and then waits for the client
    to close the connection before it sends the body, sending it only if the client has not gone
    after GENEROUS seconds. Yields (port, declared): declared["done"] is set once the server knows
    what became of a declared body, and declared["what"] then says it: "client gone" (before the
    body was sent) or "body sent"."""
    declared = {"done": threading.Event(), "what": None}

    def serve(conn):
        conn.settimeout(GENEROUS)
        path = request_path(conn)
        if path is None:
            return
        if path == "/":
            answer_up(conn)
        elif path.startswith("/chunked/"):
            _chunked(conn, int(path.rsplit("/", 1)[1]))
        elif path.startswith("/declared/"):
            size = int(path.rsplit("/", 1)[1])
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % size)
            try:
                gone = conn.recv(1) == b""
            except socket.timeout:
                gone = False
            declared["what"] = "client gone" if gone else "body sent"
            declared["done"].set()
            if not gone:
                conn.sendall(b"x" * size)

    with raw_server(serve) as port:
        yield port, declared


@pytest.fixture
def ctl():
    """A device connected to the controller over REST with a bound of 1 MiB and a time-out far
    beyond the test's waits; yields (device, what became of a declared body)."""
    with controller() as (port, declared):
        device = Device("ctl", connections={"rest": {
            "class": "tidewire.Rest", "host": "127.0.0.1", "port": port, "timeout": 4 * GENEROUS,
            "settings": {"MAX_ANSWER_SIZE": "1M"}}})
        device.connect(via="rest")
        try:
            yield device, declared
        finally:
            device.disconnect_all()


def test_a_streamed_reply_of_exactly_the_bound_is_read_whole(ctl):
    device, _ = ctl
    assert device.get("/chunked/%d" % LIMIT) == "x" * LIMIT


def test_a_streamed_reply_one_byte_past_the_bound_is_refused(ctl):
    device, _ = ctl
    too_large = r"^the reply to GET /chunked/%d on ctl passed 1 MiB$" % (LIMIT + 1)
    with pytest.raises(ReplyTooLarge, match=too_large):
        device.get("/chunked/%d" % (LIMIT + 1))
    # the connection goes on
    assert device.get("/chunked/3") == "xxx"


def test_a_content_length_past_the_bound_is_refused_before_its_body_is_read(ctl):
    device, declared = ctl
    too_large = r"^the reply to GET /declared/%d on ctl passed 1 MiB$" % (LIMIT + 1)
    with pytest.raises(ReplyTooLarge, match=too_large):
        device.get("/declared/%d" % (LIMIT + 1))
    # the client went as soon as it read the headers: the server never sent the body
    assert declared["done"].wait(2 * GENEROUS)
    assert declared["what"] == "client gone"
