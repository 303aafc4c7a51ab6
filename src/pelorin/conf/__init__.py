"""Stand-in: pelorin.conf, the testbed loader `Pelorin` (init loads a testbed file into the system's objects)."""

__all__ = ("Pelorin",)


class Pelorin(object):
    """The testbed loader: `Pelorin.init(testbed)` returns the system's testbed."""

    @classmethod
    def init(cls, testbed):
        """Load `testbed` and return the system's `Testbed`.

        `testbed` is the path of a testbed YAML file, or its already decoded dictionary: the
        framework's topology loader reads and checks it (its errors name the file and the item)
        and the converter turns the framework objects into the system's devices, interfaces and
        links. A framework testbed is converted as it is; a system testbed is returned unchanged."""
        # imported here: the package init is loaded by every configuration module below it
        from olvane.topology import loader
        from olvane.topology.testbed import Testbed as FrameworkTestbed
        from pelorin.conf.base.testbed import Testbed
        from pelorin.conf.utils.converter import Converter

        if isinstance(testbed, Testbed):
            return testbed
        if not isinstance(testbed, FrameworkTestbed):
            testbed = loader.load(testbed)
        return Converter.convert_tb(testbed)
