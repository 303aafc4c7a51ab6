"""The example harness job: the harness on examples/testbed.yaml with the datafiles beside this file.

Run it with the job runner (`pelorin run examples/harness/job.py`). Options given on the command line
(for example `--trigger-uids`) take precedence over the settings below.

The job connects the devices, configures them (a template and copies from the testbed's file
server `http`: the job serves configs/ on a free port of that server's address for the length of
the run; the server's password is the environment variable PELORIN_FILESERVER_PASSWORD, or a
random one made for this run), snapshots their configuration and profiles them, starts traffic on
a simulated traffic generator (added to the testbed here: no chassis is reachable) and profiles
it, runs the triggers and verifications, then stops the traffic, compares the profile and the
configuration with those of the setup, removes its configuration and disconnects.
"""

import contextlib
import os
import secrets
import sys

from olvane.topology.credentials import SecretString
from olvane.utils.fileserver import FileServer
from pelorin.conf import Pelorin
from pelorin.conf.base.device import Device
from pelorin.harness.main import pelorinRun

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.dirname(HERE)
TESTBED = os.path.join(EXAMPLES, "testbed.yaml")
SERVED = os.path.join(HERE, "configs")
SERVER = "http"
# the simulated traffic generators of the run
GENERATORS = {"tg1": {"type": "tgn",
                      "connections": {"tgn": {"class": "pelorin.libs.trafficgen.TrafficGenerator"}}}}

# the longest the harness task may run before it is ended
MAX_RUNTIME = 600


def settings():
    """The run's settings besides the testbed: datafiles and selections."""
    return dict(mapping_datafile="job_mapping_datafile.yaml",
                subsection_datafile="job_subsection_datafile.yaml",
                config_datafile="config_datafile.yaml",
                pts_datafile="pts_datafile.yaml",
                pts_features=["show version"],
                trigger_datafile="trigger_datafile.yaml",
                verification_datafile="verification_datafile.yaml",
                filetransfer_protocol=SERVER,
                trigger_uids="TriggerShutNoShutEthernet",
                verification_uids="VerifyInterfacesUp VerifyInterfaceOps")


@contextlib.contextmanager
def file_server(testbed):
    """Serve configs/ on the testbed's file server address (a free port unless the address names
    one), the server entry completed with the port and this run's password."""
    entry = testbed.servers[SERVER]
    host, _, port = str(entry["address"]).partition(":")
    password = os.environ.get("PELORIN_FILESERVER_PASSWORD") or secrets.token_urlsafe(18)
    with FileServer(SERVED, host=host, port=int(port or 0), username=entry.get("username"),
                    password=password) as server:
        entry["address"] = server.address
        entry["password"] = SecretString(password)
        yield server


@contextlib.contextmanager
def in_directory(path):
    """Run from `path` (the datafiles name their templates and verifications relative to it)."""
    before = os.getcwd()
    added = path not in sys.path
    if added:
        sys.path.insert(0, path)
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(before)
        if added and path in sys.path:
            sys.path.remove(path)


def with_generators(testbed):
    for name, description in GENERATORS.items():
        if name not in testbed.devices:
            testbed.add_device(Device(name, **description))
    return testbed


def main(runtime=None):
    testbed = with_generators(Pelorin.init(getattr(runtime, "testbed", None) or TESTBED))
    with file_server(testbed), in_directory(HERE):
        return pelorinRun(testbed=testbed, max_runtime=MAX_RUNTIME, **settings())
