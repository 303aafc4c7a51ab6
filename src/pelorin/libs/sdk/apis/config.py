"""Running-configuration APIs (common implementation)."""

from .utils import config_text_to_dict


def get_running_config_dict(device, output=None):
    """The device's running configuration as a nested dictionary.

    Runs "show running-config" on the device unless `output` (the text of that command) is
    given, and nests the lines by their indentation.
    """
    if output is None:
        output = device.execute("show running-config")
    return config_text_to_dict(output)
