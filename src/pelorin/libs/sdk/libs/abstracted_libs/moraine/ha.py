"""Debug plugins of moraine devices: kept on the device's flash file system."""

from ..ha import HA as _HA


class HA(_HA):
    """A moraine device copies the plugin to "flash:"; its `delete <name>` removes it from there."""

    file_system = "flash:"

    def plugin_destination(self, name):
        return self.file_system + name
