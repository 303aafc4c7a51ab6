"""An https REST connection with a client certificate (`cert:`, `key:`), against a controller that
asks for one; a connection that cannot be made is said in words."""

import shutil
import ssl
import subprocess

import pytest

from loopback import http_server
from olvane.topology.device import Device
from wirelet.core.errors import ConnectionError


def certificate(directory, name):
    """A throw-away self-signed certificate for 127.0.0.1 and its key, made with openssl: their paths."""
    if not shutil.which("openssl"):
        pytest.skip("openssl is not installed")
    cert, key = str(directory / (name + ".pem")), str(directory / (name + ".key"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=120)
    return cert, key


@pytest.fixture
def controller(tmp_path):
    """An https controller that accepts only the client certificate it knows; yields (its port,
    its certificate, the client's certificate and key)."""
    server_cert, server_key = certificate(tmp_path, "server")
    client_cert, client_key = certificate(tmp_path, "client")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(server_cert, server_key)
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(client_cert)
    with http_server(lambda path: (200, {"up": True, "path": path}), ssl_context=context) as port:
        yield port, server_cert, client_cert, client_key


def device(port, **more):
    return Device("ctl", connections={"rest": dict(
        {"class": "tidewire.Rest", "protocol": "https", "host": "127.0.0.1", "port": port, "timeout": 30},
        **more)})


@pytest.mark.parametrize("given", ["cert-and-key", "one-file"])
def test_the_client_certificate_is_presented(controller, tmp_path, given):
    port, server_cert, client_cert, client_key = controller
    if given == "one-file":
        both = tmp_path / "both.pem"
        with open(client_cert) as cert, open(client_key) as key:
            both.write_text(cert.read() + key.read())
        more = {"cert": str(both)}
    else:
        more = {"cert": client_cert, "key": client_key}
    ctl = device(port, verify=server_cert, **more)
    ctl.connect(via="rest")
    try:
        assert ctl.get("/api/x") == {"up": True, "path": "/api/x"}
    finally:
        ctl.disconnect_all()


def test_without_its_certificate_the_connection_fails_in_words(controller):
    port, server_cert, _, _ = controller
    ctl = device(port, verify=server_cert)
    at = r"^Could not connect to ctl at https://127\.0\.0\.1:%d: " % port
    with pytest.raises(ConnectionError, match=at) as e:
        ctl.connect(via="rest")
    assert "Max retries" not in str(e.value) and "_HTTPPool" not in str(e.value)


def test_an_unknown_server_certificate_is_not_accepted(controller):
    port = controller[0]
    ctl = device(port)
    with pytest.raises(ConnectionError) as e:
        ctl.connect(via="rest")
    assert str(e.value).startswith("Could not connect to ctl at https://127.0.0.1:%d: its certificate was "
                                   "not accepted (certificate verify failed: " % port)


def test_a_key_without_its_certificate_is_refused(controller):
    port, server_cert, _, client_key = controller
    ctl = device(port, verify=server_cert, key=client_key)
    with pytest.raises(ConnectionError, match=r"^REST connection 'rest' of 'ctl': key '.*' is the key of a "
                                              r"client certificate, and no cert is given$"):
        ctl.connect(via="rest")
