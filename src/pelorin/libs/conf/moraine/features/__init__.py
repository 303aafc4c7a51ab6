"""Configuration features of the sample moraine operating system."""

from .ospf import Ospf, OspfArea, OspfInterface

__all__ = ("Ospf", "OspfArea", "OspfInterface")
