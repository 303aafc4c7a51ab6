import pytest


@pytest.fixture
def recorded_router(moraine_recording):
    """Device R1 (os moraine) connected to the recorded router, disconnected afterwards."""
    from pelorin.conf.base.device import Device

    class Router(Device):
        """A device that never looks for the plug-in class."""

    dev = Router("R1", os="moraine",
                 connections={"replay": {"protocol": "replay", "recording": moraine_recording}})
    dev.connect(via="replay")
    yield dev
    dev.connectionmgr.disconnect_all()
