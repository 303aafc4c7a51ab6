"""Interface APIs of Linux hosts."""


def get_interface_names(device):
    """Names of the host's network interfaces, from "ip -o link show"."""
    names = []
    for line in device.execute("ip -o link show").splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0].endswith(":"):
            names.append(fields[1].rstrip(":").split("@")[0])
    return names


def get_interface_from_ip(device, ip_address):
    """Name of the interface that carries `ip_address`, or None when none does."""
    for line in device.execute("ip -o addr show").splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[2] in ("inet", "inet6"):
            if fields[3].split("/")[0] == ip_address:
                return fields[1]
    return None
