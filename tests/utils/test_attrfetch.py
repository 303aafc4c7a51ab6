import collections
import os.path
import random
import types

import pytest

from pelorin.utils import attrfetch
from pelorin.utils.attrfetch import load_attribute, str_to_list, structure_verifier


# ---------------------------------------------------------------------------------------------
# str_to_list

@pytest.mark.parametrize("path, keys", [
    ("a[b][c]", ["a", "b", "c"]),
    ("info[interfaces][Ethernet1/1][counters]", ["info", "interfaces", "Ethernet1/1", "counters"]),
    ("vrf[default][address_family][ipv4 unicast]", ["vrf", "default", "address_family", "ipv4 unicast"]),
    ("a[b  c][d e f]", ["a", "b  c", "d e f"]),
    ("a[0][b]", ["a", 0, "b"]),
    ("a[-1]", ["a", -1]),
    ("a[007]", ["a", 7]),
    ("a[1 2]", ["a", "1 2"]),
    ("a[(.*)][b]", ["a", "(.*)", "b"]),
    ("a[(x[0-9])][b]", ["a", "(x[0-9])", "b"]),
    ("a[b (c) d]", ["a", "b (c) d"]),
    ("a[[b]]", ["a", "b"]),
    ("a[b]c", ["a", "b", "c"]),
    ("", []),
    ("a[(x y)]", ["a", "(x", "y)"]),
    ("a[(b)][c (d)]", ["a", "(b)", "c", "(d)"]),
    ("a[b ~c]", ["a", "b", " c"]),
    ("a[b\tc]", ["a", "b", "c"]),
    ("a b[c]", ["a b", "c"]),
    ("(a)(a)", ["(a)(a)"]),
    ("é[ü ß][(ñ)]", ["é", "ü ß", "(ñ)"]),
], ids=lambda v: repr(v) if isinstance(v, str) else None)
def test_str_to_list(path, keys):
    result = str_to_list(path)
    assert isinstance(result, collections.deque)
    assert list(result) == keys
    assert [type(k) for k in result] == [type(k) for k in keys]


# Few letters, so that keys repeat, overlap and nest: blanks of every kind, both brackets, both
# parentheses, line breaks, the protection mark itself, digits, signs and non-ASCII word characters.
ALPHABETS = ["ab [] ", "ab1 [](~", "a b[]()\n\t~_-", "é1 [ ]( )~\u3000\u2028x"]


@pytest.mark.parametrize("alphabet", ALPHABETS, ids=["plain", "tilde", "all", "unicode"])
def test_str_to_list_agrees_with_the_plain_steps(reference, alphabet):
    rnd = random.Random(alphabet)
    for _ in range(3000):
        path = "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(40)))
        assert list(str_to_list(path)) == list(reference.str_to_list(path)), path


# Long paths (a quadratic walk would take minutes over them), checked against the plain steps at
# a tenth of the length, where those still run in reasonable time, and by their shape at full length.
LONG_PATHS = {
    "words": (lambda n: " ".join("w%d" % i for i in range(n)),
              lambda n: ["w%d" % i for i in range(n)]),
    "distinct-keys": (lambda n: "".join("[k%d v]" % i for i in range(n)),
                      lambda n: ["k%d v" % i for i in range(n)]),
    "one-key-repeated": (lambda n: "a" + "[x y]" * n, lambda n: ["a"] + ["x y"] * n),
    "unclosed-parentheses": (lambda n: "a b] " * n + "(" * n, lambda n: ["a b"] * n + ["(" * n]),
}


@pytest.mark.parametrize("make, keys", LONG_PATHS.values(), ids=LONG_PATHS.keys())
def test_str_to_list_of_long_paths(reference, make, keys):
    assert list(reference.str_to_list(make(300))) == keys(300)
    assert list(str_to_list(make(32_000))) == keys(32_000)


def test_str_to_list_needs_text():
    with pytest.raises(TypeError):
        str_to_list(5)
    assert list(str_to_list(string="a[b]")) == ["a", "b"]


# ---------------------------------------------------------------------------------------------
# structure_verifier

@pytest.mark.parametrize("path, bad", [
    ("a[(.*)][(bad]", "(bad"),
    ("a[(x)][(bad]", None),
    ("a[0][(bad]", "(bad"),
    ("a[b][c]", None),
], ids=["after-any", "stops-at-first-real-regex", "integer-passed-over", "no-regex"])
def test_structure_verifier(path, bad):
    if bad is None:
        assert structure_verifier(path, None) is None
        return
    with pytest.raises(ValueError) as caught:
        structure_verifier(path, {"not": "read"})
    assert str(caught.value) == "'%s' is not a valid regex expression" % bad
    assert caught.value.__cause__ is not None


def test_structure_verifier_takes_exactly_two_arguments():
    with pytest.raises(TypeError):
        structure_verifier("a")


# ---------------------------------------------------------------------------------------------
# load_attribute without a package

def test_load_from_dotted_name():
    assert load_attribute(None, "os.path.join") is os.path.join
    assert load_attribute("", attr_name="collections.OrderedDict") is collections.OrderedDict


def test_load_needs_a_dot():
    with pytest.raises(ValueError):
        load_attribute(None, "nodot")


def test_load_missing_attribute_names_module():
    with pytest.raises(AttributeError) as caught:
        load_attribute(None, "os.path.no_such_thing")
    assert str(caught.value) == "Couldn't find 'no_such_thing' in '%s'" % os.path
    assert isinstance(caught.value.__cause__, AttributeError)


def test_load_import_error_propagates():
    with pytest.raises(ModuleNotFoundError):
        load_attribute(None, "no_such_package_x.y")
    with pytest.raises(ModuleNotFoundError):
        load_attribute("no_such_package_x", "y")


# ---------------------------------------------------------------------------------------------
# load_attribute below a plain package

def test_load_walks_attribute_path():
    assert load_attribute("os", "path.join") is os.path.join
    assert load_attribute(pkg="collections", attr_name="OrderedDict.fromkeys") == \
        collections.OrderedDict.fromkeys


def test_load_empty_path_gives_the_package():
    assert load_attribute("os", "") is os
    with pytest.raises(AttributeError):
        load_attribute("os", None)


@pytest.mark.parametrize("attr", ["path.nothing.join", "nothing", "path..join"],
                         ids=["middle", "last", "empty-part"])
def test_load_missing_component_raises(attr):
    # A missing part never yields the object of a shorter path.
    with pytest.raises(AttributeError, match="Couldn't find '%s' in 'os'" % attr.replace(".", r"\.")):
        load_attribute("os", attr)


# ---------------------------------------------------------------------------------------------
# load_attribute below an abstraction package (the sample SDK)

def device(os_name, name="R1"):
    return types.SimpleNamespace(name=name, os=os_name, platform=None, custom={})


@pytest.mark.parametrize("os_name, module", [
    ("moraine", "pelorin.libs.sdk.apis.moraine.interface"),
    ("linux", "pelorin.libs.sdk.apis.linux.interface"),
    ("other", "pelorin.libs.sdk.apis.interface"),
], ids=["moraine", "linux", "common"])
def test_load_through_abstraction_lookup(os_name, module):
    func = load_attribute("pelorin.libs.sdk", "apis.interface.get_interface_names", device(os_name))
    assert func.__module__ == module


def test_load_missing_implementation_names_device():
    with pytest.raises(LookupError) as caught:
        load_attribute("pelorin.libs.sdk", "apis.interface.shut_interface", device("linux", "R7"))
    assert str(caught.value) == "Could not find pelorin.libs.sdk.apis.interface.shut_interface for device R7"
    assert "abstraction package" in str(caught.value.__context__)
    assert caught.value.__cause__ is None


def test_abstraction_lookup_receives_device_unchanged(monkeypatch):
    seen = []

    class Recorder:
        @classmethod
        def from_device(cls, device, packages=None):
            seen.append((device, packages))
            return types.SimpleNamespace(sdk=types.SimpleNamespace(x=42))

    monkeypatch.setattr(attrfetch, "Lookup", Recorder)
    import pelorin.libs.sdk as sdk
    assert load_attribute("pelorin.libs.sdk", "x") == 42
    assert seen == [(None, {"sdk": sdk})]
