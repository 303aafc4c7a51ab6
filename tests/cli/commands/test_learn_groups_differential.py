"""The learn command connects its devices a group at a time and lets each group go once its answers are
in; the plain path connects every device first, learns each feature device after device (the
command's own turn, `_retrieve_ops`, called on its own) and disconnects every device at the end.
Generated testbeds (groups of one device and up, testbeds of several groups, workers and
--single-process, handlers of the user's on device loggers and on the root logger, which logging
lists after them): the files written (each device's console files and connection log, every record
in them), the records that reach the screen and the user's handlers, and logging's bookkeeping after
the run (its list of live handlers, in order; its set of handlers whose locks a new process renews;
the device loggers' handlers and levels) are the same."""
import gc
import json
import logging
import os
import re

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import olvane.async_
import pelorin.cli.commands.learn as learn_module
from olvane.cli.core import CLI
from pelorin.cli.commands.learn import LearnCommand
from pelorin.conf import Pelorin
from scratchlogs import forget_loggers, scratch_run

STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}| at 0x[0-9a-f]+")
FLAGS = {"-q": logging.WARNING, None: logging.INFO}
# "bgp" has no ops class for the recorded router: its turn writes the exception file alone
FEATURES = ["interface", "routing", "config", "bgp"]
# devices a worker takes before a fresh one starts (16) times the one worker the tests allow
WORKER_GROUP = 16


class Keeper(logging.Handler):
    """A handler of the user's: keeps what reaches it."""

    def __init__(self, name, out):
        super().__init__()
        self.set_name(name)
        self.out = out
        self.seen = []

    def emit(self, record):
        self.seen.append((record.name, record.levelno,
                          STAMP.sub("<stamp>", record.getMessage()).replace(self.out, "<out>")))


def files_of(out):
    found = {}
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name)) as fh:
            found[name] = STAMP.sub("<stamp>", fh.read()).replace(out, "<out>")
    return found


def bookkeeping(names):
    """Logging's state: the handlers it lists (the user's by name, any other as itself), the user's
    handlers whose locks a new process renews, and each device logger's handlers and level."""
    gc.collect()

    def known(handler):
        return handler.get_name() or handler

    listed = [known(ref()) for ref in logging._handlerList if ref() is not None]
    dead = [ref for ref in logging._handlerList if ref() is None]
    renewed = sorted(h.get_name() for h in logging._at_fork_reinit_lock_weakset if h.get_name())
    loggers = [(n, [known(h) for h in logging.getLogger("wirelet.device." + n).handlers],
                logging.getLogger("wirelet.device." + n).level) for n in names]
    return listed, len(dead), renewed, loggers


def learn_plainly(testbed_file, names, features, out):
    """Every device connected, each feature learnt device after device, every device disconnected."""
    testbed = Pelorin.init(testbed_file)
    devices = [testbed.devices[n] for n in names]
    connected = []
    try:
        for device in devices:
            log_path = os.path.join(out, "connection_%s.txt" % device.name)
            with open(log_path, "a"):
                pass
            os.chmod(log_path, 0o600)
            if device.log.level == logging.NOTSET:
                device.log.setLevel(logging.INFO)
            device.connect(log_stdout=False, logfile=log_path, init_config_commands=[], learn_hostname=False,
                           learn_os=False)
            connected.append(device)
        for feature in features:
            for device in devices:
                LearnCommand()._retrieve_ops(device, feature, out)
    finally:
        for device in connected:
            device.disconnect_all()


@settings(max_examples=14, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(data=st.data(), single=st.booleans(), flag=st.sampled_from(sorted(FLAGS, key=str)),
       features=st.lists(st.sampled_from(FEATURES), min_size=1, max_size=3, unique=True))
def test_learn_in_groups_leaves_what_the_plain_path_leaves(routers, monkeypatch, data, single, flag,
                                                           features):
    if single:
        group = data.draw(st.integers(1, 4), label="group")
        count = data.draw(st.integers(1, 3 * group + 1), label="devices")
        monkeypatch.setattr(learn_module, "DEVICES_A_TURN", group)
    else:
        count = data.draw(st.sampled_from([1, 3, WORKER_GROUP, WORKER_GROUP + 2]), label="devices")
        # one worker at a time: a group is then the devices of one worker
        monkeypatch.setattr(olvane.async_, "worker_bound", lambda waits=False: 1)
    names = ["R%d" % i for i in range(1, count + 1)]
    watched = data.draw(st.lists(st.sampled_from(names), max_size=2, unique=True), label="watched devices")
    testbed_file = routers(count)
    root = logging.getLogger()
    results = []
    with scratch_run() as directory:
        for side in ("plain", "command"):
            forget_loggers()
            out = os.path.join(directory, side)
            os.mkdir(out)
            level = FLAGS[flag]
            root.handlers = []
            root.setLevel(level)
            # the user's handlers: on some device loggers, then one on the root logger (listed after them)
            keepers = [Keeper("user-" + n, out) for n in watched]
            for keeper, name in zip(keepers, watched):
                logging.getLogger("wirelet.device." + name).addHandler(keeper)
            screen = Keeper("user-screen", out)
            screen.setLevel(level)
            root.addHandler(screen)
            before = bookkeeping(names)
            if side == "plain":
                learn_plainly(testbed_file, names, features, out)
            else:
                argv = ["learn"] + features + ["--testbed-file", testbed_file, "--output", out, "--devices"]
                argv += names + ([flag] if flag else []) + (["--single-process"] if single else [])
                assert CLI(prog="pelorin", commands=[LearnCommand]).main(argv) == 0
            root.removeHandler(screen)
            after = bookkeeping(names)
            assert after[1] == 0  # no reference to a freed handler is left in logging's list
            # the summaries and the command's own lines are the command's alone
            seen = [r for r in screen.seen
                    if r[0] not in ("pelorin.utils.summary", "pelorin.cli.commands.learn")]
            results.append((files_of(out), seen, [k.seen for k in keepers], before, after))
            for keeper, name in zip(keepers, watched):
                logging.getLogger("wirelet.device." + name).removeHandler(keeper)
                keeper.close()
            del keepers, screen
            gc.collect()
        assert results[1] == results[0]


@pytest.mark.parametrize("value, error", [
    pytest.param(0, ValueError, id="zero"),
    pytest.param(-3, ValueError, id="negative"),
    pytest.param("2", TypeError, id="text"),
    pytest.param(True, TypeError, id="bool"),
])
def test_devices_a_turn_must_be_a_whole_number_of_at_least_one(routers, monkeypatch, tmp_path, capsys,
                                                               value, error):
    monkeypatch.setattr(learn_module, "DEVICES_A_TURN", value)
    argv = ["learn", "config", "--testbed-file", routers(2), "--output", str(tmp_path), "--single-process"]
    assert CLI(prog="pelorin", commands=[LearnCommand]).main(argv) == 1
    assert "DEVICES_A_TURN must be" in capsys.readouterr().err
    assert not [n for n in os.listdir(tmp_path) if n.endswith("_ops.txt")]


class Census(object):
    """An ops feature that counts the testbed's devices connected while it learns (in a worker: as
    the command's process had them when it forked the worker)."""

    exclude = []
    testbed = None

    def __init__(self, device):
        self.device = device

    def learn(self):
        self.connected = sum(1 for d in Census.testbed.devices.values() if d.is_connected())

    def to_dict(self):
        return {"connected": self.connected}


@pytest.mark.parametrize("single, group, count", [
    pytest.param(True, 1, 1, id="single-one-device-one-group"),
    pytest.param(True, 2, 2, id="single-exactly-one-group"),
    pytest.param(True, 2, 3, id="single-one-past-a-group"),
    pytest.param(False, None, WORKER_GROUP, id="workers-exactly-one-group"),
    pytest.param(False, None, WORKER_GROUP + 1, id="workers-one-past-a-group"),
])
def test_devices_connected_at_once_stay_within_a_group(routers, monkeypatch, tmp_path, single, group, count):
    testbed = Pelorin.init(routers(count))
    monkeypatch.setattr(Census, "testbed", testbed)
    loader = type("Loader", (), {"init": staticmethod(lambda path: testbed)})
    monkeypatch.setattr(learn_module, "Pelorin", loader)
    monkeypatch.setattr(learn_module, "get_ops", lambda feature, device: Census)
    monkeypatch.setattr(learn_module, "get_ops_exclude", lambda feature, device: [])
    if single:
        monkeypatch.setattr(learn_module, "DEVICES_A_TURN", group)
    else:
        monkeypatch.setattr(olvane.async_, "worker_bound", lambda waits=False: 1)
        group = WORKER_GROUP
    out = tmp_path / "out"
    argv = ["learn", "census", "--testbed-file", "x", "--output", str(out), "-q"]
    argv += ["--single-process"] if single else []
    assert CLI(prog="pelorin", commands=[LearnCommand]).main(argv) == 0
    counts = []
    for name in testbed.devices:  # the order the command learns them in
        with open(out / ("census_moraine_%s_ops.txt" % name)) as fh:
            counts.append(json.load(fh)["connected"])
        log = (out / ("connection_%s.txt" % name)).read_text()
        assert log.index("+++ connecting to " + name) < log.index("+++ disconnecting from " + name)
    # every device of a group is connected while it is learnt, and no other
    assert counts == [min(group, count - (i // group) * group) for i in range(count)]
    assert not any(d.is_connected() for d in testbed.devices.values())
