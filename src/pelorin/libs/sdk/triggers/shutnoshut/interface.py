"""SDK plug-in library: `TriggerShutNoShutInterface`, which shuts one interface of the device under
test and restores it."""

from olvane.caseloom import cleanup, setup, test
from pelorin.harness.base import Trigger

__all__ = ("TriggerShutNoShutInterface",)


class TriggerShutNoShutInterface(Trigger):
    """Shut the interface named by the `interface` parameter, then bring it back up."""

    @setup
    def check_interface(self, uut, interface):
        """The interface must exist and be up before it is shut."""
        info = uut.learn("interface").info
        if interface not in info:
            self.skipped("Interface '%s' does not exist on '%s'" % (interface, uut.name))
        if info[interface].get("oper_status") != "up":
            self.skipped("Interface '%s' is not up on '%s'" % (interface, uut.name))

    @test
    def shut(self, uut, interface):
        """Shut the interface."""
        uut.configure(["interface %s" % interface, "shutdown"])

    @test
    def restore(self, uut, interface):
        """Bring the interface back up."""
        uut.configure(["interface %s" % interface, "no shutdown"])

    @cleanup
    def ensure_restored(self, uut, interface):
        """Leave the interface up whatever happened before."""
        uut.configure(["interface %s" % interface, "no shutdown"])
