import os

import pytest

from olvane.topology import Device

DATA = os.path.join(os.path.dirname(__file__), os.pardir, "data", "recordings")
RECORDING = os.path.abspath(os.path.join(DATA, "r1-moraine.yaml"))


@pytest.fixture
def recording():
    return RECORDING


@pytest.fixture
def replay_device():
    dev = Device("R1", connections={"replay": {"protocol": "replay", "recording": RECORDING}})
    dev.connect(via="replay")
    yield dev
    dev.disconnect_all()


@pytest.fixture
def local_device():
    dev = Device("host", connections={"local": {"protocol": "local"}})
    dev.connect(via="local")
    yield dev
    dev.disconnect_all()
