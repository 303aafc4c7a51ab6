"""Hostile input never crashes the interpreter: the public entry points of the C++ modules, driven
with deep nesting, huge numbers, NaN, keys that are no text, bytes where text is expected, objects
whose __eq__/__hash__/__len__/__str__ raise or empty the container that holds them, and callbacks
that call the same entry point again. Any result or ordinary Python exception passes; a crash, a
sanitizer report or a SystemError (an internal error of ours) fails.

The run is reproducible (fixed seed) and bounded: PELORIN_FUZZ_EXAMPLES examples per entry point
(a handful in the ordinary suite; the sanitizer gate raises it).
"""
import os
import sys

import pytest

import hypothesis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

EXAMPLES = int(os.environ.get("PELORIN_FUZZ_EXAMPLES", "12"))
FUZZ = settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None,
                suppress_health_check=list(HealthCheck), print_blob=True)
DEEP = 20_000  # deeper than the default recursion limit allows any recursive walk to go


class Boom(Exception):
    """What the hostile objects raise."""


class EqRaises:
    def __eq__(self, other):
        raise Boom("eq")

    __ne__ = __lt__ = __gt__ = __eq__

    def __hash__(self):
        return 7


class HashRaises:
    def __hash__(self):
        raise Boom("hash")


class StrRaises:
    def __str__(self):
        raise Boom("str")

    __repr__ = __format__ = __str__


class LenRaises(list):
    def __len__(self):
        raise Boom("len")


class LenLies(list):
    def __len__(self):
        return 10**6


class Emptier:
    """Compares equal to nothing, and empties the container it was put in when compared or hashed."""

    def __init__(self):
        self.home = None

    def _empty(self):
        if self.home is not None:
            self.home.clear()

    def __eq__(self, other):
        self._empty()
        return False

    def __hash__(self):
        self._empty()
        return 11


class ItemsAsLists(dict):
    def items(self):
        return [[k, v, "extra"] for k, v in dict.items(self)]


class KeysRaise(dict):
    def keys(self):
        raise Boom("keys")


class OddStr(str):
    def split(self, *args, **kwargs):
        return ("not", "a", "list")

    def __str__(self):
        return self


def deep_list(n=DEEP):
    v = []
    for _ in range(n):
        v = [v]
    return v


def deep_dict(n=DEEP):
    v = {}
    for _ in range(n):
        v = {"k": v}
    return v


def self_list():
    v = ["x"]
    v.append(v)
    return v


def self_dict():
    v = {"a": 1}
    v["self"] = v
    return v


def emptied_list():
    e = Emptier()
    v = ["a", e, "b", {"c": e}]
    e.home = v
    return v


def emptied_dict():
    e = Emptier()
    v = {"a": e, e: "x", "b": [e]}
    e.home = v
    return v


FACTORIES = [deep_list, deep_dict, self_list, self_dict, emptied_list, emptied_dict,
             lambda: {"a": EqRaises(), "b": [EqRaises()]}, lambda: [HashRaises(), {"k": StrRaises()}],
             lambda: LenRaises([1, 2]), lambda: LenLies(["x", "y"]), lambda: ItemsAsLists(a={"b": 1}),
             lambda: KeysRaise(a=1), lambda: OddStr("a,b"), lambda: {1: {2: [3]}, (4, 5): None, None: b"x"},
             lambda: {float("nan"): float("nan"), "inf": float("inf")}, lambda: [10**5000, -(10**5000)]]

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.sampled_from([10**400, -(10**400), 2**63, -2**63 - 1]),
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=20), st.binary(max_size=20),
    st.sampled_from(["", "\udc80", "\x00", "a" * 5000, "show version", "a.b.c", "(", "[", "%s%n", "{}"]),
)
plain = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner),
                            st.dictionaries(st.one_of(scalars.filter(lambda k: not isinstance(k, float)),
                                                      st.tuples(st.integers(), st.text(max_size=3))),
                                            inner, max_size=4)),
    max_leaves=12,
)
hostile = st.one_of(plain, st.sampled_from(FACTORIES).map(lambda make: make()))


# Re-entry: objects and callbacks that run the entry point again from inside it (a few levels deep).
# What such a nested run raises cannot always travel out (a __del__'s error is only reported), so
# its internal errors are kept here and fail the example afterwards.
REENTRY = {"depth": 0, "faults": []}


def again(entry, a, b):
    if REENTRY["depth"] >= 3:
        return
    REENTRY["depth"] += 1
    try:
        entry(a, b)
    except SystemError as e:
        REENTRY["faults"].append(e)
    except BaseException:
        pass
    finally:
        REENTRY["depth"] -= 1


def reentering(entry):
    """A callable that runs `entry` again on itself and then answers a value."""

    def callback(*args, **kwargs):
        again(entry, callback, callback)
        return args[0] if args else None

    return callback


class ReenterEq:
    """Runs the entry point again on itself whenever it is compared (and compares equal to nothing)."""

    def __init__(self, entry):
        self.entry = entry

    def __eq__(self, other):
        again(self.entry, self, other)
        return False

    def __hash__(self):
        return 13


class ReenterDel:
    """Runs the entry point again when it is released: wherever that is, a cache being cleared or a
    container being emptied included."""

    def __init__(self, entry):
        self.entry = entry

    def __del__(self):
        again(self.entry, ReenterEq(self.entry), [self.entry])


REENTERING = {"reenter": reentering, "reenter-eq": ReenterEq, "reenter-del": ReenterDel}
values = st.one_of(hostile, st.sampled_from(sorted(REENTERING)))
# The programs run the harness's own thread pools, whose locks no __del__ may re-enter (the garbage
# collector may release an object while such a lock is held): they get the callbacks only.
program_values = st.one_of(hostile, st.just("reenter"))


def ordinary(entry, a, b):
    """Run one entry point; an ordinary exception is a fine answer, an internal error is not."""
    if isinstance(a, str) and a in REENTERING:
        a = REENTERING[a](entry)
    if isinstance(b, str) and b in REENTERING:
        b = REENTERING[b](entry)
    old = sys.getrecursionlimit()
    REENTRY["faults"].clear()
    try:
        entry(a, b)
    except SystemError:
        raise
    except (Exception, SystemExit):
        pass
    finally:
        sys.setrecursionlimit(old)
    del a, b
    if REENTRY["faults"]:
        raise REENTRY["faults"][0]


def attempt(step):
    """One step of an entry point: its result, or None after an ordinary exception (so that the
    steps after it still run); an internal error (SystemError) fails the test."""
    try:
        return step()
    except SystemError:
        raise
    except (Exception, SystemExit):
        return None


# -- the entry points, one or more per module --------------------------------------------------------


def _diff(a, b):
    from pelorin.utils.diff import Diff, expand
    for order in (False, True):
        d = attempt(lambda: Diff(a, b, list_order=order))
        attempt(lambda: d.findDiff())
        attempt(lambda: str(d))
        attempt(lambda: d.diffs.diff_string("+"))
    attempt(lambda: expand(a, 0))


def _sift(a, b):
    from pelorin.utils.sift import Sift
    s = attempt(lambda: Sift(a))
    attempt(lambda: s.contains(b))
    attempt(lambda: s.contains(b, regex=True))
    attempt(lambda: s.get_values(b))
    attempt(lambda: Sift.str_to_sift_query(a, b))
    attempt(lambda: Sift.query_validator(b))
    attempt(lambda: repr(s))


def _attrfetch(a, b):
    from pelorin.utils import attrfetch
    attempt(lambda: attrfetch.str_to_list(a))
    attempt(lambda: attrfetch.structure_verifier(a, b))


def _summary(a, b):
    from pelorin.utils.summary import Summary
    s = attempt(lambda: Summary(a, b))
    attempt(lambda: s.add_message(a))
    attempt(lambda: s.add_indent(b))


def _profile(a, b):
    from pelorin.utils.profile import Profile
    attempt(lambda: Profile.compare(a, b, pts_data={"x": {}}))


def _deltamap(a, b):
    from pelorin.ops.base.deltamap import DeltaMap, DiffList
    dm = attempt(lambda: DeltaMap(a, b))
    attempt(lambda: dm.findDiff())
    attempt(lambda: str(dm))
    attempt(lambda: dm.added())
    attempt(lambda: str(DiffList([a, b])))


def _keyledger(a, b):
    from pelorin.lexica.util.keyledger import KeyLedger
    KeyLedger.tracer.setdefault("tests.fuzz", set())
    ledger = attempt(lambda: KeyLedger.convert(a, "tests.fuzz"))
    attempt(lambda: ledger.keys())
    attempt(lambda: ledger.get(b))
    attempt(lambda: KeyLedger(a).copy())


def _dictmerge(a, b):
    from pelorin.lexica.util.dictmerge import merge_dict
    attempt(lambda: merge_dict(a, b))
    attempt(lambda: merge_dict(a, b, update=True))


def _schemaengine(a, b):
    from pelorin.lexica.util.schemaengine import Any, Optional, Or, Schema, Use
    attempt(lambda: Schema(a).validate(b))
    attempt(lambda: Schema({Optional(a): Or(b, str), Any(): Use(str)}).validate(b))
    attempt(lambda: repr(Schema(Or(a, b))))


def _exceptions(a, b):
    from pelorin.lexica.util import exceptions
    attempt(lambda: str(exceptions.SchemaMissingKeyError(a, b)))
    attempt(lambda: str(exceptions.SchemaTypeError(a, b, a)))


def _lexica(a, b):
    from pelorin.lexica import _lexica
    attempt(lambda: _lexica.Lexica(a, context=b))


def _textmine(a, b):
    from pelorin.textmine import _textmine as tm
    attempt(lambda: tm.isstr(a))
    attempt(lambda: tm.get_os_type(a, b))
    attempt(lambda: str(tm.oper_check(device_output=a, device_os=b, attrvalpairs=[("x", a)])))


def _trawl(a, b):
    import pelorin.trawl as trawl
    r = trawl.recorder
    with r.capture():
        attempt(lambda: r.reset())
        attempt(lambda: r.compile(a).match(b))
        attempt(lambda: r.compile(b).match(a))
        attempt(lambda: r.colour_output())
        attempt(lambda: r.percentage())


def _conf_attributes(a, b):
    from pelorin.conf.base import attributes
    attempt(lambda: attributes.SubAttributesDict(a)[b])
    attempt(lambda: repr(attributes.AttributesHelper(a, b)))
    attempt(lambda: attributes.SanitizedDict(a))


def _conf_objects(a, b):
    from pelorin.conf.base.device import Device
    from pelorin.conf.base.link import Link
    from pelorin.conf.base.testbed import Testbed
    attempt(lambda: Testbed(a))
    d = attempt(lambda: Device(a))
    attempt(lambda: setattr(d, "b", b))
    attempt(lambda: Link(a))


def _conf_cli(a, b):
    from pelorin.conf.base.cli import CliConfigBuilder
    c = attempt(lambda: CliConfigBuilder(unconfig=bool(a)))
    attempt(lambda: c.append_line(a))

    def submode():
        with c.submode_context(b):
            c.append_line(b)

    attempt(submode)
    attempt(lambda: str(c))
    attempt(lambda: repr(c))


def _converter(a, b):
    from pelorin.conf.utils.converter import Converter
    attempt(lambda: Converter.convert_tb(a))


def _decorator(a, b):
    from pelorin.decorator import managedattribute, mixedmethod

    def holder():
        class Holder:
            m = mixedmethod(a)
            attr = managedattribute(name="attr", default=b, type=a if callable(a) else None)
        return Holder()

    h = attempt(holder)
    attempt(lambda: h.m)
    attempt(lambda: setattr(h, "attr", a))
    attempt(lambda: h.attr)


def _abstract(a, b):
    from pelorin.abstract import token
    chain = attempt(lambda: token.TokenChain(a))
    attempt(lambda: str(chain))
    attempt(lambda: token.AbstractToken(a).module)


def _indexread(a, b):
    from pelorin import indexread
    if not isinstance(a, int):  # an int is a file descriptor to open(): not a path this test owns
        attempt(lambda: indexread.yaml_to_json(a))


def _harness_schema(a, b):
    from pelorin.harness.datafile import schema
    attempt(lambda: schema.str_to_list(a))
    attempt(lambda: schema.devices(a))
    attempt(lambda: schema.processors(a))
    attempt(lambda: schema.subsections(a))
    attempt(lambda: schema.load_to_objects(a))


def _harness_discovery(a, b):
    from pelorin.harness import discovery
    attempt(lambda: discovery.deep_dict_update(a, b))


def _mint(a, b):
    from pelorin.cli.commands import mintact, mintread
    attempt(lambda: mintact.string_in(a, b))
    attempt(lambda: mintread.string_in(a, b))


def _sprinkler(a, b):
    from pelorin.conf.base.sprinkler import Ip, IpUtils
    attempt(lambda: IpUtils.ip_to_mac(a))
    attempt(lambda: Ip(a, b).next_network())


def _truthkit(a, b):
    from pelorin.truthkit import _truthkit as tk
    attempt(lambda: list(tk.flatten(a)))
    attempt(lambda: tk.DictEqualPredicate(a, b).test())
    attempt(lambda: tk.IterableEqualPredicate(a, b).test())
    attempt(lambda: tk.IsSubsetPredicate(a, b).test())
    attempt(lambda: tk.InPredicate(a, b).test())
    attempt(lambda: tk.AndPredicate(tk.NotPredicate(a), tk.InRangePredicate(b, a), tk.OrPredicate(b))())
    attempt(lambda: tk.print_func(a, b))

    # print_func's signature cache, with defaults that run the entry again when they are let go
    def call(x, y=a, *, z=b):
        pass

    attempt(lambda: tk.print_func(call, b))
    call.__defaults__ = (ReenterDel(_truthkit),)
    attempt(lambda: tk.print_func(call, a))
    call.__defaults__ = None
    call.__kwdefaults__ = {"z": ReenterDel(_truthkit)}
    attempt(lambda: tk.print_func(call, a))


def _maker(a, b):
    from pelorin.ops.base import maker
    attempt(lambda: maker._merge_dict(a, b))
    attempt(lambda: maker.keep_going(a, b))
    attempt(lambda: maker._product_dict(a))



# -- programs, files and devices: run in-process in the test's own folder ------------------------------

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RECORDING = os.path.join(HERE, "data", "recordings", "r1-moraine.yaml")
EXAMPLES_DIR = os.path.join(ROOT, "examples")
REPLAY = {"os": "moraine", "type": "router",
          "connections": {"replay": {"protocol": "replay", "recording": RECORDING}}}
# file contents: each is written where a testbed, a datafile, a recording or a page is expected
FILE_TEXTS = [
    "", "\x00\xff", "- a\n- b\n", "just words", "a: &x [*x]\n", "devices: &d\n  R1: [*d]\n",
    "[" * 3000 + "]" * 3000, "{a: " * 2000 + "1" + "}" * 2000, "a: !!python/object:os.system {}\n",
    "testbed: {name: t}\ndevices:\n  R1: {os: 123456789012345678901234567890, type: .nan, connections: 5}\n",
    "testbed: {name: [1]}\ndevices: {1: {2: 3}, null: [], .inf: {}}\n",
    "testbed: !!binary aGVsbG8=\ndevices: {R1: {os: !!binary aGk=, connections: {a: {protocol: replay}}}}\n",
    "devices:\n  R1:\n    os: moraine\n    type: router\n    connections:\n      replay: {protocol: replay, "
    "recording: " + RECORDING + "}\n",
    "devices:\n  R1:\n    os: moraine\n    type: router\n    connections:\n      replay: {protocol: replay, "
    "recording: input.yaml}\n",
    "devices:\n  R1:\n    os: moraine\n    connections:\n      replay: {protocol: replay, recording: /nonexistent/r}\n",
    "hostname: R1\nos: moraine\nprompt: 'R1#'\ncommands:\n  show version: [1, 2]\n  show interfaces: {a: b}\n",
    "hostname: [R1]\nos: .nan\nprompt: 5\ncommands: 7\n",
    "root_directories:\n  lib: {root: json, url: {link: x, branch: main}}\n",
    "root_directories: [1, 2]\n", "root_directories:\n  x: {root: [os], url: 5}\n",
    "extends: [a, b]\ntriggers: {a: {source: {class: os.system}}}\n",
    "<html><body><pre>\n" + "{\n" * 500 + "</pre></body></html>\n",
]


def _dumped(value):
    import yaml
    try:
        return yaml.safe_dump(value)
    except Exception:
        return "devices: {R1: [1, 2]}\n"


file_texts = st.one_of(st.sampled_from(FILE_TEXTS), st.text(max_size=40), st.binary(max_size=40),
                       plain.map(_dumped))


class _Place:
    """The folder of the running test (set by the test) and the files written into it."""
    dir = None

    @classmethod
    def write(cls, name, text):
        path = os.path.join(cls.dir, name)
        with open(path, "wb") as fh:
            fh.write(text if isinstance(text, bytes) else text.encode("utf-8", "surrogatepass"))
        return path


REPLAY_TESTBED = ("devices:\n  R1:\n    os: moraine\n    type: router\n    connections:\n"
                  "      replay: {protocol: replay, recording: recording.yaml}\n")


def scratch(text):
    """Writes `text` as input.yaml and returns (that path, a testbed path: the text itself)."""
    path = _Place.write("input.yaml", text)
    return path, path


def replaying(text):
    """Writes `text` as the recording of the router R1 and returns the path of a testbed holding R1."""
    _Place.write("recording.yaml", text)
    return _Place.write("replay.yaml", REPLAY_TESTBED)


def one_of(names, value):
    """One of `names`, picked by the kind of a hostile value (so that the examples reach each)."""
    return names[sum(map(ord, type(value).__name__)) % len(names)]


def words(value):
    """An argument list made from a hostile value: its items, its words, or the value itself."""
    if isinstance(value, (list, tuple)):
        try:
            return list(value)
        except Exception:
            return [value]
    if isinstance(value, str):
        return value.split() or [value]
    return [value]


def argument_lists(a, b, path, base):
    """Hostile argument lists around a usable one: the raw values, their text, and mixes of them."""
    def text(items):
        return [x if isinstance(x, str) else str(x) for x in items]
    yield list(base)
    yield base + words(a)
    yield attempt(lambda: text(base + words(a) + words(b))) or base
    yield words(a) + ["--testbed-file", path] + words(b)
    yield [base[0], "--testbed-file"] + words(b)


class _Saved:
    """Puts back what a program changes in the process: the argument list, the environment, the
    root logger, the working folder; and keeps prompts and shells from waiting on the terminal."""

    def __init__(self, answers=()):
        self.answers = list(answers)

    def __enter__(self):
        import builtins
        import logging
        self.argv, self.env = list(sys.argv), dict(os.environ)
        root = logging.getLogger()
        self.handlers, self.level = list(root.handlers), root.level
        self.cwd = os.getcwd()
        self.input = builtins.input
        pending = self.answers

        def fake_input(prompt=""):
            if not pending:
                raise EOFError
            return pending.pop(0)

        builtins.input = fake_input
        self.patched = []
        try:
            from pelorin.cli.commands import mintact, mintread, shell
            recorder = lambda *args, **kwargs: None  # noqa: E731
            config = type("Config", (), {"TerminalInteractiveShell": None})
            for module, name, value in ((shell, "start_ipython", recorder), (shell, "Config", config),
                                        (shell, "code", type("code", (), {"interact": staticmethod(recorder)})),
                                        (mintact, "cookiecutter", recorder), (mintread, "cookiecutter", recorder)):
                self.patched.append((module, name, module.__dict__.get(name, _Saved)))
                setattr(module, name, value)
        except ImportError:
            pass
        return self

    def __exit__(self, *exc):
        import builtins
        import logging
        builtins.input = self.input
        for module, name, value in reversed(self.patched):
            if value is _Saved:
                delattr(module, name)
            else:
                setattr(module, name, value)
        sys.argv[:] = self.argv
        os.environ.clear()
        os.environ.update(self.env)
        root = logging.getLogger()
        root.handlers[:] = self.handlers
        root.setLevel(self.level)
        os.chdir(self.cwd)
        return False


def _answers(a, b):
    return [x if isinstance(x, str) else attempt(lambda: str(x)) or "" for x in words(a) + words(b)]


def _command(cls_path, word, a, b, text, base):
    import importlib
    import warnings
    from olvane.cli.core import CLI
    module, name = cls_path.rsplit(".", 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cls = getattr(importlib.import_module(module), name)
    path, testbed = scratch(text)
    with _Saved(_answers(a, b)):
        for argv in argument_lists(a, b, testbed, base(testbed)):
            attempt(lambda: CLI(prog="pelorin", commands=[cls]).main([word] + argv))
        attempt(lambda: CLI(prog="pelorin", commands=[cls]).main([word] + base(replaying(text))))
        command = attempt(lambda: cls(prog="pelorin " + word))
        attempt(lambda: command.parse_args(a))
        attempt(lambda: command.run(a))
        command = attempt(lambda: cls(prog="pelorin " + word))
        args = attempt(lambda: command.parse_args(base(replaying(text))))
        attempt(lambda: setattr(args, one_of(sorted(vars(args)), a), b))
        attempt(lambda: command.run(args))
    return command


def _cli_parse(a, b, text):
    command = _command("pelorin.cli.commands.parser.ParserCommand", "parse", a, b, text,
                       lambda tb: ["show version", "show interfaces", "--testbed-file", tb, "--output", "out"])
    attempt(lambda: command._filter_all_commands(a, b))
    attempt(lambda: command.parse(a, b, "out", a, b))


def _cli_learn(a, b, text):
    command = _command("pelorin.cli.commands.learn.LearnCommand", "learn", a, b, text,
                       lambda tb: ["interface", "--testbed-file", tb, "--output", "out", "--single-process"])
    attempt(lambda: command._learn_ops(a, b, "out", a, True, b, a))
    attempt(lambda: command._retrieve_ops(a, b, "out"))


def _cli_kelmo(a, b, text):
    command = _command("pelorin.cli.commands.kelmo.KelmoCommand", "kelmo", a, b, text,
                       lambda tb: ["interface", "--testbed-file", tb, "--output", "out", "--single-process"])
    attempt(lambda: command._learn_feature(a, b, "out", a, True))
    attempt(lambda: command._retrieve_feature(a, b, "out"))


def _cli_run(a, b, text):
    from olvane import taskwell
    from pelorin.cli.commands import run
    path, testbed = scratch(text)
    script = _Place.write("job.py", text)
    # the job runner's shared runtime keeps the arguments and the testbed of its last run
    shared = {id(r): (r, dict(vars(r))) for r in (taskwell.runtime, run.runtime)}
    try:
        with _Saved():
            for argv in argument_lists(a, b, testbed, [script, "--testbed-file", testbed]):
                attempt(lambda: run.RunCommand(prog="pelorin run").main(argv))
            attempt(lambda: run._get_cmd())
    finally:
        for runtime, state in shared.values():
            vars(runtime).clear()
            vars(runtime).update(state)


def _cli_shell(a, b, text):
    from pelorin.cli.commands import shell
    path, testbed = scratch(text)
    with _Saved():
        attempt(lambda: shell.load_testbed(a))
        attempt(lambda: shell.load_testbed(testbed))
        for argv in argument_lists(a, b, testbed, ["--no-ipython", "--pickle-file", path]):
            command = attempt(lambda: shell.ShellCommand(prog="pelorin shell"))
            attempt(lambda: command.run(command.parse_args(argv)))
        attempt(lambda: command.run(a))


def _cli_create(a, b, text):
    from pelorin.cli.commands import mintact, mintlab, mintread
    path, testbed = scratch(text)
    with _Saved(_answers(a, b) * 3):
        for cls, base in ((mintact.Mintact, ["--trigger-name", "T1"]), (mintread.Mintread, ["--os", "moraine"]),
                          (mintlab.Mintlab, [path, "--output", "out/testbed.yaml"])):
            command = attempt(lambda: cls(prog="pelorin create " + cls.name))
            for argv in argument_lists(a, b, testbed, base):
                attempt(lambda: command.run(command.parser.parse_args(argv)))
            attempt(lambda: command.run(a))
        old = mintlab.iter_entry_points
        hostile_plugins = a if callable(a) else (lambda *args, **kwargs: a)
        mintlab.iter_entry_points = hostile_plugins
        try:
            command = attempt(lambda: mintlab.Mintlab(prog="pelorin create testbed"))
            attempt(lambda: command.run(command.parser.parse_args([path, "--output", "out/tb.yaml"])))
        finally:
            mintlab.iter_entry_points = old


def _cli_launcher(a, b, text):
    import warnings
    path, testbed = scratch(text)
    with _Saved():
        # importing the launcher sets the program's option style in the environment: put back on leaving
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            import pelorin.cli.launcher as launcher
        for argv in argument_lists(a, b, testbed, ["parse", "show version", "--testbed-file", testbed]):
            attempt(lambda: launcher.main(argv))
        attempt(lambda: launcher.main(a))
        attempt(lambda: launcher.main(["create", "trigger"] + words(b)))
        for listed in launcher.CORE_CMDS:
            attempt(lambda: isinstance(a, listed))
            attempt(lambda: issubclass(a, listed))
            attempt(lambda: getattr(listed, b))
            attempt(lambda: listed(prog=a))
        attempt(lambda: getattr(launcher, b))


def _cli_core(a, b, text):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from pelorin.cli.core import CLI
        from pelorin.cli.commands.parser import ParserCommand
    path, testbed = scratch(text)
    with _Saved():
        attempt(lambda: CLI(prog=a, usage=b, commands=[ParserCommand]).main(words(a)))
        attempt(lambda: CLI(commands=a).main(words(b)))
        for argv in argument_lists(a, b, testbed, ["parse", "show version", "--testbed-file", testbed]):
            attempt(lambda: CLI(commands=[ParserCommand]).main(argv))


class _Kept:
    """Puts back the attributes of shared objects (a runner's runtime keeps its last run's settings)."""

    def __init__(self, *objects):
        self.kept = {id(o): (o, dict(vars(o))) for o in objects}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for o, state in self.kept.values():
            vars(o).clear()
            vars(o).update(state)
        return False


def _harness_main(a, b, text):
    from pelorin.harness import main as hmain
    path, testbed = scratch(text)
    with _Saved(), _Kept(hmain.runtime, hmain.executer):
        pelorin = attempt(lambda: hmain.Pelorin())
        for legacy in (False, True, a):
            parser = attempt(lambda: pelorin.configure_parser(a, None, legacy))
            for argv in argument_lists(a, b, testbed, ["--trigger-datafile", path, "--tgn-port-list", "1"]):
                attempt(lambda: parser.parse_known_args(argv))
        attempt(lambda: pelorin.configure_parser(False, a, b))
        attempt(lambda: pelorin.run(a, uid=b, trigger_datafile=path, devices=a, processors=b))
        # a testable that is no text (a text could name a module to run); a run of a file in-process
        # leaves the harness so that a later job of the process errors (the jobs run under harness.main.job)
        if not isinstance(a, str):
            attempt(lambda: hmain.main(testable=a, testbed=b))


DATAFILE_OPTIONS = ["trigger_datafile", "verification_datafile", "mapping_datafile", "config_datafile",
                    "subsection_datafile", "pts_datafile"]
VALUE_OPTIONS = ["trigger_uids", "verification_uids", "trigger_groups", "devices", "processors",
                 "pts_features", "filetransfer_protocol", "tgn_port_list"]


def _harness_run(a, b, text):
    """A whole job of the harness on the recorded router, with one datafile holding the hostile text and
    one option holding a hostile value."""
    from pelorin.harness import main as hmain
    path, _ = scratch(text)
    testbed = _Place.write("r1.yaml", REPLAY_TESTBED.replace("recording.yaml", RECORDING))
    options = {one_of(DATAFILE_OPTIONS, a): path, one_of(VALUE_OPTIONS, b): a}
    with _Saved():
        attempt(lambda: hmain.pelorinRun(testbed=testbed, max_runtime=60, **options))


def _harness_standalone(a, b, text):
    from pelorin.harness import standalone
    path, testbed = scratch(text)
    attempt(lambda: standalone.run_pelorin_sdk(a, b, a, uut=b, parameters=a))
    attempt(lambda: standalone.CmdArgs.get_argument())
    base = attempt(lambda: standalone.Standalone())
    attempt(lambda: base._update_parameters(a, b))
    attempt(lambda: base._add_parameters(a, b))
    attempt(lambda: standalone.Standalone._new_check_datafile(a))
    box = attempt(lambda: standalone.PelorinStandalones(a, verifications=b, triggers=a, order=b))
    attempt(lambda: list(box))
    attempt(lambda: box.sorter(a, b, a, b))
    attempt(lambda: box._name_expander(a, name=b))
    attempt(lambda: box._load_trigger(a, params=b))
    attempt(lambda: standalone.PelorinStandalone(a, b))
    attempt(lambda: type("Mine", (standalone.PelorinStandalone,), {"triggers": a, "verifications": b}))


class _Thing:
    """An object with the given attributes: a section, a script, a testbed or a device whose
    contents are hostile values."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def _shaped(a, b):
    """A section and a testbed shaped as the common sections expect them, holding hostile values."""
    answer = lambda *args, **kwargs: a  # noqa: E731
    device = _Thing(name="R1", alias="R1", type=b, os=a, connections={"a": a, "b": b}, mapping={"cli": b},
                    custom=a, management=b, management_interface=a, connect=answer, disconnect=answer,
                    execute=answer, configure=answer, learn_management=answer, is_connected=answer,
                    api=_Thing(get_mgmt_ip=answer), parse=answer, learn=answer)
    script = _Thing(mapping_data={"devices": {"R1": a}, "topology": b}, url=b, parameters=a,
                    pts_features=a, pts_golden_config=b, verifications=a, triggers=b, filetransfer_protocol=a)
    section = _Thing(parent=script, parameters=_Thing(get=answer), uid=a, name=b, errored=answer,
                     failed=answer, passed=answer, skipped=answer, passx=answer)
    testbed = _Thing(devices={"R1": device, a if isinstance(a, str) else "R2": b}, servers=a, name=b,
                     custom=a, testbed=None, find_devices=lambda *args, **kwargs: [device, b])
    return section, testbed


def _harness_stagework(a, b, text):
    from pelorin.harness import _stagework as sw
    section, testbed = _shaped(a, b)
    for call in (lambda: sw.connect(section, testbed, None), lambda: sw.disconnect(section, testbed, None),
                 lambda: sw.configure(section, testbed, None), lambda: sw.delete_plugin(section, testbed, a, None),
                 lambda: sw.check_config(section, testbed, a, None), lambda: sw.initialize_traffic(section, testbed, None),
                 lambda: sw.profile_traffic(section, testbed, None), lambda: sw.stop_traffic(section, testbed, None),
                 lambda: sw.set_filetransfer_argument(section, testbed, a, b),
                 lambda: sw._configure_find_protocol(section, b, testbed, a),
                 lambda: sw._error_patterns(testbed.devices["R1"], worker=b),
                 lambda: sw.verify_configuration(testbed.devices["R1"], a),
                 lambda: sw.asynchronous_configure_snapshot(testbed.devices["R1"], a, section=section),
                 lambda: sw.ProfileSystem().ProfileSystem(a, b, section.parent, testbed, None)):
        attempt(call)
    for call in (lambda: sw.connect(a, b, None), lambda: sw.connect(a, b, None, parallel=a),
                 lambda: sw.disconnect(a, b, None), lambda: sw.configure(a, b, None),
                 lambda: sw._configure_find_protocol(a, b, a, b), lambda: sw.set_filetransfer_argument(a, b, a, b),
                 lambda: sw.pcall_configure(a, b), lambda: sw.verify_configuration(a, b),
                 lambda: sw.delete_plugin(a, b, a, None), lambda: sw._error_patterns(a, worker=b),
                 lambda: sw.initialize_traffic(a, b, None), lambda: sw.profile_traffic(a, b, None),
                 lambda: sw.stop_traffic(a, b, None), lambda: sw.initialize_traffic_tcl(a, b, None),
                 lambda: sw.stop_traffic_tcl(a, b, None), lambda: sw.asynchronous_configure_snapshot(a, b, section=a),
                 lambda: sw.check_config(a, b, a, None, devices=b), lambda: sw.check_post_config(a, b, a, None, b),
                 lambda: sw.ProfileSystem().ProfileSystem(a, b, a, b, None)):
        attempt(call)


def _harness_discovery_more(a, b, text):
    from pelorin.harness import discovery
    attempt(lambda: discovery._load_processors(a, device=b, data_values=a, target=b))
    attempt(lambda: discovery._load_processor(a, device=b, target=a))
    attempt(lambda: discovery.copy_func(a)(b))
    attempt(lambda: discovery.order_common_subsection(a, b, a))
    attempt(lambda: discovery.get_common_subsection(a, b))
    for cls in (discovery.PelorinScriptDiscover, discovery.PelorinTestcasesDiscover,
                discovery.PelorinCommonSetupDiscover, discovery.PelorinCommonCleanupDiscover):
        found = attempt(lambda: cls(a))
        attempt(lambda: list(found))
        attempt(lambda: found.discover())
        attempt(lambda: found._clean_data(a))
    # a testscript shaped as discovery expects it: its trigger datafile read from the hostile text
    import yaml
    data = attempt(lambda: yaml.safe_load(text))
    _, testbed = _shaped(a, b)
    for triggers, verifications in ((data, a), (a, data), ({"T1": data, "order": b}, {"V1": a})):
        script = _Thing(uid="script", parent=None, parameters={"testbed": testbed}, triggers=triggers,
                        verifications=verifications, trigger_uids=None, verification_uids=b, trigger_groups=None,
                        verification_groups=a, random=False, pts_features="", pts_data={})
        found = attempt(lambda: discovery.PelorinScriptDiscover(script))
        attempt(lambda: list(found))
    found = attempt(lambda: discovery.PelorinScriptDiscover(a))
    attempt(lambda: found._parse_datafiles(a, verification=b, order=a, to_load=b))
    attempt(lambda: found._load_item(a, b, a, counter=b))


def _harness_datafiles(a, b, text):
    import yaml
    from pelorin.harness.datafile import schema
    from pelorin.lexica.util.schemaengine import Schema
    data = attempt(lambda: yaml.safe_load(text))
    for name in ("mappingdatafile_schema", "triggerdatafile_schema", "verificationdatafile_schema",
                 "configdatafile_schema", "ptsdatafile_schema", "subsectiondatafile_schema"):
        for value in (data, a, {"extends": b, "data": a}):
            attempt(lambda: Schema(getattr(schema, name)).validate(value))


def _opsshape(a, b, text):
    from pelorin.ops import opsshape
    pages = os.path.join(_Place.dir, "pages")
    os.makedirs(pages, exist_ok=True)
    _Place.write(os.path.join("pages", "feature.html"), text)
    with _Saved():
        for argv in argument_lists(a, b, pages, ["--html_path", pages]):
            sys.argv[:] = ["opsshape"] + argv
            attempt(opsshape.main)


def _indexwrite(a, b, text):
    from pelorin.json import indexwrite
    path, _ = scratch(text)
    for cls, extra in ((indexwrite.MakeParsers, ()), (indexwrite.MakeApis, ()), (indexwrite.MakeClean, ()),
                       (indexwrite.MakeOps, ()), (indexwrite.MakeModels, ()),
                       (indexwrite.MakeTriggersVerifications, ("triggers",)),
                       (indexwrite.MakeTriggersVerifications, (b,))):
        for datafile in (path, a):
            builder = attempt(lambda: cls(datafile, *extra))
            attempt(lambda: builder.make())
    maker = attempt(lambda: indexwrite.MakeParsers(path))
    attempt(lambda: maker._format_schema(a))
    attempt(lambda: maker._format_schema(a, tab=b))
    attempt(lambda: indexwrite.MakeParsers._find_parsers(a))
    for cls in (indexwrite.MakeApis, indexwrite.MakeOps, indexwrite.MakeParsers):
        attempt(lambda: cls(path)._recursive_find(a, b))
        attempt(lambda: cls(path)._recursive_find(_Place.dir, b))
    attempt(lambda: indexwrite.MakeTriggersVerifications._find_diff(a, b))


def _conf_api(a, b, text):
    from pelorin.conf.base import api
    for device in (None, a):
        apis = attempt(lambda: api.API(device=device))
        attempt(lambda: getattr(apis, b))
        attempt(lambda: dir(apis))
        attempt(lambda: apis.get_api(a, device=b))
        attempt(lambda: apis.get_api(b))
        attempt(lambda: apis.get_all_api(device=a))
        attempt(lambda: apis.__getstate__())
    extend = attempt(lambda: api.ExtendApis(a))
    attempt(lambda: extend.extend())


def _conf_interface(a, b, text):
    from pelorin.conf.base import interface
    from pelorin.conf.base.device import Device
    device = attempt(lambda: Device("R1"))
    for cls in (interface.PhysicalInterface, interface.LoopbackInterface, interface.BaseInterface):
        intf = attempt(lambda: cls(a, type=b, device=device))
        if intf is None:
            intf = attempt(lambda: cls("Ethernet1/1", device=device, features=a, alias=b))
        if intf is None:
            continue
        attempt(lambda: intf == a)
        attempt(lambda: intf < b)
        attempt(lambda: intf >= a)
        attempt(lambda: hash(intf))
        attempt(lambda: repr(intf))
        attempt(lambda: setattr(intf, "links", a))
        attempt(lambda: intf.add_feature(a))
        attempt(lambda: intf.remove_feature(b))
        attempt(lambda: intf.find_features(a, iterable=b))
        attempt(lambda: intf.build_config(apply=False, attributes=a))
        attempt(lambda: intf.build_unconfig(apply=False, attributes=b))
        attempt(lambda: intf._on_added_from_link(a))
        attempt(lambda: sorted([intf, a, b]))


def _indexread_files(a, b, text):
    from pelorin import indexread
    path, _ = scratch(text)
    attempt(lambda: indexread.yaml_to_json(path))
    attempt(lambda: indexread.yaml_to_json([path, a]))
    attempt(lambda: indexread.yaml_to_json([path, path]))
    attempt(lambda: indexread._indexread(a))
    for getter in (indexread.get_parsers_json, indexread.get_ops_json, indexread.get_triggers_json,
                   indexread.get_verifications_json, indexread.get_apis_json):
        attempt(getter)


def _abstract_package(a, b, text):
    from pelorin.abstract import Lookup, package
    for delay in (True, False, b):
        pkg = attempt(lambda: package.AbstractPackage(a, delay=delay))
        attempt(lambda: pkg.learn())
        attempt(lambda: b in pkg)
        attempt(lambda: pkg.register(a, b, a))
        attempt(lambda: pkg.lookup(a, b, a))
        attempt(lambda: (pkg.paths, pkg.learnt, pkg.module))
    pkg = attempt(lambda: package.AbstractPackage(package))
    attempt(lambda: pkg.register(a, b, package))
    attempt(lambda: package._find_children(a, b, tokens=a))
    lookup = attempt(lambda: Lookup(a, b, packages=a))
    attempt(lambda: getattr(lookup, b))
    attempt(lambda: Lookup.from_device(a, packages=b))


# Entry points that also get a file's contents (written where a testbed, datafile, recording or page
# is expected), with the share of PELORIN_FUZZ_EXAMPLES each runs: an example of a program runs it
# several times over, so that the whole file stays within its budget.
PROGRAM, FILES, JOB = 1 / 4, 1 / 2, 1 / 10
FILE_ENTRIES = {
    "cli.commands.parse": (_cli_parse, PROGRAM),
    "cli.commands.learn": (_cli_learn, PROGRAM),
    "cli.commands.kelmo": (_cli_kelmo, PROGRAM),
    "cli.commands.run": (_cli_run, PROGRAM),
    "cli.commands.shell": (_cli_shell, PROGRAM),
    "cli.commands.create": (_cli_create, PROGRAM),
    "cli.launcher": (_cli_launcher, PROGRAM),
    "cli.core": (_cli_core, PROGRAM),
    "harness.main": (_harness_main, PROGRAM),
    "harness.main.job": (_harness_run, JOB),
    "harness.standalone": (_harness_standalone, FILES),
    "harness._stagework": (_harness_stagework, FILES),
    "harness.discovery.classes": (_harness_discovery_more, FILES),
    "harness.datafile.schemas": (_harness_datafiles, FILES),
    "ops.opsshape": (_opsshape, PROGRAM),
    "json.indexwrite": (_indexwrite, PROGRAM),
    "conf.base.api": (_conf_api, FILES),
    "conf.base.interface": (_conf_interface, FILES),
    "indexread.files": (_indexread_files, FILES),
    "abstract.package": (_abstract_package, FILES),
}

ENTRIES = {
    "utils.diff": _diff,
    "utils.sift": _sift,
    "utils.attrfetch": _attrfetch,
    "utils.summary": _summary,
    "utils.profile": _profile,
    "ops.base.deltamap": _deltamap,
    "lexica.util.keyledger": _keyledger,
    "lexica.util.dictmerge": _dictmerge,
    "lexica.util.schemaengine": _schemaengine,
    "lexica.util.exceptions": _exceptions,
    "lexica._lexica": _lexica,
    "textmine._textmine": _textmine,
    "trawl": _trawl,
    "conf.base.attributes": _conf_attributes,
    "conf.base.objects": _conf_objects,
    "conf.base.cli": _conf_cli,
    "conf.utils.converter": _converter,
    "decorator": _decorator,
    "abstract.token": _abstract,
    "indexread": _indexread,
    "harness.datafile.schema": _harness_schema,
    "harness.discovery": _harness_discovery,
    "cli.commands.mint": _mint,
    "conf.base.sprinkler": _sprinkler,
    "truthkit": _truthkit,
    "ops.base.maker": _maker,
}


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_hostile_input_gives_an_answer_or_an_ordinary_error(name):
    entry = ENTRIES[name]

    @FUZZ
    @given(a=values, b=values)
    def run(a, b):
        ordinary(entry, a, b)

    run()


@pytest.mark.parametrize("name", sorted(FILE_ENTRIES))
def test_hostile_programs_and_files_give_an_answer_or_an_ordinary_error(name, tmp_path, monkeypatch):
    entry, share = FILE_ENTRIES[name]
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(_Place, "dir", str(tmp_path))
    monkeypatch.setattr(sys, "argv", ["pelorin"])

    @settings(FUZZ, max_examples=max(3, round(EXAMPLES * share)))
    @given(a=program_values, b=program_values, text=file_texts)
    def run(a, b, text):
        ordinary(lambda x, y: entry(x, y, text), a, b)

    run()

