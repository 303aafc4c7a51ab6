import copy

import pytest

import pelorin.libs.parser.linux.textmine  # noqa: F401  (registers the linux expressions)
import pelorin.libs.parser.moraine.textmine  # noqa: F401  (registers the moraine expressions)
from pelorin.textmine import _textmine as tm
from pelorin.textmine import core


@pytest.fixture(autouse=True)
def isolated_registries():
    """Each test starts from the library registrations and leaves nothing behind (the registries
    are process-wide and must keep their identity, so they are restored in place)."""
    saved = [(reg, copy.deepcopy(dict(reg))) for reg in
             (core._glb_regex, core._glb_show_commands, core._glb_regex_tags, core.ext_dictio)]
    texts = dict(core.text_to_parse)
    cache = dict(tm.CmdCache.cache)
    core.text_to_parse.clear()
    tm.CmdCache.cache.clear()
    yield
    for reg, content in saved:
        reg.clear()
        reg.update(content)
    core.text_to_parse.clear()
    core.text_to_parse.update(texts)
    tm.CmdCache.cache.clear()
    tm.CmdCache.cache.update(cache)


class FakeConnection:
    def __init__(self, outputs, calls):
        self.outputs, self.calls = outputs, calls

    def execute(self, command):
        self.calls.append(command)
        return self.outputs[command]


class FakeDevice:
    """A connected device answering show commands from a table; records the commands it runs."""

    def __init__(self, outputs, name="R9", os="moraine", alias=None):
        self.name, self.os = name, os
        self.outputs, self.calls = outputs, []
        if alias:
            setattr(self, alias, FakeConnection(outputs, self.calls))

    def is_connected(self, alias=None):
        return True

    def execute(self, command):
        self.calls.append(command)
        return self.outputs[command]


@pytest.fixture
def fake_device():
    return FakeDevice


@pytest.fixture
def moraine(moraine_recording):
    from olvane.topology import Device

    dev = Device("R1", os="moraine", connections={"replay": {"protocol": "replay", "recording": moraine_recording}})
    dev.connect(via="replay")
    yield dev
    dev.disconnect_all()
