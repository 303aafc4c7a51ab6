"""linux interface ops: learnt from ip -o link and ip -o addr."""

from pelorin.ops.base.base import Base

# ip -o link key -> ops key
_LINK = (("enabled", "enabled"), ("mtu", "mtu"), ("link_type", "type"), ("mac_address", "mac_address"),
         ("master", "master"))


def _lower(text):
    return text.lower()


class Interface(Base):
    """Interfaces of a linux machine: `info` maps each interface name to its state"""

    exclude = ["valid_lft", "preferred_lft"]

    def learn(self, **kwargs):
        """Learn `info`: per interface its link state and its IPv4 and IPv6 addresses."""
        conn = self.connection()
        src, dest = "[interfaces][(?P<interface>.*)]", "info[(?P<interface>.*)]"
        for key, ops_key in _LINK:
            self.maker.add_leaf(cmd="ip -o link", device=conn, src=src + "[%s]" % key,
                                dest=dest + "[%s]" % ops_key)
        self.maker.add_leaf(cmd="ip -o link", device=conn, src=src + "[state]", dest=dest + "[oper_status]",
                            action=_lower)
        for family in ("ipv4", "ipv6"):
            for key, ops_key in (("address", "ip"), ("prefix_length", "prefix_length")):
                self.maker.add_leaf(cmd="ip -o addr", device=conn,
                                    src=src + "[%s][(?P<prefix>.*)][%s]" % (family, key),
                                    dest=dest + "[%s][(?P<prefix>.*)][%s]" % (family, ops_key))
        self.maker.make(final_call=True, **kwargs)
        return self
