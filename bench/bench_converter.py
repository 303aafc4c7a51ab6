"""Topology conversion: Converter.convert_tb on a 500-device testbed against a plain dict walk.

The framework testbed is loaded once (500 devices, 4 interfaces each, 1,000 links joining them in
pairs); each round converts it into the system's objects. The plain-Python reference walks the
same framework objects and copies every instance dictionary into nested dicts (devices with their
interfaces, links with the names of their interfaces): the least work any conversion must do.
"""
import sys
import warnings

from data import best_with_result
from olvane.topology import loader
from pelorin.conf.utils.converter import Converter

DEVICES = 500
INTERFACES = 4
REPEAT = 5


def description():
    devices, topology = {}, {}
    for n in range(DEVICES):
        name = "R%d" % n
        devices[name] = {"os": "moraine", "type": "router",
                         "connections": {"local": {"protocol": "local"}},
                         "custom": {"execute_timeout": 30, "site": "lab%d" % (n % 7)}}
        interfaces = {}
        for i in range(INTERFACES):
            peer = n ^ 1  # devices 2k and 2k+1 are joined by INTERFACES links
            link = "l%d-%d-%d" % (min(n, peer), max(n, peer), i)
            interfaces["Ethernet1/%d" % i] = {"type": "ethernet", "link": link,
                                              "ipv4": "10.%d.%d.%d/31" % (n // 250, n % 250, i)}
        topology[name] = {"interfaces": interfaces}
    return {"testbed": {"name": "big"}, "devices": devices, "topology": topology}


def plain_walk(fw):
    out = {"name": fw.name, "devices": {}, "links": {}}
    for name, dev in fw.devices.items():
        d = {k: v for k, v in vars(dev).items() if k not in ("interfaces", "connectionmgr")}
        d["interfaces"] = {iname: dict(vars(iface)) for iname, iface in dev.interfaces.items()}
        out["devices"][name] = d
    for link in fw.links:
        entry = {k: v for k, v in vars(link).items() if k != "interfaces"}
        entry["interfaces"] = [(i.device.name, i.name) for i in link.interfaces]
        out["links"][link.name] = entry
    out.update({k: v for k, v in vars(fw).items() if k not in ("devices", "__links__")})
    return out


def constructors_only(fw):
    """Just the system objects the conversion creates, without carrying anything over."""
    from pelorin.conf.base.device import Device
    from pelorin.conf.base.interface import BaseInterface
    from pelorin.conf.base.link import Link
    from pelorin.conf.base.testbed import Testbed
    tb = Testbed(name=fw.name)
    for name, dev in fw.devices.items():
        device = Device(name=name, aliases=[dev.alias], testbed=tb, os=dev.os)
        for iface in dev.interfaces.values():
            BaseInterface(aliases=[iface.alias], name=iface.name, type=iface.type, device=device)
    for link in fw.links:
        Link(name=link.name, aliases=[link.alias], testbed=tb)
    return tb


def best(fn):
    return best_with_result(fn, REPEAT)


def main():
    warnings.simplefilter("ignore")
    fw = loader.load(description())
    t_conv, tb = best(lambda: Converter.convert_tb(fw))
    assert len(tb.devices) == DEVICES and len(list(tb.links)) == DEVICES * INTERFACES // 2
    t_plain, out = best(lambda: plain_walk(fw))
    assert len(out["devices"]) == DEVICES
    t_ctor, _ = best(lambda: constructors_only(fw))
    n_ifaces = DEVICES * INTERFACES
    print("Converter.convert_tb: %d devices, %d interfaces, %d links" % (DEVICES, n_ifaces, len(list(tb.links))))
    print("  convert_tb      %8.1f ms  (%.1f us per device with its interfaces)"
          % (t_conv * 1e3, t_conv / DEVICES * 1e6))
    print("  plain dict walk %8.1f ms" % (t_plain * 1e3))
    print("  of which the system's constructors alone take %.1f ms; the conversion's own work "
          "(attribute transfer, manager hand-over, credentials, link wiring) %.1f ms, %.1fx the walk"
          % (t_ctor * 1e3, (t_conv - t_ctor) * 1e3, max(t_conv - t_ctor, 0) / t_plain))
    print("  ratio           %8.1fx  (the converter builds the system's objects: devices with their"
          " connection managers, interfaces, links)" % (t_conv / t_plain))
    return 0


if __name__ == "__main__":
    sys.exit(main())
