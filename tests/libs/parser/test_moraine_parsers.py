import pytest

from pelorin.lexica.util.exceptions import InvalidCommandError, SchemaEmptyParserError


def test_show_version(parse, moraine_device, moraine_outputs):
    out = parse(moraine_device, "show version", moraine_outputs["show version"])
    assert out == {"version": {
        "os": "Moraine Network OS", "version": "4.2.1", "build": "20240311", "hostname": "R1",
        "platform": "m9000", "serial": "MRN1234A678", "uptime": "12 days, 4 hours, 31 minutes",
        "last_reload_reason": "power-on", "memory": {"total_mb": 8192, "free_mb": 3120},
        "image": "flash:/moraine-4.2.1.img"}}


def test_show_interfaces(parse, moraine_device, moraine_outputs):
    out = parse(moraine_device, "show interfaces", moraine_outputs["show interfaces"])
    assert sorted(out) == ["Ethernet1/1", "Ethernet1/2", "Loopback0", "Management0"]
    e11 = out["Ethernet1/1"]
    assert e11["enabled"] and e11["oper_status"] == "up" and e11["description"] == "to R2"
    assert e11["ipv4"] == {"10.0.12.1/24": {"ip": "10.0.12.1", "prefix_length": 24}}
    assert e11["counters"]["in_pkts"] == 120345 and e11["mtu"] == 1500
    e12 = out["Ethernet1/2"]
    assert not e12["enabled"] and e12["oper_status"] == "down" and "ipv4" not in e12
    assert out["Loopback0"]["type"] == "Loopback" and "mac_address" not in out["Loopback0"]


def test_show_ip_interface_brief(parse, moraine_device, moraine_outputs):
    out = parse(moraine_device, "show ip interface brief", moraine_outputs["show ip interface brief"])
    assert out["interface"]["Ethernet1/2"] == {"ip_address": "unassigned", "status": "admin-down",
                                               "protocol": "down", "vrf": "default"}
    assert out["interface"]["Management0"]["vrf"] == "mgmt"
    assert out["interface"]["Loopback0"]["prefix_length"] == 32


def test_show_ip_route(parse, moraine_device, moraine_outputs):
    out = parse(moraine_device, "show ip route", moraine_outputs["show ip route"])
    vrf = out["vrf"]["default"]
    assert vrf["gateway_of_last_resort"] == {"gateway": "10.0.12.2", "network": "0.0.0.0"}
    default = vrf["routes"]["0.0.0.0/0"]
    assert default["candidate_default"] and default["source_protocol"] == "static"
    assert default["next_hops"] == [{"next_hop": "10.0.12.2", "outgoing_interface": "Ethernet1/1"}]
    ospf = vrf["routes"]["10.0.23.0/24"]
    assert (ospf["route_preference"], ospf["metric"]) == (110, 20)
    assert ospf["next_hops"][0]["updated"] == "00:14:02"
    assert vrf["routes"]["203.0.113.0/24"]["next_hops"] == [{"next_hop": "10.0.12.2", "updated": "01:02:33"}]
    assert len(vrf["routes"]) == 7


def test_show_running_config_is_a_tree_of_lines(parse, moraine_device, moraine_outputs):
    out = parse(moraine_device, "show running-config", moraine_outputs["show running-config"])
    assert out["hostname R1"] == {}
    assert out["interface Ethernet1/1"] == {"description to R2": {}, "ip address 10.0.12.1 255.255.255.0": {},
                                            "no shutdown": {}}
    assert "end" not in out and not any(k.startswith("!") for k in out)


@pytest.mark.parametrize("command,check", [
    ("show version", lambda o: o["version"]["hostname"] == "R1"),
    ("show interfaces Ethernet1/1", lambda o: list(o) == ["Ethernet1/1"]),
    ("show ip route vrf mgmt", lambda o: list(o["vrf"]) == ["mgmt"]),
    ("show ip interface brief", lambda o: len(o["interface"]) == 4),
], ids=["version", "one-interface", "route-vrf", "brief"])
def test_parsers_on_replayed_connection(parse, moraine_device, command, check):
    moraine_device.connect(via="replay")
    assert check(parse(moraine_device, command, conn=moraine_device.cli))


def test_empty_output_raises_schema_empty(parse, moraine_device):
    with pytest.raises(SchemaEmptyParserError):
        parse(moraine_device, "show ip route", "")


def test_rejected_command_becomes_invalid_command(parse, moraine_device, tmp_path):
    rec = tmp_path / "rec.yaml"
    rec.write_text("hostname: R1\ncommands:\n  show clock: x\n")
    moraine_device.connections["bad"] = {"protocol": "replay", "recording": str(rec)}
    moraine_device.connect(via="bad")
    with pytest.raises(InvalidCommandError):
        parse(moraine_device, "show version", conn=moraine_device.cli)
