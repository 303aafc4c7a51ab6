import os

import pytest


@pytest.fixture
def recording_path():
    return os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, "data", "recordings",
                                        "r1-moraine.yaml"))
