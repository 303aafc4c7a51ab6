"""moraine interface ops: learnt from show interfaces and show ip interface brief."""

from pelorin.libs.ops.base import OpsBase

_COPY = ("enabled", "oper_status", "line_protocol", "description", "type", "mac_address", "mtu",
         "bandwidth", "duplex_mode", "port_speed", "counters")


class Interface(OpsBase):
    """Interfaces of a moraine device: `info` maps each interface name to its state"""

    exclude = ["in_pkts", "in_octets", "out_pkts", "out_octets"]

    def learn(self, **kwargs):
        info = {}
        if self.wants("show interfaces"):
            for name, data in self.parse("show interfaces", **kwargs).items():
                entry = info.setdefault(name, {})
                for key in _COPY:
                    if key in data:
                        entry[key] = data[key]
                for prefix, addr in (data.get("ipv4") or {}).items():
                    entry.setdefault("ipv4", {})[prefix] = {"ip": addr["ip"],
                                                            "prefix_length": addr["prefix_length"]}
        if self.wants("show ip interface brief"):
            brief = self.parse("show ip interface brief", **kwargs).get("interface", {})
            for name, data in brief.items():
                info.setdefault(name, {})["vrf"] = data["vrf"]
        return self._learnt(info)
