"""A plain testscript that runs a trigger and a verification by name, without a harness job.

The testcase's section hands the names to `run_pelorin_sdk`, which loads each one from the trigger
and verification datafiles and runs it as one step of the section: the example trigger
`TriggerShutNoShutEthernet` (shut Ethernet1/1 of the recorded router R1 and bring it back up), then
the verification `VerifyInterfacesUp` (its interfaces are up again).

Run it with `python examples/standalone_trigger.py [testbed.yaml]`. The datafiles come from the
command line (`-trigger_datafile FILE -verification_datafile FILE`); without them the example's
own datafiles in examples/harness/ are used. It exits non-zero when the run does not pass.
"""
import os
import sys

from olvane.caseloom import Testcase, test
from olvane.caseloom.main import main as run_testscript
from pelorin.conf import Pelorin
from pelorin.harness.standalone import run_pelorin_sdk

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = ["TriggerShutNoShutEthernet", "VerifyInterfacesUp"]


class ShutNoShutR1(Testcase):
    """Disturb R1's uplink and check that it recovers."""

    @test
    def trigger_and_verify(self, steps):
        """One step per loaded trigger or verification testcase."""
        run_pelorin_sdk(self, steps, TESTS, uut="R1")


def with_example_datafiles(argv):
    """The command line, with the example's datafiles where it names none."""
    argv = list(argv)
    flags = {"-trigger_datafile": "trigger_datafile.yaml",
             "-verification_datafile": "verification_datafile.yaml"}
    if os.environ.get("OLVANE_CLI_STYLE", "legacy") != "legacy":
        flags = {"--" + flag[1:].replace("_", "-"): name for flag, name in flags.items()}
    for flag, name in flags.items():
        if flag not in argv:
            argv += [flag, os.path.join(HERE, "harness", name)]
    return argv


if __name__ == "__main__":
    argv = sys.argv[1:]
    testbed_file = os.path.join(HERE, "testbed.yaml")
    if argv and not argv[0].startswith("-"):
        testbed_file = argv.pop(0)
    sys.argv = with_example_datafiles(sys.argv[:1] + argv)
    result = run_testscript(testbed=Pelorin.init(testbed_file))
    sys.exit(0 if result else 1)
