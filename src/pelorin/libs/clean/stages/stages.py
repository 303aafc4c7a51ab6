"""Clean stages common to every operating system."""


def connect(device, timeout=60):
    """Connect to the device when it is not connected yet and return it."""
    if not device.is_connected():
        device.connect(timeout=timeout)
    return device


def apply_configuration(device, configuration):
    """Apply `configuration` (text, one command a line) to the device."""
    lines = [line for line in configuration.splitlines() if line.strip()]
    if lines:
        device.configure(lines)
    return lines
