"""The REST connector on its own: the size bound of a reply, what each request leaves behind, and
replies read as the HTTP library reads them."""

import json
import logging
import os
import threading

import pytest
import requests
from hypothesis import given, settings
from hypothesis import strategies as st

from loopback import http_server
from olvane.topology.device import Device
from tidewire.libs.spindle.implementation import ReplyTooLarge, Text, _decoded
from wirelet.core.errors import ConnectionError, TimeoutError

from hostile_peers import hostile_process


def rest(port, **more):
    device = Device("ctl", connections={"rest": dict({"class": "tidewire.Rest", "host": "127.0.0.1",
                                                      "port": port}, **more)})
    device.connect(via="rest")
    return device


@pytest.mark.parametrize("size,limit,text", [("1K", 1024, "1 KiB"), (4096, 4096, "4 KiB"),
                                             ("2m", 2 * 1024 ** 2, "2 MiB"), ("1000", 1000, "1000 bytes")],
                         ids=["K", "int", "lower-m", "bytes"])
def test_the_size_bound_is_the_connection_setting(size, limit, text):
    with http_server(lambda path: (200, b"x" * int(path.strip("/")) if path != "/" else b"")) as port:
        device = rest(port, settings={"MAX_ANSWER_SIZE": size})
        try:
            assert device.get("/%d" % limit) == "x" * limit
            too_large = r"^the reply to GET /%d on ctl passed %s$" % (limit + 1, text)
            with pytest.raises(ReplyTooLarge, match=too_large):
                device.get("/%d" % (limit + 1))
            # the connection goes on
            assert device.get("/3") == "xxx"
        finally:
            device.disconnect_all()


def test_the_default_bound_is_64_mib():
    with http_server(lambda path: (200, {"up": True})) as port:
        device = rest(port)
        try:
            assert device.cli.max_answer_size == 64 * 1024 ** 2
        finally:
            device.disconnect_all()


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("mode", ["drip", "endless", "gzip-bomb"])
def test_a_request_past_its_bound_leaves_no_thread_and_no_descriptor(mode):
    # the server in a process of its own: the threads and descriptors counted are the client's
    with hostile_process(mode, paths_only=True) as port:
        device = rest(port, timeout=1)
        try:
            threads, descriptors = threading.active_count(), _open_descriptors()
            for _ in range(3):
                with pytest.raises((TimeoutError, ReplyTooLarge), match=r"GET /x on ctl"):
                    device.get("/x")
            assert (threading.active_count(), _open_descriptors()) == (threads, descriptors)
        finally:
            device.disconnect_all()


def test_a_request_error_names_the_path_and_the_device():
    with http_server(lambda path: (200, {"up": True})) as port:
        device = rest(port)
    # the server is gone
    try:
        with pytest.raises(ConnectionError, match=r"^GET /x on ctl failed: "):
            device.get("/x")
    finally:
        device.disconnect_all()


def test_the_http_library_records_hide_secret_query_values(caplog):
    caplog.set_level(logging.DEBUG)
    with http_server(lambda path: (200, {"up": True})) as port:
        device = rest(port)
        try:
            assert device.get("/api/ok?page=2&api_key=S3CRET") == {"up": True}
        finally:
            device.disconnect_all()
    library = [r for r in caplog.records if r.name.startswith("urllib3.")]
    assert "S3CRET" not in caplog.text
    # the library's own record is kept (its logger, its level), the value hidden
    assert [(r.name, r.levelname) for r in library if "/api/ok" in r.getMessage()] == [
        ("urllib3.connectionpool", "DEBUG")]
    assert '"GET /api/ok?page=2&api_key=***** HTTP/1.1" 200' in caplog.text


# ---------------------------------------------------------------------------------------------
# the reply as the HTTP library reads it

JSON = st.recursive(st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
                    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
                    max_leaves=8)
BODIES = st.one_of(
    st.tuples(JSON, st.sampled_from(["utf-8", "utf-16", "utf-32-le", "utf-8-sig"])).map(
        lambda pair: json.dumps(pair[0], ensure_ascii=False).encode(pair[1])),
    st.binary(max_size=40),
    st.tuples(st.text(max_size=40), st.sampled_from(["utf-8", "latin-1"])).map(
        lambda pair: pair[0].encode(pair[1], errors="replace")))
TYPES = st.sampled_from([None, "application/json", "application/octet-stream", "text/plain",
                         "text/plain; charset=utf-8", "text/html; charset=latin-1",
                         "application/json; charset=no-such-charset"])


@settings(max_examples=150, deadline=None)
@given(body=BODIES, content_type=TYPES)
def test_a_reply_reads_as_the_http_library_reads_it(body, content_type):
    reply = requests.Response()
    reply.status_code = 200
    if content_type is not None:
        reply.headers["Content-Type"] = content_type
    reply.encoding = requests.utils.get_encoding_from_headers(reply.headers)
    reply._content, reply._content_consumed = body, True
    try:
        expected = reply.json()
    except ValueError:
        expected = Text(reply.text)
    got = _decoded(reply, bytearray(body))
    assert type(got) is type(expected) and repr(got) == repr(expected)
    if isinstance(got, Text):
        assert isinstance(got.json_error, ValueError)
