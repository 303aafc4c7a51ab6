"""Stand-in: pelorin.harness.commons, the common sections that harness datafiles name (connect,
disconnect) and `ProfileSystem`, the section that takes a system profile of one feature."""

from olvane.caseloom import subsection

__all__ = ("connect", "disconnect", "ProfileSystem")


def _devices(testscript, section):
    names = section.parameters.get("devices")
    testbed = testscript.parameters["testbed"]
    if not names:
        return list(testbed.devices.values())
    return [testbed.devices[name] for name in names]


@subsection
def connect(self, testscript, section, steps):
    """Connect to the devices of the testbed (or those of the section's `devices` parameter)."""
    for device in _devices(testscript, section):
        with steps.start("Connecting to '%s'" % device.name):
            device.connect()


@subsection
def disconnect(self, testscript, section, steps):
    """Disconnect from the devices of the testbed (or those of the section's `devices`)."""
    for device in _devices(testscript, section):
        with steps.start("Disconnecting from '%s'" % device.name):
            device.disconnect()


class ProfileSystem(object):
    """The system profile of one feature: learned (an ops feature) or parsed (a show command) on the
    devices that the pts datafile lists, kept in the shared `container` under the feature."""

    @subsection
    def ProfileSystem(self, feature, container, testscript, steps):
        testbed = testscript.parameters["testbed"]
        entry = testscript.pts_data[feature]
        profile = container.setdefault(feature, {})
        for name in entry.get("devices", []):
            device = testbed.devices[name]
            with steps.start("Profiling '%s' on '%s'" % (feature, name)):
                if feature.startswith("show") or len(feature.split()) > 1:
                    profile[name] = device.parse(feature)
                else:
                    profile[name] = device.learn(feature)
