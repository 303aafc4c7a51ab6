"""Configuration plug-in library: the extended Device, Interface and Testbed classes created in place of the object-model bases."""

# forgets which operating systems have classes of their own (see _oslookup)
from ._oslookup import clear_cache as clear_class_cache  # noqa: F401
