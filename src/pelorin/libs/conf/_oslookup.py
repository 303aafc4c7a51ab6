"""Lookup of the operating-system-specific class of a configuration plug-in package."""

import importlib
import sys

# (package, os name) -> the module `<package>.<os name>`, or None when the package has none. A miss
# is kept as well: without it every object of an os that has no module of its own would search the
# file system again. An entry holds while `sys.modules` agrees with it (a module imported or
# removed since is looked up afresh); `clear_cache()` forgets them all.
_modules = {}


def clear_cache():
    """Forget every module found or missed, so that the next lookup imports again (after a module
    file was added at run time, call `importlib.invalidate_caches()` as well)."""
    _modules.clear()


def _os_module(package, os_name):
    name = "%s.%s" % (package, os_name)
    key = (package, os_name)
    current = sys.modules.get(name)
    if key in _modules:
        known = _modules[key]
        if known is current:
            return known
    try:
        module = importlib.import_module(name)
    except ModuleNotFoundError as e:
        # only the module itself missing means "no such module"; a module that it imports and
        # that is missing is an error inside an existing module
        if e.name == name or (e.name is not None and name.startswith(e.name + ".")):
            _modules[key] = None
            return None
        raise
    _modules[key] = module
    return module


def os_class(package, os_name, attr, base):
    """`attr` of the module `<package>.<os_name>` when that module exists and the attribute derives
    from `base`; None otherwise. Errors inside an existing module propagate (and are looked up
    again next time)."""
    if not isinstance(os_name, str) or not os_name.isidentifier():
        return None
    module = _os_module(package, os_name)
    if module is None:
        return None
    cls = getattr(module, attr, None)
    if isinstance(cls, type) and issubclass(cls, base):
        return cls
    return None
