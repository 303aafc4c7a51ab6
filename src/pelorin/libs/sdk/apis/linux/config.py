"""Configuration APIs of Linux hosts."""


def get_running_config_dict(device):
    """The host's configuration that matters to a test as a nested dictionary.

    Holds "hostname <name>" and, for each interface, "interface <name>" with one child per
    address ("inet <address>/<length>" or "inet6 <address>/<length>"), from "hostname" and
    "ip -o addr show".
    """
    config = {}
    hostname = device.execute("hostname").strip()
    if hostname:
        config["hostname %s" % hostname] = {}
    for line in device.execute("ip -o addr show").splitlines():
        fields = line.split()
        if len(fields) < 4 or fields[2] not in ("inet", "inet6"):
            continue
        node = config.setdefault("interface %s" % fields[1], {})
        node["%s %s" % (fields[2], fields[3])] = {}
    return config
