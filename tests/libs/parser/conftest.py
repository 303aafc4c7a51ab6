import os

import pytest
import yaml

from olvane.topology import Device
from pelorin.libs.parser.utils import get_parser

DATA = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "data"))


@pytest.fixture(scope="session")
def moraine_outputs(moraine_recording):
    with open(moraine_recording) as fh:
        return yaml.safe_load(fh)["commands"]


@pytest.fixture
def linux_output():
    def read(name):
        with open(os.path.join(DATA, "linux", name)) as fh:
            return fh.read()
    return read


@pytest.fixture
def moraine_device(moraine_recording):
    dev = Device("R1", os="moraine", platform="m9000",
                 connections={"replay": {"protocol": "replay", "recording": moraine_recording}})
    yield dev
    dev.disconnect_all()


@pytest.fixture
def linux_device():
    dev = Device("host", os="linux", connections={"local": {"protocol": "local"}})
    yield dev
    dev.disconnect_all()


@pytest.fixture
def parse():
    """Parse `command` for `device` with the parser the library finds for it: on `output` when
    given, else on the output of the command run on `conn` (default: the device)."""
    def run(device, command, output=None, conn=None):
        parser, kwargs = get_parser(command, device)
        if output is not None:
            kwargs["output"] = output
        return parser(conn if conn is not None else device).parse(**kwargs)
    return run
