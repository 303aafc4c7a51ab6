"""vexlo: interface, OSPF and IS-IS interface data read from the network controller over REST."""

from pelorin.lexica import Lexica
from pelorin.lexica.util.schemaengine import Any, Optional


def _entries(reply):
    """The controller's records: the list under "response" (a reply without one holds none)."""
    records = reply.get("response") if isinstance(reply, dict) else None
    return [r for r in records or [] if isinstance(r, dict) and r.get("portName")]


def _by_port(ret, reply, *path):
    """Each record of the reply with its entry in `ret`, below the keys `path` and the port name
    (levels made where missing)."""
    for record in _entries(reply):
        level = ret
        for key in path:
            level = level.setdefault(key, {})
        yield record, level.setdefault(record["portName"], {})


def _reply(parser, output):
    """The reply to parse: the one given, else the controller's answer to the parser's path."""
    return parser.device.get(parser.cli_command) if output is None else output


def _prefix_length(mask):
    return sum(bin(int(octet)).count("1") for octet in str(mask).split("."))


class ControllerInterfaceSchema(Lexica):
    """Schema for /vexlo/intent/api/v1/interface"""

    schema = {
        "interface": {
            Any(): {
                "admin_status": str,
                "oper_status": str,
                Optional("mtu"): int,
                Optional("mac_address"): str,
                Optional("ipv4"): {Any(): {"ip": str, "prefix_length": int}},
            }
        }
    }


class ControllerInterface(ControllerInterfaceSchema):
    """Parser for /vexlo/intent/api/v1/interface"""

    cli_command = "/vexlo/intent/api/v1/interface"
    exclude = []

    def cli(self, output=None):
        ret = {}
        for record, entry in _by_port(ret, _reply(self, output), "interface"):
            entry["admin_status"] = str(record.get("adminStatus", "")).lower()
            entry["oper_status"] = str(record.get("status", "")).lower()
            if record.get("mtu") not in (None, ""):
                entry["mtu"] = int(record["mtu"])
            if record.get("macAddress"):
                entry["mac_address"] = record["macAddress"]
            if record.get("ipv4Address"):
                length = _prefix_length(record.get("ipv4Mask") or "255.255.255.255")
                ip = record["ipv4Address"]
                entry["ipv4"] = {"%s/%d" % (ip, length): {"ip": ip, "prefix_length": length}}
        return ret


class ControllerOspfSchema(Lexica):
    """Schema for /vexlo/intent/api/v1/interface/ospf"""

    schema = {"ospf": {"interface": {Any(): {"area": str, Optional("cost"): int, Optional("state"): str}}}}


class ControllerOspf(ControllerOspfSchema):
    """Parser for /vexlo/intent/api/v1/interface/ospf"""

    cli_command = "/vexlo/intent/api/v1/interface/ospf"
    exclude = []

    def cli(self, output=None):
        ret = {}
        for record, entry in _by_port(ret, _reply(self, output), "ospf", "interface"):
            entry["area"] = str(record.get("area", ""))
            if record.get("cost") is not None:
                entry["cost"] = int(record["cost"])
            if record.get("state"):
                entry["state"] = str(record["state"]).lower()
        return ret


class ControllerIsisSchema(Lexica):
    """Schema for /vexlo/intent/api/v1/interface/isis"""

    schema = {"isis": {"interface": {Any(): {"level": str, Optional("metric"): int,
                                              Optional("circuit_type"): str}}}}


class ControllerIsis(ControllerIsisSchema):
    """Parser for /vexlo/intent/api/v1/interface/isis"""

    cli_command = "/vexlo/intent/api/v1/interface/isis"
    exclude = []

    def cli(self, output=None):
        ret = {}
        for record, entry in _by_port(ret, _reply(self, output), "isis", "interface"):
            entry["level"] = str(record.get("level", ""))
            if record.get("metric") is not None:
                entry["metric"] = int(record["metric"])
            if record.get("circuitType"):
                entry["circuit_type"] = str(record["circuitType"])
        return ret
