"""The main job on the bundled example testbed.

First parses a recorded show output with the sample parser class of examples/parsers/. Then loads
examples/testbed.yaml (a recorded `moraine` router and this machine as a `linux` server), connects to
both devices, parses a few show commands on each and prints the parsed dictionaries as JSON. Last,
runs the parse command (`pelorin parse all --testbed-file ... --output ...`) on every device of the
testbed, which writes the parsed, console and connection files into a temporary directory and logs
one boxed summary per device. Then runs the learn command (`pelorin learn interface --testbed-file ...
--output ...`), which learns the `interface` ops feature on every device, one worker process per
device, writes the ops, console and connection files into a temporary directory and logs one boxed
summary per device. Run it with `make demo`, or `python examples/demo.py [testbed.yaml]`.
"""
import json
import os
import sys
import tempfile

from olvane.cli.core import CLI
from pelorin.cli.commands.learn import LearnCommand
from pelorin.cli.commands.parser import ParserCommand
from pelorin.conf import Pelorin

HERE = os.path.dirname(os.path.abspath(__file__))

COMMANDS = {
    "moraine": ["show version", "show ip interface brief", "show ip route"],
    "linux": ["uname -a", "ip -o addr", "ip route"],
}


def parse_sample():
    sys.path.insert(0, os.path.join(HERE, "parsers"))
    try:
        from show_interfaces_brief import parse_recording
    finally:
        sys.path.pop(0)
    print("=== sample parser on examples/parsers/show_interfaces_brief.txt")
    print(json.dumps(parse_recording(), indent=2, sort_keys=True))


def main(argv):
    parse_sample()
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
    testbed_file = argv[1] if len(argv) > 1 else os.path.join(HERE, "testbed.yaml")
    return parse_command(testbed_file) or learn_command(testbed_file)


def parse_command(testbed_file):
    """The parse command on every device of the testbed, writing into a temporary directory."""
    testbed_file = os.path.abspath(testbed_file)
    here = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="pelorin-parse-") as tmp:
        os.chdir(tmp)  # short relative paths in the summaries
        try:
            print("=== in %s: pelorin parse all --testbed-file %s --output out" % (tmp, testbed_file), flush=True)
            status = CLI(prog="pelorin", commands=[ParserCommand]).main(
                ["parse", "all", "--testbed-file", testbed_file, "--output", "out"])
            print("=== files written:")
            for name in sorted(os.listdir("out")):
                print("    out/%s" % name)
        finally:
            os.chdir(here)
        return status


def learn_command(testbed_file):
    """The learn command: the `interface` feature on every device, into a temporary directory."""
    testbed_file = os.path.abspath(testbed_file)
    here = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="pelorin-learn-") as tmp:
        os.chdir(tmp)  # short relative paths in the summaries
        try:
            print("=== in %s: pelorin learn interface --testbed-file %s --output out" % (tmp, testbed_file),
                  flush=True)
            status = CLI(prog="pelorin", commands=[LearnCommand]).main(
                ["learn", "interface", "--testbed-file", testbed_file, "--output", "out"])
            print("=== files written:")
            for name in sorted(os.listdir("out")):
                print("    out/%s" % name)
        finally:
            os.chdir(here)
        return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
