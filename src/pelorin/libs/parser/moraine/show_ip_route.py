"""moraine: show ip route."""

from pelorin.lexica import Lexica
from pelorin.lexica.util.schemaengine import Any, Optional

from . import utils


class ShowIpRouteSchema(Lexica):
    """Schema for show ip route, show ip route vrf {vrf}"""

    schema = {
        "vrf": {
            Any(): {
                Optional("gateway_of_last_resort"): {"gateway": str, "network": str},
                "routes": {
                    Any(): {
                        "route": str,
                        "source_protocol": str,
                        "source_protocol_code": str,
                        "active": bool,
                        Optional("candidate_default"): bool,
                        Optional("route_preference"): int,
                        Optional("metric"): int,
                        "next_hops": list,
                    }
                },
            }
        }
    }


class ShowIpRoute(ShowIpRouteSchema):
    """Parser for show ip route, show ip route vrf {vrf}"""

    cli_command = ["show ip route", "show ip route vrf {vrf}"]
    exclude = ["updated"]

    def cli(self, vrf=None, output=None):
        if output is None:
            cmd = self.cli_command[1].format(vrf=vrf) if vrf else self.cli_command[0]
            output = self.device.execute(cmd)
        return utils.show_ip_route(output, vrf=vrf or "default")
