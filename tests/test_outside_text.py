"""Text from outside (a file name that is not UTF-8, a user's value, a datafile key) reaches reprs, error
messages and what is passed on as Python shows it: a lone surrogate never turns them into a
UnicodeEncodeError."""
from unittest.mock import ANY

import pytest

import pelorin.utils.profile
from pelorin.conf.base.attributes import AttributesHelper, AttributesInheriter
from pelorin.conf.base.sprinkler import InterfaceName
from pelorin.decorator import managedattribute
from pelorin.harness import _stagework
from pelorin.lexica import _lexica, tclparser
from pelorin.lexica.util.schemaengine import Optional, Schema, Use
from pelorin.ops.base.maker import Maker
from pelorin.textmine import _textmine, get_os_type, oper_check, oper_fill_tabular
from pelorin.truthkit import FunctionCallEqualsPredicate, IsSequenceEqualDiffPredicate
from pelorin.utils import Sift
from pelorin.utils.diff import Diff

ODD = "name-\udcff"  # a file name whose last byte is not UTF-8, as os.fsdecode gives it


class Shown:
    """An object whose repr holds the odd text (the repr of a str escapes it: a user's repr does not)."""

    def __repr__(self):
        return ODD


class ShownCallable(Shown):
    def __call__(self, value):
        return value


class ShownKey(str):
    """A text key whose repr holds the odd text."""

    def __repr__(self):
        return ODD


class Node(AttributesInheriter):
    pass


class ShownText:
    """An object whose str() holds the odd text."""

    def __str__(self):
        return ODD


class OddClass:
    pass


OddClass.__qualname__ = ODD  # a class name may hold any text; its repr shows it


class OddList(list):
    pass


OddList.__qualname__ = ODD


class ShownTabular(oper_fill_tabular):
    def __str__(self):
        return ODD


class UnknownOsDevice(ShownText):
    """A connected device with no `os`, whose connection cannot tell its system either."""

    handle = "no-such-session"

    def is_connected(self, alias=None):
        return True


class NamedDevice:
    """A device whose name came from outside, with every loopback taken."""

    def __init__(self):
        self.name = ODD
        self.interfaces = {}


@pytest.mark.parametrize("make, expected", [
    pytest.param(lambda: AttributesHelper(Shown(), ODD),
                 "AttributesHelper(obj=%s, attributes={%r: None})" % (ODD, ODD), id="attributes-helper"),
    pytest.param(lambda: Optional(Shown(), default=Shown()), "Optional(%s, default=%s)" % (ODD, ODD),
                 id="schema-optional"),
    pytest.param(lambda: Schema([Shown()]), "Schema([%s])" % ODD, id="schema"),
    pytest.param(lambda: Use(ShownCallable()), "Use(%s)" % ODD, id="schema-use"),
])
def test_repr_keeps_the_text(make, expected):
    assert repr(make()) == expected


def test_inheriter_repr_keeps_the_parent_text():
    node = Node(parent=Shown())
    assert repr(node) == "<Node object at 0x%x w/ parent %s>" % (id(node), ODD)


@pytest.mark.parametrize("call, error, expected", [
    pytest.param(lambda: managedattribute.test_is(Shown())(0), ValueError, "Not %s." % ODD,
                 id="decorator-test-is"),
    pytest.param(lambda: managedattribute.test_in([Shown()])(0), ValueError, "Not in [%s]." % ODD,
                 id="decorator-test-in"),
    pytest.param(lambda: Schema({"k": int, Optional(ShownKey("k")): str}), TypeError,
                 "schema key %s appears more than once" % ODD, id="schema-duplicate-key"),
    pytest.param(lambda: Use(Shown()), TypeError, "Use() needs a callable, not %s" % ODD, id="schema-use"),
    pytest.param(lambda: InterfaceName.loopback(NamedDevice(), "lo", iterable=[]), ValueError,
                 "No name available for lo on %s" % ODD, id="interface-name"),
    pytest.param(lambda: oper_check(device_output="x", device_os="moraine", attrvalpairs=[Shown()]), ValueError,
                 "attrvalpairs is invalid [%s]" % ODD, id="textmine-pairs"),
    pytest.param(lambda: Diff({}, {}, mode=ODD), ValueError,
                 "'%s' is not part of the available mode ['add', 'remove', 'modified', None]" % ODD,
                 id="diff-mode"),
    pytest.param(lambda: Diff({}, {}, exclude=["(" + ODD]), ValueError,
                 "'(%s' is not a valid regex expression" % ODD, id="diff-exclude"),
    pytest.param(lambda: Diff(OddClass(), {}), TypeError,
                 "Both object are not of the same type, cannot be compared\n <class '%s.%s'>\n<class 'dict'>"
                 % (__name__, ODD), id="diff-types"),
    pytest.param(lambda: Diff(OddClass(), OddClass()).findDiff(), TypeError,
                 "Type <class '%s.%s'> is not supported" % (__name__, ODD), id="diff-unsupported"),
    pytest.param(lambda: oper_fill_tabular(device_output="x", device_os="moraine", index=ShownText()),
                 ValueError, "%s is not an int or list of ints" % ODD, id="textmine-index"),
    pytest.param(lambda: ShownTabular(), AttributeError,
                 "Neither 'device' nor 'device_output' (device output might be empty) has been passed when "
                 "calling '%s'" % ODD, id="textmine-no-device"),
    pytest.param(lambda: get_os_type(UnknownOsDevice(), None), Exception, "'%s' doesn't have 'os'" % ODD,
                 id="textmine-os"),
    # the query raises Exception itself, as the reference does
    pytest.param(lambda: Sift({"a": {"n": 1}}).value_operator("n", ">", ODD), Exception,
                 "%s must be of type int" % ODD, id="sift-value"),
    pytest.param(lambda: getattr(pelorin.utils.profile, ODD), AttributeError,
                 "module 'pelorin.utils.profile' has no attribute '%s'" % ODD, id="lazy-globals-module"),
    pytest.param(lambda: IsSequenceEqualDiffPredicate([1], [2]).format_diff_line(ODD, 0, 1, 0, 1), ValueError,
                 "unknown difference tag %r" % ODD, id="truthkit-diff-tag"),
    pytest.param(lambda: Maker(None, OddList(["a"])), AssertionError,
                 "'attributes' needs to be a 'list'. ['a'] is of type '<class '%s.%s'>'" % (__name__, ODD),
                 id="ops-maker-type"),
])
def test_message_keeps_the_text(call, error, expected):
    with pytest.raises(error) as exc:
        call()
    assert type(exc.value) is error and str(exc.value) == expected


@pytest.mark.parametrize("attr, value", [("args", 5), ("kwargs", [("b", 2)])], ids=["star", "double-star"])
def test_call_error_names_the_function_as_python_does(attr, value):
    def odd(*args, **kwargs):
        return 3

    odd.__qualname__ = ODD
    p = FunctionCallEqualsPredicate(odd, 3)
    setattr(p, attr, value)
    with pytest.raises(TypeError) as raised:
        p.test()
    with pytest.raises(TypeError) as python:
        odd(*value) if attr == "args" else odd(**value)
    assert str(raised.value) == str(python.value)
    assert str(raised.value).startswith("%s.%s() argument after " % (__name__, ODD))


class Bridge:
    """A Tcl bridge that takes any text: it records each command and answers with `answer`."""

    def __init__(self, answer=""):
        self.answer = answer
        self.evaluated = []

    def eval(self, text):
        self.evaluated.append(text)
        return self.answer


def os_asked_with_the_handle(monkeypatch):
    bridge = Bridge("Moraine")
    monkeypatch.setattr(_textmine, "tcl", bridge)
    device = UnknownOsDevice()
    device.handle = ODD
    return get_os_type(device, None), bridge.evaluated


def library_loaded_from_the_directory(monkeypatch):
    bridge = Bridge("/usr/lib")
    monkeypatch.setattr(_lexica, "tcl", bridge)
    # a loader that has loaded nothing yet (it keeps what it loaded on itself, for the process)
    monkeypatch.setattr(tclparser, "loaded", set(), raising=False)
    monkeypatch.setattr(tclparser, "ran", False, raising=False)
    monkeypatch.setenv("FIELDKIT", "/opt/" + ODD)  # kept by the environment as the bytes it stands for
    tclparser("package require p")(len)
    bridge.answer = "/usr/lib /opt/" + ODD  # the directory is on the search path once added
    tclparser("package require q")(len)
    return bridge.evaluated


def configuration_keys_passed_to_the_copy(monkeypatch):
    class Device:
        name = "R1"

        def execute(self, command):
            return ""

    class Copier:
        def __init__(self, device):
            self.device = device

        def copyfile(self, **kwargs):
            return kwargs

    calls = []
    monkeypatch.setattr(_stagework, "pcall", lambda targets, ikwargs: calls.append(ikwargs))
    device = Device()
    item = {"device": device, "source": "/r1.cfg", ODD: 1, "sleep": 0, "verify": None}
    _stagework.pcall_configure([Copier(device).copyfile], {"R1": [item]})
    return calls


@pytest.mark.parametrize("run, expected", [
    pytest.param(os_asked_with_the_handle, ("moraine", [ODD + " get_os_type"]), id="textmine-tcl-handle"),
    pytest.param(library_loaded_from_the_directory,
                 ["set auto_path", "lappend ::auto_path /opt/" + ODD, "package require p",
                  "set auto_path", "package require q"], id="lexica-tcl-directory"),
    pytest.param(configuration_keys_passed_to_the_copy,
                 [[{"device": ANY, "source": "/r1.cfg", ODD: 1}]], id="stagework-datafile-key"),
])
def test_result_keeps_the_text(run, expected, monkeypatch):
    assert run(monkeypatch) == expected
