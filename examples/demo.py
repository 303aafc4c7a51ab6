"""The main job on the bundled example testbed.

First parses a recorded show output with the sample parser class of examples/parsers/. Then loads
examples/testbed.yaml (a recorded `moraine` router and this machine as a `linux` server), connects to
both devices, parses a few show commands on each and prints the parsed dictionaries as JSON. Then runs
the `pelorin` program as a user would, in a new directory that it keeps and names at the end (the
run directory the job prints lies inside it):

    pelorin parse all --testbed-file testbed.yaml --output parsed      every parser on every device
    pelorin learn interface --testbed-file testbed.yaml --output learn1
    pelorin learn interface --testbed-file testbed.yaml --output learn2
    pelorin diff learn1 learn2                                         what changed between the two
    pelorin run examples/harness/job.py --testbed-file testbed.yaml    the example harness job

Run it with `make demo`, or `python examples/demo.py [testbed.yaml]`.
"""
import json
import os
import subprocess
import sys
import tempfile

from pelorin.conf import Pelorin

HERE = os.path.dirname(os.path.abspath(__file__))
# the program as installed beside this interpreter
PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")
JOB = os.path.join(HERE, "harness", "job.py")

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
    testbed_file = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(HERE, "testbed.yaml"))
    testbed = Pelorin.init(testbed_file)
    for name, device in sorted(testbed.devices.items()):
        device.connect(log_stdout=False)
        try:
            for command in COMMANDS.get(device.os, []):
                parsed = device.parse(command)
                print("=== %s: %s" % (name, command))
                print(json.dumps(parsed, indent=2, sort_keys=True))
        finally:
            device.disconnect()
    return program(testbed_file)


def pelorin(*args, passed=(0,)):
    """Run the program; stop the demo when a command fails (its exit status is not one of `passed`)."""
    print("\n=== $ pelorin %s" % " ".join(_quoted(a) for a in args), flush=True)
    status = subprocess.call([PELORIN] + list(args))
    if status not in passed:
        raise SystemExit("pelorin %s: exit status %d" % (args[0], status))


def _quoted(text):
    return text if text and all(c.isalnum() or c in "-_./=:" for c in text) else repr(text)


def listing(folder):
    print("=== files in %s/:" % folder)
    for name in sorted(os.listdir(folder)):
        print("    %s" % name)


def program(testbed_file):
    """The program's commands, in a new directory (short relative paths in the summaries). The
    directory is kept: the commands' summaries and the job's report name files in it."""
    here = os.getcwd()
    work = tempfile.mkdtemp(prefix="pelorin-demo-")
    os.chdir(work)
    try:
        pelorin("parse", "all", "--testbed-file", testbed_file, "--output", "parsed")
        listing("parsed")
        for run in ("learn1", "learn2"):
            pelorin("learn", "interface", "--testbed-file", testbed_file, "--output", run)
        listing("learn1")
        # diff exits 1 when the two runs learnt different data (counters move): not a failure
        pelorin("diff", "learn1", "learn2", passed=(0, 1))
        if os.path.exists(JOB):
            pelorin("run", JOB, "--testbed-file", testbed_file)
        else:
            # the harness itself, with the example datafiles given on the command line
            datafiles = os.path.join(HERE, "harness")
            pelorin("run", "--testbed-file", testbed_file,
                    "--trigger-datafile", os.path.join(datafiles, "trigger_datafile.yaml"),
                    "--verification-datafile", os.path.join(datafiles, "verification_datafile.yaml"),
                    "--subsection-datafile", os.path.join(datafiles, "subsection_datafile.yaml"),
                    "--trigger-uids", "Or('TriggerShutNoShutEthernet')",
                    "--verification-uids", "Or('VerifyInterfacesUp', 'VerifyInterfaceOps')")
    finally:
        os.chdir(here)
        print("\n=== the demo's files are kept in %s (remove it when done)" % work, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
