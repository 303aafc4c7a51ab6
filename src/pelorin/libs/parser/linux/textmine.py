"""linux: expressions, attribute tags and show commands for the show-output checkers and fillers.

Importing this module registers them with pelorin.textmine (once per process; importing again
changes nothing)."""

from pelorin.textmine import extend

OS = "linux"

SHOW_COMMANDS = {
    "uname": "uname -a",
    "links": "ip -o link",
    "addrs": "ip -o addr",
    "routes": "ip route",
}

# One line per link of `ip -o link`: the link name names the entry.
REGEX = {
    "uname.kernel_name": r"^(\S+) \S+ \S+",
    "uname.hostname": r"^\S+ (\S+) \S+",
    "uname.release": r"^\S+ \S+ (\S+)",
    "uname.machine": r"(\S+) \S+$",
    "link.name": r"^\d+: ([^:@\s]+)(?:@\S+)?: <",
    "link.index": r"^(\d+): \S+: <",
    "link.mtu": r": <[^>]*> mtu (\d+)",
    "link.state": r" state (\S+)",
    "link.mac": r"link/\w+ (\S+)",
}

extend({OS: REGEX}, {OS: SHOW_COMMANDS}, {OS: list(REGEX)})
