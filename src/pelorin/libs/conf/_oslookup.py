"""Lookup of the operating-system-specific class of a configuration plug-in package."""

import importlib


def os_class(package, os_name, attr, base):
    """`attr` of the module `<package>.<os_name>` when that module exists and the attribute derives
    from `base`; None otherwise. Errors inside an existing module propagate."""
    if not isinstance(os_name, str) or not os_name.isidentifier():
        return None
    name = "%s.%s" % (package, os_name)
    try:
        module = importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name is not None and name.startswith(e.name):
            return None
        raise
    cls = getattr(module, attr, None)
    if isinstance(cls, type) and issubclass(cls, base):
        return cls
    return None
