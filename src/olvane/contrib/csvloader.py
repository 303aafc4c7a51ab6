"""Stand-in: olvane.contrib.csvloader, a topology-loader plug-in that writes a testbed file from a
CSV inventory (source name "csv")."""

import argparse
import csv
import os
import sys

import yaml

__all__ = ("CsvLoader",)

COLUMNS = ("hostname", "os", "type", "protocol", "ip")
OPTIONAL = ("port", "platform")


class CsvLoader(object):
    """`pelorin create testbed csv --output testbed.yaml --inventory devices.csv`.

    The inventory has a header line naming at least the columns hostname, os, type, protocol and
    ip (port and platform are optional); one device per line. Credentials are not read: the
    testbed file leaves them to the user. The loader's own options are read from the process's
    arguments, where the create command leaves what it does not know."""

    def __init__(self, argv=None):
        parser = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
        parser.add_argument("--inventory", default=None, metavar="FILE", help="the CSV inventory")
        parser.add_argument("--testbed-name", default=None, help="name of the testbed")
        options, _ = parser.parse_known_args(sys.argv[1:] if argv is None else argv)
        if not options.inventory:
            raise ValueError("The csv source reads its devices from a CSV file: give --inventory FILE")
        self.inventory = options.inventory
        self.testbed_name = options.testbed_name
        self.devices = {}
        self.output = None

    def load(self):
        with open(self.inventory, newline="") as fh:
            reader = csv.DictReader(fh)
            missing = [c for c in COLUMNS if c not in (reader.fieldnames or ())]
            if missing:
                raise ValueError("%s: missing column(s) %s" % (self.inventory, ", ".join(missing)))
            devices = {}
            for line, row in enumerate(reader, start=2):
                values = {k: (row.get(k) or "").strip() for k in COLUMNS + OPTIONAL}
                empty = [c for c in COLUMNS if not values[c]]
                if empty:
                    raise ValueError("%s, line %d: empty %s" % (self.inventory, line, ", ".join(empty)))
                name = values["hostname"]
                if name in devices:
                    raise ValueError("%s, line %d: device '%s' listed twice" % (self.inventory, line, name))
                connection = {"protocol": values["protocol"], "ip": values["ip"]}
                if values["port"]:
                    if not values["port"].isdigit():
                        raise ValueError("%s, line %d: port '%s' is not a number"
                                         % (self.inventory, line, values["port"]))
                    connection["port"] = int(values["port"])
                device = {"os": values["os"], "type": values["type"],
                          "connections": {"cli": connection}}
                if values["platform"]:
                    device["platform"] = values["platform"]
                devices[name] = device
        if not devices:
            raise ValueError("%s lists no device" % self.inventory)
        self.devices = devices
        return devices

    def to_testbed_file(self, output):
        """Write the testbed file; an existing file is left alone (FileExistsError)."""
        devices = self.load()
        name = self.testbed_name or os.path.splitext(os.path.basename(self.inventory))[0]
        text = yaml.safe_dump({"testbed": {"name": name}, "devices": devices},
                              default_flow_style=False, sort_keys=False)
        with open(output, "x") as fh:
            fh.write(text)
        self.output = output

    def print_result(self):
        print("Testbed file generated: %s (%d device%s: %s)" % (
            self.output, len(self.devices), "" if len(self.devices) == 1 else "s", ", ".join(self.devices)))
