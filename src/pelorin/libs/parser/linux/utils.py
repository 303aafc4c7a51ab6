"""Plain text parsing of linux command output, used by the linux parser classes."""

import re

_ARCH = re.compile(r"^(x86_64|amd64|i[3-6]86|aarch64|arm\w*|ppc\w*|s390x?|riscv\w*|mips\w*|sparc\w*|"
                   r"loongarch\w*|unknown)$")


def uname_a(output):
    line = next((l for l in output.splitlines() if l.strip()), "")
    tokens = line.split()
    if len(tokens) < 5:
        return {}
    head, tail = tokens[:3], tokens[3:]
    result = {"kernel_name": head[0], "hostname": head[1], "kernel_release": head[2]}
    if not _ARCH.match(tail[-1]):
        result["operating_system"] = tail.pop()
    arch = []
    while tail and _ARCH.match(tail[-1]) and len(arch) < 3:
        arch.insert(0, tail.pop())
    result["kernel_version"] = " ".join(tail)
    if arch:
        result["machine"] = arch[0]
    if len(arch) > 1:
        result["processor"] = arch[1]
    if len(arch) > 2:
        result["hardware_platform"] = arch[2]
    return result


_LINK = re.compile(r"^(?P<index>\d+):\s+(?P<name>[^:@\s]+)(?:@(?P<parent>[^:\s]+))?:\s+<(?P<flags>[^>]*)>\s*(?P<rest>.*)$")
_LINK_KV = ("mtu", "qdisc", "state", "mode", "group", "qlen", "master")
_LINK_TYPE = re.compile(r"link/(?P<type>\S+)(?:\s+(?P<address>\S+))?(?:\s+brd\s+(?P<brd>\S+))?")


def _records(output, regex):
    """The records of `ip -o` output that `regex` matches: (match of the record's first line, its
    other lines). `ip -o` puts each record on one line, its continuation lines joined by a backslash."""
    for line in output.splitlines():
        if not line.strip():
            continue
        parts = [part.strip() for part in line.split("\\")]
        m = regex.match(parts[0])
        if m:
            yield m, parts[1:]


def ip_o_link(output):
    interfaces = {}
    for m, extras in _records(output, _LINK):
        entry = {"index": int(m.group("index")),
                 "flags": [f for f in m.group("flags").split(",") if f]}
        if m.group("parent"):
            entry["parent"] = m.group("parent")
        words = m.group("rest").split()
        for i, word in enumerate(words[:-1]):
            if word in _LINK_KV:
                value = words[i + 1]
                entry[word] = int(value) if word in ("mtu", "qlen") and value.isdigit() else value
        entry["enabled"] = "UP" in entry["flags"]
        for extra in extras:
            t = _LINK_TYPE.search(extra)
            if t:
                entry["link_type"] = t.group("type")
                if t.group("address"):
                    entry["mac_address"] = t.group("address")
                if t.group("brd"):
                    entry["broadcast"] = t.group("brd")
        interfaces[m.group("name")] = entry
    return {"interfaces": interfaces} if interfaces else {}


_ADDR = re.compile(r"^(?P<index>\d+):\s+(?P<name>\S+)\s+(?P<family>inet6?)\s+(?P<address>\S+)\s*(?P<rest>.*)$")


def ip_o_addr(output):
    interfaces = {}
    for m, extras in _records(output, _ADDR):
        name = m.group("name").split("@")[0]
        intf = interfaces.setdefault(name, {"index": int(m.group("index"))})
        family = "ipv4" if m.group("family") == "inet" else "ipv6"
        address, _, plen = m.group("address").partition("/")
        entry = {"address": address}
        if plen:
            entry["prefix_length"] = int(plen)
        words = m.group("rest").split()
        flags = []
        i = 0
        while i < len(words):
            word = words[i]
            if word in ("brd", "scope", "peer") and i + 1 < len(words):
                entry["broadcast" if word == "brd" else word] = words[i + 1]
                i += 2
                continue
            if word != name and word != m.group("name"):
                flags.append(word)
            i += 1
        if flags:
            entry["flags"] = flags
        for extra in extras:
            lft = re.search(r"valid_lft (\S+) preferred_lft (\S+)", extra)
            if lft:
                entry["valid_lft"], entry["preferred_lft"] = lft.group(1), lft.group(2)
        intf.setdefault(family, {})[m.group("address")] = entry
    return {"interfaces": interfaces} if interfaces else {}


_ROUTE_TYPES = {"unicast", "local", "broadcast", "multicast", "throw", "unreachable", "prohibit",
                "blackhole", "nat", "anycast"}
_ROUTE_KV = {"via", "dev", "proto", "scope", "src", "metric", "table", "pref", "mtu", "expires"}


def ip_route(output):
    routes = {}
    for line in output.splitlines():
        words = line.split()
        if not words:
            continue
        entry = {}
        if words[0] in _ROUTE_TYPES:
            entry["type"] = words.pop(0)
        if not words:
            continue
        destination = words.pop(0)
        flags = []
        i = 0
        while i < len(words):
            word = words[i]
            if word in _ROUTE_KV and i + 1 < len(words):
                value = words[i + 1]
                entry[word] = int(value) if word in ("metric", "mtu") and value.isdigit() else value
                i += 2
            else:
                flags.append(word)
                i += 1
        if flags:
            entry["flags"] = flags
        routes.setdefault(destination, []).append(entry)
    return {"routes": routes} if routes else {}
