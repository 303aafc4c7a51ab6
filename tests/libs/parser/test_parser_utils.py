import importlib
import json
import os

import pytest

from olvane.topology import Device
from pelorin.libs.parser.utils import (ParserNotFound, get_parser, get_parser_commands,
                                       get_parser_exclude)

import pelorin.libs.parser as parser_pkg

INDEX = os.path.join(parser_pkg.__path__[0], "parsers.json")


@pytest.fixture
def moraine():
    return Device("R1", os="moraine")


@pytest.mark.parametrize("command,cls,kwargs", [
    ("show version", "ShowVersion", {}),
    ("show   version ", "ShowVersion", {}),
    ("show interfaces", "ShowInterfaces", {}),
    ("show interfaces Ethernet1/1", "ShowInterfaces", {"interface": "Ethernet1/1"}),
    ("show ip route", "ShowIpRoute", {}),
    ("show ip route vrf mgmt", "ShowIpRoute", {"vrf": "mgmt"}),
], ids=["plain", "blanks", "no-arg", "placeholder", "literal-preferred", "vrf"])
def test_exact_lookup(moraine, command, cls, kwargs):
    parser, found = get_parser(command, moraine)
    assert parser.__name__ == cls and found == kwargs


def test_fuzzy_lookup_returns_command_parser_and_values(moraine):
    found = get_parser("sh int Ethernet1/1", moraine, fuzzy=True)
    assert [(c, p.__name__, k) for c, p, k in found] == [
        ("show interfaces {interface}", "ShowInterfaces", {"interface": "Ethernet1/1"})]
    many = get_parser("show ip .*", moraine, fuzzy=True)
    assert [c for c, _, _ in many] == ["show ip route"]
    assert {c for c, _, _ in get_parser("sh ip r.* vrf x", moraine, fuzzy=True)} == {"show ip route vrf {vrf}"}


@pytest.mark.parametrize("command,device,message", [
    ("show nothing", Device("R1", os="moraine"), "Could not find parser for 'show nothing' on os 'moraine'"),
    ("show ip", Device("R1", os="moraine"), "Could not find parser for 'show ip' on os 'moraine'"),
    ("show version", Device("h", os="linux"), "Could not find parser for 'show version' on os 'linux'"),
    ("show version", Device("x"), "Could not find parser for 'show version': device 'x' has no 'os', and "
                                  "parsers are chosen by operating system"),
], ids=["unknown-command", "words-missing", "other-os", "no-os"])
def test_lookup_failures_name_the_command_and_the_os(command, device, message):
    for fuzzy in (False, True):
        with pytest.raises(ParserNotFound) as err:
            get_parser(command, device, fuzzy=fuzzy)
        assert str(err.value) == message
        assert isinstance(err.value, LookupError)


@pytest.mark.parametrize("command,meant", [
    ("sh ver", "'show version'"),
    ("sh int Ethernet1/1", "'show interfaces {interface}'"),
    ("sh ip r.*", "'show ip route'"),
], ids=["abbreviated", "abbreviated-with-value", "pattern"])
def test_exact_lookup_of_an_abbreviation_suggests_the_fuzzy_one(command, meant):
    moraine = Device("R1", os="moraine")
    with pytest.raises(ParserNotFound) as err:
        get_parser(command, moraine)
    assert str(err.value) == ("Could not find parser for '%s' on os 'moraine'; it may abbreviate %s: "
                              "pass fuzzy=True" % (command, meant))
    assert get_parser(command, moraine, fuzzy=True)


def test_commands_per_os_have_no_placeholders():
    assert get_parser_commands(Device("R1", os="moraine")) == [
        "show interfaces", "show ip interface brief", "show ip route", "show running-config", "show version"]
    assert get_parser_commands(Device("h", os="linux")) == ["ip -o addr", "ip -o link", "ip route", "uname -a"]
    assert get_parser_commands(Device("x", os="other")) == []


def test_exclude(moraine):
    assert get_parser_exclude("show version", moraine) == ["uptime", "free_mb"]
    assert get_parser_exclude("show running-config", moraine) == []


def test_index_is_in_the_builder_layout_and_matches_the_parsers():
    with open(INDEX) as fh:
        text = fh.read()
    index = json.loads(text)
    assert text == json.dumps(index, sort_keys=True, indent=2, separators=(",", ": "))
    assert index["tokens"] == ["linux", "moraine", "vexlo"]
    for command, entry in index.items():
        if command == "tokens":
            continue
        for token, record in entry.items():
            assert set(record) == {"class", "doc", "module_name", "package", "schema", "uid", "url"}
            module = importlib.import_module("%s.%s.%s" % (record["package"], token, record["module_name"]))
            cls = getattr(module, record["class"])
            commands = cls.cli_command if isinstance(cls.cli_command, list) else [cls.cli_command]
            assert command in commands
            assert record["uid"] == command.replace(" ", "_").replace("{", "").replace("}", "")
