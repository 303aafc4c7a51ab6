"""moraine routing ops: learnt from show ip route and show ip route vrf {vrf}."""

from pelorin.ops.base.base import Base
from pelorin.ops.base.maker import Maker

# keys of each route copied unchanged
_COPIED = ("route", "active", "source_protocol", "source_protocol_code", "route_preference", "metric")


def _next_hop_list(hops):
    """The parser's list of next hops as {"next_hop_list": {1: {...}, 2: {...}}}."""
    return {"next_hop_list": {i: dict(hop, index=i) for i, hop in enumerate(hops, 1)}}


class Routing(Base):
    """IPv4 routes of a moraine device: `info` holds them per VRF"""

    exclude = ["updated"]

    def _vrf_names(self, conn):
        """The VRFs other than default that the device's interfaces are in."""
        # a Maker of its own: the commands a caller asks for are those of the routing table
        finder = Maker(self)
        finder.add_leaf(cmd="show ip interface brief", device=conn,
                        src="[interface][(?P<interface>.*)][vrf]", dest="_interface_vrf[(?P<interface>.*)]")
        finder.make()
        found = dict(getattr(self, "_interface_vrf", {}))
        finder._reset()
        return sorted(set(found.values()) - {"default"})

    def learn(self, vrf=None, **kwargs):
        """Learn `info`: the routes of the default VRF and of `vrf` (comma-separated names; by
        default every VRF that an interface is in)."""
        conn = self.connection()
        vrfs = vrf if vrf is not None else ",".join(self._vrf_names(conn))
        src = "[vrf][(?P<vrf>.*)][routes][(?P<route>.*)]"
        dest = "info[vrf][(?P<vrf>.*)][address_family][ipv4][routes][(?P<route>.*)]"
        commands = [("show ip route", {})]
        if vrfs:
            commands.append(("show ip route vrf {vrf}", {"vrf": vrfs}))
        for cmd, keywords in commands:
            for key in _COPIED:
                self.maker.add_leaf(cmd=cmd, device=conn, src=src + "[%s]" % key, dest=dest + "[%s]" % key,
                                    **keywords)
            self.maker.add_leaf(cmd=cmd, device=conn, src=src + "[next_hops]", dest=dest + "[next_hop]",
                                action=_next_hop_list, **keywords)
        self.maker.make(final_call=True, **kwargs)
        return self
