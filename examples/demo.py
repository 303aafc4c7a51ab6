"""The main job on the bundled example testbed.

Loads examples/testbed.yaml (a recorded `moraine` router and this machine as a `linux` server),
connects to both devices, parses a few show commands on each and prints the parsed dictionaries as
JSON. Run it with `make demo`, or `python examples/demo.py [testbed.yaml]`.
"""
import json
import os
import sys

from pelorin.conf import Pelorin

HERE = os.path.dirname(os.path.abspath(__file__))

COMMANDS = {
    "moraine": ["show version", "show ip interface brief", "show ip route"],
    "linux": ["uname -a", "ip -o addr", "ip route"],
}


def main(argv):
    testbed = Pelorin.init(argv[1] if len(argv) > 1 else os.path.join(HERE, "testbed.yaml"))
    for name, device in sorted(testbed.devices.items()):
        device.connect(log_stdout=False)
        try:
            for command in COMMANDS.get(device.os, []):
                parsed = device.parse(command)
                print("=== %s: %s" % (name, command))
                print(json.dumps(parsed, indent=2, sort_keys=True))
        finally:
            device.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
