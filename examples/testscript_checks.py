"""A testscript-style check of the example testbed: wait for show-output checks, pick free names and
addresses for new interfaces.

Loads examples/testbed.yaml (the recorded `moraine` router R1 and this machine as a `linux` server),
connects both, and then, per device:
  - waits with a Prerequisite until its oper_check checks hold (interface state, kernel name);
  - asks InterfaceName for a free loopback name and Ip for a test network and addresses for it.
Run it with `python examples/testscript_checks.py [testbed.yaml]`; it prints what it checked and picked
and exits non-zero when a check fails.
"""
import os
import sys

import pelorin.libs.parser.linux.textmine  # noqa: F401  (linux expressions and commands)
import pelorin.libs.parser.moraine.textmine  # noqa: F401  (moraine expressions and commands)
from pelorin.conf import Pelorin
from pelorin.conf.base.sprinkler import InterfaceName, Ip
from pelorin.textmine import oper_check, oper_fill
from pelorin.textmine.core import ext_dictio
from pelorin.truthkit import PredicateTestedFalseSignal, Prerequisite

HERE = os.path.dirname(os.path.abspath(__file__))


def checks_for(device):
    """The checks that must hold on `device` before new interfaces are configured."""
    if device.os == "moraine":
        return [oper_check(device, "interfaces", [("intf.name", "Ethernet1/1"), ("intf.oper_status", "up"),
                                                  ("intf.protocol", "up")], refresh_cache=True),
                oper_check(device, "interfaces", [("intf.name", "Loopback0"), ("intf.ipv4", "192.0.2.1/32")]),
                oper_check(device, "version", [("version.hostname", "R1")], refresh_cache=True)]
    return [oper_check(device, "uname", [("uname.kernel_name", os.uname().sysname)], refresh_cache=True),
            oper_check(device, "links", [("link.name", "lo"), ("link.state", ("UNKNOWN", "UP"))],
                       refresh_cache=True)]


def main(argv):
    testbed = Pelorin.init(argv[1] if len(argv) > 1 else os.path.join(HERE, "testbed.yaml"))
    networks = Ip("10.99.0.0", "24")
    failures = 0
    for name, device in sorted(testbed.devices.items()):
        device.connect(log_stdout=False)
        try:
            ready = Prerequisite(checks_for(device), timeout=10)
            try:
                ready.assert_test("%s is not ready" % name)
            except PredicateTestedFalseSignal as signal:
                failures += 1
                print(signal)
                continue
            print("=== %s: ready after %.2f s" % (name, ready.last_elapsed_time))
            loopback = InterfaceName.loopback(device, "Loopback" if device.os == "moraine" else "lo")
            address = networks.next_ip()
            print("    new interface %s with %s in %s" % (loopback, address, networks.network))
            networks.next_network()
            if device.os == "linux":
                mtu = oper_fill(device, "links", [("link.name", "lo"), ("link.mtu", None)])
                if mtu():
                    print("    lo has MTU %s" % ext_dictio[device.name]["link.mtu"])
        finally:
            device.disconnect()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
