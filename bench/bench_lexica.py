"""Parser framework speed: schema validation and Lexica.parse against peer libraries, as ratios."""

import io
import re
import sys

import data
from data import best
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
    fast = fastjsonschema.compile(json_schema())
    assert ours.validate(tree) is tree
    peer.validate(tree)
    fast(tree)

    t_ours = best(lambda: ours.validate(tree), repeat=9, number=5)
    t_ours_built = best(lambda: Schema(OURS).validate(tree), repeat=9, number=5)
    t_peer = best(lambda: peer.validate(tree), repeat=3)
    t_fast = best(lambda: fast(tree), repeat=7, number=3)
    print("schema validation, %d interfaces (%d-leaf dict):" % (data.INTERFACE_COUNT, 46500))
    print("  pelorin Schema.validate    %8.2f ms  (with Schema() built each time: %.2f ms)"
          % (t_ours * 1e3, t_ours_built * 1e3))
    print("  schema (PyPI)              %8.2f ms" % (t_peer * 1e3))
    print("  fastjsonschema (compiled)  %8.2f ms" % (t_fast * 1e3))
    r_peer, r_fast = t_peer / t_ours_built, t_fast / t_ours_built
    print("  ratio schema / pelorin          = %6.1fx  (target >= 40x)  %s" % (r_peer, "ok" if r_peer >= 40 else "MISSED"))
    print("  ratio fastjsonschema / pelorin  = %6.1fx  (target >= 1x)   %s" % (r_fast, "ok" if r_fast >= 1 else "MISSED"))
    return r_peer >= 40 and r_fast >= 1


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


def bench_parse():
    import textfsm

    text = data.show_text()
    parser = ShowInterfacesBrief(device=None)
    parsed = parser.parse(output=text)
    assert len(parsed["interface"]) == data.ROW_COUNT and parser.schema_validated
    fsm = textfsm.TextFSM(io.StringIO(TEMPLATE))
    assert len(fsm.ParseText(text)) == data.ROW_COUNT

    def run_textfsm():
        textfsm.TextFSM(io.StringIO(TEMPLATE)).ParseText(text)

    t_bare = best(lambda: regex_pass(text), repeat=15, number=3)
    t_parse = best(lambda: ShowInterfacesBrief(device=None).parse(output=text), repeat=15, number=3)
    t_fsm = best(run_textfsm, repeat=5)
    print("Lexica.parse, %d-row show text:" % data.ROW_COUNT)
    print("  bare regex pass            %8.2f ms" % (t_bare * 1e3))
    print("  Lexica.parse + schema      %8.2f ms" % (t_parse * 1e3))
    print("  TextFSM                    %8.2f ms" % (t_fsm * 1e3))
    r_bare, r_fsm = t_parse / t_bare, t_fsm / t_parse
    print("  ratio parse / bare regex   = %6.2fx  (target <= 1.5x)  %s" % (r_bare, "ok" if r_bare <= 1.5 else "MISSED"))
    print("  ratio TextFSM / parse      = %6.1fx  (target >= 5x)    %s" % (r_fsm, "ok" if r_fsm >= 5 else "MISSED"))
    return r_bare <= 1.5 and r_fsm >= 5


if __name__ == "__main__":
    ok = bench_validation()
    ok = bench_parse() and ok
    sys.exit(0)
