"""Stand-in: pelorin.harness.base, the bases of harness testcases: `Trigger`, the verification
testcases (`TestcaseVerification`, `TestcaseVerificationOps`, `TestcaseVerificationCallable`) and the
trigger `Template`."""

from olvane.caseloom import Testcase, test

__all__ = ("Trigger", "Template", "TestcaseVerification", "TestcaseVerificationOps",
           "TestcaseVerificationCallable")


class Trigger(Testcase):
    """A trigger testcase: it acts on the device under test (`uut`); its local verifications run
    around its sections."""


class Template(Trigger):
    """The base of trigger templates: a trigger whose sections a concrete trigger fills in."""


class TestcaseVerification(Testcase):
    """A verification testcase: `child` is what the datafile entry's source names; `verify`
    checks it on the device under test."""

    child = None

    def _check(self, uut, parser_kwargs):
        raise NotImplementedError

    @test
    def verify(self, section, uut, parser_kwargs=None):
        """Verify the device's state."""
        try:
            output = self._check(uut, dict(parser_kwargs or {}))
        except Exception as exc:  # the verification's own failure is this section's result
            # a verification made by name is known by that name, not by its template
            name = self.__dict__.get("verification") or getattr(self.child, "__name__", self.child)
            section.failed("Verification %s failed on %s: %s" % (name, uut.name, exc),
                           from_exception=exc)
        section.parameters["output"] = output


class TestcaseVerificationCallable(TestcaseVerification):
    """A verification whose source is a function: it is called with the device and the entry's
    parser arguments; an exception fails it."""

    def _check(self, uut, parser_kwargs):
        return type(self).child(uut, **parser_kwargs)


class TestcaseVerificationOps(TestcaseVerification):
    """A verification whose source is an ops feature: the feature is learned on the device.

    A verification made by name (`verification` set, `child` the trigger `Template`) takes its
    source and parameters from that entry of the testscript's verification datafile, for the
    device's own `devices_attributes`, with the testcase's own `parameters` (those of the call
    that made it) over the entry's: an ops feature is learned, a function is called."""

    def _check(self, uut, parser_kwargs):
        name = self.__dict__.get("verification")
        if name is not None and self.__dict__.get("child") is Template:
            return self._check_named(name, uut, parser_kwargs)
        feature = type(self).child(device=uut)
        feature.learn(**parser_kwargs)
        return feature

    def _check_named(self, name, uut, parser_kwargs):
        import collections
        from pelorin.harness.utils import load_class
        entry = self.testscript.verifications[name]
        layer = (entry.get("devices_attributes") or {}).get(uut.name) or {}
        view = collections.ChainMap(layer, entry)
        target = load_class(view, uut)
        kwargs = dict(view.get("parameters") or {})
        # the testcase's own table only: a key of the testscript's must not show through
        own = dict.get(self.parameters, "parameters")
        if isinstance(own, dict):
            kwargs.update(own)
        kwargs.update(parser_kwargs)
        if isinstance(target, type):
            feature = target(device=uut)
            feature.learn(**kwargs)
            return feature
        return target(uut, **kwargs)
