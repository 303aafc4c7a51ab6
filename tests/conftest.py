import os

import pytest

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


@pytest.fixture(scope="session")
def moraine_recording():
    """The path of the recorded moraine router R1 (tests/data/recordings/r1-moraine.yaml)."""
    return os.path.join(DATA, "recordings", "r1-moraine.yaml")
