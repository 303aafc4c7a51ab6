"""Interface APIs (common implementation, for devices with a "show ip interface brief" table)."""

from .utils import interface_address, parse_table


def get_interface_names(device):
    """Names of the device's interfaces, in the order the device lists them."""
    output = device.execute("show ip interface brief")
    return [row["Interface"] for row in parse_table(output)]


def get_interface_from_ip(device, ip_address):
    """Name of the interface that carries `ip_address`, or None when none does."""
    output = device.execute("show ip interface brief")
    for row in parse_table(output):
        if interface_address(row) == ip_address:
            return row["Interface"]
    return None
