"""moraine: show interfaces, show ip interface brief."""

from pelorin.lexica import Lexica
from pelorin.lexica.util.schemaengine import Any, Optional

from . import utils


class ShowInterfacesSchema(Lexica):
    """Schema for show interfaces"""

    schema = {
        Any(): {
            "enabled": bool,
            "oper_status": str,
            "line_protocol": str,
            Optional("description"): str,
            Optional("type"): str,
            Optional("mac_address"): str,
            Optional("ipv4"): {Any(): {"ip": str, "prefix_length": int}},
            Optional("mtu"): int,
            Optional("bandwidth"): int,
            Optional("duplex_mode"): str,
            Optional("port_speed"): str,
            Optional("counters"): {
                Optional("in_pkts"): int,
                Optional("in_octets"): int,
                Optional("in_errors"): int,
                Optional("out_pkts"): int,
                Optional("out_octets"): int,
                Optional("out_errors"): int,
            },
        }
    }


class ShowInterfaces(ShowInterfacesSchema):
    """Parser for show interfaces, show interfaces {interface}"""

    cli_command = ["show interfaces", "show interfaces {interface}"]
    exclude = ["in_pkts", "in_octets", "out_pkts", "out_octets"]

    def cli(self, interface=None, output=None):
        if output is None:
            cmd = self.cli_command[1].format(interface=interface) if interface else self.cli_command[0]
            output = self.device.execute(cmd)
        return utils.show_interfaces(output)


class ShowIpInterfaceBriefSchema(Lexica):
    """Schema for show ip interface brief"""

    schema = {
        "interface": {
            Any(): {
                "ip_address": str,
                Optional("prefix_length"): int,
                "status": str,
                "protocol": str,
                "vrf": str,
            }
        }
    }


class ShowIpInterfaceBrief(ShowIpInterfaceBriefSchema):
    """Parser for show ip interface brief"""

    cli_command = "show ip interface brief"
    exclude = []

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.cli_command)
        return utils.show_ip_interface_brief(output)
