"""Device parsing: the running-configuration commands, one command on a connection or on given
output, "all", fuzzy requests, and parsing for real on a recording and on this machine."""

import json
import logging
import os
import re
import types

import pytest

import pelorin.conf.base.device as device_module
from pelorin.conf.base.device import Device
from pelorin.conf.base.utils import QDict
from pelorin.lexica import Lexica
from pelorin.lexica.util.exceptions import SchemaEmptyParserError
from pelorin.lexica.util.schemaengine import Any, Optional


class Dev(Device):
    """A device that never looks for the plug-in class."""


class ShowVersion(Lexica):
    """Parser of "show version" of the recorded router."""

    schema = {"version": str, "hostname": str, Optional("platform"): str}
    command = "show version"

    def cli(self, output=None, **kwargs):
        if output is None:
            output = self.device.execute(self.command)
        result = {}
        for line in output.splitlines():
            m = re.search(r"version (\S+)", line)
            if m:
                result["version"] = m.group(1)
            m = re.match(r"Hostname: (\S+)", line.strip())
            if m:
                result["hostname"] = m.group(1)
        return result


class Recorder(Lexica):
    """A parser that returns what it was built and called with."""

    schema = {Any(): object}
    made = []

    def __init__(self, device, **kwargs):
        super().__init__(device, **kwargs)
        Recorder.made.append(self)

    def cli(self, **kwargs):
        return {"on": self.device, "kwargs": kwargs}

    def xml(self, **kwargs):
        return {"on": self.device, "kwargs": kwargs, "xml": True}


class Empty(Lexica):
    schema = {"x": str}

    def cli(self, **kwargs):
        return {}


class Broken(Lexica):
    schema = {"x": str}

    def cli(self, **kwargs):
        raise RuntimeError("bad output for %s" % kwargs.get("interface"))


@pytest.fixture
def lookups(monkeypatch):
    """Parser lookups answered from a table: command -> (parser class, keyword values)."""
    table = {}
    calls = []

    def get_parser(command, device, fuzzy=False):
        calls.append((command, fuzzy))
        if fuzzy:
            return [(cmd, parser, kw) for cmd, (parser, kw) in table.items() if cmd.startswith(command)]
        try:
            return table[command]
        except KeyError:
            raise LookupError("Could not find parser for %s" % command) from None

    monkeypatch.setattr(device_module, "get_parser", get_parser)
    monkeypatch.setattr(device_module, "get_parser_commands", lambda device: list(table))
    Recorder.made = []
    return types.SimpleNamespace(table=table, calls=calls)


@pytest.fixture
def r1(moraine_recording):
    dev = Dev("R1", os="moraine",
              connections={"replay": {"protocol": "replay", "recording": moraine_recording}})
    yield dev
    dev.connectionmgr.disconnect_all()


# -- running configuration ----------------------------------------------------------------------

@pytest.mark.parametrize("command", sorted(device_module.CONFIG_CMDS))
def test_running_config_commands_use_the_api(r1, lookups, command):
    r1.api = types.SimpleNamespace(get_running_config_dict=lambda: {"hostname R1": {}})
    assert r1.parse(command, alias="nowhere", fuzzy=True, output="x") == {"hostname R1": {}}
    assert lookups.calls == []


def test_a_filtered_running_config_command_goes_to_the_lookup(r1, lookups):
    with pytest.raises(LookupError):
        r1.parse("show running-config | include hostname")
    assert lookups.calls == [("show running-config | include hostname", False)]


# -- one command --------------------------------------------------------------------------------

def test_given_output_on_a_device_that_is_not_connected(r1, lookups):
    lookups.table["show thing"] = (Recorder, {})
    result = r1.parse("show thing", output="text", selected=1)
    assert isinstance(result, QDict)
    assert result["on"] is r1 and result["kwargs"] == {"output": "text", "selected": 1}


def test_without_output_a_device_that_is_not_connected_is_refused(r1, lookups):
    lookups.table["show thing"] = (Recorder, {})
    with pytest.raises(TypeError, match=r"^device is not connected, output must be provided\.$"):
        r1.parse("show thing")
    assert Recorder.made == []


def test_context_goes_to_the_parser_constructor(r1, lookups):
    lookups.table["show thing"] = (Recorder, {})
    result = r1.parse("show thing", output="x", context="xml")
    assert Recorder.made[0].context == ["xml"]
    assert result["xml"] is True and "context" not in result["kwargs"]


def test_keyword_values_of_the_command_replace_the_callers(r1, lookups):
    lookups.table["show interface Gi1"] = (Recorder, {"interface": "Gi1"})
    result = r1.parse("show interface Gi1", output="x", interface="Gi9")
    assert result["kwargs"] == {"output": "x", "interface": "Gi1"}


def test_no_parser_for_the_command(r1, lookups):
    with pytest.raises(LookupError, match="Could not find parser"):
        r1.parse("show nothing", output="x")


def test_empty_output_raises_for_one_command(r1, lookups):
    lookups.table["show empty"] = (Empty, {})
    with pytest.raises(SchemaEmptyParserError):
        r1.parse("show empty", output="")


def test_parse_on_the_named_connection(r1, lookups):
    r1.connect(via="replay", alias="vty")
    lookups.table["show thing"] = (Recorder, {})
    result = r1.parse("show thing", alias="vty")
    assert result["on"] is r1.vty


# -- debug log ----------------------------------------------------------------------------------

def test_output_is_logged_as_json_at_debug(r1, lookups, caplog):
    class Plain(Lexica):
        schema = {Any(): object}

        def cli(self, **kwargs):
            return {"b": [1, 2], "a": {"z": "up"}}

    lookups.table["show plain"] = (Plain, {})
    with caplog.at_level(logging.DEBUG, logger="pelorin.conf.base.device"):
        r1.parse("show plain", output="x")
    texts = [r.getMessage() for r in caplog.records if r.name == "pelorin.conf.base.device"]
    assert json.dumps({"b": [1, 2], "a": {"z": "up"}}, indent=2) in texts


def test_output_is_not_serialised_above_debug(r1, lookups, caplog):
    class Unserialisable(Lexica):
        schema = {"x": object}

        def cli(self, **kwargs):
            return {"x": {1, 2}}

    lookups.table["show set"] = (Unserialisable, {})
    with caplog.at_level(logging.INFO, logger="pelorin.conf.base.device"):
        assert r1.parse("show set", output="x") == {"x": {1, 2}}
    with caplog.at_level(logging.DEBUG, logger="pelorin.conf.base.device"):
        with pytest.raises(TypeError, match="not JSON serializable"):
            r1.parse("show set", output="x")


# -- "all" --------------------------------------------------------------------------------------

def test_all_parses_every_command_and_records_failures(r1, lookups):
    r1.connect(via="replay", alias="vty")
    lookups.table["show version"] = (ShowVersion, {})
    lookups.table["show broken"] = (Broken, {"interface": "Gi1"})
    lookups.table["show thing"] = (Recorder, {"interface": "Gi2"})
    result = r1.parse("all", alias="vty", note="n")
    assert list(result) == ["show version", "show broken", "show thing"]
    assert result["show version"]["hostname"] == "R1"
    assert not isinstance(result["show thing"], QDict)
    assert result["show thing"]["kwargs"] == {"note": "n", "interface": "Gi2"}
    assert list(result["show broken"]) == ["errored"]
    assert isinstance(result["show broken"]["errored"], RuntimeError)


def test_all_without_the_connection_fails_every_command(r1, lookups):
    lookups.table["show thing"] = (Recorder, {})
    result = r1.parse("all", output="x")
    assert isinstance(result["show thing"]["errored"], AttributeError)


# -- fuzzy --------------------------------------------------------------------------------------

@pytest.fixture
def fuzzy(lookups):
    lookups.table["show int Gi1"] = (Recorder, {"interface": "Gi1"})
    lookups.table["show int Gi2"] = (Broken, {"interface": "Gi2"})
    lookups.table["show int Gi3"] = (Empty, {})
    return lookups


def test_fuzzy_continue_on_failure(r1, fuzzy):
    result = r1.parse("show int", fuzzy=True, continue_on_failure=True, output="x")
    assert type(result) is dict
    assert result["show int Gi1"]["kwargs"] == {"output": "x", "interface": "Gi1"}
    assert result["show int Gi3"] == {} and isinstance(result["show int Gi3"], QDict)
    assert "show int Gi2" not in result
    assert result["exceptions"] == {"show int Gi2": "bad output for Gi2"}
    assert fuzzy.calls == [("show int", True)]


def test_fuzzy_failure_without_continue(r1, fuzzy):
    with pytest.raises(Exception) as err:
        r1.parse("show int", fuzzy=True, output="x")
    assert type(err.value) is Exception and err.value.args == ("bad output for Gi2",)
    assert isinstance(err.value.__context__, RuntimeError)


@pytest.mark.parametrize("keep_going", [False, True], ids=["raised", "recorded"])
def test_fuzzy_failure_keeps_text_from_outside(r1, lookups, keep_going):
    odd = "Gi\udcff"  # a name that is not UTF-8, as a file name or a device's output may give it
    lookups.table["show int " + odd] = (Broken, {"interface": odd})
    if keep_going:
        result = r1.parse("show int", fuzzy=True, continue_on_failure=True, output="x")
        assert result["exceptions"] == {"show int " + odd: "bad output for " + odd}
    else:
        with pytest.raises(Exception) as err:
            r1.parse("show int", fuzzy=True, output="x")
        assert type(err.value) is Exception and err.value.args == ("bad output for " + odd,)


def test_fuzzy_each_command_gets_its_own_arguments(r1, lookups):
    lookups.table["show a"] = (Recorder, {"only_a": 1})
    lookups.table["show b"] = (Recorder, {})
    result = r1.parse("show", fuzzy=True, output="x")
    assert result["show b"]["kwargs"] == {"output": "x"}


def test_fuzzy_without_matches(r1, lookups):
    assert r1.parse("show nothing", fuzzy=True) == {}


def test_fuzzy_item_that_is_not_a_triple(r1, monkeypatch):
    monkeypatch.setattr(device_module, "get_parser", lambda c, d, f: [("show a", Recorder)])
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        r1.parse("show a", fuzzy=True, output="x")


# -- for real -----------------------------------------------------------------------------------

def test_parse_on_a_recording(r1, lookups):
    lookups.table["show version"] = (ShowVersion, {})
    r1.connect(via="replay")
    result = r1.parse("show version")
    assert result == {"version": "4.2.1", "hostname": "R1"}
    assert isinstance(result, QDict)


def test_parse_given_output_matches_the_recording(r1, lookups):
    lookups.table["show version"] = (ShowVersion, {})
    text = "Moraine Network OS, version 5.0\nHostname: edge9\n"
    assert r1.parse("show version", output=text) == {"version": "5.0", "hostname": "edge9"}


class Uname(Lexica):
    schema = {"kernel": str, "hostname": str}
    command = "uname -sn"

    def cli(self, output=None, **kwargs):
        if output is None:
            output = self.device.execute(self.command)
        kernel, hostname = output.split()[:2]
        return {"kernel": kernel, "hostname": hostname}


@pytest.mark.local
def test_parse_on_this_machine(lookups):
    lookups.table["uname -sn"] = (Uname, {})
    dev = Dev("localhost", os="linux", connections={"local": {"protocol": "local"}})
    dev.connect(via="local")
    try:
        result = dev.parse("uname -sn")
    finally:
        dev.connectionmgr.disconnect_all()
    assert result == {"kernel": os.uname().sysname, "hostname": os.uname().nodename}


# -- with the parser plug-in library ------------------------------------------------------------

def test_plugin_parsers_on_a_recording(recorded_router):
    version = recorded_router.parse("show version")
    assert isinstance(version, QDict)
    assert version["version"]["hostname"] == "R1" and version["version"]["version"] == "4.2.1"
    one = recorded_router.parse("show interfaces Ethernet1/1")
    assert list(one) == ["Ethernet1/1"] and one["Ethernet1/1"]["oper_status"] == "up"


def test_plugin_parsers_all_on_a_recording(recorded_router):
    result = recorded_router.parse("all")
    assert {"show version", "show interfaces", "show ip interface brief", "show ip route"} <= set(result)
    assert not any("errored" in out for out in result.values())


def test_plugin_parser_on_given_output(moraine_recording):
    import yaml

    with open(moraine_recording) as fh:
        text = yaml.safe_load(fh)["commands"]["show version"]
    dev = Dev("R1", os="moraine")
    assert dev.parse("show version", output=text)["version"]["serial"] == "MRN1234A678"


@pytest.mark.local
def test_plugin_parsers_on_this_machine():
    dev = Dev("localhost", os="linux", connections={"local": {"protocol": "local"}})
    dev.connect(via="local")
    try:
        uname = dev.parse("uname -a")
        links = dev.parse("ip -o link")
    finally:
        dev.connectionmgr.disconnect_all()
    assert uname["kernel_name"] == os.uname().sysname and uname["machine"] == os.uname().machine
    assert "lo" in links["interfaces"]
