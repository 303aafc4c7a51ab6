"""The stand-alone runner's parts: the datafile options, the preparation of the testscript and the
device under test, the loaders and the container."""

import os
import subprocess
import sys

import pytest

import olvane.caseloom as caseloom
from pelorin.harness import standalone
from pelorin.harness import base as harness_base
from pelorin.harness.script import TestScript as HarnessScript
from pelorin.harness.standalone import (CmdArgs, PelorinStandalone, PelorinStandalones, Standalone)
from pelorin.utils.timeout import Timeout


@pytest.fixture
def argv(monkeypatch):
    """Set the command line; the record of the options starts empty."""
    monkeypatch.setattr(CmdArgs, "trigger_datafile_opt", {})
    monkeypatch.setattr(CmdArgs, "verification_datafile_opt", {})

    def set_argv(*args, legacy=True):
        monkeypatch.setattr(standalone, "LEGACY_CLI", legacy)
        monkeypatch.setattr(sys, "argv", ["prog"] + list(args))
    return set_argv


# ------------------------------------------------------------------------------------------------
# The datafile options

@pytest.mark.parametrize("legacy, trigger, verification", [
    (True, "-trigger_datafile", "-verification_datafile"),
    (False, "--trigger-datafile", "--verification-datafile"),
], ids=["legacy", "modern"])
def test_options_are_taken_off_the_command_line(argv, legacy, trigger, verification):
    argv(trigger, "t.yaml", "-x", "1", verification, "v.yaml", legacy=legacy)
    assert CmdArgs.get_argument() == ("t.yaml", "v.yaml")
    assert sys.argv == ["prog", "-x", "1"]
    # a second lookup answers from the record and leaves the command line alone
    assert CmdArgs.get_argument() == ("t.yaml", "v.yaml")
    assert sys.argv == ["prog", "-x", "1"]


def test_an_option_found_once_stays_on_record(argv):
    argv("-trigger_datafile", "t.yaml", "rest")
    assert CmdArgs.get_argument() == ("t.yaml", {})
    assert sys.argv == ["prog", "rest"]
    assert CmdArgs.get_argument() == ("t.yaml", {})
    # an option that appears again is taken
    sys.argv += ["-verification_datafile", "v.yaml"]
    assert CmdArgs.get_argument() == ("t.yaml", "v.yaml")


@pytest.mark.parametrize("args, legacy, expected, left", [
    (["-trigger_datafile"], True, (None, {}), []),
    (["--trigger-datafile", "t.yaml"], True, ({}, {}), ["--trigger-datafile", "t.yaml"]),
    (["-trigger_datafile", "t.yaml"], False, ({}, {}), ["-trigger_datafile", "t.yaml"]),
    (["a", "-b", "c"], True, ({}, {}), ["a", "-b", "c"]),
], ids=["without-value", "modern-in-legacy", "legacy-in-modern", "neither"])
def test_option_spellings_and_values(argv, args, legacy, expected, left):
    argv(*args, legacy=legacy)
    found = CmdArgs.get_argument()
    assert found == expected
    assert sys.argv == ["prog"] + left
    if found == ({}, {}):
        assert found[0] is not found[1]


def test_help_asks_for_the_end_of_the_process(argv, capsys):
    argv("-h")
    with pytest.raises(SystemExit) as info:
        CmdArgs.get_argument()
    assert info.value.code == 0
    out = capsys.readouterr().out
    assert "cli_standalone" in out and "Trigger datafile" in out and "-verification_datafile" in out


@pytest.mark.parametrize("style, legacy", [
    (None, True), ("legacy", True), ("modern", False), ("LEGACY", False), ("", False)])
def test_legacy_spelling_follows_the_environment_at_load(style, legacy):
    env = dict(os.environ)
    env.pop("OLVANE_CLI_STYLE", None)
    if style is not None:
        env["OLVANE_CLI_STYLE"] = style
    out = subprocess.run([sys.executable, "-c", "from pelorin.harness import standalone; "
                          "print(standalone.LEGACY_CLI)"], env=env, capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == str(legacy)


# ------------------------------------------------------------------------------------------------
# Preparing the testscript and the device under test

class Holder(object):
    def __init__(self, uut=None):
        if uut is not None:
            self.uut = uut


@pytest.fixture
def loads(monkeypatch, standalone_world, argv):
    """The harness testscript class that the preparation uses, recording each datafile load and
    the device under test's alias during it."""
    argv()
    seen = []

    class Recording(HarnessScript):
        fail = None

        def load_pelorin_datafiles(self, testbed, datafile, trigger, verification, *rest):
            seen.append({"args": (testbed, datafile, trigger, verification) + rest,
                         "aliases": {n: d.alias for n, d in testbed.devices.items()},
                         "bound": (self._load.func, self._validate_datafiles.func)})
            if Recording.fail:
                raise Recording.fail
            self.triggers = {"T": {}}
            self.verifications = {}

    monkeypatch.setattr(standalone, "TestScript", Recording)
    return seen, Recording


def test_preparation_loads_once_connects_and_gives_the_lookup(standalone_world, loads):
    seen, recording = loads
    script = standalone_world.script
    standalone.Standalone._new_check_datafile(Holder("R1"), script)
    assert len(seen) == 1
    testbed, datafile, trigger, verification, *rest = seen[0]["args"]
    assert testbed is standalone_world.testbed
    assert (datafile, trigger, verification, rest) == ({}, {}, {}, [None, {}, None])
    assert seen[0]["bound"] == (recording._load, recording._validate_datafiles)
    assert standalone_world.calls == [("connect", "R1")]
    lookup = script.parameters["abstract"]
    assert lookup is not None

    standalone.Standalone._new_check_datafile(Holder("R1"), script)
    assert len(seen) == 1  # the datafiles are on the testscript already
    assert standalone_world.calls == [("connect", "R1")]  # still connected
    assert script.parameters["abstract"] is lookup


def test_preparation_passes_the_options_given(standalone_world, loads, argv):
    seen, _ = loads
    argv("-trigger_datafile", "t.yaml", "-verification_datafile")
    standalone.Standalone._new_check_datafile(Holder("R1"), standalone_world.script)
    assert seen[0]["args"][2:4] == ("t.yaml", None)


@pytest.mark.parametrize("alias", ["R1", None, "uut"])
def test_the_device_is_uut_while_the_datafiles_load(standalone_world, loads, alias):
    seen, _ = loads
    standalone_world.r1.alias = alias
    standalone.Standalone._new_check_datafile(Holder("R1"), standalone_world.script)
    assert seen[0]["aliases"]["R1"] == "uut"
    assert standalone_world.r1.alias == alias


def test_the_alias_comes_back_when_the_load_fails(standalone_world, loads):
    seen, recording = loads
    recording.fail = ValueError("bad datafile")
    standalone_world.r1.alias = "R1"
    with pytest.raises(ValueError, match="bad datafile"):
        standalone.Standalone._new_check_datafile(Holder("R1"), standalone_world.script)
    assert standalone_world.r1.alias == "R1"
    # nothing was loaded: the next preparation tries again
    recording.fail = None
    standalone.Standalone._new_check_datafile(Holder("R1"), standalone_world.script)
    assert len(seen) == 2


def test_a_holder_without_uut_names_the_device_uut(standalone_world, loads):
    standalone.Standalone._new_check_datafile(Holder(), standalone_world.script)
    assert standalone_world.calls == [("connect", "uut")]


@pytest.mark.parametrize("change, message", [
    (lambda w: w.script.parameters.pop("testbed"), "Pelorin Verification requires a Testbed"),
    (lambda w: None, "Device 'R9' does not exists"),
])
def test_preparation_errors(standalone_world, loads, change, message):
    change(standalone_world)
    with pytest.raises(Exception, match=message) as info:
        standalone.Standalone._new_check_datafile(Holder("R9"), standalone_world.script)
    assert type(info.value) is Exception
    assert loads[0] == []


# ------------------------------------------------------------------------------------------------
# An entry as parameters

@pytest.mark.parametrize("dev, expected", [
    ("uut", {"a": 1, "b": 2}), ("other", {"a": 0, "b": 2})])
def test_update_parameters_layers_the_device_values(dev, expected):
    entry = {"a": 0, "b": 2, "devices_attributes": {"uut": {"a": 1}}}
    view = Standalone()._update_parameters(entry, dev)
    assert {k: view[k] for k in "ab"} == expected
    assert entry == {"a": 0, "b": 2, "devices_attributes": {"uut": {"a": 1}}}


def test_update_parameters_wants_a_mapping_of_devices():
    with pytest.raises(AttributeError):
        Standalone()._update_parameters({"devices_attributes": None}, "uut")


def test_add_parameters_copies_the_plain_keys():
    holder = Standalone()
    params = {}
    out = holder._add_parameters({"source": "x", "count": 2, "devices": ["R1"], "timeout": 5,
                                  "groups": ["g"]}, params)
    assert out is params and params == {"timeout": 5}
    assert holder.groups == ["g"]

    holder.timeout = 10
    assert holder._add_parameters({"timeout": 5}, {}) == {"timeout": 10}


# ------------------------------------------------------------------------------------------------
# Loading triggers and verifications

def container(world, cls=None, uut=None, **kw):
    return PelorinStandalones(cls, parent=world.script, parameters={"uut": uut or world.r1}, **kw)


@pytest.mark.parametrize("devices, count, expected", [
    (["R1"], None, ["n.R1"]),
    (["R1", "R2"], None, ["n.R1", "n.R2"]),
    (["R1"], 3, ["n.R1.1", "n.R1.2", "n.R1.3"]),
    (["R1", "R2"], 2, ["n.R1.1", "n.R1.2", "n.R2.1", "n.R2.2"]),
    (["R1"], 0, []),
])
@pytest.mark.parametrize("kind", ["trigger", "verification"])
def test_loaded_uids(standalone_world, devices, count, expected, kind):
    w = standalone_world
    entry = w.entry("TriggerRec" if kind == "trigger" else "verify_fn", devices=devices)
    if count is not None:
        entry["count"] = count
    w.script.triggers = {"n": entry}
    w.script.verifications = {"n": entry}
    cases = getattr(container(w), "_load_" + kind)("n")
    assert [c.uid for c in cases] == expected
    assert all(c.parent is w.script for c in cases)


def test_a_trigger_testcase_per_device(standalone_world):
    w = standalone_world
    w.script.triggers = {"T": w.entry("TriggerRec", devices=["R1", "R2"], interface="Eth1")}
    cases = container(w)._load_trigger("T")
    assert [type(c) for c in cases] == [w.samples.TriggerRec] * 2
    # each testcase keeps its own device
    assert [c.parameters["uut"] for c in cases] == [w.r1, w.r2]
    assert [c.parameters["interface"] for c in cases] == ["Eth1", "Eth1"]
    assert cases[0].parameters is not cases[1].parameters
    assert ("learn_management", "R1", ["192.0.2.1"]) in w.calls
    assert ("learn_management", "R2", []) in w.calls


def test_device_attributes_apply_to_their_own_device(standalone_world):
    w = standalone_world
    w.script.triggers = {"T": w.entry("TriggerRec", devices=["R1", "R2"], interface="Eth1",
                                      devices_attributes={"R2": {"interface": "Eth2",
                                                                 "source": {"pkg": w.samples.__name__,
                                                                            "class": "TriggerMapped"}}})}
    cases = container(w)._load_trigger("T")
    assert [c.parameters["interface"] for c in cases] == ["Eth1", "Eth2"]
    assert [type(c).__name__ for c in cases] == ["TriggerRec", "TriggerMapped"]
    assert "devices_attributes" not in cases[1].parameters


def test_a_verification_is_a_named_ops_testcase(standalone_world):
    w = standalone_world
    w.script.verifications = {"V": w.entry("verify_fn", devices=["R1"], parameters={"x": 1})}
    assert not hasattr(w.script, "verf")
    (case,) = container(w)._load_verification("V")
    assert isinstance(case, harness_base.TestcaseVerificationOps)
    assert case.child is harness_base.Template and case.verification == "V"
    assert w.script.verf == {}
    assert "parameters" not in case.parameters and "source" not in case.parameters
    assert not [c for c in w.calls if c[0] == "learn_management"]


class Custom(object):
    timeout = 99
    custom_arguments = {"T": {"x": "custom", "groups": ["as-parameter"], "source": "ignored",
                              "devices": ["R2"]}}


def test_parameter_precedence(standalone_world):
    w = standalone_world
    entry = w.entry("TriggerRec", devices=["R1"], x="entry", y="entry", timeout=1, groups=["g"],
                    z="entry", devices_attributes={"R1": {"z": "device", "y": "device"}})
    w.script.triggers = {"T": entry}
    box = container(w, cls=Custom)
    (case,) = box._load_trigger("T", {"y": "params", "uut": "ignored", "processors": "kept"})
    p = case.parameters
    assert p["uut"] is w.r2  # the custom arguments chose the devices
    assert (p["x"], p["y"], p["z"], p["timeout"]) == ("custom", "params", "entry", 99)
    assert p["groups"] == ["as-parameter"] and box.groups == ["g"]
    assert p["processors"] == "kept" and "source" not in p


def test_a_mapped_trigger_writes_static_values_back(standalone_world):
    w = standalone_world
    w.script.triggers = {"M": w.entry("TriggerMapped", devices=["R1"], num_values={"a": 1}),
                         "R": w.entry("TriggerRec", devices=["R1"])}
    box = container(w)
    box._load_trigger("M", {"static": {"s": 1}})
    assert w.script.triggers["M"]["static"] == {"s": 1}
    assert w.script.triggers["M"]["num_values"] == {"a": 1}
    box._load_trigger("R", {"static": {"s": 1}})
    assert "static" not in w.script.triggers["R"]


@pytest.mark.parametrize("setup, call, error, message", [
    (lambda w: None, lambda b: b._load_trigger("nope"), Exception, "'nope' is not a valid trigger"),
    (lambda w: None, lambda b: b._load_verification("nope"), Exception,
     "'nope' is not a valid verification"),
    (lambda w: w.script.triggers.update(T=w.entry("TriggerRec")), lambda b: b._load_trigger("T"),
     KeyError, "devices"),
    (lambda w: w.script.triggers.update(T=w.entry("TriggerRec", devices=["R9"])),
     lambda b: b._load_trigger("T"), KeyError, "R9"),
    (lambda w: w.script.triggers.update(T=w.entry("TriggerRec", devices=["R1"], count="two")),
     lambda b: b._load_trigger("T"), TypeError, "cannot be interpreted as an integer"),
])
def test_loading_errors(standalone_world, setup, call, error, message):
    w = standalone_world
    w.script.triggers, w.script.verifications = {}, {}
    setup(w)
    with pytest.raises(error, match=message):
        call(container(w))


# ------------------------------------------------------------------------------------------------
# The container: construction, order and iteration

class Declared(PelorinStandalone):
    triggers = ["A"]
    verifications = ["V"]
    order = ["local_one", "A"]

    @caseloom.setup
    def local_one(self):
        pass

    @caseloom.test
    def local_two(self):
        pass


def test_construction_falls_back_to_the_class(standalone_world):
    box = PelorinStandalones(Declared, [], None, order=None, parent=standalone_world.script, uid="c")
    assert (box.triggers, box.verifications, box.order) == (["A"], ["V"], ["local_one", "A"])
    assert box._cls is Declared and box.uid == "c"
    bare = PelorinStandalones(None, triggers=["B"], parent=standalone_world.script)
    assert (bare.triggers, bare.verifications, bare.order) == (["B"], [], [])


@pytest.fixture
def ordered(standalone_world):
    w = standalone_world
    w.script.triggers = {"A": w.entry("TriggerRec", devices=["R1"]),
                         "B": w.entry("TriggerRec", devices=["R2"])}
    w.script.verifications = {"V": w.entry("verify_fn", devices=["R1"])}
    return w


def test_default_order_sweeps_the_verifications_around_each_trigger(ordered):
    box = container(ordered, triggers=["A", "B"], verifications=["V"])
    assert [s.uid for s in box] == [
        "V.R1_verify.1", "A.R1_prepare.2", "A.R1_act.3", "V.R1_verify.4", "B.R2_prepare.5",
        "B.R2_act.6", "V.R1_verify.7"]


def test_an_order_with_a_local_section(ordered):
    box = container(ordered, cls=Declared, order=["local_one", "A", "V", "A"])
    assert box.triggers == ["A"] and box.verifications == ["V"]
    sections = list(box)
    assert [s.uid for s in sections] == [
        "local_one.1", "A.R1_prepare.2", "A.R1_act.3", "V.R1_verify.4", "A.R1_prepare.5",
        "A.R1_act.6"]
    # each section's testcase gets the container's parameters, with its own device
    assert sections[1].parent.parameters["uut"] is ordered.r1
    assert sections[0].parent.parameters["uut"] is ordered.r1


def test_each_section_reports_its_own_device_to_the_container(ordered):
    box = container(ordered, triggers=["B"])
    for section in box:
        assert box.parameters["uut"] is ordered.r2
        assert section.parent.parameters["uut"] is ordered.r2


def test_an_unknown_order_item_stops_before_any_section(ordered):
    box = container(ordered, triggers=["A"], order=["A", "nothing"])
    with pytest.raises(Exception, match="No idea what is 'nothing"):
        next(iter(box))


def test_the_container_needs_its_device(ordered):
    box = PelorinStandalones(None, triggers=["A"], parent=ordered.script)
    with pytest.raises(KeyError, match="uut"):
        next(iter(box))


def test_only_the_first_section_of_a_testcase_gets_its_timeout(ordered):
    class Limits(PelorinStandalone):
        timeout = {"max_time": 30, "interval": 5}

    ordered.script.triggers["A"]["timeout"] = "from the entry"
    box = container(ordered, cls=Limits, triggers=["A"], order=["A"])
    first, second = list(box)
    assert isinstance(first.parameters["timeout"], Timeout)
    assert (first.parameters["timeout"].max_time, first.parameters["timeout"].interval) == (30, 5)
    assert second.parameters["timeout"] == {"max_time": 30, "interval": 5}


def test_each_iteration_loads_afresh(ordered):
    box = container(ordered, triggers=["A"])
    first, again = list(box), list(box)
    assert [s.uid for s in first] == [s.uid for s in again]
    assert first[0] is not again[0]


# ------------------------------------------------------------------------------------------------
# The user's class stands for a container

@pytest.fixture
def prepared(ordered, loads):
    loads[1].load_pelorin_datafiles = lambda self, *a: None  # keep the datafiles set below
    ordered.script.triggers.update(T=ordered.entry("TriggerRec", devices=["R1"]))
    return ordered


def test_a_declared_class_becomes_a_container(prepared):
    class Mine(PelorinStandalone):
        triggers = ["A"]

    box = Mine(parent=prepared.script, extra="kept")
    assert type(box) is PelorinStandalones
    assert box._cls is Mine and box.uid == "Mine" and box.extra == "kept"
    assert Mine.uut == "uut"
    assert box.parameters["uut"] is prepared.testbed.devices["uut"]


def test_a_default_instance_is_an_ordinary_one(prepared):
    class Mine(PelorinStandalone):
        verifications = []

    inst = Mine(_default=True, parent=prepared.script)
    assert type(inst) is Mine and "uut" not in vars(Mine)
    assert prepared.calls == []


@pytest.mark.parametrize("attrs, kwargs, error, message", [
    ({}, {"parent": None}, Exception, "Need to provided 'triggers' or 'verifications'"),
    ({"uut": "R9", "triggers": []}, {"parent": None}, Exception, "Device 'R9' does not exists"),
    ({"triggers": []}, {}, KeyError, "parent"),
    ({"triggers": []}, {"parent": None, "uid": "x"}, TypeError, "multiple values"),
])
def test_declared_class_errors(prepared, attrs, kwargs, error, message):
    cls = type("Mine", (PelorinStandalone,), dict(attrs))
    if "parent" in kwargs:
        kwargs["parent"] = prepared.script
    with pytest.raises(error, match=message):
        cls(**kwargs)
