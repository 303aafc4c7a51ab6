"""Clean stages of a linux machine."""


def apply_configuration(device, configuration):
    """Run each non-empty line of `configuration` as a shell command, stopping at the first failure."""
    lines = [line for line in configuration.splitlines() if line.strip()]
    for line in lines:
        device.execute(line)
    return lines
