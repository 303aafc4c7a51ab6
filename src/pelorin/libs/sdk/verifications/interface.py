"""SDK plug-in library: `verify_interfaces_up`, a verification on the ops feature `interface`."""

__all__ = ("verify_interfaces_up",)


def verify_interfaces_up(device, interfaces=None, **kwargs):
    """Pass when each named interface (each enabled one when none are named) is up; return their
    operational states."""
    info = device.learn("interface").info
    names = interfaces or sorted(name for name, data in info.items() if data.get("enabled", True))
    states = {name: info.get(name, {}).get("oper_status") for name in names}
    down = sorted(name for name, state in states.items() if state != "up")
    if down:
        raise AssertionError("Interfaces not up on %s: %s" % (device.name, ", ".join(down)))
    return states
