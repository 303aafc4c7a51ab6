"""moraine interface ops: learnt from show interfaces and show ip interface brief."""

from pelorin.ops.base.base import Base

# keys of show interfaces copied unchanged under each interface
_COPIED = ("enabled", "oper_status", "line_protocol", "description", "type", "mac_address", "mtu",
           "bandwidth", "duplex_mode", "port_speed", "counters")


class Interface(Base):
    """Interfaces of a moraine device: `info` maps each interface name to its state"""

    exclude = ["in_pkts", "in_octets", "out_pkts", "out_octets"]

    def learn(self, **kwargs):
        """Learn `info`: per interface its state, counters, IPv4 addresses and VRF."""
        conn = self.connection()
        src, dest = "[(?P<interface>.*)]", "info[(?P<interface>.*)]"
        for key in _COPIED:
            self.maker.add_leaf(cmd="show interfaces", device=conn,
                                src=src + "[%s]" % key, dest=dest + "[%s]" % key)
        for key in ("ip", "prefix_length"):
            self.maker.add_leaf(cmd="show interfaces", device=conn,
                                src=src + "[ipv4][(?P<ipv4>.*)][%s]" % key,
                                dest=dest + "[ipv4][(?P<ipv4>.*)][%s]" % key)
        self.maker.add_leaf(cmd="show ip interface brief", device=conn,
                            src="[interface]" + src + "[vrf]", dest=dest + "[vrf]")
        self.maker.make(final_call=True, **kwargs)
        return self
