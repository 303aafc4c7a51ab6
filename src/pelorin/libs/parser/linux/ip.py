"""linux: ip -o link, ip -o addr, ip route."""

from pelorin.lexica import Lexica
from pelorin.lexica.util.schemaengine import Any, Optional

from . import utils


class IpLinkSchema(Lexica):
    """Schema for ip -o link"""

    schema = {
        "interfaces": {
            Any(): {
                "index": int,
                "flags": list,
                "enabled": bool,
                Optional("parent"): str,
                Optional("mtu"): int,
                Optional("qdisc"): str,
                Optional("state"): str,
                Optional("mode"): str,
                Optional("group"): str,
                Optional("qlen"): int,
                Optional("master"): str,
                Optional("link_type"): str,
                Optional("mac_address"): str,
                Optional("broadcast"): str,
            }
        }
    }


class IpLink(IpLinkSchema):
    """Parser for ip -o link"""

    cli_command = "ip -o link"
    exclude = []

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        return utils.ip_o_link(output)


class IpAddrSchema(Lexica):
    """Schema for ip -o addr"""

    schema = {
        "interfaces": {
            Any(): {
                "index": int,
                Optional("ipv4"): {Any(): dict},
                Optional("ipv6"): {Any(): dict},
            }
        }
    }


class IpAddr(IpAddrSchema):
    """Parser for ip -o addr"""

    cli_command = "ip -o addr"
    exclude = ["valid_lft", "preferred_lft"]

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        return utils.ip_o_addr(output)


class IpRouteSchema(Lexica):
    """Schema for ip route"""

    schema = {"routes": {Any(): list}}


class IpRoute(IpRouteSchema):
    """Parser for ip route"""

    cli_command = "ip route"
    exclude = ["expires"]

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        return utils.ip_route(output)
