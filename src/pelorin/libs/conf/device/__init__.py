"""Extended device of the configuration plug-in library."""

from pelorin.conf.base.config import CliConfig
from pelorin.conf.base.device import Device as BaseDevice

from .._oslookup import os_class

__all__ = ("Device",)


class Device(BaseDevice):
    """A device whose configuration can be built from its interfaces.

    Created as the class of its operating system (`<this package>.<os>.Device`) when that exists."""

    def __new__(cls, *args, **kwargs):
        if cls is Device:
            cls = os_class(__name__, kwargs.get("os"), "Device", Device) or cls
        return super().__new__(cls, *args, **kwargs)

    def build_config(self, apply=True, **kwargs):
        """The configuration of every interface of the device (interfaces in name order), applied
        on the device's connection when `apply` is true, else returned as a CliConfig."""
        return self._build_interfaces("build_config", False, apply, kwargs)

    def build_unconfig(self, apply=True, **kwargs):
        return self._build_interfaces("build_unconfig", True, apply, kwargs)

    def _build_interfaces(self, method, unconfig, apply, kwargs):
        parts = []
        for name in sorted(self.interfaces):
            text = str(getattr(self.interfaces[name], method)(apply=False, **kwargs) or "")
            if text:
                parts.append(text)
        config = CliConfig(device=self, unconfig=unconfig, cli_config="\n".join(parts))
        if apply:
            config.apply()
            return None
        return config
