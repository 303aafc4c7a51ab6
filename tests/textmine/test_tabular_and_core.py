import logging

import pytest

from pelorin.textmine import core, oper_fill_tabular
from pelorin.textmine import _textmine as tm

HEADERS = ["Interface", "Address", "Status", "Protocol", "VRF"]


def test_tabular_on_the_recorded_device(moraine):
    table = oper_fill_tabular(moraine, "ip_brief", header_fields=HEADERS)
    assert table.index == [0]
    assert table.entries["Ethernet1/2"] == {"Interface": "Ethernet1/2", "Address": "unassigned",
                                            "Status": "admin-down", "Protocol": "down", "VRF": "default"}
    assert sorted(table.entries) == ["Ethernet1/1", "Ethernet1/2", "Loopback0", "Management0"]


def test_tabular_nested_index_and_labels(moraine):
    index = [4, 0]
    table = oper_fill_tabular(moraine, "ip_brief", header_fields=HEADERS, index=index,
                              label_fields=["name", "ip", "status", "proto", "vrf"])
    assert table.index is index
    assert table.entries["mgmt"]["Management0"]["ip"] == "198.51.100.10/24"
    assert sorted(table.entries["default"]) == ["Ethernet1/1", "Ethernet1/2", "Loopback0"]


def test_tabular_normalises_the_text_and_parses_given_output():
    table = oper_fill_tabular(device_output="Name  Value\r\na     1\r\nb     2", header_fields=["Name", "Value"])
    assert core.text_to_parse[("device_name", None)] == "Name  Value\na     1\nb     2\n"
    assert table.entries == {"a": {"Name": "a", "Value": "1"}, "b": {"Name": "b", "Value": "2"}}


@pytest.mark.parametrize("index", ["first", 1.5, (0,)])
def test_tabular_index_must_be_int_or_list(index):
    with pytest.raises(ValueError, match="is not an int or list of ints"):
        oper_fill_tabular(device_output="a b", header_fields=["a"], index=index)


def test_tabular_needs_a_source():
    with pytest.raises(AttributeError, match=r"\(device output might be empty\)"):
        oper_fill_tabular(device_output="", header_fields=["a"])


def test_tabular_refresh(fake_device, caplog):
    caplog.set_level(logging.WARNING, logger="pelorin.textmine._textmine")
    dev = fake_device({"show ip interface brief": "Interface  Status\nE1         up"})
    oper_fill_tabular(dev, "ip_brief", header_fields=["Interface", "Status"])
    oper_fill_tabular(dev, "ip_brief", header_fields=["Interface", "Status"])
    assert dev.calls == ["show ip interface brief"] * 2 and caplog.records == []
    cached = oper_fill_tabular(dev, "ip_brief", refresh_cache=False, header_fields=["Interface", "Status"],
                               is_run_command=True)
    assert dev.calls == ["show ip interface brief"] * 2 and cached.entries["E1"]["Status"] == "up"
    other = fake_device({"show version": "Interface  Status\nE2         down"}, name="R7")
    table = oper_fill_tabular(other, "version", refresh_cache=False, header_fields=["Interface", "Status"])
    assert other.calls == ["show version"] and "E2" in table.entries and len(caplog.records) == 1


TITLED = """VRF red
Prefix        Next hop
10.0.0.0/8    192.0.2.1
----
VRF blue
Prefix        Next hop
10.0.0.0/8    192.0.2.9
"""


def test_tabular_titles_terminal_and_skips():
    table = oper_fill_tabular(device_output=TITLED, header_fields=["Prefix", "Next hop"],
                              table_title_pattern=r"^VRF (?P<Title>\w+)", table_terminal_pattern="^----")
    assert table.entries == {"red": {"10.0.0.0/8": {"Prefix": "10.0.0.0/8", "Next hop": "192.0.2.1"}},
                             "blue": {"10.0.0.0/8": {"Prefix": "10.0.0.0/8", "Next hop": "192.0.2.9"}}}
    dashed = "Port   State\n-----  -----\nE1     up\n# note\nE2     down\n"
    table = oper_fill_tabular(device_output=dashed, header_fields=["Port", "State"], skip_header="^-+",
                              skip_line="^#")
    assert sorted(table.entries) == ["E1", "E2"]


def test_tabular_right_justified_and_delimited():
    right = "   Port  Count\n     E1      7\n    E10     12\n"
    table = oper_fill_tabular(device_output=right, header_fields=["Port", "Count"], right_justified=True)
    assert table.entries["E10"] == {"Port": "E10", "Count": "12"}
    piped = "Port|Count\nE1|7\nE2|\n"
    table = oper_fill_tabular(device_output=piped, header_fields=["Port", "Count"], delimiter=r"\|")
    assert table.entries == {"E1": {"Port": "E1", "Count": "7"}, "E2": {"Port": "E2", "Count": ""}}


def test_tabular_subclass_supplies_its_headers():
    class Brief(oper_fill_tabular):
        def get_init_info(self):
            return {"header_fields": ["Port", "State"]}

    assert Brief(device_output="Port State\nE1   up\n").entries == {"E1": {"Port": "E1", "State": "up"}}
    with pytest.raises(ValueError, match="needs its header fields"):
        oper_fill_tabular(device_output="x\n")


# ----------------------------------------------------------------------------------------------
# Core lookups

@pytest.mark.parametrize("command,text", [
    ("version", "show version"),
    ("show clock", "show clock"),
    (("interface", ["ignored"], {"interface": "Eth1"}), "show interfaces Eth1"),
    (("routes_vrf", None, {"vrf": "mgmt"}), "show ip route vrf mgmt"),
    (("show {0} detail", ["bgp"], None), "show bgp detail"),
])
def test_show_command_resolution(command, text):
    assert core._get_show_command("moraine", command) == text


@pytest.mark.parametrize("command,error", [("nosuchtag", KeyError), (None, ValueError), ("", ValueError),
                                           (("interface", [], {}, 4), ValueError)])
def test_show_command_errors(command, error):
    with pytest.raises(error):
        core._get_show_command("moraine", command)


def test_regex_lookup():
    assert core._get_regex("moraine", "intf.mtu") is True
    assert core._get_regex("moraine", "nope") is False and core._get_regex("tarn", "intf.mtu") is False
    with pytest.raises(KeyError, match="unknown OS"):
        core._get_regex("vendorless", "intf.mtu")


def test_parser_validate_shapes():
    core.text_to_parse["n"] = "a=1\nb=2"
    tm.extend({"tarn": {"t.a": r"a=(\d)", "t.b": [r"b=(\d)", r"B:(\d)"], "t.c": r"c=(\d)"}}, None,
              {"tarn": ["t.a", "t.b", "t.c"]})
    ok, dictio, msg = core._parser_gen_t("tarn", ["t.a", "t.b"], ["1", None], True, "n", False)._parser_validate()
    assert ok and dictio == {"t.a": True, "t.b": True} and msg == "" and core.ext_dictio["n"] == {"t.b": "2"}
    ok, dictio, msg = core._parser_gen_t("tarn", ["t.b", "t.c"], ["3", "1"], False, "n", False)._parser_validate()
    assert not ok and dictio == {"t.b": {"value": "2", "line": 1}} and msg
    ok, _, _ = core._parser_gen_t("tarn", ["t.c"], [None], True, "n", True)._parser_validate()
    assert ok
