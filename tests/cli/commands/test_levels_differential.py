"""The logger levels of the learn and parse commands against the straightforward path: the commands
set the root logger's level once for all their devices, and a device logger's level without emptying
every logger's cache; the straightforward path sets and puts back the levels on every device's turn
(learn: the worker `_retrieve_ops` called on its own for each feature and device; parse: the command
run device by device). Generated testbeds (devices whose names nest, as "R1" and "R1.x"), the
command's level (-q, none, -v), loggers whose level checks were cached before the run: the files
written, the records that reach them and the screen, and the levels in effect during each turn (which
a probe writes into the files) and after the run are the same."""
import json
import logging
import os
import re

import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

import pelorin.cli.commands.learn as learn_module
from olvane.cli.core import CLI
from pelorin.cli.commands.learn import LearnCommand
from pelorin.cli.commands.parser import ParserCommand
from pelorin.conf import Pelorin
from scratchlogs import DEVICE_LOGGERS, forget_loggers, scratch_run

# the devices' loggers and the loggers the examples make
LEVEL_LOGGERS = DEVICE_LOGGERS + ("test.levels.",)

STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}| at 0x[0-9a-f]+")
FLAGS = {"-q": logging.WARNING, None: logging.INFO, "-v": logging.DEBUG}
NAMES = ["R1", "R1.x", "R2", "R1.x.y"]
# loggers whose level checks are cached before the run: a module's, one below a device's logger
CACHED = ["test.levels.module", "wirelet.device.R1.probe", "wirelet.device.R1.x.probe"]
LEVELS = [logging.DEBUG, logging.INFO, logging.WARNING]


class Probe(object):
    """An ops feature that writes the levels in effect, and a record at each level from a module's
    logger, the device's logger and a logger below it, into what the run keeps."""

    exclude = []

    def __init__(self, device):
        self.device = device
        self.seen = {}

    def learn(self):
        for name in [None, "test.levels.module", self.device.log.name, self.device.log.name + ".probe"]:
            logger = logging.getLogger(name)
            checks = [logger.isEnabledFor(lv) for lv in LEVELS]
            self.seen[name or "root"] = [logger.getEffectiveLevel()] + checks
            for level in LEVELS:
                logger.log(level, "%s at %s", name or "root", logging.getLevelName(level))

    def to_dict(self):
        return {"seen": self.seen}


def files_of(out):
    found = {}
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name)) as fh:
            found[name] = STAMP.sub("<stamp>", fh.read())
    return found


def levels_after(names):
    return [(name, logging.getLogger(name).level) for name in [None] + ["wirelet.device." + n for n in names]]


class Screen(logging.Handler):
    """What reaches the root logger's own handlers at the command's level (the screen's)."""

    def __init__(self, level, out):
        super().__init__(level)
        self.seen = []
        self.out = out

    def emit(self, record):
        text = STAMP.sub("<stamp>", record.getMessage()).replace(self.out, "<out>")
        self.seen.append((record.name, record.levelno, text))


def cache_checks(level):
    for name in CACHED:
        for lv in LEVELS:
            logging.getLogger(name).isEnabledFor(lv)
    logging.getLogger().setLevel(level)
    for name in CACHED:
        for lv in LEVELS:
            logging.getLogger(name).isEnabledFor(lv)


def learn_straightforward(testbed_file, names, features, out, level):
    """The learn command's turns one by one, each raising and putting back the levels itself."""
    root = logging.getLogger()
    testbed = Pelorin.init(testbed_file)
    devices = [testbed.devices[n] for n in names]
    for device in devices:
        log_path = "%s/connection_%s.txt" % (out, device.name)
        open(log_path, "a").close()
        os.chmod(log_path, 0o600)
        logging.getLogger(device.log.name).setLevel(logging.INFO)
        device.connect(log_stdout=False, logfile=log_path, init_config_commands=[], learn_hostname=False,
                       learn_os=False)
    try:
        for feature in features:
            for device in devices:
                LearnCommand()._retrieve_ops(device, feature, out)
    finally:
        for device in devices:
            device.disconnect_all()
    assert root.level == level


@pytest.fixture
def nested_routers(tmp_path, replay_device, moraine_recording):
    import yaml

    def make(names):
        path = tmp_path / "testbed.yaml"
        path.write_text(yaml.safe_dump({"testbed": {"name": "t"},
                                        "devices": {n: replay_device(moraine_recording) for n in names}}))
        return str(path)
    return make


@settings(max_examples=12, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(names=st.lists(st.sampled_from(NAMES), min_size=1, max_size=3, unique=True),
       features=st.lists(st.sampled_from(["probe", "probe2"]), min_size=1, max_size=2, unique=True),
       flag=st.sampled_from(sorted(FLAGS, key=str)), single=st.booleans())
def test_learn_levels_records_and_files_are_the_straightforward_ones(nested_routers, monkeypatch, names,
                                                                    features, flag, single):
    testbed_file = nested_routers(names)
    root = logging.getLogger()
    results = []
    with scratch_run(LEVEL_LOGGERS) as scratch:
        monkeypatch.setattr(learn_module, "get_ops", lambda feature, device: Probe)
        monkeypatch.setattr(learn_module, "get_ops_exclude", lambda feature, device: [])
        for side in ("straightforward", "command"):
            forget_loggers(LEVEL_LOGGERS)
            out = os.path.join(scratch, side[:3])
            os.mkdir(out)
            level = FLAGS[flag]
            root.handlers = []
            cache_checks(level)
            screen = Screen(level, out)
            if side == "straightforward":
                root.addHandler(screen)
                learn_straightforward(testbed_file, names, features, out, level)
                root.removeHandler(screen)
            else:
                argv = ["learn"] + features + ["--testbed-file", testbed_file, "--output", out]
                argv += ["--devices"] + names
                argv += ([flag] if flag else []) + (["--single-process"] if single else [])
                # the program's own screen handler is at the command's level: one like it stands beside it
                root.addHandler(screen)
                assert CLI(prog="pelorin", commands=[LearnCommand]).main(argv) == 0
                root.removeHandler(screen)
                assert root.level == level
            # the summaries and the command's own lines: the command's, not the turns'
            seen = [r for r in screen.seen
                    if r[0] not in ("pelorin.utils.summary", "pelorin.cli.commands.learn")]
            results.append((files_of(out), seen, levels_after(names)))
        assert results[1] == results[0]


@settings(max_examples=10, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(names=st.lists(st.sampled_from(NAMES), min_size=1, max_size=3, unique=True),
       commands=st.lists(st.sampled_from(["show version", "show interfaces", "show clock"]), min_size=1,
                         max_size=2, unique=True),
       flag=st.sampled_from(["-q", None]))
def test_parse_levels_records_and_files_are_those_of_one_run_a_device(nested_routers, names, commands, flag):
    # one run a device sets and puts back the root's level on that device's turn, as every turn did;
    # each run loads the testbed (its debug records left out). With -v the root stays at INFO from the
    # first turn on, as it does for the rest of the command in the learn worker
    testbed_file = nested_routers(names)
    root = logging.getLogger()
    results = []
    with scratch_run(LEVEL_LOGGERS) as scratch:
        for side in ("straightforward", "command"):
            forget_loggers(LEVEL_LOGGERS)
            out = os.path.join(scratch, side[:3])
            level = FLAGS[flag]
            root.handlers = []
            cache_checks(level)
            screen = Screen(level, out)
            root.addHandler(screen)
            runs = [[n] for n in names] if side == "straightforward" else [names]
            for devices in runs:
                argv = ["parse"] + commands + ["--testbed-file", testbed_file, "--output", out, "--devices"]
                argv += devices + ([flag] if flag else [])
                assert CLI(prog="pelorin", commands=[ParserCommand]).main(argv) == 0
                assert root.level == level
            root.removeHandler(screen)
            seen = [r for r in screen.seen if r[0] != "pelorin.conf.base.decorator"]
            results.append((files_of(out), seen, levels_after(names)))
        assert results[1] == results[0]


@pytest.mark.parametrize("single", [False, True], ids=["workers", "single-process"])
def test_handlers_of_device_loggers_are_back_in_loggings_care_after_learn(nested_routers, tmp_path, single):
    # while the features are learnt the devices' handlers are kept out of logging's list of live
    # handlers (closed at exit) and of its set of locks renewed in a new process: both have them back
    handler = logging.StreamHandler(open(os.devnull, "w"))
    device_log = logging.getLogger("wirelet.device.R1")
    device_log.addHandler(handler)
    try:
        argv = ["learn", "config", "--testbed-file", nested_routers(["R1", "R2"]), "--output",
                str(tmp_path / "out")] + (["--single-process"] if single else [])
        assert CLI(prog="pelorin", commands=[LearnCommand]).main(argv) == 0
        assert handler in device_log.handlers
        assert any(ref() is handler for ref in logging._handlerList)
        assert handler in logging._at_fork_reinit_lock_weakset
    finally:
        device_log.removeHandler(handler)
        handler.close()
        handler.stream.close()
        forget_loggers(LEVEL_LOGGERS)


# ---------------------------------------------------------------------------------------------
# loggers made and levels set between commands: every logger answers by logging's own rule

# loggers a program makes between commands: below a device's logger, beside one (R1x), a device's
# own (R1.x) before its device is connected, and loggers of a module of its own
MADE = ["wirelet.device.R1.probe", "wirelet.device.R1.x.probe", "wirelet.device.R2.sub", "wirelet.device.R1x",
        "wirelet.device.R1.x", "test.levels.module", "test.levels.module.part"]
DEVICE_LOGGERS = ["wirelet.device.R1", "wirelet.device.R2", "wirelet.device.R1.x"]
WATCHED = ("wirelet.device.R", "test.levels.")


def level_by_name(name):
    """The level in effect for the logger `name` by logging's rule, read from the names: the first
    level set on the way up from its own name, else the root's."""
    loggers = logging.root.manager.loggerDict
    while name:
        logger = loggers.get(name)
        if isinstance(logger, logging.Logger) and logger.level != logging.NOTSET:
            return logger.level
        name = name.rpartition(".")[0]
    return logging.root.level


def disagreements():
    """Every watched logger (and the root) whose level checks or level in effect differ from what
    the rule gives; each check is made (and so cached) on the way."""
    loggers = [(name, lg) for name, lg in sorted(logging.root.manager.loggerDict.items())
               if name.startswith(WATCHED) and isinstance(lg, logging.Logger)] + [("", logging.root)]
    found = []
    for name, logger in loggers:
        expected = level_by_name(name)
        if logger.getEffectiveLevel() != expected:
            found.append([name, "in effect", logger.getEffectiveLevel(), expected])
        for level in LEVELS:
            enabled = not logger.disabled and logging.root.manager.disable < level and level >= expected
            if logger.isEnabledFor(level) != enabled:
                found.append([name, level, logger.isEnabledFor(level), enabled])
    return found


class Checker(object):
    """An ops feature that checks every watched logger while the command runs (a device's logger
    and the root at the levels of the feature's turn) and writes what disagrees into its file."""

    exclude = []

    def __init__(self, device):
        self.device = device
        self.found = None

    def learn(self):
        self.found = disagreements()

    def to_dict(self):
        return {"disagreements": self.found}


between = st.one_of(
    st.tuples(st.just("make"), st.sampled_from(MADE)),
    # the devices' loggers more often than others: the commands set theirs
    st.tuples(st.just("set"), st.sampled_from(DEVICE_LOGGERS), st.sampled_from([logging.NOTSET] + LEVELS)),
    st.tuples(st.just("set"), st.sampled_from(MADE + [None]), st.sampled_from([logging.NOTSET] + LEVELS)),
)
# learn, in one process (each device's turn after another's, in the process the loggers were made
# in) twice as often as in worker processes, and parse
command = st.one_of(
    st.tuples(st.just("learn"), st.lists(st.sampled_from(NAMES), min_size=2, max_size=4, unique=True),
              st.sampled_from([True, True, False])),
    st.tuples(st.just("parse"), st.lists(st.sampled_from(NAMES), min_size=1, max_size=4, unique=True),
              st.just(False)),
)


@settings(max_examples=150, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
# a logger made below R1 after a command, R1 at a level of the program's own, and a command whose turns
# set R1's level and go on to R2's
@example(root_level=logging.INFO, rounds=[
    ([], ("learn", ["R1"], True)),
    ([("make", "wirelet.device.R1.probe"), ("set", "wirelet.device.R1", logging.WARNING)],
     ("learn", ["R1", "R2"], True))])
@given(root_level=st.sampled_from(LEVELS),
       rounds=st.lists(st.tuples(st.lists(between, min_size=1, max_size=5), command), min_size=2, max_size=4))
def test_loggers_made_between_commands_answer_by_loggings_rule(nested_routers, monkeypatch, root_level,
                                                               rounds):
    # what a command changes reaches every logger that it concerns, also those made after an
    # earlier command; and what the program sets between commands holds in the next one
    testbed_file = nested_routers(NAMES)
    root = logging.getLogger()
    monkeypatch.setattr(learn_module, "get_ops", lambda feature, device: Checker)
    monkeypatch.setattr(learn_module, "get_ops_exclude", lambda feature, device: [])
    with scratch_run(LEVEL_LOGGERS) as scratch:
        forget_loggers(LEVEL_LOGGERS)
        root.handlers = []
        root.setLevel(root_level)
        for number, (steps, (kind, devices, single)) in enumerate(rounds):
            for step in steps:
                if step[0] == "make":
                    logging.getLogger(step[1])
                else:
                    logging.getLogger(step[1]).setLevel(step[2])
                assert disagreements() == [], step
            out = os.path.join(scratch, str(number))
            # two features: each device has its turn after another device's
            what = ["checker", "checker2"] if kind == "learn" else ["show version"]
            argv = [kind] + what + ["--testbed-file", testbed_file, "--output", out, "--devices"] + devices
            argv += ["--single-process"] if single else []
            commands = [LearnCommand] if kind == "learn" else [ParserCommand]
            assert CLI(prog="pelorin", commands=commands).main(argv) == 0
            # as the command found them on each device's turn, and as it leaves them
            if kind == "learn":
                for feature in what:
                    for name in devices:
                        with open(os.path.join(out, "%s_moraine_%s_ops.txt" % (feature, name))) as fh:
                            assert json.load(fh)["disagreements"] == [], (feature, name)
            assert disagreements() == [], kind
            root.handlers = []
