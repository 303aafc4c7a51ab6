import pytest

from olvane.topology import Device


@pytest.fixture
def replay_device(moraine_recording):
    dev = Device("R1", connections={"replay": {"protocol": "replay", "recording": moraine_recording}})
    dev.connect(via="replay")
    yield dev
    dev.disconnect_all()


@pytest.fixture
def local_device():
    dev = Device("host", connections={"local": {"protocol": "local"}})
    dev.connect(via="local")
    yield dev
    dev.disconnect_all()


@pytest.fixture
def write_recording(tmp_path):
    """Write a recording given as YAML text; returns the path of its file."""
    def write(text):
        path = tmp_path / "rec.yaml"
        path.write_text(text)
        return str(path)
    return write


@pytest.fixture
def recorded_device(write_recording):
    """Make the device R7 whose connection "r" replays a recording given as YAML text (not yet
    connected); its connections are closed after the test."""
    made = []

    def make(text):
        dev = Device("R7", connections={"r": {"protocol": "replay", "recording": write_recording(text)}})
        made.append(dev)
        return dev
    yield make
    for dev in made:
        dev.disconnect_all()
