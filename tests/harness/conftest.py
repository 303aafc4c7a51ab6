import collections
import logging
import os

import pytest


EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples"))

Row = collections.namedtuple("Row", "name result reason")


@pytest.fixture
def runner(tmp_path, monkeypatch):
    """Runs the example job file through the job runner, as `pelorin run` does, with further
    command-line arguments; the runner's shared runtime is restored afterwards. `runner.testbed`
    set to a path runs the job on that testbed."""
    from olvane import taskwell
    for name in ("args", "tasks", "job", "_directory"):
        monkeypatch.setattr(taskwell.runtime, name, getattr(taskwell.runtime, name))

    def run(*argv):
        if run.testbed is not None:
            monkeypatch.setattr(taskwell.runtime, "testbed", run.testbed, raising=False)
        return taskwell.main([os.path.join(EXAMPLES, "harness", "job.py"),
                              "--runinfo-dir", str(tmp_path / "runs")] + list(argv))
    run.testbed = None
    return run


@pytest.fixture
def job_report():
    """The rows of the harness results report in a job's output: (name, result, reason), the name
    indented by two blanks per level below the top."""
    def rows(out):
        report = out[out.index("Results report: pelorin_testscript"):].splitlines()[1:]
        report = report[:next(i for i, line in enumerate(report) if line.startswith("-"))]
        found = []
        for line in report:
            if not line.strip():
                continue
            if line.strip().startswith("reason:"):
                found[-1] = found[-1]._replace(reason=line.split("reason:", 1)[1].strip())
                continue
            depth = (len(line) - len(line.lstrip())) // 2
            found.append(Row("  " * depth + line.split()[0], line.split()[-1], None))
        return found
    return rows


@pytest.fixture
def run_log(tmp_path, monkeypatch):
    """What the job logs, in this process and in the processes it forks, as one text. The devices'
    loggers are as a fresh job process has them (earlier tests may have quietened them)."""
    for name in ("wirelet.device.R1", "wirelet.device.localhost"):
        logger = logging.getLogger(name)
        monkeypatch.setattr(logger, "propagate", True)
        monkeypatch.setattr(logger, "disabled", False)
        monkeypatch.setattr(logger, "level", logging.NOTSET)
    path = tmp_path / "job.log"
    handler = logging.FileHandler(str(path))
    handler.setFormatter(logging.Formatter("%(name)s: %(message)s"))
    root = logging.getLogger()
    root.addHandler(handler)
    yield lambda: (handler.flush(), path.read_text())[1]
    root.removeHandler(handler)
    handler.close()


# ------------------------------------------------------------------------------------------------
# The stagework sections' testbed

class Bed(object):
    """A testbed as the stagework sections read it: its `devices` by name and its file `servers`
    (each server's settings readable as attributes)."""

    def __init__(self, *devices, servers=None):
        from olvane.datastructures import AttrDict
        self.servers = AttrDict({name: AttrDict(settings) for name, settings in (servers or {}).items()})
        self.devices = {device.name: device for device in devices}


@pytest.fixture
def bed():
    """Makes a testbed of the given devices (and `servers=`) for a stagework section."""
    return Bed


# ------------------------------------------------------------------------------------------------
# The stand-alone runner's world: sample triggers and verifications, two devices that record what
# is done to them, and an engine testscript holding the testbed.

STANDALONE_SAMPLES = '''
from olvane.caseloom import setup, test
from pelorin.harness.base import Trigger

RUNS = []


class TriggerRec(Trigger):
    @setup
    def prepare(self, uut):
        RUNS.append((self.uid, "prepare", uut.name))

    @test
    def act(self, uut):
        RUNS.append((self.uid, "act", uut.name))


class TriggerParams(Trigger):
    @test
    def keep(self):
        RUNS.append((self.uid, dict(self.parameters)))


class TriggerGuarded(Trigger):
    @setup
    def look(self, uut):
        self.skipped("nothing to do on %s" % uut.name)

    @test
    def act(self, uut):
        RUNS.append((self.uid, "act", uut.name))


class TriggerSays(Trigger):
    @test
    def say(self, uut, outcome):
        getattr(self, outcome)("%s says %s" % (uut.name, outcome))


class TriggerMapped(TriggerRec):
    mapping = True


class TriggerBroken(Trigger):
    @test
    def one(self):
        raise ValueError("one broke")

    @test
    def two(self):
        RUNS.append((self.uid, "two"))

    @test
    def three(self):
        self.failed("ended by its own result call")

    @test
    def four(self):
        raise KeyError("four broke")


class TriggerEmpty(Trigger):
    """A trigger without a section."""


class TriggerAttached(Trigger):
    """A trigger whose section is attached to the class after it was built."""


def act(self, uut):
    RUNS.append((self.uid, "attached", uut.name))


TriggerAttached.act = test(act)
del act


class TriggerOddName(Trigger):
    """Ends its section with a text naming a file whose name is not UTF-8."""

    @test
    def say(self, how):
        text = "file x\\udcff.txt"
        if how == "raise":
            raise ValueError(text)
        getattr(self, how)(text)


def verify_fn(device, **kwargs):
    RUNS.append(("verify_fn", device.name, kwargs))
    return True


def verify_down(device, **kwargs):
    raise AssertionError("%s is down" % device.name)
'''


class StandaloneWorld(object):
    """What a stand-alone test works on; `calls` records connect and learn_management per device."""

    def entry(self, name, **keys):
        return dict({"source": {"pkg": self.samples.__name__, "class": name}}, **keys)


@pytest.fixture
def standalone_world(tmp_path, monkeypatch):
    import sys
    import textwrap

    from olvane.caseloom.script import TestScript
    from pelorin.conf.base import testbed as testbed_module
    from pelorin.conf.base.device import Device

    world = StandaloneWorld()
    name = "standalone_samples_%d" % id(tmp_path)
    (tmp_path / (name + ".py")).write_text(textwrap.dedent(STANDALONE_SAMPLES))
    monkeypatch.syspath_prepend(str(tmp_path))
    world.samples = __import__(name)
    world.tmp_path = tmp_path
    world.calls = []
    world.testbed = testbed_module.Testbed("tb")
    world.connected = set()
    for dev_name, address in (("R1", "192.0.2.1"), ("R2", None), ("uut", None)):
        settings = {"a": {"protocol": "replay"}}
        if address:
            settings["a"]["ip"] = address
        device = Device(dev_name, os="moraine", testbed=world.testbed, connections=settings)

        def connect(dev=device):
            world.calls.append(("connect", dev.name))
            world.connected.add(dev.name)

        device.connect = connect
        device.is_connected = lambda dev=device: dev.name in world.connected
        device.learn_management = lambda addresses, dev=device: world.calls.append(
            ("learn_management", dev.name, list(addresses)))
    world.r1 = world.testbed.devices["R1"]
    world.r2 = world.testbed.devices["R2"]
    world.script = TestScript(world.samples)
    world.script.parameters["testbed"] = world.testbed
    yield world
    sys.modules.pop(name, None)
