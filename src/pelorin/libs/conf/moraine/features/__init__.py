"""Configuration features of the sample moraine operating system."""

from .ospf import Ospf

__all__ = ("Ospf",)
