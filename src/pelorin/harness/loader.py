"""Stand-in: pelorin.harness.loader, `PelorinLoader`, which loads a testable as a harness testscript."""

from olvane.caseloom.loader import ScriptLoader

__all__ = ("PelorinLoader",)


class PelorinLoader(ScriptLoader):
    """Loads a testable (file path, module or module name) into a harness `TestScript`."""

    def load(self, testable, uid=None, reporter=None):
        from pelorin.harness.script import TestScript
        from olvane.caseloom.loader import load_module
        return TestScript(load_module(testable), uid=uid, reporter=reporter)
