import os

import pytest

RECORDING = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "data",
                                         "recordings", "r1-moraine.yaml"))


@pytest.fixture
def recorded_router():
    """Device R1 (os moraine) connected to the recorded router, disconnected afterwards."""
    from pelorin.conf.base.device import Device

    class Router(Device):
        """A device that never looks for the plug-in class."""

    dev = Router("R1", os="moraine",
                 connections={"replay": {"protocol": "replay", "recording": RECORDING}})
    dev.connect(via="replay")
    yield dev
    dev.connectionmgr.disconnect_all()
