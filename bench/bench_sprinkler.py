"""Test networks: Ip / Ipv6 network sequences against the same walk written with ipaddress.

1. `Ipv6.next_network` 50,000 times from 2001:db8::/64 (the fourth hextet steps by one) against
   ipaddress integer arithmetic: each next network made from the previous one's integer plus the
   step, as `IPv6Network((value, prefixlen))`, with its host sequence (`hosts()`) taken as
   `next_network` takes it.
2. The same for `Ip.next_network` from 10.0.0.0/16 until the second octet has no room left (254
   networks), over 200 generators, against `IPv4Network((value, prefixlen))`.
Both sides give the same list of networks (checked before timing). Logging is off, as in a test run
that does not ask for debug records.
"""

import ipaddress
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from data import compare, measure_pair  # noqa: E402

from pelorin.conf.base.sprinkler import Ip, Ipv6  # noqa: E402


def bench_ipv6():
    count = 50000

    def ours():
        gen = Ipv6("2001:db8::", "64")
        networks = []
        for _ in range(count):
            gen.next_network()
            networks.append(gen.network)
        return networks

    def theirs():
        net = ipaddress.IPv6Network("2001:db8::/64")
        step = 1 << 64   # one unit of the fourth hextet
        networks = []
        for _ in range(count):
            net = ipaddress.IPv6Network((int(net.network_address) + step, net.prefixlen))
            net.hosts()
            networks.append(net)
        return networks

    a, b = measure_pair(ours, theirs, repeat=7)
    assert a.result == b.result and len(a.result) == count
    assert a.result[-1] == ipaddress.IPv6Network("2001:db8:0:c350::/64")
    compare("Ipv6.next_network, 50,000 networks", a, b, "ipaddress int")


def bench_ipv4():
    count, generators = 300, 200

    def ours():
        networks = []
        for _ in range(generators):
            gen = Ip("10.0.0.0", "16")
            for _ in range(count):
                try:
                    gen.next_network()
                except StopIteration:
                    break
                networks.append(gen.network)
        return networks

    def theirs():
        networks = []
        for _ in range(generators):
            net = ipaddress.IPv4Network("10.0.0.0/16")
            for _ in range(count):
                value = int(net.network_address) + (1 << 16)
                if (value >> 16) & 0xff >= 255:
                    break
                net = ipaddress.IPv4Network((value, net.prefixlen))
                net.hosts()
                networks.append(net)
        return networks

    a, b = measure_pair(ours, theirs, repeat=7)
    assert a.result == b.result and len(a.result) == generators * 254
    compare("Ip.next_network, 200 x 254 networks", a, b, "ipaddress int")


def main():
    bench_ipv6()
    bench_ipv4()


if __name__ == "__main__":
    main()
