"""A sample parser: `show interfaces brief` of the moraine example device, written on Lexica.

Run it on the bundled recording (or on another file given as the first argument); it prints the
parsed output as sorted JSON:

    .venv/bin/python examples/parsers/show_interfaces_brief.py [recording.txt]

From Python: `parse_recording(path=None)` returns the parsed dictionary.
"""

import json
import os
import re
import sys

from pelorin.lexica import Lexica
from pelorin.lexica.util.schemaengine import And, Any, Optional, Or

RECORDING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "show_interfaces_brief.txt")


class ShowInterfacesBriefSchema(Lexica):
    """The shape of the output: one entry per interface."""

    schema = {
        "interface": {
            Any(): {
                "status": Or("up", "down", "admin-down"),
                "protocol": Or("up", "down"),
                "mtu": And(int, lambda mtu: 64 <= mtu <= 65535),
                Optional("ipv4"): {Any(): {"ip": str, "prefix_length": int}},
                "counters": {"in_pkts": int, "out_pkts": int, "in_errors": int, "out_errors": int},
            }
        }
    }


class ShowInterfacesBrief(ShowInterfacesBriefSchema):
    """Parser for 'show interfaces brief'."""

    command = "show interfaces brief"

    ROW = re.compile(
        r"^(?P<name>\S+) +(?P<ip>\S+) +(?P<status>up|down|admin-down) +(?P<protocol>up|down) +"
        r"(?P<mtu>\d+) +(?P<in_pkts>\d+) +(?P<out_pkts>\d+) +(?P<in_errors>\d+) +(?P<out_errors>\d+) *$",
        re.MULTILINE,
    )

    def cli(self, output=None):
        if output is None:
            output = self.device.execute(self.command)
        result = {}
        for m in self.ROW.finditer(output):
            entry = result.setdefault("interface", {})[m["name"]] = {
                "status": m["status"],
                "protocol": m["protocol"],
                "mtu": int(m["mtu"]),
                "counters": {key: int(m[key]) for key in ("in_pkts", "out_pkts", "in_errors", "out_errors")},
            }
            if m["ip"] != "unassigned":
                ip, prefix_length = m["ip"].split("/")
                entry["ipv4"] = {m["ip"]: {"ip": ip, "prefix_length": int(prefix_length)}}
        return result


def parse_recording(path=None):
    """Parse a recorded output of the command (the bundled one by default)."""
    with open(path or RECORDING) as f:
        output = f.read()
    return ShowInterfacesBrief(device=None).parse(output=output)


if __name__ == "__main__":
    print(json.dumps(parse_recording(sys.argv[1] if len(sys.argv) > 1 else None), indent=2, sort_keys=True))
