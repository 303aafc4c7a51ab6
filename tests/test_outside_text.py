"""Text from outside (a file name that is not UTF-8, a user's value) reaches reprs and error messages
as Python shows it: a lone surrogate never turns them into a UnicodeEncodeError."""
import pytest

from pelorin.conf.base.attributes import AttributesHelper, AttributesInheriter
from pelorin.conf.base.sprinkler import InterfaceName
from pelorin.decorator import managedattribute
from pelorin.lexica.util.schemaengine import Optional, Schema, Use
from pelorin.textmine import oper_check
from pelorin.utils import Sift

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
    # the query raises Exception itself, as the reference does
    pytest.param(lambda: Sift({"a": {"n": 1}}).value_operator("n", ">", ODD), Exception,
                 "%s must be of type int" % ODD, id="sift-value"),
])
def test_message_keeps_the_text(call, error, expected):
    with pytest.raises(error) as exc:
        call()
    assert type(exc.value) is error and str(exc.value) == expected
