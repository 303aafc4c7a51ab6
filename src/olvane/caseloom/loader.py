"""Stand-in: olvane.caseloom.loader, loading a testscript from a file path, a module or a module name."""

import importlib
import importlib.util
import os
import sys
import types

__all__ = ("load_module", "ScriptLoader")


def load_module(testable):
    """The module of a testable: a module object, a path to a Python file, or a module name
    ("__main__" is the running program)."""
    if isinstance(testable, types.ModuleType):
        return testable
    if not isinstance(testable, str):
        raise TypeError("A testable is a module, a file path or a module name, not %r" % (testable,))
    if os.path.isfile(testable):
        path = os.path.abspath(testable)
        name = os.path.splitext(os.path.basename(path))[0]
        loader = importlib.machinery.SourceFileLoader(name, path)
        spec = importlib.util.spec_from_file_location(name, path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        known = sys.modules.get(name)
        if known is None or getattr(known, "__file__", None) == path:
            sys.modules[name] = module
        spec.loader.exec_module(module)
        return module
    if testable in sys.modules:
        return sys.modules[testable]
    try:
        return importlib.import_module(testable)
    except ImportError as exc:
        raise ImportError("Cannot load the testable '%s': no such file or module" % testable) from exc


class ScriptLoader(object):
    """Loads a testable and wraps it in a testscript object."""

    script_class = None

    def load(self, testable, uid=None, reporter=None):
        from .script import TestScript
        cls = self.script_class or TestScript
        return cls(load_module(testable), uid=uid, reporter=reporter)
