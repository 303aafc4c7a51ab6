"""Plain text parsing of moraine show output, used by the moraine parser classes."""

import re

_VERSION_PATTERNS = [
    ("os_version", re.compile(r"^(?P<os>.+?), version (?P<version>\S+)(?: \(build (?P<build>\S+)\))?$")),
    ("hostname", re.compile(r"^Hostname: (?P<hostname>\S+)$")),
    ("platform", re.compile(r"^Platform: (?P<platform>[^,]+)(?:, serial (?P<serial>\S+))?$")),
    ("uptime", re.compile(r"^Uptime: (?P<uptime>.+)$")),
    ("reload", re.compile(r"^Last reload reason: (?P<last_reload_reason>.+)$")),
    ("memory", re.compile(r"^Memory: (?P<total>\d+) MB total, (?P<free>\d+) MB free$")),
    ("image", re.compile(r"^Image: (?P<image>\S+)$")),
]


def show_version(output):
    version = {}
    for line in output.splitlines():
        line = line.strip()
        for name, regex in _VERSION_PATTERNS:
            m = regex.match(line)
            if not m:
                continue
            g = {k: v for k, v in m.groupdict().items() if v is not None}
            if name == "memory":
                version["memory"] = {"total_mb": int(g["total"]), "free_mb": int(g["free"])}
            else:
                version.update(g)
            break
    return {"version": version} if version else {}


_INTF_HEAD = re.compile(r"^(?P<name>\S+) is (?P<admin>administratively down|up|down), "
                        r"line protocol is (?P<proto>\S+)$")
_INTF_LINES = [
    ("description", re.compile(r"^Description: (?P<description>.*)$")),
    ("hardware", re.compile(r"^Hardware: (?P<type>[^,]+)(?:, address (?P<mac_address>\S+))?$")),
    ("ipv4", re.compile(r"^Internet address (?P<ip>[\d.]+)/(?P<plen>\d+)$")),
    ("mtu", re.compile(r"^MTU (?P<mtu>\d+) bytes, bandwidth (?P<bandwidth>\d+) kbit$")),
    ("duplex", re.compile(r"^Duplex (?P<duplex>\S+), speed (?P<speed>.+)$")),
    ("counters", re.compile(r"^(?P<dir>Input|Output): (?P<pkts>\d+) packets, (?P<octets>\d+) bytes, "
                            r"(?P<errors>\d+) errors$")),
]


def show_interfaces(output):
    result = {}
    intf = None
    for raw in output.splitlines():
        line = raw.strip()
        if not line:
            continue
        m = _INTF_HEAD.match(line)
        if m:
            intf = result.setdefault(m.group("name"), {})
            intf["enabled"] = m.group("admin") != "administratively down"
            intf["oper_status"] = "down" if m.group("admin") != "up" else "up"
            intf["line_protocol"] = m.group("proto")
            continue
        if intf is None:
            continue
        for name, regex in _INTF_LINES:
            m = regex.match(line)
            if not m:
                continue
            g = m.groupdict()
            if name == "description":
                intf["description"] = g["description"]
            elif name == "hardware":
                intf["type"] = g["type"]
                if g["mac_address"]:
                    intf["mac_address"] = g["mac_address"]
            elif name == "ipv4":
                key = "%s/%s" % (g["ip"], g["plen"])
                intf.setdefault("ipv4", {})[key] = {"ip": g["ip"], "prefix_length": int(g["plen"])}
            elif name == "mtu":
                intf["mtu"] = int(g["mtu"])
                intf["bandwidth"] = int(g["bandwidth"])
            elif name == "duplex":
                intf["duplex_mode"] = g["duplex"]
                intf["port_speed"] = g["speed"]
            elif name == "counters":
                prefix = "in" if g["dir"] == "Input" else "out"
                counters = intf.setdefault("counters", {})
                counters[prefix + "_pkts"] = int(g["pkts"])
                counters[prefix + "_octets"] = int(g["octets"])
                counters[prefix + "_errors"] = int(g["errors"])
            break
    return result


_BRIEF_HEAD = re.compile(r"^Interface\s+Address\s+Status\s+Protocol\s+VRF$")
_BRIEF_ROW = re.compile(r"^(?P<interface>\S+)\s+(?P<address>\S+)\s+(?P<status>\S+)\s+(?P<protocol>\S+)"
                        r"\s+(?P<vrf>\S+)$")


def show_ip_interface_brief(output):
    rows = {}
    for raw in output.splitlines():
        line = raw.strip()
        if not line or _BRIEF_HEAD.match(line):
            continue
        m = _BRIEF_ROW.match(line)
        if not m:
            continue
        g = m.groupdict()
        entry = {"status": g["status"], "protocol": g["protocol"], "vrf": g["vrf"]}
        if g["address"] == "unassigned":
            entry["ip_address"] = "unassigned"
        else:
            ip, _, plen = g["address"].partition("/")
            entry["ip_address"] = ip
            if plen:
                entry["prefix_length"] = int(plen)
        rows[g["interface"]] = entry
    return {"interface": rows} if rows else {}


_ROUTE_CODES = {"C": "connected", "L": "local", "S": "static", "O": "ospf", "B": "bgp"}
_GATEWAY = re.compile(r"^Gateway of last resort is (?P<gateway>\S+) to network (?P<network>\S+)$")
_ROUTE = re.compile(r"^(?P<code>[A-Z])(?P<star>\*)?\s+(?P<prefix>[\d.]+/\d+)\s+(?P<rest>.*)$")
_VIA = re.compile(r"^\[(?P<pref>\d+)/(?P<metric>\d+)\] via (?P<nh>[\d.]+)(?:, (?P<a>[^,]+))?(?:, (?P<b>[^,]+))?$")
_DIRECT = re.compile(r"^is directly connected, (?P<intf>\S+)$")
_AGE = re.compile(r"^\d+:\d+:\d+$")


def show_ip_route(output, vrf="default"):
    routes = {}
    gateway = None
    for raw in output.splitlines():
        line = raw.strip()
        m = _GATEWAY.match(line)
        if m:
            gateway = {"gateway": m.group("gateway"), "network": m.group("network")}
            continue
        m = _ROUTE.match(line)
        if not m or m.group("code") not in _ROUTE_CODES:
            continue
        prefix = m.group("prefix")
        route = {"route": prefix, "source_protocol": _ROUTE_CODES[m.group("code")],
                 "source_protocol_code": m.group("code") + (m.group("star") or ""),
                 "active": True}
        if m.group("star"):
            route["candidate_default"] = True
        rest = m.group("rest")
        v = _VIA.match(rest)
        d = _DIRECT.match(rest)
        if v:
            route["route_preference"] = int(v.group("pref"))
            route["metric"] = int(v.group("metric"))
            hop = {"next_hop": v.group("nh")}
            for extra in (v.group("a"), v.group("b")):
                if extra is None:
                    continue
                if _AGE.match(extra):
                    hop["updated"] = extra
                else:
                    hop["outgoing_interface"] = extra
            route["next_hops"] = [hop]
        elif d:
            route["next_hops"] = [{"outgoing_interface": d.group("intf")}]
        else:
            continue
        if prefix in routes:
            routes[prefix]["next_hops"].extend(route["next_hops"])
        else:
            routes[prefix] = route
    if not routes:
        return {}
    entry = {"routes": routes}
    if gateway:
        entry["gateway_of_last_resort"] = gateway
    return {"vrf": {vrf: entry}}


def show_running_config(output):
    """Configuration lines as a tree: each line maps to the lines indented below it."""
    root = {}
    stack = [(-1, root)]
    for raw in output.splitlines():
        if not raw.strip():
            continue
        stripped = raw.strip()
        if stripped.startswith("!") or stripped == "end":
            continue
        indent = len(raw) - len(raw.lstrip(" "))
        while stack and stack[-1][0] >= indent:
            stack.pop()
        node = stack[-1][1].setdefault(stripped, {})
        stack.append((indent, node))
    return root
