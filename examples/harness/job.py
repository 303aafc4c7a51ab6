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
import tempfile

import yaml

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


def datafile(name):
    return os.path.join(HERE, name)


def settings(testbed, directory):
    """The run's settings besides the testbed: datafiles and selections."""
    return dict(mapping_datafile=datafile("job_mapping_datafile.yaml"),
                subsection_datafile=datafile("job_subsection_datafile.yaml"),
                config_datafile=config_datafile(testbed, directory),
                pts_datafile=datafile("pts_datafile.yaml"),
                pts_features=["show version"],
                trigger_datafile=datafile("trigger_datafile.yaml"),
                verification_datafile=datafile("verification_datafile.yaml"),
                filetransfer_protocol=SERVER,
                trigger_uids="TriggerShutNoShutEthernet",
                verification_uids="VerifyInterfacesUp VerifyInterfaceOps")


def config_datafile(testbed, directory):
    """config_datafile.yaml, written into `directory` with the local files that it names (templates,
    a traffic generator's configuration) made absolute: the datafile names them relative to this
    directory. (Its `config` files of the other devices are paths on the file server.)"""
    with open(datafile("config_datafile.yaml")) as handle:
        data = yaml.safe_load(handle)
    for name, entries in (data.get("devices") or {}).items():
        device = testbed.devices.get(name)
        local = ("config",) if getattr(device, "type", None) == "tgn" else ("jinja2_config",)
        for entry in entries.values():
            for key in local:
                if entry.get(key) and not os.path.isabs(entry[key]):
                    entry[key] = datafile(entry[key])
    path = os.path.join(directory, "config_datafile.yaml")
    with open(path, "w") as handle:
        yaml.safe_dump(data, handle, sort_keys=False)
    return path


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
def importable(path):
    """Modules in `path` can be imported (the datafiles name verifications kept beside them)."""
    added = path not in sys.path
    if added:
        sys.path.insert(0, path)
    try:
        yield
    finally:
        if added and path in sys.path:
            sys.path.remove(path)


@contextlib.contextmanager
def run_directory(runtime):
    """The job's run directory, or a temporary one when the job runs outside the job runner."""
    if runtime is not None:
        yield runtime.directory
        return
    with tempfile.TemporaryDirectory(prefix="pelorin-job-") as directory:
        yield directory


def with_generators(testbed):
    for name, description in GENERATORS.items():
        if name not in testbed.devices:
            testbed.add_device(Device(name, **description))
    return testbed


def main(runtime=None):
    testbed = with_generators(Pelorin.init(getattr(runtime, "testbed", None) or TESTBED))
    with file_server(testbed), importable(HERE), run_directory(runtime) as directory:
        return pelorinRun(testbed=testbed, max_runtime=MAX_RUNTIME, **settings(testbed, directory))
