import types

import pytest

from pelorin.abstract import Lookup
from pelorin.abstract.package import AbstractPackage

TOKEN = "from pelorin.abstract.token import AbstractToken\n__abstract_token = AbstractToken(__name__)\n"


def device(os=None, platform=None, custom=None, name="R1"):
    return types.SimpleNamespace(name=name, os=os, platform=platform, custom=custom or {})


@pytest.fixture
def sdk(make_package):
    name = make_package({
        "__init__.py": "from pelorin.abstract.package import AbstractPackage\n"
                       "__abstract_pkg = AbstractPackage(__name__, delay=True)\n",
        "helpers.py": "def f(): return 'common'\ndef g(): return 'common g'\n",
        "moraine/__init__.py": TOKEN,
        "moraine/helpers.py": "def f(): return 'moraine'\n",
        "moraine/edge/__init__.py": TOKEN,
        "moraine/edge/helpers.py": "def f(): return 'moraine edge'\n",
    })
    return __import__(name)


@pytest.mark.parametrize("dev, tokens", [
    (device("moraine", "edge"), ["moraine", "edge"]),
    (device("linux"), ["linux"]),
    (device("moraine", "edge", custom={"abstraction": {"order": ["platform"]}}), ["edge"]),
    (None, []),
], ids=["os-platform", "os-only", "custom-order", "no-device"])
def test_tokens_come_from_the_device(dev, tokens):
    assert Lookup.from_device(dev, packages={})._tokens == tokens


@pytest.mark.parametrize("dev, expected", [
    (device("moraine", "edge"), "moraine edge"),
    (device("moraine", "core"), "moraine"),
    (device("linux"), "common"),
], ids=["most-specific", "os-level", "common"])
def test_most_specific_implementation_wins(sdk, dev, expected):
    lookup = Lookup.from_device(dev, packages={"lib": sdk})
    assert lookup.lib.helpers.f() == expected
    assert lookup.lib.helpers.g() == "common g"


def test_missing_implementation_mentions_abstraction_package(sdk):
    lookup = Lookup.from_device(device("moraine"), packages={"lib": sdk})
    with pytest.raises(LookupError, match="abstraction package"):
        lookup.lib.helpers.nothing
    assert getattr(lookup.lib.helpers, "nothing", None) is None


def test_plain_package_is_returned_as_is():
    lookup = Lookup.from_device(device("moraine"), packages={"mod": types})
    assert lookup.mod is types
