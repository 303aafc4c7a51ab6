"""Extended interface of the configuration plug-in library."""

from pelorin.conf.base.interface import BaseInterface

from .._oslookup import os_class

__all__ = ("Interface",)


class Interface(BaseInterface):
    """An interface created as the class of its device's operating system
    (`<this package>.<os>.Interface`) when that exists."""

    def __new__(cls, *args, **kwargs):
        if cls is Interface:
            device = kwargs.get("device", args[2] if len(args) > 2 else None)
            cls = os_class(__name__, getattr(device, "os", None), "Interface", Interface) or cls
        return super().__new__(cls, *args, **kwargs)
