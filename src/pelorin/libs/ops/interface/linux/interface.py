"""linux interface ops: learnt from ip -o link and ip -o addr."""

from pelorin.libs.ops.base import OpsBase


class Interface(OpsBase):
    """Interfaces of a linux machine: `info` maps each interface name to its state"""

    exclude = ["valid_lft", "preferred_lft"]

    def learn(self, **kwargs):
        info = {}
        if self.wants("ip -o link"):
            for name, data in self.parse("ip -o link", **kwargs).get("interfaces", {}).items():
                entry = info.setdefault(name, {})
                entry["enabled"] = data["enabled"]
                if "state" in data:
                    entry["oper_status"] = data["state"].lower()
                for src, dst in (("mtu", "mtu"), ("link_type", "type"), ("mac_address", "mac_address"),
                                 ("master", "master")):
                    if src in data:
                        entry[dst] = data[src]
        if self.wants("ip -o addr"):
            for name, data in self.parse("ip -o addr", **kwargs).get("interfaces", {}).items():
                entry = info.setdefault(name, {})
                for family in ("ipv4", "ipv6"):
                    for prefix, addr in (data.get(family) or {}).items():
                        entry.setdefault(family, {})[prefix] = {
                            "ip": addr["address"], "prefix_length": addr.get("prefix_length")}
        return self._learnt(info)
