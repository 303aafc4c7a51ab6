"""Ops feature interface: the interfaces of a device, their state, addresses and counters."""
