"""moraine interfaces: configuration text from the interface's attributes."""

import ipaddress

from pelorin.conf.base.config import CliConfig

from .. import Interface as _Interface

__all__ = ("Interface",)


class Interface(_Interface):
    """A moraine interface; `description`, `ipv4` ("address/length"), `vrf` and `enabled` are configured."""

    def _lines(self):
        lines = []
        description = getattr(self, "description", None)
        if description:
            lines.append(" description %s" % description)
        vrf = getattr(self, "vrf", None)
        if vrf:
            lines.append(" vrf %s" % vrf)
        ipv4 = getattr(self, "ipv4", None)
        if ipv4:
            iface = ipaddress.IPv4Interface(str(ipv4))
            lines.append(" ip address %s %s" % (iface.ip, iface.netmask))
        enabled = getattr(self, "enabled", None)
        if enabled is not None:
            lines.append(" no shutdown" if enabled else " shutdown")
        return lines

    def _result(self, text, apply, unconfig):
        config = CliConfig(device=self.device, unconfig=unconfig, cli_config=text)
        if apply:
            config.apply()
            return None
        return config

    def build_config(self, apply=True, **kwargs):
        lines = self._lines()
        text = "\n".join(["interface %s" % self.name] + lines + [" exit"]) if lines else ""
        return self._result(text, apply, False)

    def build_unconfig(self, apply=True, **kwargs):
        if str(getattr(self, "type", "") or "").lower() in ("loopback", "virtual") \
                or self.name.lower().startswith("loopback"):
            text = "no interface %s" % self.name
        else:
            text = "default interface %s" % self.name
        return self._result(text, apply, True)
