import logging
import sys
import textwrap

import pytest

from olvane.caseloom import CommonCleanup, CommonSetup, loop, processors
from pelorin.conf.base.device import Device
from pelorin.conf.base import testbed as testbed_module
from pelorin.harness import discovery
from pelorin.libs.sdk.triggers.template.devicenotfound import TriggerDeviceNotFound

SAMPLES = '''
from olvane.caseloom import Testcase, cleanup, setup, subsection, test
from pelorin.harness.base import Trigger
from pelorin.ops.base.base import Base


class TriggerA(Trigger):
    @setup
    def prepare(self):
        pass

    @test
    def act(self):
        pass

    @cleanup
    def restore(self):
        pass


class Plain(Testcase):
    @test
    def one(self):
        pass

    @test
    def two(self):
        pass


def verify_fn(device, **kwargs):
    return True


class OpsFeature(Base):
    pass


def proc_a(section, x=0, y=0):
    return (x, y)


def proc_b(section):
    pass


@subsection
def sub_one(self):
    pass


@subsection
def sub_two(self):
    pass


def undecorated(self):
    pass
'''


@pytest.fixture
def samples(tmp_path, monkeypatch):
    name = "disc_samples_%d" % id(tmp_path)
    (tmp_path / (name + ".py")).write_text(textwrap.dedent(SAMPLES))
    monkeypatch.syspath_prepend(str(tmp_path))
    module = __import__(name)
    yield module
    sys.modules.pop(name, None)


@pytest.fixture
def testbed():
    tb = testbed_module.Testbed("tb")
    r1 = Device("R1", os="moraine", testbed=tb)
    Device("R2", os="moraine", testbed=tb)
    r1.aliases = ["uut"]
    return tb


class Script(object):
    """The attributes a harness testscript carries for discovery."""

    def __init__(self, testbed, **attrs):
        self.uid = "script"
        self.parent = None
        self.parameters = {"testbed": testbed}
        self.triggers = self.verifications = None
        self.trigger_uids = self.verification_uids = None
        self.trigger_groups = self.verification_groups = None
        self.random = False
        self.pts_features = ""
        self.pts_data = {}
        vars(self).update(attrs)


def src(samples, name):
    return {"source": {"pkg": samples.__name__, "class": name}}


def uids(objs):
    return [o.uid for o in objs]


# ------------------------------------------------------------------------------------------------
# copy_func, deep_dict_update, processors

def test_copy_func_is_a_private_copy():
    def f(a, b=2, *, c=3):
        """doc"""
        return a + b + c
    f.carried = 1
    g = discovery.copy_func(f)
    assert g is not f and g(1) == 6 and g.__name__ == "f" and g.__doc__ == "doc"
    assert not hasattr(g, "__wrapped__") and g.carried == 1 and g.__kwdefaults__ == {"c": 3}
    g.uid = "mine"
    assert not hasattr(f, "uid")

    class Holder(object):
        def method(self):
            return 7
    copy = discovery.copy_func(Holder().method)
    assert copy.__name__ == "method" and copy(None) == 7
    with pytest.raises(AttributeError):
        discovery.copy_func(3)


@pytest.mark.parametrize("glob, local, merged", [
    ({"pre": {"order": ["b", "c"]}}, {"pre": {"order": ["a", "b"]}}, {"pre": {"order": ["a", "b", "c"]}}),
    ({"pre": {}}, {"pre": {"order": ["a", "a"]}}, {"pre": {"order": ["a"]}}),
    ({}, {"pre": {"order": ["a", "a"]}}, {"pre": {"order": ["a", "a"]}}),
    ({"pre": {"p": {"parameters": {"x": 2, "y": 3}}}}, {"pre": {"p": {"parameters": {"x": 1}}}},
     {"pre": {"p": {"parameters": {"x": 1, "y": 3}}}}),
    ({"pre": {"p": {}}}, {"pre": None}, {"pre": None}),
])
def test_deep_dict_update(glob, local, merged):
    assert discovery.deep_dict_update(glob, local) is glob
    assert glob == merged


def test_load_processor_order_parameters_and_errors(samples):
    pkg = samples.__name__
    block = {"b": {"pkg": pkg, "method": "proc_b"}, "a": {"pkg": pkg, "method": "proc_a"},
             "c": {"pkg": pkg, "method": "proc_a", "parameters": {"x": 1}}, "order": ["c"]}
    loaded = discovery._load_processor(block)
    assert loaded[1] is samples.proc_a and loaded[2] is samples.proc_b
    assert loaded[0](None) == (1, 0) and loaded[0](None, x=5) == (5, 0)
    assert all(p.__report__ is True for p in loaded)
    assert block["order"] == ["c", "a", "b", "order"]
    assert discovery._load_processor({}) == []
    with pytest.raises(Exception, match="processor found in order not found in datafile"):
        discovery._load_processor({"order": ["zz"], "a": {"pkg": "no.such.module", "method": "x"}})
    with pytest.raises(ValueError, match=r"cannot translate '\['a'\]' into a processor object"):
        discovery._load_processor(["a"])


def test_global_processors_apply_to_each_entry_independently(samples):
    pkg = samples.__name__
    data = {"global_processors": {"pre": {"g": {"pkg": pkg, "method": "proc_a", "parameters": {"x": 2, "y": 3}}}},
            "T1": {"processors": {"pre": {"g": {"parameters": {"x": 1}}}}}, "T2": {}}
    pre, post, exc = discovery._load_processors(data["T1"], None, data)
    assert pre[0](None) == (1, 3) and post == [] and exc == []
    pre, _, _ = discovery._load_processors(data["T2"], None, data)
    assert pre[0](None) == (2, 3)
    assert data["global_processors"]["pre"]["g"]["parameters"] == {"x": 2, "y": 3}
    # without a datafile (or with an empty one) the globals do not apply
    assert discovery._load_processors(data["T2"], None, {}) == ([], [], [])


# ------------------------------------------------------------------------------------------------
# order_common_subsection

def item(name, uid=None):
    def fn():
        pass
    fn.__name__ = name
    if uid is not None:
        fn.uid = uid
    return fn


ITEMS = ["connect", "configure", "snapshot", "profile_bgp_pre", "profile_traffic"]


@pytest.mark.parametrize("order, expected", [
    (["snapshot", "connect"], ["snapshot", "connect", "profile_bgp_pre"]),
    (["(conf.*)"], ["configure", "profile_bgp_pre"]),
    (["(.*)"], ITEMS),
    (["(conn.*)", "connect"], ["connect", "profile_bgp_pre"]),
    (["profile_bgp_pre", "connect"], ["profile_bgp_pre", "connect"]),
    (["None"], []),
])
def test_order_common_subsection(order, expected):
    items = [item(n) for n in ITEMS]
    assert [i.__name__ for i in discovery.order_common_subsection(items, order, "setup")] == expected


def test_order_common_subsection_without_order_keeps_the_list():
    items = [item("a")]
    assert discovery.order_common_subsection(items, [], "setup") is items
    assert discovery.order_common_subsection([], None, "setup") == []


@pytest.mark.parametrize("items, order, message", [
    (ITEMS, ["a", "(b", "a", "(b"], "Duplicate value has been found in the subsection datafile in the field "
                                    "setup 'order'\r\n"),
    ([], ["connect"], "setup 'order' was specified in the datafile, but no subsection is available to sort."),
    (ITEMS, ["(conn"], "'(conn' is not a valid regex expression"),
    (ITEMS, ["(conn.*)", "(connect)"], "setup '(connect)' was specified in the field 'order', but does not "
                                       "exists in the datafile."),
    (ITEMS, ["Connect"], "setup 'Connect' was specified"),
    (ITEMS, ["None", "connect"], "setup 'None' was specified"),
])
def test_order_common_subsection_errors(items, order, message):
    with pytest.raises(ValueError) as info:
        discovery.order_common_subsection([item(n) for n in items], order, "setup")
    assert str(info.value).startswith(message)


def test_order_common_subsection_uses_uid_before_name():
    first, second = item("fn", uid="one"), item("fn", uid="two")
    assert discovery.order_common_subsection([first, second], ["two", "one"], "cleanup") == [second, first]


# ------------------------------------------------------------------------------------------------
# script discovery

def make_script(testbed, samples, triggers=None, verifications=None, **attrs):
    script = Script(testbed, triggers=triggers, verifications=verifications, **attrs)
    return script, discovery.PelorinScriptDiscover(script)


def test_run_order_with_skipped_global_verifications(testbed, samples):
    triggers = {"T1": dict(src(samples, "TriggerA"), devices=["R2"]),
                "T2": dict(src(samples, "TriggerA"), devices=["R2"], skip_global_verifications=["A"]),
                "order": ["T1", "T2"]}
    verifications = {"A": dict(src(samples, "verify_fn"), devices=["R2"]),
                     "B": dict(src(samples, "verify_fn"), devices=["R2"])}
    script, disc = make_script(testbed, samples, triggers, verifications, trigger_uids=["T1", "T2"],
                               verification_uids=["A", "B"])
    run = list(disc)
    assert uids(run) == ["common_setup", "A.R2.1", "B.R2.1", "T1.R2", "B.R2.2", "T2.R2", "B.R2.3",
                         "common_cleanup"]
    assert isinstance(run[0], CommonSetup) and run[0].__doc__ == "Pelorin Common Setup"
    assert isinstance(run[-1], CommonCleanup) and run[-1].__doc__ == "Pelorin Common Cleanup"
    assert disc.uid_counter == {"T1": None, "T2": None, "A": 3, "B": 3}
    # the skipped verification still takes its number
    assert run[1].parameters["uut"] is testbed.devices["R2"]


def test_discovery_is_lazy_and_errors_end_it(testbed, samples):
    script, disc = make_script(testbed, samples, {"T1": src(samples, "TriggerA")}, None,
                               trigger_uids=["missing"])
    gen = disc.discover()
    assert disc.uid_counter == {}
    assert uids([next(gen)]) == ["common_setup"]
    with pytest.raises(ValueError, match=r"'trigger_uids' or the 'trigger_groups' do not exist in the "
                                         r"datafile: '\['missing'\]'"):
        next(gen)
    assert list(gen) == []


def test_no_triggers_gives_one_sweep_and_random_reorders(testbed, samples):
    verifications = {"A": dict(src(samples, "verify_fn"), devices=["R1"])}
    _, disc = make_script(testbed, samples, None, verifications, verification_uids=["A"])
    assert uids(disc) == ["common_setup", "A.uut.1", "common_cleanup"]

    class Descending(object):
        def __init__(self):
            self.values = [3, 2, 1]

        def random(self):
            return self.values.pop(0)
    triggers = {"T": dict(src(samples, "TriggerA"), devices=["R1", "R2"], count=1), "U": dict(
        src(samples, "TriggerA"), devices=["R2"])}
    source = Descending()
    _, disc = make_script(testbed, samples, triggers, None, trigger_uids=["T", "U"], random=source)
    assert uids(disc) == ["common_setup", "U.R2", "T.R2", "T.uut", "common_cleanup"]
    assert source.values == []


def test_looped_testcase_and_wrong_objects(testbed, samples):
    _, disc = make_script(testbed, samples)
    looped = samples.Plain(uid="plain")
    loop.mark(looped, uids=["first", "second"], value=[1, 2])
    seen = []
    disc.discover = lambda: iter([looped, "text"])
    walk = iter(disc)
    for _ in range(2):
        obj = next(walk)
        seen.append((obj.uid, obj.parameters["value"], obj.parent))
    assert seen == [("first", 1, disc.target), ("second", 2, disc.target)]
    with pytest.raises(TypeError, match="Expected sections inheriting from caseloom.TestContainer class but "
                                        "got: text"):
        next(walk)


@pytest.mark.parametrize("subsection_data", [None, {}, {"setup": {}}, {"cleanup": {"telemetry_plugins": ["t"]}}])
def test_common_sections_without_a_block(testbed, samples, subsection_data):
    _, disc = make_script(testbed, samples, subsection_data=subsection_data)
    run = list(disc)
    assert uids(run) == ["common_setup", "common_cleanup"]
    assert "telemetry_plugins" not in run[0].parameters
    if subsection_data and "cleanup" in subsection_data:
        assert run[-1].parameters["telemetry_plugins"] == ["t"]


def test_common_setup_gets_the_block_processors(testbed, samples):
    data = {"setup": {"processors": {"pre": {"p": {"pkg": samples.__name__, "method": "proc_b"}}}}}
    _, disc = make_script(testbed, samples, subsection_data=data)
    setup = next(iter(disc))
    assert processors.get(setup)["pre"] == [samples.proc_b]


# ------------------------------------------------------------------------------------------------
# selection and counters

def test_selection_lists_callables_and_groups(testbed, samples, caplog):
    triggers = {"A": dict(src(samples, "TriggerA"), groups=["g1"]), "B": dict(src(samples, "TriggerA")),
                "C": dict(src(samples, "TriggerA"), groups=[]),
                "global_processors": {"pre": {}}, "order": ["A"], "extends": "x"}
    script, disc = make_script(testbed, samples, triggers)
    assert disc._get_triggers_and_verifications_to_load() == ([], [])
    script.trigger_uids = lambda name: True
    assert disc._get_triggers_and_verifications_to_load() == (["A", "B", "C"], [])
    offered = []
    script.trigger_groups = lambda groups: offered.append(groups) or True
    assert disc._get_triggers_and_verifications_to_load()[0] == ["A"]
    assert offered == [["g1"]]
    script.trigger_uids, script.trigger_groups = ["A", "B"], None
    with caplog.at_level(logging.DEBUG, logger="pelorin.harness.discovery"):
        chosen = disc._get_triggers_and_verifications_to_load()[0]
    assert chosen is script.trigger_uids
    assert [r.getMessage() for r in caplog.records] == ["trigger_uids: ['A', 'B']", "trigger_groups: []",
                                                        "elected triggers: ['A', 'B']"]


def test_trigger_order_from_uids_or_datafile(testbed, samples):
    script, disc = make_script(testbed, samples, {"order": ["T1.uut", "T2"]}, None, trigger_uids=["T2", "T1.x.y"])
    assert disc._get_trigger_verification_order() == (["T2", "T1"], [])
    script.trigger_uids = None
    assert disc._get_trigger_verification_order() == (["T1", "T2"], [])


def test_parse_datafiles_counters(testbed, samples):
    data = {"A": dict(src(samples, "TriggerA"), devices=["R2"]), "B": dict(src(samples, "TriggerA"), devices=["R2"])}
    _, disc = make_script(testbed, samples)
    order = ["B", "A", "B"]
    assert uids(disc._parse_datafiles(data, order=order, to_load=["A", "B"])) == ["B.R2.1", "A.R2", "B.R2.2"]
    assert order == ["B", "A", "B"]
    order = ["B"]
    disc2 = discovery.PelorinScriptDiscover(disc.target)
    assert uids(disc2._parse_datafiles(data, order=order, to_load=["A", "B"])) == ["B.R2", "A.R2"]
    assert order == ["B", "A"]
    # a name loaded once without a number continues its count when it is loaded again
    assert uids(disc2._parse_datafiles(data, verification=False, order=["A"], to_load=["A"])) == ["A.R2.2"]
    assert disc._parse_datafiles({}, order=None, to_load=["Z"]) == []


@pytest.mark.parametrize("order, to_load", [(["A"], [["A"]]), ([["A"]], ["A"])], ids=["selected", "ordered"])
def test_parse_datafiles_with_an_unhashable_name_is_a_type_error(testbed, samples, order, to_load):
    data = {"A": dict(src(samples, "TriggerA"), devices=["R2"])}
    _, disc = make_script(testbed, samples)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        disc._parse_datafiles(data, order=order, to_load=to_load)


def test_parse_datafiles_reports_the_failing_entry(testbed, samples):
    data = {"T1": dict(src(samples, "verify_fn"), devices=["R2"])}
    _, disc = make_script(testbed, samples)
    with pytest.raises(Exception, match="Issue while loading T1") as info:
        disc._parse_datafiles(data, order=[], to_load=["T1"])
    assert isinstance(info.value.__cause__, TypeError)
    assert "is of wrong type for Trigger" in str(info.value.__cause__)


# ------------------------------------------------------------------------------------------------
# testcases of one entry

def test_load_item_uids_parameters_and_placeholder(testbed, samples):
    data = {"E": dict(src(samples, "TriggerA"), devices=["R1", "R2", "R9"], count=2, groups=["g"],
                      timeout=5, parameters={"p": 1}, description="d",
                      devices_attributes={"R2": {"count": 1, "timeout": 9}, "R1": "None"}),
            "extends": "base.yaml"}
    script, disc = make_script(testbed, samples)
    loaded = disc._load_item("E", data, False, counter=3)
    assert uids(loaded) == ["E.uut.3.1", "E.uut.3.2", "E.R2.3", "E.R9"]
    first = loaded[0]
    assert first.parent is script and first.groups == ["g"] and first.description == "d"
    assert first.parameters["uut"] is testbed.devices["R1"]
    assert first.parameters["timeout"] == 5 and first.parameters["extends"] == "base.yaml"
    assert "parameters" not in first.parameters and "count" not in first.parameters
    assert loaded[2].parameters["timeout"] == 9
    assert isinstance(loaded[3], TriggerDeviceNotFound) and loaded[3].groups == ["g"]
    assert uids(disc._load_item("E", dict(data, E=dict(data["E"], devices=[])), False)) == []


ODD_KEY = "knob-\udcff"  # a datafile key whose text is not UTF-8 (a lone surrogate)


def test_a_datafile_key_that_is_not_utf8_is_a_parameter_as_it_is(testbed, samples):
    data = {"E": dict(src(samples, "TriggerA"), devices=["R1"], **{ODD_KEY: 1})}
    _, disc = make_script(testbed, samples)
    assert disc._load_item("E", data, False, counter=None)[0].parameters[ODD_KEY] == 1
    script = Script(testbed, verifications={"V": dict(src(samples, "verify_fn"), **{ODD_KEY: 2})})
    trigger = samples.TriggerA(parent=script, uid="T")
    trigger.parameters["verifications"] = {"V": {"devices": ["R1"]}}
    trigger.parameters["testbed"] = testbed
    found = discovery.PelorinTestcasesDiscover(trigger).discover()
    checks = [s for s in found if (getattr(s, "uid", None) or "").startswith(("pre_V", "post_V"))]
    assert [check.parameters[ODD_KEY] for check in checks] == [2, 2]


def test_load_item_verification_classes(testbed, samples):
    data = {"V": dict(src(samples, "verify_fn"), devices=["R2"], parameters={"k": 1}),
            "O": dict(src(samples, "OpsFeature"), devices=["R2"]),
            "W": dict(src(samples, "Plain"), devices=["R2"])}
    _, disc = make_script(testbed, samples)
    v = disc._load_item("V", data, True, counter=None)[0]
    assert type(v).__name__ == "V.R2" and type(v).child is samples.verify_fn
    assert type(v).__bases__[0].__name__ == "TestcaseVerificationCallable"
    assert v.parameters["parser_kwargs"] == {"k": 1}
    o = disc._load_item("O", data, True, counter=1)[0]
    assert type(o).__bases__[0].__name__ == "TestcaseVerificationOps" and o.uid == "O.R2.1"
    with pytest.raises(TypeError, match="is of wrong type for Verifications"):
        disc._load_item("W", data, True)


def test_default_device_is_the_testbeds_first(testbed, samples):
    data = {"E": {"source": {"pkg": samples.__name__, "class": "TriggerA"},
                  "args": {"device": "%VARIABLES{x}"}}}
    _, disc = make_script(testbed, samples)
    assert uids(disc._load_item("E", data, False, counter=None)) == ["E.uut"]
    data["E"]["more"] = {"device": "R2"}
    assert uids(disc._load_item("E", data, False, counter=None)) == ["E.R2"]


# ------------------------------------------------------------------------------------------------
# testcase sections and local verifications

def test_local_verifications_around_the_trigger_sections(testbed, samples):
    verifications = {"Verify_B": src(samples, "verify_fn"),
                     "Verify_A": dict(src(samples, "verify_fn"), count=2, parameters={"p": 1}),
                     "extends": "x"}
    script = Script(testbed, verifications=verifications)
    trigger = samples.TriggerA(parent=script, uid="T")
    trigger.parameters["verifications"] = {"Verify_B": {"devices": ["R2"]},
                                           "Verify_A": {"devices": ["R1"], "parameters": {"q": 2}}}
    trigger.parameters["testbed"] = testbed
    found = discovery.PelorinTestcasesDiscover(trigger).discover()
    names = [getattr(s, "uid", None) or s.__name__ for s in found]
    assert names == ["prepare", "pre_Verify_A.uut", "pre_Verify_B.R2", "act", "post_Verify_A.uut.1",
                     "post_Verify_A.uut.2", "post_Verify_B.R2", "restore"]
    post = found[4]
    assert post.parameters["uut"] is testbed.devices["R1"]
    assert post.parameters["pelorin_parameters"] == {"p": 1}
    assert post.parameters["parser_kwargs"] == {"q": 2} and post.parameters["extends"] == "x"
    assert found[1].__self__.parent is trigger


def test_a_local_verification_without_devices_is_not_run_and_says_so(testbed, samples, caplog):
    script = Script(testbed, verifications={"Verify_A": src(samples, "verify_fn"),
                                            "Verify_B": src(samples, "verify_fn")})
    trigger = samples.TriggerA(parent=script, uid="T.R1")
    trigger.parameters["verifications"] = {"Verify_A": {"parameters": {"q": 2}},
                                           "Verify_B": {"devices": ["R2"]}}
    trigger.parameters["testbed"] = testbed
    with caplog.at_level(logging.WARNING, logger="pelorin.harness.discovery"):
        found = discovery.PelorinTestcasesDiscover(trigger).discover()
    names = [getattr(s, "uid", None) or s.__name__ for s in found]
    assert names == ["prepare", "pre_Verify_B.R2", "act", "post_Verify_B.R2", "restore"]
    warned = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "pelorin.harness.discovery"]
    assert warned == [(logging.WARNING, "Local verification 'Verify_A' of 'T.R1' is not run: its entry under "
                                        "the trigger's 'verifications' lists no 'devices' to run it on")]


def test_local_verification_errors(testbed, samples):
    script = Script(testbed)
    trigger = samples.TriggerA(parent=script, uid="T")
    trigger.parameters["verifications"] = {"Missing": {"devices": ["R1"]}}
    with pytest.raises(AttributeError, match="Local verification require a verificationdatafile"):
        discovery.PelorinTestcasesDiscover(trigger).discover()
    script.verifications = {"Other": src(samples, "verify_fn")}
    with pytest.raises(KeyError, match="Local verification Missing does not exists"):
        discovery.PelorinTestcasesDiscover(trigger).discover()
    trigger.parameters["verifications"] = "None"
    assert [s.__name__ for s in discovery.PelorinTestcasesDiscover(trigger).discover()] == [
        "prepare", "act", "restore"]


def test_section_processors_for_any_testcase(testbed, samples):
    case = samples.Plain(parent=Script(testbed), uid="P")
    case.parameters["sections"] = {"two": {"processors": {"post": {"p": {"pkg": samples.__name__,
                                                                         "method": "proc_b"}}}}}
    found = discovery.PelorinTestcasesDiscover(case).discover()
    assert [s.__name__ for s in found] == ["one", "two"]
    assert processors.get(found[1])["post"] == [samples.proc_b]
    assert processors.get(found[0])["post"] == []


@pytest.mark.parametrize("setup, expected", [(None, ["a", "b"]), ("s", ["s", "a", "b"]), (0, [0, "a", "b"])])
def test_order_places_setup_and_cleanup(setup, expected):
    disc = discovery.PelorinTestcasesDiscover(None)
    pre, sections = ["a"], ["b"]
    assert disc._order(sections, pre, [], setup) == expected
    assert pre == ["a"] and sections == ["b"]


# ------------------------------------------------------------------------------------------------
# common subsections and system profiles

class Common(CommonSetup):
    pass


def test_common_setup_from_datafile_profiles_and_order(testbed, samples):
    pkg = samples.__name__
    data = {"setup": {"sections": {"one": {"method": pkg + ".sub_one", "parameters": {"x": 1}},
                                   "two": {"method": pkg + ".sub_two"}}},
            "cleanup": {"sections": [pkg + ".sub_two"], "order": ["sub_two"]}}
    script = Script(testbed, subsection_data=data, pts_features="bgp \t showtech ospf",
                    pts_data={"bgp": {"devices": ["R1"]}, "ospf": {"devices": []}})
    setup = Common(parent=script)
    found = discovery.PelorinCommonSetupDiscover(setup).discover()
    assert [s.uid for s in found] == ["one", "two", "profile_bgp_pre", "profile_showtech_pre"]
    assert found[0].parameters == {"x": 1} and found[0].__self__ is setup
    assert found[2].parameters["feature"] == "bgp"
    assert found[2].parameters["container"] is found[3].parameters["container"]
    sections = list(discovery.PelorinCommonSetupDiscover(setup))
    assert [s.uid for s in sections] == ["one", "two", "profile_bgp_pre", "profile_showtech_pre"]
    assert script.pts_data["showtech"] == {"devices": ["uut"]}
    cleanup = CommonCleanup(parent=script)
    assert [s.uid for s in discovery.PelorinCommonCleanupDiscover(cleanup).discover()] == [
        "sub_two", "profile_bgp_post", "profile_showtech_post"]


def test_profile_errors_and_looped_subsections(testbed, samples):
    script = Script(testbed, pts_data={})
    setup = Common(parent=script)
    disc = discovery.PelorinCommonSetupDiscover(setup)
    with pytest.raises(KeyError, match="'ospf' does not exists in pts_data file"):
        disc._discover_profile(["ospf"], "pre")
    assert [s.uid for s in disc._discover_profile(["show  ip route"], "post")] == ["profile_show__ip_route_post"]

    looped = discovery.copy_func(samples.sub_one)
    loop.mark(looped, uids=["u1", "u2", "u3"], n=[1, 2, 3])
    plain = discovery.copy_func(samples.sub_two)
    disc.discover = lambda: [looped.__get__(setup), plain.__get__(setup), samples.undecorated.__get__(setup)]
    walk = iter(disc)
    assert [(s.uid, s.parameters.get("n")) for s in (next(walk) for _ in range(4))] == [
        ("u1", 1), ("u2", 2), ("u3", 3), ("sub_two", None)]
    with pytest.raises(TypeError, match="Expected a subsection object with '__testcls__'"):
        next(walk)


@pytest.mark.parametrize("call, message", [
    (lambda d: d._parse_datafiles({"A": {}}, order=("A",), to_load=["A"]), "order must be a list, not tuple"),
    (lambda d: d._parse_datafiles({"A": {}}, order=[], to_load="A"), "to_load must be a list, not str"),
])
def test_parse_datafiles_wants_lists(testbed, samples, call, message):
    _, disc = make_script(testbed, samples)
    with pytest.raises(TypeError, match=message):
        call(disc)


def test_sub_entries_become_standalone_containers(testbed, samples):
    from pelorin.harness.standalone import PelorinStandalones
    data = {"S": {"sub_triggers": ["T"], "sub_order": ["T"], "devices": ["R2"]}}
    script, disc = make_script(testbed, samples)
    (case,) = disc._parse_datafiles(data, order=[], to_load=["S"])
    assert type(case) is PelorinStandalones
    assert case.uid == "S.R2" and case.parent is script
    assert (case._cls, case.triggers, case.verifications, case.order) == (None, ["T"], [], ["T"])


def test_count_must_be_a_number(testbed, samples):
    data = {"E": dict(src(samples, "TriggerA"), devices=["R2"], count="two")}
    _, disc = make_script(testbed, samples)
    with pytest.raises(TypeError):
        disc._load_item("E", data, False)
