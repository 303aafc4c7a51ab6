"""Device configurations: the tree built from the text, and what survives copies and pickles."""

import copy
import pickle

import pytest

from pelorin.utils.config import Config

RUNNING = """\
hostname R1
interface Ethernet1/1
 description uplink
 ip address 10.0.12.1 255.255.255.0
router ospf 1
 area 0
  network 10.0.12.0/24
"""

TREE = {
    "hostname R1": {},
    "interface Ethernet1/1": {"description uplink": {}, "ip address 10.0.12.1 255.255.255.0": {}},
    "router ospf 1": {"area 0": {"network 10.0.12.0/24": {}}},
}


@pytest.mark.parametrize("text,tree", [
    (RUNNING, TREE),
    ("", {}),
    # blank lines and lines of whitespace only are left out; trailing whitespace is not part of a key
    ("a  \n\n   \n \t \n b\t\n", {"a": {"b": {}}}),
    # a line goes under the last line indented less than it, however far back
    ("a\n   b\n  c\n d\ne", {"a": {"b": {}, "c": {}, "d": {}}, "e": {}}),
    ("a\n b\n  c\n d", {"a": {"b": {"c": {}}, "d": {}}}),
    # only blanks count for the depth, but the key loses all the whitespace before it
    ("a\n\tb\n \tc", {"a": {}, "b": {"c": {}}}),
    # a line given twice is one key, its blocks joined
    ("a\n b\na\n c", {"a": {"b": {}, "c": {}}}),
    ("a\r\n b\r\nc\x0cd", {"a": {"b": {}}, "c": {}, "d": {}}),
], ids=["running-config", "empty", "blank-lines", "dedent-to-any-level", "siblings", "tabs", "repeated",
        "line-breaks"])
def test_tree_of_the_text(text, tree):
    config = Config(text)
    assert config.text is text
    config.tree()  # the text the tree was built from adds nothing a second time
    assert config.config == tree


def test_built_from_a_dictionary_or_nothing():
    source = {"hostname R1": {}}
    config = Config(source)
    assert config.config == source and config.config is not source and config.text is None
    assert Config().config == {} and Config(None).config == {}


def test_constructed_again_from_another_text():
    config = Config(RUNNING)
    config.config
    config.__init__("other\n")
    assert config.config == {"other": {}} and config.text == "other\n"


def test_further_text_joins_the_tree_in_order():
    config = Config("b\n x\n")
    config.tree("a\nb\n y\n")
    assert list(config.config) == ["b", "a"] and config.config["b"] == {"x": {}, "y": {}}
    config.tree("c\n")  # also once the tree has been read
    assert list(config.config) == ["b", "a", "c"]


class Text(str):
    """Configuration text of a str subclass."""


def test_text_of_a_str_subclass():
    config = Config(Text(RUNNING))
    assert config.config == TREE
    config = Config("b\n")
    config.tree(Text("a\n"))
    config.tree("c\n")
    assert list(config.config) == ["b", "a", "c"]


def test_a_tree_given_or_removed_replaces_the_text_s_tree():
    config = Config(RUNNING)
    config.config = {"mine": {}}
    assert config.config == {"mine": {}}
    config.tree("more\n")
    assert config.config == {"mine": {}, "more": {}}
    del config.config
    with pytest.raises(AttributeError, match="'Config' object has no attribute 'config'"):
        config.config
    config = Config(RUNNING)
    del config.config  # before its tree was read
    with pytest.raises(AttributeError, match="'Config' object has no attribute 'config'"):
        del config.config
    with pytest.raises(AttributeError, match="'Config' object has no attribute 'config'"):
        config.config
    assert config.text == RUNNING
    with pytest.raises(AttributeError, match="has no attribute 'missing'"):
        config.missing


def fresh():
    return Config(RUNNING)


def read():
    config = Config(RUNNING)
    config.config
    return config


def changed():
    config = Config(RUNNING)
    config.config["interface Ethernet1/1"]["shutdown"] = {}
    del config.config["hostname R1"]
    config.config["hostname R9"] = {}
    return config


def extended():
    config = Config(RUNNING)
    config.tree("ntp server 192.0.2.1\n")
    return config


def given():
    config = Config(RUNNING)
    config.config = {"mine": {}}
    return config


@pytest.mark.parametrize("make", [fresh, read, changed, extended, given])
@pytest.mark.parametrize("how", [
    lambda c: pickle.loads(pickle.dumps(c)),
    lambda c: pickle.loads(pickle.dumps(c, pickle.HIGHEST_PROTOCOL)),
    copy.deepcopy,
    copy.copy,
], ids=["pickle-default", "pickle-highest", "deepcopy", "copy"])
def test_copies_and_pickles_hold_the_same_configuration(make, how):
    original, expected = make(), make().config
    twin = how(original)
    assert type(twin) is Config and twin.text == RUNNING
    assert twin.config == expected and twin == original
    # what changes on one after the copy: on the other too only for a shallow copy, which shares
    # the tree as it shares every attribute
    twin.config["added later"] = {}
    assert ("added later" in original.config) is (how is copy.copy)


def test_a_subclass_pickles_with_its_own_attributes():
    config = Snapshot(RUNNING)
    config.device = "R1"
    twin = pickle.loads(pickle.dumps(config))
    assert type(twin) is Snapshot and twin.device == "R1" and twin.config == TREE


class Snapshot(Config):
    pass


class Defaulted(Config):
    config = {}


def test_a_subclass_default_tree_is_not_filled_by_an_instance():
    assert Defaulted(RUNNING).config == TREE
    assert Defaulted.config == {} and Defaulted().config == {}


def test_a_shallow_copy_shares_the_tree():
    config = Config(RUNNING)
    assert copy.copy(config).config is config.config
