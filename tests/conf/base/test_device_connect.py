"""Device connection: the connection manager call, the error patterns (once, on the "cli"
connection or each of its subconnections) and the custom time-outs."""

import logging
import os
import types

import pytest

from pelorin.conf.base.device import WIRELET_ERROR_PATTERNS, Device
from wirelet.core.errors import ConnectionError as WireletConnectionError
from wirelet.core.errors import SubCommandFailure


class Dev(Device):
    """A device that never looks for the plug-in class."""


def settings(error=(), configure=()):
    return types.SimpleNamespace(ERROR_PATTERN=list(error), CONFIGURE_ERROR_PATTERN=list(configure))


class FakeManager:
    """A connection manager that makes `cli` (or another alias) reachable on the device."""

    def __init__(self, device, connection, alias="cli", result="ignored"):
        self.device, self.connection, self.alias, self.result = device, connection, alias, result
        self.calls = []

    def connect(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        setattr(self.device, self.alias, self.connection)
        return self.result


def fake_device(connection, alias="cli", **kwargs):
    dev = Dev("r1", **kwargs)
    dev.connectionmgr = FakeManager(dev, connection, alias)
    return dev


def test_arguments_pass_to_the_manager_and_nothing_is_returned():
    dev = fake_device(types.SimpleNamespace(settings=settings()))
    assert dev.connect("a", via="x", log_stdout=False) is None
    assert dev.connectionmgr.calls == [(("a",), {"via": "x", "log_stdout": False})]


def test_patterns_are_added_once_after_what_is_there():
    conn = types.SimpleNamespace(settings=settings(error=["mine"], configure=["cfg"]))
    dev = fake_device(conn)
    dev.connect()
    assert conn.settings.ERROR_PATTERN == ["mine"] + WIRELET_ERROR_PATTERNS
    assert conn.settings.CONFIGURE_ERROR_PATTERN == ["cfg"] + WIRELET_ERROR_PATTERNS
    dev.connect()
    assert conn.settings.ERROR_PATTERN == ["mine"] + WIRELET_ERROR_PATTERNS
    assert len(WIRELET_ERROR_PATTERNS) == 16


def test_subconnections_are_extended_and_not_the_connection():
    subs = [types.SimpleNamespace(settings=settings()), types.SimpleNamespace(settings=settings())]
    conn = types.SimpleNamespace(settings=settings(), subconnections=subs)
    fake_device(conn).connect()
    for sub in subs:
        assert sub.settings.ERROR_PATTERN == WIRELET_ERROR_PATTERNS
        assert sub.settings.CONFIGURE_ERROR_PATTERN == WIRELET_ERROR_PATTERNS
    assert conn.settings.ERROR_PATTERN == []


def test_custom_timeouts_are_applied():
    conn = types.SimpleNamespace(settings=settings())
    dev = fake_device(conn, custom={"execute_timeout": 300})
    dev.connect()
    assert dev.execute.timeout == 300
    assert dev.configure.timeout is None and dev.traceroute.timeout is None
    dev.custom["configure_timeout"] = 30
    dev.custom["traceroute_timeout"] = 40
    dev.connect()
    assert (dev.execute.timeout, dev.configure.timeout, dev.traceroute.timeout) == (300, 30, 40)


def test_without_a_cli_connection_only_the_timeouts_apply(caplog):
    # a device reached only over REST has no "cli" connection to adapt, but its time-outs hold
    conn = types.SimpleNamespace(settings=settings())
    dev = fake_device(conn, alias="rest", custom={"execute_timeout": 5, "configure_timeout": 6})
    with caplog.at_level(logging.DEBUG, logger="pelorin.conf.base.device"):
        assert dev.connect() is None
    assert conn.settings.ERROR_PATTERN == []
    assert (dev.execute.timeout, dev.configure.timeout, dev.traceroute.timeout) == (5, 6, None)
    assert [r for r in caplog.records if r.name == "pelorin.conf.base.device"] == []


def test_settings_without_lists_warn(caplog):
    conn = types.SimpleNamespace(settings=types.SimpleNamespace())
    dev = fake_device(conn)
    with caplog.at_level(logging.WARNING, logger="pelorin.conf.base.device"):
        dev.connect()
    assert any(r.levelno == logging.WARNING for r in caplog.records)


def test_a_setting_that_is_not_a_list_is_left_alone(caplog):
    # a single pattern text must not turn into one pattern per character
    conn = types.SimpleNamespace(settings=types.SimpleNamespace(ERROR_PATTERN="% Invalid",
                                                                CONFIGURE_ERROR_PATTERN=[]))
    dev = fake_device(conn, custom={"execute_timeout": 5})
    with caplog.at_level(logging.WARNING, logger="pelorin.conf.base.device"):
        assert dev.connect() is None
    assert conn.settings.ERROR_PATTERN == "% Invalid"
    assert conn.settings.CONFIGURE_ERROR_PATTERN == WIRELET_ERROR_PATTERNS
    assert dev.execute.timeout == 5
    assert any("str" in r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)


def test_subconnections_adapted_before_a_failure_keep_their_patterns(caplog):
    first = types.SimpleNamespace(settings=settings())

    def subconnections():
        yield first
        raise RuntimeError("second subconnection is gone")

    conn = types.SimpleNamespace(settings=settings(), subconnections=subconnections())
    with caplog.at_level(logging.WARNING, logger="pelorin.conf.base.device"):
        fake_device(conn).connect()
    assert first.settings.ERROR_PATTERN == WIRELET_ERROR_PATTERNS
    assert conn.settings.ERROR_PATTERN == []
    assert any("second subconnection is gone" in r.getMessage() for r in caplog.records)


def test_manager_errors_reach_the_caller(moraine_recording):
    dev = Dev("r1", connections={"replay": {"protocol": "replay", "recording": moraine_recording}})
    with pytest.raises(WireletConnectionError):
        dev.connect(via="nowhere")


@pytest.fixture
def r1(moraine_recording):
    dev = Dev("R1", custom={"execute_timeout": 7},
              connections={"replay": {"protocol": "replay", "recording": moraine_recording}})
    yield dev
    dev.connectionmgr.disconnect_all()


def test_recorded_device_gets_patterns_and_timeout(r1):
    r1.connect(via="replay")
    assert r1.is_connected(alias="cli")
    assert r1.cli.settings.ERROR_PATTERN[-16:] == WIRELET_ERROR_PATTERNS
    assert r1.cli.settings.CONFIGURE_ERROR_PATTERN[-16:] == WIRELET_ERROR_PATTERNS
    assert r1.execute.timeout == 7
    r1.connect(via="replay")
    assert r1.cli.settings.ERROR_PATTERN.count(WIRELET_ERROR_PATTERNS[0]) == 1


def test_rejected_command_fails_and_the_connection_stays_usable(r1):
    r1.connect(via="replay")
    with pytest.raises(SubCommandFailure):
        r1.execute("show no such thing")
    assert "Hostname: R1" in r1.execute("show version")


@pytest.mark.local
def test_custom_execute_timeout_on_this_machine():
    from wirelet.core.errors import TimeoutError as WireletTimeoutError

    dev = Dev("localhost", os="linux", custom={"execute_timeout": 1},
              connections={"local": {"protocol": "local"}})
    dev.connect(via="local")
    try:
        with pytest.raises(WireletTimeoutError, match=r"'sleep 3'.*\b1\b"):
            dev.execute("sleep 3")
        assert dev.execute("echo still here") == "still here"
    finally:
        dev.connectionmgr.disconnect_all()
