"""Section helpers of moraine devices."""


def get_default_dir(device):
    """The file system where a moraine device keeps its files: `custom` key "default_dir" of
    the device, else "flash:"."""
    custom = getattr(device, "custom", None) or {}
    return custom.get("default_dir") or "flash:"
