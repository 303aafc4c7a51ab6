import os
import socket

import pytest

from pelorin.libs.parser.utils import get_parser_commands


def test_uname(parse, linux_device, linux_output):
    out = parse(linux_device, "uname -a", linux_output("uname_a.txt"))
    assert out == {"kernel_name": "Linux", "hostname": "lab-host-3", "kernel_release": "6.1.0-18-amd64",
                   "kernel_version": "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)",
                   "machine": "x86_64", "operating_system": "GNU/Linux"}


@pytest.mark.parametrize("line,expected", [
    ("Linux h 5.10.0 #1 SMP Mon x86_64 x86_64 x86_64 GNU/Linux",
     {"machine": "x86_64", "processor": "x86_64", "hardware_platform": "x86_64", "kernel_version": "#1 SMP Mon"}),
    ("Linux h 6.6.0 #1 SMP aarch64 GNU/Linux", {"machine": "aarch64", "kernel_version": "#1 SMP"}),
], ids=["all-fields", "arm"])
def test_uname_field_variants(parse, linux_device, line, expected):
    out = parse(linux_device, "uname -a", line)
    assert {k: out.get(k) for k in expected} == expected


def test_ip_link(parse, linux_device, linux_output):
    out = parse(linux_device, "ip -o link", linux_output("ip_o_link.txt"))["interfaces"]
    assert list(out) == ["lo", "eth0", "br0", "veth1"]
    assert out["lo"]["link_type"] == "loopback" and out["lo"]["mtu"] == 65536
    assert out["eth0"] == {"index": 2, "flags": ["BROADCAST", "MULTICAST", "UP", "LOWER_UP"], "enabled": True,
                           "mtu": 1500, "qdisc": "fq_codel", "state": "UP", "mode": "DEFAULT",
                           "group": "default", "qlen": 1000, "link_type": "ether",
                           "mac_address": "52:54:00:12:34:56", "broadcast": "ff:ff:ff:ff:ff:ff"}
    assert out["veth1"]["parent"] == "if6" and out["veth1"]["master"] == "br0"
    assert out["br0"]["state"] == "DOWN"


def test_ip_addr(parse, linux_device, linux_output):
    out = parse(linux_device, "ip -o addr", linux_output("ip_o_addr.txt"))["interfaces"]
    eth0 = out["eth0"]
    assert sorted(eth0["ipv4"]) == ["192.0.2.10/24", "192.0.2.11/24"]
    first = eth0["ipv4"]["192.0.2.10/24"]
    assert first["broadcast"] == "192.0.2.255" and first["scope"] == "global"
    assert first["flags"] == ["dynamic"] and first["valid_lft"] == "85920sec"
    assert eth0["ipv4"]["192.0.2.11/24"]["flags"] == ["secondary"]
    assert eth0["ipv6"]["fe80::5054:ff:fe12:3456/64"]["scope"] == "link"
    assert out["lo"]["ipv6"]["::1/128"]["prefix_length"] == 128


def test_ip_route(parse, linux_device, linux_output):
    out = parse(linux_device, "ip route", linux_output("ip_route.txt"))["routes"]
    assert out["default"] == [
        {"via": "192.0.2.1", "dev": "eth0", "proto": "dhcp", "src": "192.0.2.10", "metric": 100},
        {"via": "192.0.2.254", "dev": "eth0", "metric": 200}]
    assert out["198.51.100.0/24"][0]["flags"] == ["linkdown"]
    assert out["203.0.113.0/24"] == [{"type": "unreachable", "metric": 50}]


@pytest.mark.local
def test_linux_parsers_on_this_machine(parse, linux_device):
    linux_device.connect(via="local")
    conn = linux_device.cli
    assert get_parser_commands(linux_device) == ["ip -o addr", "ip -o link", "ip route", "uname -a"]
    uname = parse(linux_device, "uname -a", conn=conn)
    assert uname["kernel_name"] == os.uname().sysname and uname["hostname"] == socket.gethostname()
    links = parse(linux_device, "ip -o link", conn=conn)["interfaces"]
    assert "lo" in links and links["lo"]["link_type"] == "loopback"
    addrs = parse(linux_device, "ip -o addr", conn=conn)["interfaces"]
    assert "127.0.0.1/8" in addrs["lo"]["ipv4"]
    try:
        routes = parse(linux_device, "ip route", conn=conn)
    except Exception as e:  # a machine without any IPv4 route has nothing to parse
        assert type(e).__name__ == "SchemaEmptyParserError"
    else:
        assert isinstance(routes["routes"], dict)
