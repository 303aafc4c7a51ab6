"""Extended testbed of the configuration plug-in library."""

from pelorin.conf.base.testbed import Testbed as BaseTestbed

__all__ = ("Testbed",)


class Testbed(BaseTestbed):
    """A testbed that builds the configuration of all its devices."""

    def build_config(self, apply=True, **kwargs):
        """Each device's configuration (devices in name order): applied, or returned per device name."""
        out = {}
        for name in sorted(self.devices):
            device = self.devices[name]
            builder = getattr(device, "build_config", None)
            if builder is not None:
                out[name] = builder(apply=apply, **kwargs)
        return None if apply else out
