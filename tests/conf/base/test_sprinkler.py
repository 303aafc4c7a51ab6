import ipaddress
import itertools
import logging

import pytest

from pelorin.conf.base.sprinkler import InterfaceName, Ip, IpUtils, Ipv6


class FakeDevice:
    def __init__(self, name="my_device", interfaces=()):
        self.name = name
        self.interfaces = {i: object() for i in interfaces}


# ----------------------------------------------------------------------------------------------
# InterfaceName

@pytest.mark.parametrize("op,prefix,held,expected", [
    ("loopback", "loopback", [], "loopback0"),
    ("loopback", "loopback", ["loopback0", "loopback1"], "loopback2"),
    ("loopback", "loopback", ["loopback0", "loopback2"], "loopback1"),
    ("vlan", "vlan", [], "vlan1"),
    ("vlan", "vlan", ["vlan1"], "vlan2"),
    ("port_channel", "port-channel", [], "port-channel0"),
])
def test_interface_name_first_free(op, prefix, held, expected):
    assert getattr(InterfaceName, op)(FakeDevice(interfaces=held), prefix) == expected


@pytest.mark.parametrize("op,prefix,last_free,never", [
    ("loopback", "loopback", "loopback1023", "loopback1024"),
    ("vlan", "vlan", "vlan4094", "vlan4095"),
    ("port_channel", "port-channel", "port-channel4096", "port-channel4097"),
])
def test_interface_name_default_ranges(op, prefix, last_free, never):
    top = int(last_free[len(prefix):])
    dev = FakeDevice(interfaces=["%s%d" % (prefix, n) for n in range(top)])
    assert getattr(InterfaceName, op)(dev, prefix) == last_free
    dev.interfaces[last_free] = object()
    with pytest.raises(ValueError, match="No name available for %s on my_device" % prefix):
        getattr(InterfaceName, op)(dev, prefix)


def test_vlan_zero_is_never_offered_by_default():
    assert InterfaceName.vlan(FakeDevice(), "vlan") == "vlan1"


def test_interface_name_follows_the_callers_order_and_generators():
    dev = FakeDevice(interfaces=["loopback5"])
    assert InterfaceName.loopback(dev, "loopback", iterable=[5, 3]) == "loopback3"
    numbers = iter([1, 2, 3])
    assert InterfaceName.loopback(dev, name="loopback", iterable=numbers) == "loopback1"
    assert InterfaceName.loopback(dev, name="loopback", iterable=numbers) == "loopback2"
    assert InterfaceName.loopback(dev, "lo", iterable=["7"]) == InterfaceName.loopback(dev, "lo", iterable=[7])


def test_interface_name_empty_iterable_does_not_read_interfaces():
    class NoInterfaces:
        name = "r9"

    with pytest.raises(ValueError, match="No name available for loopback on r9"):
        InterfaceName.loopback(NoInterfaces(), "loopback", iterable=[])


def test_interface_name_subclass_generate_serves_every_operation():
    class Fixed(InterfaceName):
        @classmethod
        def _generate(cls, device, name, iterable):
            return "fixed-" + name

    assert Fixed.vlan(FakeDevice(), "vlan") == "fixed-vlan"
    assert Fixed.port_channel(FakeDevice(), "pc") == "fixed-pc"


def test_interface_name_on_a_topology_device():
    from olvane.topology import Device, Interface

    dev = Device("R1")
    dev.add_interface(Interface(name="Loopback0"))
    assert InterfaceName.loopback(dev, "Loopback") == "Loopback1"


def test_interface_name_wrong_arguments():
    with pytest.raises(TypeError):
        InterfaceName.loopback(FakeDevice())
    with pytest.raises(TypeError):
        InterfaceName.vlan(FakeDevice(), "vlan", range(3), 4)


# ----------------------------------------------------------------------------------------------
# IpUtils

@pytest.mark.parametrize("addr,text", [
    ("224.234.23.45", "0100.5e6a.172d"),
    ("10.234.23.45", "0000.0aea.172d"),
    ("224.0.0.1", "0100.5e00.0001"),
    ("225.128.0.1", "0100.5e00.0001"),
    ("239.255.255.250", "0100.5e7f.fffa"),
    ("255.255.255.255", "0000.ffff.ffff"),
    ("0.0.0.0", "0000.0000.0000"),
    ("ff02::1", "3333.0000.0001"),
    ("ff02::1:ff00:1", "3333.ff00.0001"),
    ("2001:db8::1", "0000.0000.0001"),
    ("fe80::211:22ff:fe33:4455", "1122.ff33.4455"),
    ("::ffff:10.1.2.3", "00ff.ff01.0203"),
])
def test_ip_to_mac(addr, text):
    mac = IpUtils.ip_to_mac(addr)
    assert str(mac) == text
    assert str(IpUtils().ip_to_mac(host_addr=ipaddress.ip_address(addr))) == text


def test_ip_to_mac_value_and_type():
    import netaddr

    mac = IpUtils.ip_to_mac("224.234.23.45")
    assert isinstance(mac, netaddr.EUI) and int(mac) == 0x01005E6A172D


@pytest.mark.parametrize("bad", ["not an address", -1, "10.1.1.256"])
def test_ip_to_mac_refuses_what_is_not_an_address(bad):
    with pytest.raises(ValueError):
        IpUtils.ip_to_mac(bad)


def test_ip_utils_takes_no_arguments():
    with pytest.raises(TypeError):
        IpUtils(1)


# ----------------------------------------------------------------------------------------------
# Ip

def networks(gen, limit=100000):
    out = []
    while len(out) < limit:
        try:
            gen.next_network()
        except StopIteration:
            return out
        out.append(str(gen.network))
    return out


def test_ip_defaults_walk_hosts_and_networks():
    ip = Ip()
    assert [str(ip.next_ip()), str(ip.next_ip())] == ["1.1.1.1/24", "1.1.1.2/24"]
    ip.next_network()
    assert str(ip.network) == "1.1.2.0/24"
    itf = ip.next_ip()
    assert itf == ipaddress.IPv4Interface("1.1.2.1/24") and type(itf) is ipaddress.IPv4Interface
    assert itf.network == ipaddress.ip_network("1.1.2.0/24") and itf.netmask == ipaddress.ip_address("255.255.255.0")
    ip.reset()
    assert str(ip.next_ip()) == "1.1.1.1/24"
    ip.next_network()
    assert str(ip.network) == "1.1.2.0/24"


@pytest.mark.parametrize("root,mask,first,last,count", [
    ("10.1.1.0", "24", "10.1.2.0/24", "10.1.254.0/24", 253),
    ("10.1.1.0", 26, "10.1.1.64/26", "10.1.1.192/26", 3),
    ("10.1.1.0", "25", "10.1.1.128/25", "10.1.1.128/25", 1),
    ("10.1.1.0", "31", "10.1.1.2/31", "10.1.1.254/31", 127),
    ("10.1.0.0", "20", "10.1.16.0/20", "10.1.240.0/20", 15),
    ("10.1.1.0", "255.255.255.0", "10.1.2.0/24", "10.1.254.0/24", 253),
    ("10.1.254.0", "24", None, None, 0),
])
def test_ip_network_sequence(root, mask, first, last, count):
    got = networks(Ip(root, mask))
    assert len(got) == count
    if count:
        assert (got[0], got[-1]) == (first, last)


def test_ip_network_sequence_skips_loopback_multicast_and_reserved_space():
    got = networks(Ip("10.0.0.0", "8"))
    assert got[0] == "11.0.0.0/8" and got[-1] == "223.0.0.0/8"
    assert "127.0.0.0/8" not in got and "126.0.0.0/8" in got and "128.0.0.0/8" in got
    assert len(got) == 212
    assert networks(Ip("64.0.0.0", "2")) == ["128.0.0.0/2"]


def test_ip_network_sequence_is_finished_after_the_end_until_reset():
    ip = Ip("10.1.1.0", "25")
    ip.next_network()
    before = ip.network
    for _ in range(2):
        with pytest.raises(StopIteration):
            ip.next_network()
    assert ip.network is before
    ip.reset()
    ip.next_network()
    assert str(ip.network) == "10.1.1.128/25"


def test_ip_slash_32_and_slash_0():
    ip = Ip("10.1.1.1", "32")
    with pytest.raises(ValueError, match="Subnet mask cannot be /32 for network"):
        ip.next_network()
    assert str(ip.network) == "10.1.1.1/32"
    with pytest.raises(StopIteration):
        ip.next_network()
    ip.reset()
    with pytest.raises(ValueError, match="/32"):
        ip.next_network()
    zero = Ip("0.0.0.0", "0")
    with pytest.raises(ValueError, match="host bits set"):
        zero.next_network()
    with pytest.raises(StopIteration):
        zero.next_network()


@pytest.mark.parametrize("root,mask", [("10.1.1.5", "24"), ("10.1.1.0", "33"), ("not.an.ip", "24")])
def test_ip_refuses_a_bad_root(root, mask):
    with pytest.raises(ValueError):
        Ip(root, mask)


def test_ip_hosts_end_without_moving_on():
    ip = Ip("10.1.1.0", "30")
    assert [str(ip.next_ip()), str(ip.next_ip())] == ["10.1.1.1/30", "10.1.1.2/30"]
    with pytest.raises(StopIteration):
        ip.next_ip()
    assert str(ip.network) == "10.1.1.0/30"
    ip.next_network()
    assert str(ip.next_ip()) == "10.1.1.5/30"


@pytest.mark.parametrize("mask,hosts", [("31", ["10.1.1.0/31", "10.1.1.1/31"]), ("32", ["10.1.1.0/32"])])
def test_ip_small_networks_hosts_as_the_address_module_lists_them(mask, hosts):
    ip = Ip("10.1.1.0", mask)
    assert [str(ip.next_ip()) for _ in hosts] == hosts


def test_ip_operations_go_through_log_it(caplog):
    caplog.set_level(logging.DEBUG, logger="pelorin.conf.base.decorator")
    Ip().next_ip()
    assert any("next_ip" in r.getMessage() for r in caplog.records)


# ----------------------------------------------------------------------------------------------
# Ipv6

def test_ipv6_defaults():
    v6 = Ipv6()
    assert str(v6.next_ip()) == "1::1/64"
    v6.next_network()
    assert str(v6.network) == "1:0:0:1::/64"
    itf = v6.next_ip()
    assert itf == ipaddress.IPv6Interface("1:0:0:1::1/64") and type(itf) is ipaddress.IPv6Interface


@pytest.mark.parametrize("root,mask,first,last,count", [
    ("2001:db00::", "64", "2001:db00:0:1::/64", "2001:db00:0:fffe::/64", 65534),
    ("1::", "16", "2::/16", "fffe::/16", 65533),
    ("2001:db8::", 48, "2001:db8:1::/48", "2001:db8:fffe::/48", 65534),
    ("2001:db8::", "56", "2001:db8:0:100::/56", "2001:db8:0:ff00::/56", 255),
    ("2001:db8:0:ab00::", "56", "2001:db8:0:ac00::/56", "2001:db8:0:ff00::/56", 84),
    ("2001:db8::", "52", "2001:db8:0:1000::/52", "2001:db8:0:f000::/52", 15),
    ("2001:db8::", "49", "2001:db8:0:8000::/49", "2001:db8:0:8000::/49", 1),
    ("1::", "127", "1::2/127", "1::fffe/127", 32767),
    ("2001:db8:0:fffe::", "64", None, None, 0),
    ("2001:db8:0:ff00::", "56", None, None, 0),
])
def test_ipv6_network_sequence(root, mask, first, last, count):
    got = networks(Ipv6(root, mask))
    assert len(got) == count
    if count:
        assert (got[0], got[-1]) == (first, last)


@pytest.mark.parametrize("cls,root,mask", [
    (Ip, "10.1.1.0", "255.255.255.0"), (Ip, "10.1.0.0", "20"), (Ip, "10.1.1.0", "31"),
    (Ipv6, "2001:db8::", "56"), (Ipv6, "1::", "16"), (Ipv6, "1::", "127"),
])
def test_networks_are_what_the_address_module_makes_of_their_text(cls, root, mask):
    gen = cls(root, mask)
    for _ in range(3):
        gen.next_network()
        parsed = ipaddress.ip_network(str(gen.network))
        # (a /31 or /127 network holds its own bound `hosts`, which differs from object to object)
        plain = {k: v for k, v in vars(gen.network).items() if k != "hosts"}
        assert type(gen.network) is type(parsed) and vars(gen.network).keys() == vars(parsed).keys()
        assert plain == {k: v for k, v in vars(parsed).items() if k != "hosts"}
        assert gen.network == parsed and hash(gen.network) == hash(parsed)
        assert list(itertools.islice(gen.network.hosts(), 3)) == list(itertools.islice(parsed.hosts(), 3))
        assert gen.network.broadcast_address == parsed.broadcast_address
        assert gen.next_ip() == ipaddress.ip_interface("%s/%d" % (next(parsed.hosts()), parsed.prefixlen))


def test_ip_network_steps_are_logged(caplog):
    gen = Ipv6("2001:db8::", "64")
    caplog.set_level(logging.DEBUG, logger="pelorin.conf.base.decorator")
    gen.next_network()
    gen.next_network()
    assert [r.getMessage() for r in caplog.records] == ["Ipv6.next_network(*(%r,), **{})" % gen] * 2


@pytest.mark.parametrize("root", ["2001:db00::", "2001:db00:0:0:0:0:0:0", "2001:db00:0000:0000:0000:0000:0000:0000"])
def test_ipv6_root_forms_agree(root):
    v6 = Ipv6(root, 64)
    v6.next_network()
    assert str(v6.network) == "2001:db00:0:1::/64"


def test_ipv6_slash_128_and_slash_0():
    v6 = Ipv6("1::1", "128")
    with pytest.raises(ValueError, match="Subnet mask cannot be /128 for ipv6 network"):
        v6.next_network()
    with pytest.raises(StopIteration):
        v6.next_network()
    v6.reset()
    with pytest.raises(ValueError, match="/128"):
        v6.next_network()
    with pytest.raises(ValueError, match="host bits set"):
        Ipv6("::", "0").next_network()


def test_ipv6_reset_and_hosts_restart():
    v6 = Ipv6("2001:db00::", "64")
    v6.next_ip()
    v6.next_network()
    assert str(v6.next_ip()) == "2001:db00:0:1::1/64"
    v6.reset()
    assert str(v6.network) == "2001:db00::/64"
    v6.next_network()
    assert str(v6.network) == "2001:db00:0:1::/64"


@pytest.mark.parametrize("fn,a,b,out", [
    ("add_hex", "ff", "1", "0x100"),
    ("add_hex", "0xFF", "0x1", "0x100"),
    ("add_hex", "0", "0", "0x0"),
    ("diff_hex", "0xffff", "0xff00", "0xff"),
    ("diff_hex", "1", "2", "-0x1"),
])
def test_ipv6_hex_arithmetic(fn, a, b, out):
    assert getattr(Ipv6, fn)(a, b) == out


def test_ipv6_hex_arithmetic_errors():
    with pytest.raises(ValueError):
        Ipv6.add_hex("xyz", "1")
    with pytest.raises(TypeError):
        Ipv6.diff_hex(5, "1")


def test_ipv6_refuses_host_bits():
    with pytest.raises(ValueError):
        Ipv6("2001:db8::1", "64")
