import copy
import gc
import itertools
import json
import logging
import pickle
import sys
import textwrap
import types

import pytest

import olvane.configuration as cfg
from pelorin.abstract import Lookup
from pelorin.conf.base import api as api_module
from pelorin.conf.base.api import API, ExtendApis, function_data
import pelorin.libs.sdk as sdk
import pelorin.libs.sdk.apis as sdk_apis

_counter = itertools.count()


class FakeDevice:
    """A device with tokens (os, platform) that answers commands from a table."""

    def __init__(self, name="R1", os=None, platform=None, outputs=None):
        self.name = name
        self.os = os
        self.platform = platform
        self.custom = {}
        self.outputs = outputs or {}
        self.executed = []
        self.configured = []
        self.api = API(self)

    def execute(self, command):
        self.executed.append(command)
        return self.outputs[command]

    def configure(self, lines):
        self.configured.append(lines)


MORAINE_BRIEF = textwrap.dedent("""\
    Interface      Address           Status      Protocol  VRF
    Ethernet1/1    10.0.0.1/24       up          up        default
    Ethernet1/2    unassigned        admin-down  down      default
    Management0    192.168.0.10/24   up          up        mgmt
""")
MORAINE_CONFIG = textwrap.dedent("""\
    hostname R1
    !
    interface Ethernet1/1
     ip address 10.0.0.1 255.255.255.0
     no shutdown
    !
""")
LINUX_ADDR = (
    "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
    "2: eth0    inet 172.16.1.5/24 brd 172.16.1.255 scope global eth0\\       valid_lft forever\n"
    "2: eth0    inet6 fe80::1/64 scope link \\       valid_lft forever preferred_lft forever\n"
)
LINUX_LINK = (
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT\n"
    "2: eth0@if9: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP\n"
)


@pytest.fixture
def moraine():
    return FakeDevice("R1", "moraine", outputs={
        "show ip interface brief": MORAINE_BRIEF, "show running-config": MORAINE_CONFIG})


@pytest.fixture
def linux():
    return FakeDevice("H1", "linux", outputs={
        "hostname": "h1\n", "ip -o addr show": LINUX_ADDR, "ip -o link show": LINUX_LINK})


# ---------------------------------------------------------------------------------------------
# The sample SDK

def test_index_is_loaded_from_the_packaged_file():
    with open(sdk_apis.__path__[0] + "/apis.json") as f:
        assert function_data == json.load(f)


def test_packaged_index_matches_the_sdk():
    # Every record names a module that defines the function, under the record's tokens.
    for name, record in function_data.items():
        if name == "tokens":
            continue
        stack = [((), record)]
        while stack:
            tokens, level = stack.pop()
            if "module_name" in level:
                dotted = ".".join(["pelorin.libs.sdk.apis", *[t for t in tokens if t != "com"],
                                   level["module_name"]])
                module = __import__(dotted, fromlist=["x"])
                assert getattr(module, name).__module__ == dotted
                assert level["package"] == "pelorin.libs.sdk.apis" and level["uid"] == name
            stack.extend((tokens + (k,), v) for k, v in level.items() if isinstance(v, dict))


def test_os_specific_implementation(moraine, linux):
    assert moraine.api.get_interface_names() == ["Ethernet1/1", "Ethernet1/2", "Management0"]
    assert linux.api.get_interface_names() == ["lo", "eth0"]
    assert linux.executed == ["ip -o link show"]


def test_common_fallback(moraine):
    assert moraine.api.get_interface_from_ip("192.168.0.10") == "Management0"
    assert moraine.api.get_interface_from_ip(ip_address="10.9.9.9") is None
    assert moraine.api.get_interface_from_ip("unassigned") is None
    assert moraine.api.get_running_config_dict() == {
        "hostname R1": {},
        "interface Ethernet1/1": {"ip address 10.0.0.1 255.255.255.0": {}, "no shutdown": {}},
    }


def test_linux_running_config(linux):
    assert linux.api.get_running_config_dict() == {
        "hostname h1": {},
        "interface lo": {"inet 127.0.0.1/8": {}},
        "interface eth0": {"inet 172.16.1.5/24": {}, "inet6 fe80::1/64": {}},
    }


class ShellDevice(FakeDevice):
    """This machine as a linux device: commands run in a real shell."""

    def execute(self, command):
        import subprocess
        return subprocess.run(command, shell=True, check=True, capture_output=True, text=True).stdout


@pytest.mark.local
def test_linux_apis_on_this_machine():
    host = ShellDevice("local", "linux")
    assert "lo" in host.api.get_interface_names()
    assert host.api.get_interface_from_ip("127.0.0.1") == "lo"
    assert host.api.get_interface_from_ip("203.0.113.254") is None
    config = host.api.get_running_config_dict()
    assert "inet 127.0.0.1/8" in config["interface lo"]
    assert any(key.startswith("hostname ") for key in config)


def test_device_api_on_a_recording(recorded_router):
    dev = recorded_router
    assert dev.api.get_interface_from_ip("198.51.100.10") == "Management0"
    assert "Loopback0" in dev.api.get_interface_names()
    config = dev.parse("show running-config")
    assert config == dev.api.get_running_config_dict()
    assert config["interface Management0"] == {"vrf mgmt": {}, "ip address 198.51.100.10 255.255.255.0": {}}
    dev.learn_management(["203.0.113.9", "198.51.100.10"])
    assert dev.management_interface == "Management0"


def test_os_only_api(moraine, linux):
    moraine.api.shut_interface("Ethernet1/1")
    assert moraine.configured == [["interface Ethernet1/1", "shutdown"]]
    with pytest.raises(AttributeError, match=r"Could not find the API under \['linux'\], and common"):
        linux.api.shut_interface("eth0")


def test_function_without_device_parameter_gets_callers_arguments(moraine):
    assert moraine.api.config_text_to_dict("a\n b\n") == {"a": {"b": {}}}


def test_management_interface_through_sdk_lookup(moraine, linux):
    for device, address, expected in [(moraine, "192.168.0.10", "Management0"),
                                      (linux, "172.16.1.5", "eth0")]:
        lookup = Lookup.from_device(device, packages={"sdk": sdk})
        helper = lookup.sdk.libs.abstracted_libs.management_interface.ManagementInterface()
        assert helper.get_interface_name(device=device, ipaddress=address) == expected


def test_listing(moraine, linux):
    common = sorted(k for k, v in function_data.items() if k != "tokens" and "com" in v)
    assert dir(moraine.api) == sorted(common + ["shut_interface", "unshut_interface"])
    assert dir(linux.api) == common
    assert dir(API()) == common
    assert "tokens" not in dir(moraine.api)
    assert API().get_all_api(device=moraine) == dir(moraine.api)


def test_unknown_name_fails_only_when_called(moraine):
    caller = moraine.api.no_such_api
    assert callable(caller) and caller.__name__ == "wrapper_match"
    assert hasattr(moraine.api, "anything_at_all")
    assert getattr(moraine.api, "missing", "default") != "default"
    with pytest.raises(AttributeError) as caught:
        caller()
    assert str(caught.value) == "Could not find an API called 'no_such_api'"
    with pytest.raises(AttributeError, match="Could not find an API called 'tokens'"):
        moraine.api.tokens()


def test_every_access_gives_a_new_caller(moraine):
    assert moraine.api.get_interface_names is not moraine.api.get_interface_names


def test_api_does_not_keep_device_alive():
    device = FakeDevice("R1", "moraine")
    api = device.api
    assert api.device() is device
    del device
    gc.collect()
    assert api.device() is None
    assert "shut_interface" not in dir(api)
    assert api.config_text_to_dict("x") == {"x": {}}


def test_state_copy_and_pickle(moraine):
    api = moraine.api
    assert api.__getstate__() is api.__dict__
    assert set(api.__getstate__()) == {"device", "function_data"}
    shallow = copy.copy(api)
    assert shallow.device() is moraine and shallow.get_interface_names() == moraine.api.get_interface_names()
    deep = copy.deepcopy(api)
    assert deep.device() is moraine
    restored = pickle.loads(pickle.dumps(API()))
    assert restored.device is None and restored.function_data == function_data
    assert restored.config_text_to_dict("y") == {"y": {}}


def test_get_submodule_tries_rest_as_one_name():
    inner = types.SimpleNamespace(c="deep")
    outer = types.SimpleNamespace(b=inner)
    setattr(outer, "b.c", "joined")
    root = types.SimpleNamespace(a=outer)
    assert API()._get_submodule(root, "a.b.c") == "joined"
    delattr(outer, "b.c")
    assert API()._get_submodule(root, "a.b.c") == "deep"
    with pytest.raises(AttributeError):
        API()._get_submodule(root, "x.b")


# ---------------------------------------------------------------------------------------------
# API packages of our own

TOKEN_INIT = "from pelorin.abstract.token import AbstractToken\n__abstract_token = AbstractToken(__name__)\n"


@pytest.fixture
def package_tree(tmp_path, monkeypatch):
    """write(prefix, files): a package under a fresh top-level name on sys.path, from `files`
    (paths relative to the package -> source); returns the name. Its modules are forgotten after."""
    made = []

    def write(prefix, files):
        name = "%s%d" % (prefix, next(_counter))
        for rel, text in files.items():
            path = tmp_path / name / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        monkeypatch.syspath_prepend(str(tmp_path))
        made.append(name)
        return name

    yield write
    for name in made:
        for mod in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
            del sys.modules[mod]


# ---------------------------------------------------------------------------------------------
# Resolution and argument passing on an index of our own

@pytest.fixture
def synthetic(package_tree, monkeypatch):
    """An API package with token packages T1 and T1.T2, and its index patched in."""
    files = {
        "__init__.py": "from pelorin.abstract.package import AbstractPackage\n"
                       "from . import common\n"
                       "__abstract_pkg = AbstractPackage(__name__, delay=True)\n",
        "common.py": textwrap.dedent("""\
            def who(device): return ('com', device)
            def first(device, x): return ('first', device, x)
            def last(x, device): return ('last', x, device)
            def peer(device, other): return ('peer', device, other)
            def nodev(a, b=2): return ('nodev', a, b)
            def kwonly(x, *, device=None): return ('kwonly', x, device)
            def stale(device): return 'stale common'
            def deep(device): return 'common deep'
        """),
        "T1/__init__.py": TOKEN_INIT,
        "T1/common.py": "def who(device): return ('T1', device)\n"
                        "def only(device): return 'T1 only'\n",
        "T1/T2/__init__.py": TOKEN_INIT,
        "T1/T2/common.py": "def who(device): return ('T1T2', device)\n"
                           "def deep(device): return 'T1T2 deep'\n",
    }
    name = package_tree("synapis", files)
    package = __import__(name)

    def leaf(module="common"):
        return {"module_name": module, "package": name, "doc": None, "uid": "x", "url": ""}

    index = {
        "tokens": ["com", "T1", "T2"],
        "who": {"com": leaf(), "T1": dict(leaf(), T2=leaf())},
        "only": {"T1": leaf()},
        "deep": {"T1": {"T2": leaf()}, "com": leaf()},
        "stale": {"T1": leaf(), "com": leaf()},
        "second": {"T2": leaf(), "com": dict(leaf(), module_name="nowhere")},
    }
    for fname in ("first", "last", "peer", "nodev", "kwonly"):
        index[fname] = {"com": leaf()}
    monkeypatch.setattr(api_module, "function_data", index)
    monkeypatch.setattr(api_module, "apis", package)
    return types.SimpleNamespace(name=name, package=package, index=index)


@pytest.mark.parametrize("os_name, platform, expected", [
    ("T1", "T2", "T1T2"),
    ("T1", "T3", "T1"),
    ("T4", None, "com"),
], ids=["deepest", "first-level", "common"])
def test_resolution_follows_tokens(synthetic, os_name, platform, expected):
    device = FakeDevice(os=os_name, platform=platform)
    assert device.api.who() == (expected, device)


def test_no_implementation_and_no_common(synthetic):
    device = FakeDevice(name="R9", os="T4")
    with pytest.raises(AttributeError) as caught:
        device.api.only()
    assert str(caught.value) == "Could not find the API under ['T4'], and common"
    assert any("only" in note and "R9" in note for note in caught.value.__notes__)


def test_level_without_module_gives_common(synthetic):
    # The walk stops at T1, a level holding only the deeper token T2.
    assert FakeDevice(os="T1").api.deep() == "common deep"
    assert FakeDevice(os="T1", platform="T2").api.deep() == "T1T2 deep"


def test_out_of_date_index_gives_common(synthetic):
    # The T1 record names a module that lacks the function.
    assert FakeDevice(os="T1").api.stale() == "stale common"


def test_listing_uses_every_device_token(synthetic):
    device = FakeDevice(os="T4", platform="T2")
    assert "second" in dir(device.api)
    assert "only" not in dir(device.api)
    with pytest.raises(AttributeError, match=r"under \['T4', 'T2'\], and common"):
        device.api.second()


def test_without_device_only_common(synthetic):
    api = API()
    assert api.who() == ("com", None)
    with pytest.raises(KeyError) as caught:
        api.only()
    assert caught.value.args == ("com",)
    assert "only" not in dir(api)


@pytest.mark.parametrize("func, args, kwargs, expected", [
    ("first", (5,), {}, ("first", "DEV", 5)),
    ("first", (), {"x": 5}, ("first", "DEV", 5)),
    ("first", (), {"device": "OTHER", "x": 5}, ("first", "OTHER", 5)),
    ("last", (5,), {}, ("last", 5, "DEV")),
    ("last", (), {"x": 5}, ("last", 5, "DEV")),
    ("first", ("DEV", 5), {}, ("first", "DEV", 5)),
    ("first", ("OTHER", 5), {}, ("first", "OTHER", 5)),
    ("peer", ("OTHER",), {}, ("peer", "DEV", "OTHER")),
    ("nodev", (1,), {}, ("nodev", 1, 2)),
    ("nodev", (), {"a": 1, "b": 3}, ("nodev", 1, 3)),
    ("kwonly", (1,), {}, ("kwonly", 1, None)),
], ids=["positional", "other-by-keyword", "device-by-keyword", "device-last",
        "device-last-other-by-keyword", "same-device-by-position", "other-device-by-position",
        "device-valued-other-parameter", "no-device-parameter", "no-device-keywords",
        "keyword-only-device"])
def test_device_is_passed_once(synthetic, func, args, kwargs, expected):
    device, other = FakeDevice("R1"), FakeDevice("R2")
    swap = {"DEV": device, "OTHER": other}
    args = tuple(swap.get(a, a) if isinstance(a, str) else a for a in args)
    kwargs = {k: swap.get(v, v) if isinstance(v, str) else v for k, v in kwargs.items()}
    expected = tuple(swap.get(e, e) if isinstance(e, str) else e for e in expected)
    assert getattr(device.api, func)(*args, **kwargs) == expected


def test_device_given_by_position_without_api_device(synthetic):
    device = FakeDevice("R2")
    assert API().first(device, 5) == ("first", device, 5)
    assert API().first(5) == ("first", None, 5)


def test_api_errors_pass_unchanged(synthetic):
    with pytest.raises(TypeError):
        FakeDevice().api.nodev()


# ---------------------------------------------------------------------------------------------
# Loading the index and external API packages

class FakeModules:
    """Stands for importlib in the API module: records imports, serves given packages."""

    def __init__(self, packages):
        self.packages = packages
        self.imported = []

    def import_module(self, name, *args, **kwargs):
        self.imported.append(name)
        if name not in self.packages:
            raise ModuleNotFoundError("No module named %r" % name, name=name)
        return self.packages[name]


def sdk_at(directory):
    return types.SimpleNamespace(__path__=[str(directory)])


def test_load_returns_a_fresh_copy_of_the_packaged_index():
    data = api_module._load_function_json()
    assert data == function_data and data is not function_data
    with pytest.raises(TypeError):
        api_module._load_function_json(1)


def test_missing_index_is_a_warning_and_empty(monkeypatch, caplog, tmp_path):
    modules = FakeModules({"pelorin.libs.sdk.apis": sdk_at(tmp_path)})
    monkeypatch.setattr(api_module, "importlib", modules)
    monkeypatch.setenv("OLVANE_LIBS_EXTERNAL_API", "external_never_imported")
    with caplog.at_level(logging.WARNING, logger="pelorin.conf.base.api"):
        assert api_module._load_function_json() == {}
    assert caplog.messages == [
        "apis.json does not exist, make sure you are running with latest version of pelorin.libs.sdk"]
    assert modules.imported == ["pelorin.libs.sdk.apis"]


def test_unlocatable_sdk_is_a_missing_index(monkeypatch):
    monkeypatch.setattr(api_module, "importlib", FakeModules({}))
    assert api_module._load_function_json() == {}


@pytest.mark.parametrize("content, error", [
    ("{not json", json.JSONDecodeError),
    ("[1, 2]", ValueError),
], ids=["malformed", "not-an-object"])
def test_bad_index_names_the_file(monkeypatch, tmp_path, content, error):
    (tmp_path / "apis.json").write_text(content)
    monkeypatch.setattr(api_module, "importlib", FakeModules({"pelorin.libs.sdk.apis": sdk_at(tmp_path)}))
    with pytest.raises(error, match="apis.json"):
        api_module._load_function_json()


@pytest.fixture
def external(monkeypatch, tmp_path):
    """ExtendApis and merge_dict replaced by recorders; a small packaged index."""
    (tmp_path / "apis.json").write_text(json.dumps({"tokens": ["com"], "f": {"com": {"module_name": "m"}}}))
    monkeypatch.setattr(api_module, "importlib", FakeModules({"pelorin.libs.sdk.apis": sdk_at(tmp_path)}))
    made = []

    class Recorder:
        def __init__(self, package):
            made.append(package)
            self.output = {"tokens": ["com", "ext"], "extend_info": [
                "api name: 'g', tokens ['ext'], module name: n"],
                "g": {"ext": {"module_name": "n", "package": package}}}

        def extend(self):
            return None

    def merge(base, other, update=False):
        assert update is True
        for key, value in other.items():
            if isinstance(value, dict) and isinstance(base.get(key), dict):
                merge(base[key], value, update=True)
            else:
                base[key] = value
        return base

    monkeypatch.setattr(api_module, "ExtendApis", Recorder)
    monkeypatch.setattr(api_module, "merge_dict", merge)
    monkeypatch.delenv("OLVANE_LIBS_EXTERNAL_API", raising=False)
    yield made
    cfg.unset("olvane.libs.external.api")


@pytest.mark.parametrize("setting, env, expected", [
    ("from_config", "from_env", ["from_config"]),
    ("", "from_env", ["from_env"]),
    (None, "from_env", ["from_env"]),
    (None, "", []),
    (None, None, []),
], ids=["config-wins", "empty-config", "env-only", "empty-env", "nothing"])
def test_external_package_choice(external, monkeypatch, setting, env, expected):
    if setting is not None:
        cfg.set("olvane.libs.external.api", setting)
    if env is not None:
        monkeypatch.setenv("OLVANE_LIBS_EXTERNAL_API", env)
    data = api_module._load_function_json()
    assert external == expected
    assert data["tokens"] == ["com"]
    assert ("g" in data) == bool(expected)


def test_external_records_are_merged_and_summarised(external, monkeypatch, caplog):
    monkeypatch.setenv("OLVANE_LIBS_EXTERNAL_API", "extpkg")
    with caplog.at_level(logging.INFO, logger="pelorin.conf.base.api"):
        data = api_module._load_function_json()
    assert data == {"tokens": ["com"], "f": {"com": {"module_name": "m"}},
                    "g": {"ext": {"module_name": "n", "package": "extpkg"}}}
    assert caplog.messages == [
        "External API counts: 1\nSummary:\n[\n  \"api name: 'g', tokens ['ext'], module name: n\"\n]"]


def test_extend_apis_settings():
    extend = ExtendApis("pelorin.libs.sdk.apis")
    assert extend.output == {"tokens": [], "extend_info": []}
    assert extend.package == "pelorin.libs.sdk.apis"
    assert extend.module_loc == sdk_apis.__path__[0]
    assert extend.root["root"] == "pelorin.libs.sdk.apis" and extend.root["mod_name"] == "apis"
    url = extend.root["url"]
    assert url["branch"] == "master" and url["style"] == "github"
    assert "{branch}" in url["link"] and url["link"].endswith("/")


def test_extend_apis_unimportable_package():
    with pytest.raises(ModuleNotFoundError):
        ExtendApis(package="no_such_external_apis")


# ---------------------------------------------------------------------------------------------
# External API packages walked by the API index builder

@pytest.fixture
def external_package(package_tree, monkeypatch):
    files = {
        "__init__.py": "from pelorin.abstract.package import AbstractPackage\n"
                       "__abstract_pkg = AbstractPackage(__name__, delay=True)\n",
        "top.py": "from os.path import join\n"
                  "def ext_top(device):\n    'Top doc.'\n    return 'top'\n"
                  "def _private(device): pass\n"
                  "class NotAFunction: pass\n",
        "base.py": "def in_base(device): pass\n",
        "common.py": "def in_common(device): pass\n",
        "notes.txt": "def in_text(device): pass\n",
        "tests/__init__.py": "",
        "tests/t.py": "def in_tests(device): pass\n",
        "moraine/__init__.py": TOKEN_INIT,
        "moraine/intf.py": "def get_interface_names(device):\n    return ['external']\n",
    }
    name = package_tree("extapis", files)
    monkeypatch.setenv("OLVANE_LIBS_EXTERNAL_API", name)
    return name


def test_external_package_is_merged(external_package, caplog, monkeypatch):
    with caplog.at_level(logging.INFO, logger="pelorin.conf.base.api"):
        data = api_module._load_function_json()
    assert data["tokens"] == function_data["tokens"]
    assert data["ext_top"]["com"]["package"] == external_package
    assert data["ext_top"]["com"]["module_name"] == "top"
    assert data["ext_top"]["com"]["doc"] == "Top doc."
    names = data["get_interface_names"]
    assert names["moraine"]["package"] == external_package
    assert names["linux"] == function_data["get_interface_names"]["linux"]
    for absent in ("_private", "NotAFunction", "join", "in_base", "in_common", "in_text", "in_tests"):
        assert absent not in data
    message = caplog.messages[-1]
    assert message.startswith("External API counts: 2\nSummary:\n")
    assert "api name: 'ext_top', tokens ['com'], module name: top" in message
    monkeypatch.setattr(api_module, "function_data", data)
    assert FakeDevice(os="moraine").api.get_interface_names() == ["external"]
    assert FakeDevice(os="linux").api.ext_top() == "top"


def test_external_package_without_functions(tmp_path, monkeypatch, caplog):
    (tmp_path / "emptyext").mkdir()
    (tmp_path / "emptyext" / "__init__.py").write_text("")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setenv("OLVANE_LIBS_EXTERNAL_API", "emptyext")
    with caplog.at_level(logging.INFO, logger="pelorin.conf.base.api"):
        assert api_module._load_function_json() == function_data
    assert caplog.messages[-1] == "External API counts: 0\nSummary:\n[]"


def test_extend_records_and_links(external_package):
    from pelorin.json.indexwrite import MakeApis
    extend = ExtendApis(external_package)
    assert isinstance(extend, MakeApis) and not hasattr(extend, "datafile")
    assert extend.extend() is None
    record = extend.output["ext_top"]["com"]
    # A package outside the plug-in checkout is linked by its path below its sys.path directory.
    assert record["url"] == extend.root["url"]["link"].format(branch="master") + external_package + "/top.py#L2"
    # Directory entries are walked in name order: moraine/ before top.py.
    assert extend.output["tokens"] == ["moraine", "com"]
    lines = list(extend.output["extend_info"])
    assert lines == ["api name: 'get_interface_names', tokens ['moraine'], module name: intf",
                     "api name: 'ext_top', tokens ['com'], module name: top"]
    extend.extend()
    assert extend.output["extend_info"] == lines * 2
    assert extend.output["tokens"] == ["moraine", "com"]


def test_external_package_with_a_broken_module(external_package, tmp_path):
    (tmp_path / external_package / "broken.py").write_text("raise RuntimeError('broken external module')\n")
    before = json.dumps(function_data, sort_keys=True)
    with pytest.raises(RuntimeError, match="broken external module"):
        api_module._load_function_json()
    assert json.dumps(function_data, sort_keys=True) == before
