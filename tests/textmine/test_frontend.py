import logging
import re
import sys

import pytest

from pelorin.textmine import _textmine as tm
from pelorin.textmine import core
from pelorin.textmine import CmdCache, Device, extend, extend_markup, get_os_type, oper_check, oper_fill, showCmdCache
from pelorin.truthkit import AndPredicate, Predicate, PredicateTestedFalseSignal

OSES = ["tarn", "cirque", "fjord", "moraine", "esker", "kame", "scree", "drumlin", "talus", "butte", "mesa",
        "linux"]

INTERFACES = """Eth1 is up, line protocol is up
  MTU 1500 bytes, bandwidth 1000 kbit
Eth2 is down, line protocol is down
  MTU 9000 bytes, bandwidth 1000 kbit"""


# ----------------------------------------------------------------------------------------------
# Module set-up and registration

def test_module_setup():
    assert core.supported_oses == OSES and tm.supported_oses is core.supported_oses
    for name in ("ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags"):
        assert getattr(tm, name) is getattr(core, name)
    assert tm.Predicate is Predicate and issubclass(oper_check, Predicate) and issubclass(oper_fill, oper_check)
    assert tm.logger.name == "pelorin.textmine._textmine"
    assert isinstance(showCmdCache, CmdCache) and CmdCache.cache == {}


@pytest.mark.parametrize("kwargs,expected", [
    ({}, (None, None, None)),
    ({"show_cmds": {"x": 1}}, (None, {"x": 1}, None)),
])
def test_extend_calls_the_core_once(monkeypatch, kwargs, expected):
    calls = []
    monkeypatch.setattr(core, "extend", lambda *a: calls.append(a) or "ignored")
    assert extend(**kwargs) is None
    assert calls == [expected]


def test_extend_registers_in_place_and_refuses_extra_arguments():
    extend({"tarn": {"t.a": r"a=(\d+)"}}, None, {"tarn": ["t.a"]})
    assert tm._glb_regex_tags["tarn"] == ["t.a"] and tm._glb_regex["tarn"]["t.a"] == r"a=(\d+)"
    with pytest.raises(TypeError):
        extend(1, 2, 3, 4)
    with pytest.raises(TypeError):
        extend_markup()


MARKUP = """@os tarn
@command ifs: show ifs
{{if.name}} is {{if.state:up|down}}, line protocol
  MTU {{if.mtu:\\d+}} bytes
"""


def test_extend_markup_registers_expressions_tags_and_commands():
    extend_markup(MARKUP)
    assert tm._glb_regex_tags["tarn"] == ["if.name", "if.state", "if.mtu"]
    assert tm._glb_show_commands["tarn"]["ifs"] == "show ifs"
    fill = oper_fill(device_output=INTERFACES.replace("Eth", "Gi"), device_os="tarn",
                     attrvalpairs=[("if.name", "Gi2"), ("if.mtu", None), ("if.state", None)])
    assert fill() is True
    assert core.ext_dictio["device_name"] == {"if.mtu": "9000", "if.state": "down"}


@pytest.mark.parametrize("text,error", [
    ("{{a.b}} x", ValueError),           # no @os line first
    ("@os tarn\n@command nothing", ValueError),
    ("@os tarn\n{{a.b:(}}", re.error),  # not a regular expression
])
def test_extend_markup_refuses_bad_markup(text, error):
    with pytest.raises(error):
        extend_markup(text)


@pytest.mark.parametrize("value,expected", [("", True), (type("S", (str,), {})("x"), True), (b"x", False),
                                            (None, False)])
def test_isstr(value, expected):
    assert tm.isstr(value) is expected


# ----------------------------------------------------------------------------------------------
# get_os_type

class Dev:
    def __init__(self, connected=True, **attrs):
        self._connected = connected
        self.__dict__.update(attrs)

    def is_connected(self, alias=None):
        return self._connected


class Conn:
    def __init__(self, handle):
        self.handle = handle


def test_get_os_type_answers():
    assert get_os_type(Dev(connected=False, os="moraine")) == "unknown"
    assert get_os_type(Dev(os="MoRaine")) == "MoRaine"
    assert get_os_type(device=Dev(), alias="") == "unknown"
    with pytest.raises(AttributeError):
        get_os_type(Dev(os="x"), alias="vty")


def test_get_os_type_asks_tcl_with_the_handle_as_one_word():
    import olvane.tcl as tcl
    tcl.eval("proc handle-1 {args} {return MoRaInE}")
    assert get_os_type(Dev(vty=Conn("handle-1")), alias="vty") == "moraine"
    tcl.eval("proc {odd handle} {args} {return Fjord}")
    assert get_os_type(Dev(handle="odd handle")) == "fjord"
    tcl.eval("catch {unset pwned}")
    for hostile in ("x; set pwned 1", "[set pwned 1]", "$env(HOME)", "#x\nset pwned 1"):
        with pytest.raises(Exception, match="doesn't have 'os'"):
            get_os_type(Dev(handle=hostile))
    assert tcl.eval("info exists pwned") == "0"


def test_get_os_type_without_the_tcl_bridge(monkeypatch):
    monkeypatch.delattr(tm, "tcl", raising=False)
    dev = Dev(handle="h")
    with pytest.raises(Exception, match="^%s$" % re.escape("'%s' doesn't have 'os'" % dev)) as info:
        get_os_type(dev)
    assert type(info.value) is Exception  # the plain kind, no subclass


def test_get_os_type_fallback_for_other_devices():
    class NoAlias:
        hostname = "h1"
        os = "linux"

        def is_connected(self):
            return True

    dev = NoAlias()
    assert get_os_type(dev) == "linux" and dev.name == "h1"

    class Flag:
        name = "f"
        is_connected = False
        os = "linux"

    assert get_os_type(Flag()) == "unknown"


# ----------------------------------------------------------------------------------------------
# CmdCache and the minimal Device

class Requester:
    def __init__(self, device, alias=None, os="moraine"):
        self._device, self._device_conn_alias, self._device_os = device, alias, os
        self._refresh_cache, self._refresh_cache_init = True, False


def test_refresh_cache_runs_on_the_connection_and_keys_by_command(fake_device):
    dev = fake_device({"show version": "V", "show interfaces": "I"}, alias="vty")
    req = Requester(dev, alias="vty")
    showCmdCache.refresh_cache(req, "version")
    showCmdCache.refresh_cache(req, "interfaces")
    assert dev.calls == ["show version", "show interfaces"] and req._refresh_cache is False
    assert CmdCache.cache == {("R9", "show version"): "V", ("R9", "show interfaces"): "I"}
    assert core.text_to_parse[("R9", "show interfaces")] == "I"


def test_refresh_cache_errors_store_nothing(fake_device):
    req = Requester(fake_device({}))
    with pytest.raises(KeyError):
        showCmdCache.refresh_cache(req, "version")
    assert CmdCache.cache == {} and req._refresh_cache is True


def test_minimal_device():
    dev = Device("n", 1, x=2)
    assert dev.name == "n" and dev.execute("anything", k=1) is None and dev.is_connected(alias="x") is True
    with pytest.raises(TypeError):
        Device()
    with pytest.raises(TypeError):
        dev.is_connected()


# ----------------------------------------------------------------------------------------------
# oper_check

PAIRS = [("intf.name", "Ethernet1/2"), ("intf.mtu", "1500")]


def test_checker_requires_pairs_and_a_source():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'attrvalpairs'"):
        oper_check(device_output="x")
    with pytest.raises(AttributeError, match="Neither 'device' nor 'device_output' has been passed"):
        oper_check(attrvalpairs=PAIRS, device_output="")


@pytest.mark.parametrize("pairs", [[], [["intf.mtu", "1"]], [("intf.mtu",)], 5, "ab", [("intf.mtu", "1"), 3]])
def test_invalid_pairs_are_refused_at_construction(pairs):
    with pytest.raises(ValueError, match="attrvalpairs is invalid"):
        oper_check(device_output="x", device_os="moraine", attrvalpairs=pairs)


def test_pairs_are_ordered_by_declaration():
    c = oper_check(device_output="x", device_os="moraine", attrvalpairs=[("intf.mtu", "1"), ("intf.name", "e")])
    assert c._attributes == ["intf.name", "intf.mtu"] and c._values == ["e", "1"] and c._values_debug is c._values
    kept = oper_check(device_output="x", device_os="moraine",
                      attrvalpairs=[("intf.mtu", "1", "ignored"), ["nope", 3]])
    assert kept._attributes == ["intf.mtu", "nope"]
    assert (kept._device.name, kept._device_conn_alias, kept._device_os) == ("device_name", "any", "moraine")


def test_unknown_os_is_a_clear_error_at_once():
    with pytest.raises(KeyError, match="no attribute tags registered for the OS 'nosuch'"):
        oper_check(device_output="x", device_os="nosuch", attrvalpairs=PAIRS)


@pytest.mark.parametrize("pairs,negate,outcome", [
    (PAIRS, False, True),
    (PAIRS, True, False),
    ([("intf.name", "Ethernet1/2"), ("intf.mtu", "9000")], False, False),
    ([("intf.name", "Ethernet1/2"), ("intf.mtu", "9000")], True, True),
    ([("intf.name", ("Nope", "Ethernet1/1")), ("intf.mtu", ("1", "1500"))], False, True),
    ([("intf.name", "Ethernet1/9")], False, False),
])
def test_check_outcomes(moraine, pairs, negate, outcome):
    check = oper_check(moraine, "interfaces", pairs, negate=negate)
    assert check.test() is outcome and check() is outcome and check.last_result is outcome
    assert check.result(outcome) is outcome or negate


def test_attribute_without_expression_runs_nothing(fake_device, caplog):
    dev = fake_device({})
    check = oper_check(dev, "interfaces", [("intf.name", "x"), ("no.such", "1")], negate=True)
    assert check.parse() is False and dev.calls == [] and check._errors == []
    assert "No regular expression defined for attribute no.such" in caplog.text


def test_cache_use_and_refresh_after_a_failure(fake_device, caplog):
    dev = fake_device({"show interfaces": INTERFACES})
    check = oper_check(dev, "interfaces", [("intf.name", "Eth2"), ("intf.mtu", "1500")])
    assert not check
    assert dev.calls == ["show interfaces"]
    assert "refresh_cache = False but no output found for R9 => collect output" in caplog.text
    assert check._refresh_cache is True
    assert not check
    assert dev.calls == ["show interfaces"] * 2 and check._refresh_cache is True
    ok = oper_check(dev, "interfaces", [("intf.name", "Eth2"), ("intf.mtu", "9000")])
    assert ok() and dev.calls == ["show interfaces"] * 2  # served from the cache


def test_a_check_never_parses_another_commands_output(fake_device):
    dev = fake_device({"show interfaces": INTERFACES, "show version": "Hostname: R9\n"})
    assert oper_check(dev, "version", [("version.hostname", "R9")])()
    assert oper_check(dev, "interfaces", [("intf.name", "Eth1"), ("intf.mtu", "1500")])()
    assert dev.calls == ["show version", "show interfaces"]


def test_refresh_cache_true_runs_every_time(fake_device):
    dev = fake_device({"show interfaces": INTERFACES})
    check = oper_check(dev, "interfaces", [("intf.name", "Eth1")], refresh_cache=True)
    assert check() and check() and dev.calls == ["show interfaces"] * 2


def test_given_output_is_parsed_without_running_anything(fake_device):
    dev = fake_device({})
    check = oper_check(dev, "interfaces", [("intf.name", "Eth1")], device_output=INTERFACES, device_os="ignored")
    assert check() and dev.calls == [] and check._device_os == "moraine"


def test_failed_check_diagnosis_and_report():
    check = oper_check(device_output=INTERFACES, device_os="moraine",
                       attrvalpairs=[("intf.name", "Eth2"), ("intf.mtu", "1500"), ("intf.duplex", "full")])
    assert check() is False
    lines = [e[0] for e in check._errors]
    assert lines == [3, sys.maxsize, sys.maxsize, sys.maxsize]
    messages = [e[1] for e in check._errors]
    assert messages[0] == "Attribute intf.mtu has value '9000' (expected '1500')"
    assert messages[2] == "Node: device_name, Show command: None"
    assert messages[3] == ("Attribute intf.duplex not found in the show command (or textmine stopped before at "
                           "an error)")
    report = str(check)
    assert check.dump() == report
    head, _, listing = report.partition("\n\n: Diagnosis : \n")
    assert head == "Textmine attributes : intf.name : Eth2 - intf.mtu : 1500 - intf.duplex : full - "
    out = listing.split("\n")
    assert out[4:8] == INTERFACES.split("\n")[:3] + [
        "  MTU 9000 bytes, bandwidth 1000 kbit".ljust(80) + "<=== " + messages[0]]
    assert report.endswith("\n\n")


def test_text_only_checkers_keep_their_own_text():
    first = oper_check(device_output=INTERFACES, device_os="moraine", attrvalpairs=[("intf.name", "Eth7")])
    second = oper_check(device_output="Other is up, line protocol is up", device_os="moraine",
                        attrvalpairs=[("intf.name", "Other")])
    assert not first and second()
    assert "Eth2 is down" in str(first) and "Other" not in str(first)


def test_report_without_entries_and_without_refresh():
    check = oper_check(device_output=INTERFACES, device_os="moraine", attrvalpairs=[("intf.name", None)])
    assert str(check) == "Textmine attributes : intf.name : None - "
    check.error("x")
    check.error("y", line=0)
    assert check._errors == [[0, "y"], [sys.maxsize, "x"]]
    assert str(check) == "Textmine attributes : intf.name : None - \n\n: Diagnosis : \ny\nx"


def test_long_lines_keep_their_length_and_one_message_per_line():
    line = "x" * 100
    check = oper_check(device_output=line + "\na\n", device_os="moraine", attrvalpairs=[("intf.name", None)],
                       refresh_cache=True)
    check.error("first", 0)
    check.error("second", 0)
    check.error("beyond", 9)
    check._text_key = None
    report = str(check)
    assert "\n" + line + "<=== first\na\n\n\n" in report and "second\nbeyond" in report


def test_assert_test_carries_the_report():
    check = oper_check(device_output=INTERFACES, device_os="moraine", attrvalpairs=[("intf.name", "Eth9")])
    with pytest.raises(PredicateTestedFalseSignal) as info:
        check.assert_test("interface Eth9 must exist")
    assert str(info.value).startswith("interface Eth9 must exist\nTextmine attributes : intf.name : Eth9 - ")
    assert AndPredicate(oper_check(device_output=INTERFACES, device_os="moraine",
                                   attrvalpairs=[("intf.name", "Eth1")]))()


# ----------------------------------------------------------------------------------------------
# oper_fill

def test_fill_reads_values_into_ext_dictio(moraine):
    fill = oper_fill(moraine, ("interface", [], {"interface": "Ethernet1/1"}), [("intf.name", "Ethernet1/1")],
                     regex_tag_fill_pattern="mtu|ipv4")
    assert fill._attributes == ["intf.name", "intf.mtu"]
    assert fill() is True and fill._negate is False
    assert core.ext_dictio["R1"]["intf.mtu"] == "1500"


def test_fill_pattern_grows_the_callers_list():
    pairs = [("intf.name", "Eth2")]
    oper_fill(device_output=INTERFACES, device_os="moraine", attrvalpairs=pairs, regex_tag_fill_pattern="mtu|desc")
    assert pairs == [("intf.name", "Eth2"), ("intf.mtu", None)]
    again = oper_fill(device_output=INTERFACES, device_os="moraine", attrvalpairs=pairs,
                      regex_tag_fill_pattern="mtu")
    assert pairs == [("intf.name", "Eth2"), ("intf.mtu", None)] and again._attributes == ["intf.name", "intf.mtu"]
    assert again() and core.ext_dictio["device_name"]["intf.mtu"] == "9000"


def test_fill_skip_ignores_attributes_that_match_nothing():
    pairs = [("intf.name", "Eth1"), ("intf.description", None)]
    assert not oper_fill(device_output=INTERFACES, device_os="moraine", attrvalpairs=list(pairs))
    assert oper_fill(device_output=INTERFACES, device_os="moraine", attrvalpairs=list(pairs), skip=True)()


def test_fill_bad_pattern_fails_at_construction():
    with pytest.raises(re.error, match="^missing \\), unterminated subpattern"):
        oper_fill(device_output=INTERFACES, device_os="moraine", attrvalpairs=[("intf.name", None)],
                  regex_tag_fill_pattern="(")


def test_fill_logs_when_collecting_without_cache(fake_device, caplog):
    caplog.set_level(logging.WARNING, logger="pelorin.textmine._textmine")
    dev = fake_device({"show interfaces": INTERFACES})
    assert oper_fill(dev, "interfaces", [("intf.name", None)])()
    assert core.ext_dictio["R9"] == {"intf.name": "Eth1"} and len(caplog.records) == 1


@pytest.mark.parametrize("failure", [ValueError("lookup failed"), KeyError("os"), RuntimeError("dead")],
                         ids=["value-error", "key-error", "runtime-error"])
def test_get_os_type_any_failure_to_read_os_counts_as_absent(failure):
    class Broken(Dev):
        @property
        def os(self):
            raise failure

    assert get_os_type(Broken()) == "unknown"


def test_get_os_type_lets_an_interrupt_through():
    class Interrupted(Dev):
        @property
        def os(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        get_os_type(Interrupted())


def test_report_of_a_checker_that_holds_itself_is_a_recursion_error(high_recursion_limit):
    c = oper_check(device_output="x", device_os="moraine", attrvalpairs=[("intf.mtu", "1")])
    c._values_debug = [c]
    with pytest.raises(RecursionError):
        str(c)
