"""Interface APIs of moraine."""

from ..utils import parse_table


def get_interface_names(device):
    """Names of the device's interfaces, from "show ip interface brief"."""
    output = device.execute("show ip interface brief")
    return [row["Interface"] for row in parse_table(output)]


def shut_interface(device, interface):
    """Shut an interface down."""
    device.configure(["interface %s" % interface, "shutdown"])


def unshut_interface(device, interface):
    """Bring an interface up."""
    device.configure(["interface %s" % interface, "no shutdown"])
