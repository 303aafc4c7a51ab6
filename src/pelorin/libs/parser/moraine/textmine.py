"""moraine: expressions, attribute tags and show commands for the show-output checkers and fillers.

Importing this module registers them with pelorin.textmine (once per process; importing again
changes nothing)."""

from pelorin.textmine import extend

OS = "moraine"

SHOW_COMMANDS = {
    "version": "show version",
    "interfaces": "show interfaces",
    "interface": "show interfaces {interface}",
    "ip_brief": "show ip interface brief",
    "routes": "show ip route",
    "routes_vrf": "show ip route vrf {vrf}",
    "running": "show running-config",
}

# Declaration order matters: the first tag of a family names the entry (an interface, a route).
REGEX = {
    "version.version": r"version (\S+) \(build",
    "version.hostname": r"^Hostname: (\S+)",
    "version.platform": r"^Platform: ([^,]+),",
    "version.serial": r"serial (\S+)",
    "version.uptime": r"^Uptime: (.+)$",
    "intf.name": r"^(\S+) is .*, line protocol is",
    "intf.oper_status": r"^\S+ is (up|down|administratively down), line protocol",
    "intf.protocol": r", line protocol is (\w+)",
    "intf.description": r"^\s+Description: (.+)$",
    "intf.mac": r"Hardware: \w+, address (\S+)",
    "intf.ipv4": r"Internet address (\S+)",
    "intf.mtu": r"MTU (\d+) bytes",
    "intf.bandwidth": r"bandwidth (\d+) kbit",
    "intf.duplex": r"Duplex (\w+), speed",
    "intf.in_errors": r"Input: \d+ packets, \d+ bytes, (\d+) errors",
    "intf.out_errors": r"Output: \d+ packets, \d+ bytes, (\d+) errors",
    "route.prefix": r"^\S+\s+(\d+\.\d+\.\d+\.\d+/\d+)",
    "route.code": r"^(\S+)\s+\d+\.\d+\.\d+\.\d+/\d+",
    "route.nexthop": r"\d/\d+ .*via (\d+\.\d+\.\d+\.\d+)",
    "route.interface": r"(?:connected|via \S+), (?:\d+:\d+:\d+, )?([A-Za-z]\S*)$",
}

extend({OS: REGEX}, {OS: SHOW_COMMANDS}, {OS: list(REGEX)})
