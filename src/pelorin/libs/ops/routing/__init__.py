"""Ops feature routing: the routing table of every VRF of a device."""
