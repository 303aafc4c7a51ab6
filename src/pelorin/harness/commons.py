"""Stand-in: pelorin.harness.commons, the section wrappers that harness datafiles name (connect,
disconnect, configure, check_config, check_post_config and the traffic sections run the bodies of
`pelorin.harness._stagework`) and `ProfileSystem`."""

from olvane.caseloom import subsection
from pelorin.harness import _stagework
from pelorin.harness.utils import get_url

__all__ = ("connect", "disconnect", "configure", "delete_plugin", "check_config", "check_post_config",
           "ProfileSystem", "initialize_traffic", "profile_traffic", "stop_traffic", "initialize_traffic_tcl",
           "stop_traffic_tcl")


def _prepare(testscript, testbed):
    """What the harness's datafile loading leaves on the testscript and its devices: without a
    mapping datafile every testbed device is mapped, and each mapped device's `mapping` holds the
    connection kinds of its entry."""
    if not getattr(testscript, "mapping_data", None):
        testscript.mapping_data = {"devices": {name: {} for name in testbed.devices}}
    if not getattr(testscript, "url", None):
        testscript.url = get_url()
    for name, entry in (testscript.mapping_data.get("devices") or {}).items():
        device = testbed.devices.get(name)
        if device is None or getattr(device, "mapping", None) or not isinstance(entry, dict):
            continue
        kinds = entry.get("mapping") or {}
        if isinstance(getattr(device, "mapping", None), dict):
            device.mapping.update(kinds)


@subsection
def connect(self, testbed, steps, parallel=True):
    """Connect to all the devices defined in mapping file"""
    _prepare(self.parent, testbed)
    _stagework.connect(self, testbed, steps, parallel)


@subsection
def disconnect(self, testbed, steps):
    """Disconnect to all the devices defined in mapping file"""
    _prepare(self.parent, testbed)
    _stagework.disconnect(self, testbed, steps)


@subsection
def configure(self, testbed, steps):
    """Configure the devices"""
    _prepare(self.parent, testbed)
    _stagework.configure(self, testbed, steps)


@subsection
def delete_plugin(self, testbed, testscript, steps):
    """Delete all the plugins associated with the device during the run"""
    _stagework.delete_plugin(self, testbed, testscript, steps)


def _documented(testscript):
    """The documentation base address, which the Tcl-driven traffic sections log."""
    if not getattr(testscript, "url", None):
        testscript.url = get_url()


@subsection
def initialize_traffic(self, testbed, steps):
    """Connect to traffic generator device, load configuration, start protocols and traffic"""
    _prepare(self.parent, testbed)
    _stagework.initialize_traffic(self, testbed, steps)


@subsection
def profile_traffic(self, testbed, steps):
    """Connect to traffic generator device, create traffic profile, compare to golden profile"""
    _prepare(self.parent, testbed)
    _stagework.profile_traffic(self, testbed, steps)


@subsection
def stop_traffic(self, testbed, steps):
    """Stop protocols and traffic on the traffic generators"""
    _prepare(self.parent, testbed)
    _stagework.stop_traffic(self, testbed, steps)


@subsection
def initialize_traffic_tcl(self, testbed, steps):
    """Connect to the Tcl-driven traffic generators and start their traffic"""
    _documented(self.parent)
    _stagework.initialize_traffic_tcl(self, testbed, steps)


@subsection
def stop_traffic_tcl(self, testbed, steps):
    """Stop the traffic of the Tcl-driven traffic generators"""
    _documented(self.parent)
    _stagework.stop_traffic_tcl(self, testbed, steps)
@subsection
def check_config(self, testbed, testscript, steps, devices=None):
    """Take snapshot of configuration for each devices"""
    _prepare(self.parent, testbed)
    _stagework.check_config(self, testbed, testscript, steps, devices)


@subsection
def check_post_config(self, testbed, testscript, steps, configs=None):
    """Verify the configuration for the devices has not changed"""
    _prepare(self.parent, testbed)
    _stagework.check_post_config(self, testbed, testscript, steps, configs)


class ProfileSystem(object):
    """The system profile of one pts feature, learned on the devices that the pts datafile lists:
    kept by the common setup (and compared with the golden snapshot), compared by the common
    cleanup."""

    @subsection
    def ProfileSystem(self, feature, container, testscript, testbed, steps):
        if not getattr(testscript, "url", None):
            testscript.url = get_url()
        _stagework.ProfileSystem.ProfileSystem(self, feature, container, testscript, testbed, steps)
