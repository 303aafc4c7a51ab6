"""SDK plug-in library: `TriggerDeviceNotFound`, the testcase that stands for a datafile entry's
device that the testbed lacks."""

from olvane.caseloom import test
from pelorin.harness.base import Trigger

__all__ = ("TriggerDeviceNotFound",)


class TriggerDeviceNotFound(Trigger):
    """Stands in the run for an entry whose device the testbed does not hold."""

    @test
    def device_not_found(self):
        """The entry's device is not in the testbed: nothing can run on it."""
        device = self.uid.split(".", 1)[-1]
        self.skipped("Device '%s' is not in the testbed" % device)
