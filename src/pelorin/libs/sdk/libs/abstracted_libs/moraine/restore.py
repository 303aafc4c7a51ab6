"""Saving and restoring the configuration of moraine devices."""

from .._files import plain_file_name


class Restore(object):
    """Configuration files on a moraine device."""

    def save_configuration_to_file(self, device, file_name, default_dir):
        """Copy the running configuration into `file_name` on the file system `default_dir`
        ("flash:", "bootflash:" ...). The device's rejection is raised."""
        plain_file_name(file_name)
        if not isinstance(default_dir, str) or not default_dir.endswith(":") or not default_dir[:-1].isalnum():
            raise ValueError("%r is not a moraine file system" % (default_dir,))
        return device.execute("copy running-config %s%s" % (default_dir, file_name))
