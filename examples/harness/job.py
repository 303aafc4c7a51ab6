"""The example harness job: the harness on examples/testbed.yaml with the datafiles beside this file.

Run it with the job runner (`pelorin run examples/harness/job.py`). Options given on the command line
(for example `--trigger-uids`) take precedence over the settings below.
"""

import os

from pelorin.harness.main import pelorinRun

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.dirname(HERE)

# the longest the harness task may run before it is ended
MAX_RUNTIME = 600


def datafile(name):
    return os.path.join(HERE, name)


def main(runtime=None):
    testbed = getattr(runtime, "testbed", None) or os.path.join(EXAMPLES, "testbed.yaml")
    return pelorinRun(testbed=testbed, max_runtime=MAX_RUNTIME,
                      mapping_datafile=datafile("mapping_datafile.yaml"),
                      subsection_datafile=datafile("subsection_datafile.yaml"),
                      trigger_datafile=datafile("trigger_datafile.yaml"),
                      verification_datafile=datafile("verification_datafile.yaml"),
                      trigger_uids="TriggerShutNoShutEthernet",
                      verification_uids="VerifyInterfacesUp VerifyInterfaceOps")
