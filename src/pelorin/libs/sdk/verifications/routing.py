"""SDK plug-in library: `verify_routes_present`, a verification on the ops feature `routing`."""

__all__ = ("verify_routes_present",)


def verify_routes_present(device, routes=(), vrf="default", address_family="ipv4", **kwargs):
    """Pass when every named route is in the routing table of `vrf`; return the table's routes."""
    info = device.learn("routing").info
    table = (info.get("vrf", {}).get(vrf, {}).get("address_family", {})
             .get(address_family, {}).get("routes", {}))
    missing = [route for route in routes if route not in table]
    if missing:
        raise AssertionError("Routes missing on %s (vrf %s): %s" % (device.name, vrf, ", ".join(missing)))
    return sorted(table)
