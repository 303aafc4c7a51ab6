"""Finding a device's management interface (common to every operating system)."""


class ManagementInterface:
    """Finds the interface through which a device is reached."""

    def get_interface_name(self, device, ipaddress):
        """Name of the device's interface that carries `ipaddress`, or None."""
        return device.api.get_interface_from_ip(ip_address=ipaddress)
