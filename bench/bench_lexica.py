"""Parser framework speed: schema validation and Lexica.parse against peer libraries, as ratios."""

import io
import re
import sys

import data
from data import compare, measure_pair
from pelorin.lexica import Lexica
from pelorin.lexica.util.schemaengine import Any, Optional, Schema



# -- schema validation of the 5,000-interface tree ---------------------------------------------------

OURS = {
    "interface": {
        Any(): {
            "status": {"enabled": bool, "oper_status": str, "mtu": int, "speed": int},
            "counters": {"in_pkts": int, "out_pkts": int, "in_errors": int},
            Optional("ipv4"): {Any(): {"ip": str, "prefix_length": int, Optional("secondary"): bool}},
        }
    }
}


def peer_schema():
    import schema as S

    return S.Schema({
        "interface": {
            str: {
                "status": {"enabled": bool, "oper_status": str, "mtu": int, "speed": int},
                "counters": {"in_pkts": int, "out_pkts": int, "in_errors": int},
                S.Optional("ipv4"): {str: {"ip": str, "prefix_length": int, S.Optional("secondary"): bool}},
            }
        }
    })


def json_schema():
    def obj(props, required):
        return {"type": "object", "properties": props, "required": required, "additionalProperties": False}

    status = obj({"enabled": {"type": "boolean"}, "oper_status": {"type": "string"},
                  "mtu": {"type": "integer"}, "speed": {"type": "integer"}},
                 ["enabled", "oper_status", "mtu", "speed"])
    counters = obj({k: {"type": "integer"} for k in ("in_pkts", "out_pkts", "in_errors")},
                   ["in_pkts", "out_pkts", "in_errors"])
    address = obj({"ip": {"type": "string"}, "prefix_length": {"type": "integer"}, "secondary": {"type": "boolean"}},
                  ["ip", "prefix_length"])
    ipv4 = {"type": "object", "additionalProperties": address}
    interface = obj({"status": status, "counters": counters, "ipv4": ipv4}, ["status", "counters"])
    return obj({"interface": {"type": "object", "additionalProperties": interface}}, ["interface"])


def bench_validation():
    import fastjsonschema

    tree = data.interface_tree()
    ours = Schema(OURS)
    peer = peer_schema()
    spec = json_schema()
    fast = fastjsonschema.compile(spec)
    # Same input, same answer: each validator accepts the tree and gives back the same data.
    assert ours.validate(tree) is tree
    assert peer.validate(tree) == tree
    assert fast(tree) == tree

    print("schema validation, %d interfaces (%d-leaf dict):" % (data.INTERFACE_COUNT, 46500))
    compare("validate, schema built once", *measure_pair(lambda: ours.validate(tree), lambda: peer.validate(tree),
                                                         repeat=5), "schema")
    compare("build the schema and validate", *measure_pair(lambda: Schema(OURS).validate(tree),
                                                           lambda: peer_schema().validate(tree), repeat=5), "schema")
    compare("validate, compiled once", *measure_pair(lambda: ours.validate(tree), lambda: fast(tree),
                                                     repeat=9, number=3), "fastjsonschema")
    compare("build (compile) and validate", *measure_pair(lambda: Schema(OURS).validate(tree),
                                                          lambda: fastjsonschema.compile(spec)(tree), repeat=5),
            "fastjsonschema")


# -- Lexica.parse of the 2,000-row show text -----------------------------------------------------------

ROW = re.compile(
    r"^(\S+) +(\S+) +(up|down|admin-down) +(up|down) +(\d+) +(\d+) +(\d+) +(\d+) +(\d+) *$", re.MULTILINE
)


def regex_pass(output):
    """The parser's own work: one regular expression over the text, one dictionary per interface."""
    interfaces = {}
    for name, ip, status, protocol, mtu, in_pkts, out_pkts, in_errors, out_errors in ROW.findall(output):
        entry = {
            "status": status,
            "protocol": protocol,
            "mtu": int(mtu),
            "counters": {"in_pkts": int(in_pkts), "out_pkts": int(out_pkts),
                         "in_errors": int(in_errors), "out_errors": int(out_errors)},
        }
        if ip != "unassigned":
            entry["ipv4"] = ip
        interfaces[name] = entry
    return {"interface": interfaces} if interfaces else {}


class ShowInterfacesBrief(Lexica):
    command = data.SHOW_COMMAND
    schema = {
        "interface": {
            Any(): {
                "status": str,
                "protocol": str,
                "mtu": int,
                Optional("ipv4"): str,
                "counters": {"in_pkts": int, "out_pkts": int, "in_errors": int, "out_errors": int},
            }
        }
    }

    def cli(self, output=None):
        return regex_pass(output)


TEMPLATE = r"""Value INTERFACE (\S+)
Value IP (\S+)
Value STATUS (up|down|admin-down)
Value PROTOCOL (up|down)
Value MTU (\d+)
Value IN_PKTS (\d+)
Value OUT_PKTS (\d+)
Value IN_ERRORS (\d+)
Value OUT_ERRORS (\d+)

Start
  ^${INTERFACE}\s+${IP}\s+${STATUS}\s+${PROTOCOL}\s+${MTU}\s+${IN_PKTS}\s+${OUT_PKTS}\s+${IN_ERRORS}\s+${OUT_ERRORS}\s*$$ -> Record
"""


def from_rows(rows):
    """TextFSM's records as the same dictionary the parser returns."""
    interfaces = {}
    for name, ip, status, protocol, mtu, in_pkts, out_pkts, in_errors, out_errors in rows:
        entry = {
            "status": status,
            "protocol": protocol,
            "mtu": int(mtu),
            "counters": {"in_pkts": int(in_pkts), "out_pkts": int(out_pkts),
                         "in_errors": int(in_errors), "out_errors": int(out_errors)},
        }
        if ip != "unassigned":
            entry["ipv4"] = ip
        interfaces[name] = entry
    return {"interface": interfaces} if interfaces else {}


def bench_parse():
    import textfsm

    text = data.show_text()
    parser = ShowInterfacesBrief(device=None)
    parsed = parser.parse(output=text)
    assert len(parsed["interface"]) == data.ROW_COUNT and parser.schema_validated

    def run_parse():
        return ShowInterfacesBrief(device=None).parse(output=text)

    def run_textfsm():
        return from_rows(textfsm.TextFSM(io.StringIO(TEMPLATE)).ParseText(text))

    print("Lexica.parse (parser class + schema check), %d-row show text:" % data.ROW_COUNT)
    ours, bare = measure_pair(run_parse, lambda: regex_pass(text), repeat=15, number=3)
    assert ours.result == bare.result == parsed
    compare("parse against its own regex pass", ours, bare, "bare regex", "the framework's overhead")
    ours, fsm = measure_pair(run_parse, run_textfsm, repeat=7)
    assert ours.result == fsm.result
    compare("parse against a TextFSM template", ours, fsm, "TextFSM", "both give the same dict")


if __name__ == "__main__":
    bench_validation()
    bench_parse()
    sys.exit(0)
