import os

import pytest

# Python processes the tests start would otherwise print the editable install's rebuild report into
# the output the tests compare; the build itself is shown by `make dev`.
os.environ.setdefault("SKBUILD_EDITABLE_VERBOSE", "0")

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


@pytest.fixture(scope="session")
def moraine_recording():
    """The path of the recorded moraine router R1 (tests/data/recordings/r1-moraine.yaml)."""
    return os.path.join(DATA, "recordings", "r1-moraine.yaml")
