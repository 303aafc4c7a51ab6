"""Topology conversion: Converter.convert_tb on a 500-device testbed, with two references for scale.

The framework testbed is loaded once (500 devices, 4 interfaces each, 1,000 links joining them in
pairs); each round converts it into the system's objects. No peer does this same work, so no ratio is
printed; two references show where the time goes: a plain-Python walk of the same framework objects
that copies every instance dictionary into nested dicts (the least reading any conversion must do),
and the system's constructors alone creating the same objects without carrying anything over.
"""
import sys
import warnings

from data import figure, measure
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


def main():
    warnings.simplefilter("ignore")
    fw = loader.load(description())
    conv = measure(lambda: Converter.convert_tb(fw), REPEAT)
    tb = conv.result
    n_links = len(list(tb.links))
    assert len(tb.devices) == DEVICES and n_links == DEVICES * INTERFACES // 2
    plain = measure(lambda: plain_walk(fw), REPEAT)
    assert len(plain.result["devices"]) == DEVICES and len(plain.result["links"]) == n_links
    ctor = measure(lambda: constructors_only(fw), REPEAT)
    assert len(ctor.result.devices) == DEVICES and len(list(ctor.result.links)) == n_links
    print("Converter.convert_tb: %d devices, %d interfaces, %d links (medians, [fastest-slowest run])"
          % (DEVICES, DEVICES * INTERFACES, n_links))
    figure("convert_tb", conv, "%.1f us per device with its interfaces" % (conv.median / DEVICES * 1e6))
    figure("constructors alone (same objects)", ctor,
           "the conversion's own work (attributes, managers, credentials, links): %.1f ms"
           % (max(conv.median - ctor.median, 0) * 1e3))
    figure("plain dict walk of the same testbed", plain, "reading only, no objects built")
    return 0


if __name__ == "__main__":
    sys.exit(main())
