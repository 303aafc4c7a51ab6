"""Section helpers of Linux hosts."""


def get_default_dir(device):
    """The directory where files are kept on a Linux host: `custom` key "default_dir" of the
    device, else the home directory of the connected user ("~")."""
    custom = getattr(device, "custom", None) or {}
    return custom.get("default_dir") or "~"
