"""The parse command's own cost: 400 commands from a recording on one device, with an output directory.

The command (`pelorin parse <400 commands> --output DIR`) against the parser's own `Device.parse` of the
same 400 commands on the same connected device: the difference is what the command adds per command
(the console capture, the parsed JSON file, the summary lines, the logger bookkeeping). Both sides
answer the same commands and the check below asserts that each parsed file is byte for byte
`json.dumps(parse result + "_exclude", sort_keys=True, indent=2)`. Peak memory of one run of each.
"""
import json
import logging
import os
import shutil
import sys
import tempfile

import yaml

from data import compare, goal, goals_status, megabytes, measure_pair, peak_memory
import pelorin.cli.commands.parser as parser_module
from pelorin.cli.commands.parser import ParserCommand
from pelorin.conf import Pelorin
from pelorin.libs.parser.utils import get_parser_exclude

COMMANDS = 400
REPEAT = 5

INTERFACE = """Ethernet{slot}/{port} is up, line protocol is up
  Description: link {n}
  Hardware: Ethernet, address 5254.0012.{n:04x}
  Internet address 10.{slot}.{port}.1/24
  MTU 1500 bytes, bandwidth 1000000 kbit
  Duplex full, speed 1000 Mb/s
  Input: {n}0345 packets, {n}5430211 bytes, 0 errors
  Output: {n}8220 packets, {n}4502110 bytes, 0 errors
"""


def build(tmp):
    commands = {}
    names = []
    for n in range(COMMANDS):
        slot, port = n // 48 + 1, n % 48 + 1
        name = "show interfaces Ethernet%d/%d" % (slot, port)
        commands[name] = INTERFACE.format(slot=slot, port=port, n=n + 1)
        names.append(name)
    recording = os.path.join(tmp, "rec.yaml")
    with open(recording, "w") as fh:
        yaml.safe_dump({"hostname": "R1", "os": "moraine", "prompt": "R1#", "commands": commands}, fh)
    testbed = os.path.join(tmp, "testbed.yaml")
    with open(testbed, "w") as fh:
        yaml.safe_dump({"testbed": {"name": "bench"}, "devices": {"R1": {
            "os": "moraine", "type": "router",
            "connections": {"replay": {"protocol": "replay", "recording": recording}}}}}, fh)
    return testbed, names


def main():
    tmp = tempfile.mkdtemp(prefix="pelorin-bench-parse-")
    testbed_file, names = build(tmp)
    testbed = Pelorin.init(testbed_file)
    device = testbed.devices["R1"]
    device.connect(log_stdout=False)
    # the command loads the same, already connected testbed: both sides parse on one connection
    parser_module.Pelorin = type("Loaded", (), {"init": staticmethod(lambda path: testbed)})
    runs = []

    def command():
        # every run writes into a directory of its own, as a user's run does
        out = os.path.join(tmp, "out%d" % len(runs))
        runs.append(out)
        cmd = ParserCommand()
        args = cmd.parse_args(names + ["--testbed-file", testbed_file, "--output", out, "-q"])
        cmd.loglevel = logging.WARNING
        cmd.run(args)
        return out

    def parse_alone():
        return [device.parse(name) for name in names]

    ours, theirs = measure_pair(command, parse_alone, repeat=REPEAT)
    out = ours.result
    for name, parsed in zip(names, theirs.result):
        expected = dict(parsed)
        expected["_exclude"] = get_parser_exclude(name, device)
        path = os.path.join(out, "R1_%s_parsed.txt" % name.replace(" ", "-").replace("/", "-"))
        with open(path) as fh:
            assert fh.read() == json.dumps(expected, sort_keys=True, indent=2), path
    per_ours = type(ours)([t / COMMANDS for t in ours.times])
    per_theirs = type(theirs)([t / COMMANDS for t in theirs.times])
    compare("parse command, per command (%d, --output)" % COMMANDS, per_ours, per_theirs, "Device.parse",
            note="overhead %.2fx the parse alone; goal at most 1.5x: %s"
            % (per_ours.median / per_theirs.median,
               goal(per_ours.median <= 1.5 * per_theirs.median, "parse command overhead")))
    mem_ours, _ = peak_memory(command)
    mem_theirs, _ = peak_memory(parse_alone)
    print("  %-40s pelorin %-22s Device.parse %s" % ("peak memory, one run", megabytes(mem_ours),
                                                      megabytes(mem_theirs)))
    device.disconnect_all()
    shutil.rmtree(tmp)
    return goals_status()


if __name__ == "__main__":
    sys.exit(main())
