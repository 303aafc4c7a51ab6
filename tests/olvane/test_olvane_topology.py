import pickle
import textwrap
import traceback

import pytest

from olvane.topology import Credentials, Device, Interface, Link, TopologyDict, loader
from olvane.topology import Testbed as OlvaneTestbed
from olvane.topology.exceptions import (DuplicateInterfaceConnectionError, LinkError,
                                        TestbedLoadError)

EXAMPLE = """
testbed:
  name: lab
devices:
  R1:
    os: moraine
    type: router
    connections:
      defaults: {via: replay}
      replay: {protocol: replay, recording: rec.yaml}
    custom: {execute_timeout: 30}
  H1:
    os: linux
    connections:
      local: {protocol: local}
topology:
  R1:
    interfaces:
      Ethernet1/1: {type: ethernet, link: r1-h1}
  H1:
    interfaces:
      eth0: {type: ethernet, link: r1-h1}
"""


@pytest.fixture
def testbed_file(tmp_path):
    (tmp_path / "rec.yaml").write_text("hostname: R1\ncommands:\n  show clock: '12:00'\n")

    def write(text=EXAMPLE):
        path = tmp_path / "tb.yaml"
        path.write_text(textwrap.dedent(text))
        return path
    return write


def test_device_files_interfaces_and_testbed_tells_devices():
    tb = OlvaneTestbed(name="tb")
    dev = Device("R1", type="router")
    tb.add_device(dev)
    assert dev.testbed is tb and tb.devices["R1"] is dev
    intf = Interface("Ethernet1/1", "ethernet")
    dev.add_interface(intf)
    assert intf.device is dev and dev.interfaces["Ethernet1/1"] is intf
    tb.remove_device(dev)
    assert dev.testbed is None and "R1" not in tb.devices


def test_topology_dict_is_a_dict_and_missing_name_is_key_error():
    d = TopologyDict(a=1)
    assert isinstance(d, dict)
    with pytest.raises(KeyError):
        d["b"]


def test_device_defaults_and_services():
    dev = Device("R1")
    assert dev.connections == {} and dev.custom == {}
    assert isinstance(dev.interfaces, TopologyDict)
    assert Device("R2").interfaces is not dev.interfaces
    dev.execute.timeout = 300
    assert dev.execute.timeout == 300 and dev.configure.timeout is None
    assert dev.connectionmgr.__dict__["__device__"] is dev
    assert not dev.is_connected()


def test_interface_keeps_alias_set_before_its_initialiser():
    intf = Interface.__new__(Interface)
    intf.alias = "uplink"
    Interface.__init__(intf, "Ethernet1/1", alias=None)
    assert intf.alias == "uplink"
    assert Interface("Ethernet1/2").alias == "Ethernet1/2"


def test_link_connects_and_disconnects_interfaces():
    link = Link(name="l1")
    intf = Interface("e1")
    link.connect_interface(intf)
    assert intf.link is link and list(link.interfaces) == [intf]
    with pytest.raises(DuplicateInterfaceConnectionError):
        link.connect_interface(intf)
    link.disconnect_interface(intf)
    assert intf.link is None
    with pytest.raises(LinkError):
        link.disconnect_interface(intf)


def test_testbed_links_answer_membership_by_name():
    tb = OlvaneTestbed()
    tb.add_link(Link(name="l1"))
    assert "l1" in tb.links and "l2" not in tb.links


def test_testbed_links_are_a_live_view():
    tb = OlvaneTestbed()
    l1, l2 = Link(name="l1"), Link(name="l2")
    tb.add_link(l1)
    links = tb.links
    tb.add_link(l2)
    assert list(links) == [l1, l2] and len(links) == 2 and links == [l1, l2]
    assert l2 in links and Link(name="l3") not in links
    assert links.get("l2") is l2 and links.get("l3") is None and links[-1] is l2
    # links joining while a loop walks the view neither break the loop nor join it
    seen = [link.name for link in tb.links if not tb.add_link(Link(name=link.name + "x"))]
    assert seen == ["l1", "l2"] and [link.name for link in tb.links] == ["l1", "l2", "l1x", "l2x"]


def _testbed_of(*devices):
    tb = OlvaneTestbed(name="tb")
    for dev in devices:
        tb.add_device(dev)
    return tb


def test_testbed_devices_are_found_by_alias_too():
    r1, r2 = Device("R1", alias="uut"), Device("R2", alias="helper")
    tb = _testbed_of(r1, r2)
    assert tb.devices["uut"] is r1 and tb.devices["helper"] is r2 and tb.devices["R1"] is r1
    # names only for everything else
    assert list(tb.devices) == ["R1", "R2"] and len(tb.devices) == 2
    assert "uut" not in tb.devices and tb.devices.get("uut") is None
    assert tb.devices == {"R1": r1, "R2": r2}


def test_testbed_devices_prefer_a_name_to_an_alias():
    named, aliased = Device("uut"), Device("R1", alias="uut")
    tb = _testbed_of(aliased, named)
    assert tb.devices["uut"] is named
    tb.remove_device(named)
    assert tb.devices["uut"] is aliased


@pytest.mark.parametrize("key", ["nothing", ""], ids=["unknown", "empty-alias"])
def test_testbed_devices_missing_key_is_key_error(key):
    dev = Device("R1")
    dev.alias = ""
    tb = _testbed_of(dev)
    with pytest.raises(KeyError) as info:
        tb.devices[key]
    assert type(info.value) is KeyError and info.value.args == (key,)
    # the traceback names the devices there are
    assert info.value.__notes__ == ["No device has the name or alias %r; the devices are 'R1'." % key]
    assert "the devices are 'R1'" in "".join(traceback.format_exception(info.value))


@pytest.mark.parametrize("count, note", [
    (0, "There is no device: no name or alias matches 'R9'."),
    (3, "No device has the name or alias 'R9'; the devices are 'R0', 'R1', 'R2'."),
    (25, "No device has the name or alias 'R9'; the devices are %s and 5 more."
         % ", ".join("'D%d'" % i for i in range(20))),
], ids=["none", "few", "many"])
def test_unknown_device_names_the_devices_there_are(count, note):
    prefix = "R" if count < 10 else "D"
    tb = _testbed_of(*[Device("%s%d" % (prefix, i)) for i in range(count)])
    with pytest.raises(KeyError) as info:
        tb.devices["R9"]
    assert info.value.__notes__ == [note]
    # it travels to a parallel caller and back like any other error
    assert pickle.loads(pickle.dumps(info.value)).__notes__ == [note]


def test_credentials_hide_passwords_in_their_printed_form():
    creds = Credentials({"default": {"username": "admin", "password": "s3cret"},
                         "enable": {"enable_password": "en4ble"}})
    creds["default"].password = "n3w"
    assert creds["default"].password == "n3w" and creds["default"]["password"] == "n3w"
    assert creds["enable"].enable_password == "en4ble"
    for shown in (repr(creds), str(creds), "%s" % creds["default"], repr(creds["default"].password)):
        assert "s3cret" not in shown and "n3w" not in shown and "en4ble" not in shown


@pytest.mark.parametrize("make, section, secrets", [
    pytest.param(lambda **kw: Credentials({"default": dict({"username": "admin"}, **kw)}),
                 lambda made: made["default"], {"token": "t0ken", "api_secret": "s3cret"}, id="credential"),
    pytest.param(lambda **kw: Device("R1", tacacs=dict({"username": "admin", "login_prompt": "login:"}, **kw)),
                 lambda made: made.tacacs, {"password": "t4cacs"}, id="device-tacacs"),
    pytest.param(lambda **kw: Device("R1", passwords=kw), lambda made: made.passwords,
                 {"enable": "en4ble", "line": "l1ne", "tacacs": "t4cacs"}, id="device-passwords"),
    pytest.param(lambda **kw: OlvaneTestbed("lab", tacacs=dict({"username": "admin"}, **kw)), lambda made: made.tacacs,
                 {"password": "t4cacs"}, id="testbed-tacacs"),
    pytest.param(lambda **kw: OlvaneTestbed("lab", passwords=kw), lambda made: made.passwords,
                 {"enable": "en4ble", "linux": 1234}, id="testbed-passwords"),
])
def test_every_secret_is_hidden_in_printed_forms_and_kept_in_its_value(make, section, secrets):
    made = make(**secrets)
    held = section(made)
    for shown in (repr(held), str(held), "%s" % (held,), repr(dict(held)), repr(list(held.values()))):
        for value in secrets.values():
            assert str(value) not in shown
    for key, value in secrets.items():
        assert held[key] == str(value) and getattr(held, key) == str(value)
    assert "admin" in repr(held) or "username" not in held


SECRET_KEYS = ["password", "enable_password", "passwd", "enable_pwd", "ssh_passphrase", "api_secret", "token",
               "key", "api_key", "auth_key", "private_key", "community", "SNMP_Community", "ApiKey"]


@pytest.mark.parametrize("key", SECRET_KEYS)
@pytest.mark.parametrize("make, section", [
    pytest.param(lambda kw: Credentials({"default": kw}), lambda made: made["default"], id="credential"),
    pytest.param(lambda kw: Device("R1", tacacs=kw), lambda made: made.tacacs, id="tacacs"),
    pytest.param(lambda kw: OlvaneTestbed("lab", passwords=kw), lambda made: made.passwords, id="passwords"),
])
def test_every_key_that_names_a_secret_is_hidden(make, section, key):
    held = section(make({"username": "admin", key: "v4lue-%s" % key}))
    for shown in (repr(held), str(held), repr(list(held.values()))):
        assert "v4lue" not in shown
    assert held[key] == "v4lue-%s" % key and getattr(held, key) == "v4lue-%s" % key


@pytest.mark.parametrize("make, section, shown", [
    pytest.param(lambda kw: Credentials({"default": kw}), lambda made: made["default"], True,
                 id="credential"),
    pytest.param(lambda kw: Device("R1", tacacs=kw), lambda made: made.tacacs, True, id="tacacs"),
    # in a passwords section every value is a secret
    pytest.param(lambda kw: OlvaneTestbed("lab", passwords=kw), lambda made: made.passwords, False,
                 id="passwords"),
])
def test_keys_that_name_no_secret_are_printed(make, section, shown):
    held = section(make({"username": "admin", "login_prompt": "login:", "protocol": "ssh"}))
    assert all((value in repr(held)) is shown for value in ("admin", "login:", "ssh"))


def test_a_flag_under_a_secret_word_stays_a_flag():
    creds = Credentials({"default": {"username": "admin", "ssh_key": False, "hostkey_check": False}})
    held = creds["default"]
    assert held.ssh_key is False and held.hostkey_check is False
    assert repr(held) == "Credential({'username': 'admin', 'ssh_key': '*****', 'hostkey_check': False})"


def test_credentials_are_a_mutable_mapping():
    from collections.abc import MutableMapping
    creds = Credentials({"default": {"username": "admin", "password": "s3cret"}})
    assert isinstance(creds, MutableMapping) and not isinstance({}, Credentials)
    creds.update(enable={"password": "en4ble"})
    assert repr(creds["enable"].password) == "SecretString('*****')"
    assert creds == {"default": {"username": "admin", "password": "s3cret"}, "enable": {"password": "en4ble"}}
    assert creds.get("none") is None and "enable" in creds and list(creds.keys()) == ["default", "enable"]
    assert creds.pop("enable")["password"] == "en4ble" and creds.pop("enable", None) is None
    with pytest.raises(KeyError):
        creds.pop("enable")
    assert creds.popitem()[0] == "default" and len(creds) == 0


def test_loader_builds_testbed(testbed_file):
    tb = loader.load(testbed_file())
    assert tb.name == "lab" and sorted(tb.devices) == ["H1", "R1"]
    r1 = tb.devices["R1"]
    assert r1.os == "moraine" and r1.type == "router" and r1.custom.execute_timeout == 30
    assert r1.testbed is tb
    link = tb.links.get("r1-h1")
    assert sorted(i.name for i in link.interfaces) == ["Ethernet1/1", "eth0"]
    assert r1.interfaces["Ethernet1/1"].link is link
    assert r1.connections.replay.recording.endswith("rec.yaml")


def test_loader_accepts_a_dictionary(tmp_path):
    tb = loader.load({"devices": {"H1": {"connections": {"local": {"protocol": "local"}}}}})
    assert list(tb.devices) == ["H1"]


def _replace(old, new):
    return EXAMPLE.replace(old, new)


@pytest.mark.parametrize("text,item,words", [
    (_replace("    type: router\n", "    type: router\n    colour: red\n"), "device 'R1'", "unknown key 'colour'"),
    (EXAMPLE + "extra: 1\n", "top level", "unknown key 'extra'"),
    (_replace("  H1:\n    interfaces:", "  R9:\n    interfaces:"), "topology device 'R9'", "not among"),
    (_replace("    connections:\n      local: {protocol: local}\n", "    type: server\n"), "device 'H1'", "has no connections"),
    (_replace("      Ethernet1/1: {type: ethernet, link: r1-h1}\n",
              "      Ethernet1/1: {type: ethernet, link: r1-h1}\n      Ethernet1/1: {type: ethernet}\n"),
     "interface 'Ethernet1/1'", "twice"),
    (_replace("protocol: local", "protocol: telnet"), "connection 'local'", "unknown protocol 'telnet'"),
    (_replace("recording: rec.yaml", "recording: nope.yaml"), "connection 'replay'", "not found"),
    (_replace("{type: ethernet, link: r1-h1}\n  H1", "{type: ethernet, speeed: 10}\n  H1"),
     "interface 'Ethernet1/1'", "unknown key 'speeed'"),
    (_replace("    connections:\n      local: {protocol: local}\n", "    connections: 5\n"),
     "device 'H1'", "must map connection names"),
    (_replace("recording: rec.yaml", "recording: [rec.yaml]"), "connection 'replay'", "must be the path"),
    (_replace("      eth0: {type: ethernet, link: r1-h1}\n", "      - eth0\n"),
     "topology device 'H1'", "must map interface names"),
    (_replace("{type: ethernet, link: r1-h1}\n  H1", "{type: ethernet, link: [a, b]}\n  H1"),
     "interface 'Ethernet1/1'", "must be a link name"),
], ids=["unknown-device-key", "unknown-top-key", "missing-device", "no-connections",
        "duplicate-interface", "unknown-protocol", "missing-recording", "unknown-interface-key",
        "connections-not-a-mapping", "recording-not-a-path", "interfaces-not-a-mapping", "link-not-a-name"])
def test_loader_reports_bad_input_with_file_and_item(testbed_file, text, item, words):
    path = testbed_file(text)
    with pytest.raises(TestbedLoadError) as err:
        loader.load(path)
    msg = str(err.value)
    assert str(path) in msg and item in msg and words in msg


@pytest.mark.parametrize("text,words", [
    ("devices:\n  R1:\n    credentials:\n      default: {username: admin, password: \"s3cret}\n",
     "line 5, column 1: found unexpected end of stream"),
    ("devices:\n  R1:\n    credentials:\n      default: s3cret\n", "device 'R1' credential 'default'"),
    ("testbed:\n  credentials: s3cret\ndevices: {}\n", "testbed credentials"),
], ids=["yaml-fault", "credential-not-a-mapping", "credentials-not-a-mapping"])
def test_loader_errors_never_show_a_password(testbed_file, text, words):
    path = testbed_file(text)
    with pytest.raises(TestbedLoadError) as err:
        loader.load(path)
    msg = str(err.value)
    assert words in msg and str(path) in msg
    assert "s3cret" not in "".join(traceback.format_exception(err.value))


def test_loader_reports_unreadable_file(tmp_path):
    with pytest.raises(TestbedLoadError, match="cannot be read"):
        loader.load(tmp_path / "absent.yaml")


def test_a_copied_device_leaves_its_connections_behind(tmp_path):
    import pickle
    (tmp_path / "rec.yaml").write_text("hostname: R1\ncommands:\n  show clock: '12:00'\n")
    dev = Device("R1", connections={"r": {"protocol": "replay", "recording": str(tmp_path / "rec.yaml")}})
    dev.add_interface(Interface("e1"))
    dev.connect(via="r")
    dev.connect(via="r", alias="pool", pool_size=2)
    copy_ = pickle.loads(pickle.dumps(dev))
    assert copy_.name == "R1" and list(copy_.interfaces) == ["e1"]
    assert not copy_.is_connected() and "cli" not in vars(copy_) and "pool" not in vars(copy_)
    assert dev.is_connected("cli") and dev.execute("show clock") == "12:00"
    dev.disconnect_all()


def test_weaklist_copies_keep_members_held_elsewhere_in_the_copy():
    import pickle
    from olvane.datastructures import WeakList
    a = Interface("a")
    holder = {"objs": [a], "wl": WeakList([a])}
    copied = pickle.loads(pickle.dumps(holder))
    assert [o.name for o in copied["wl"]] == ["a"] and list(copied["wl"])[0] is copied["objs"][0]


CREDENTIALS = """
testbed:
  name: lab
  servers:
    ftp: {address: 192.0.2.50, credentials: {default: {username: ftp, password: s3rver}}}
devices:
  H1:
    os: linux
    connections:
      local:
        protocol: local
        credentials: {default: {username: root, password: c0nn}}
"""


def test_connection_and_server_credentials_are_credentials_of_their_owner(testbed_file):
    tb = loader.load(testbed_file(CREDENTIALS))
    h1 = tb.devices["H1"]
    conn_creds, server_creds = h1.connections.local.credentials, tb.servers.ftp.credentials
    assert isinstance(conn_creds, Credentials) and conn_creds.parent is h1
    assert isinstance(server_creds, Credentials) and server_creds.parent is tb
    assert conn_creds["default"].password == "c0nn" and server_creds["default"].password == "s3rver"
    shown = repr(h1.connections) + repr(tb.servers)
    assert "c0nn" not in shown and "s3rver" not in shown


def test_converted_objects_own_the_credentials_of_their_descriptions(testbed_file):
    from pelorin.conf import Pelorin
    tb = Pelorin.init(str(testbed_file(CREDENTIALS)))
    h1 = tb.devices["H1"]
    assert h1.connections.local.credentials.parent is h1
    assert tb.servers.ftp.credentials.parent is tb


# ---------------------------------------------------------------------------------------------
# testbed files that are too big, expand without bound or nest too deeply

def _alias_bomb(levels=12, width=12):
    """A few hundred bytes whose aliases stand for width**levels (here about 9e12) items."""
    lines = ["testbed:", "  name: lab", "  custom:", "    l0: &l0 [%s]" % ", ".join(["lol"] * width)]
    for i in range(1, levels):
        lines.append("    l%d: &l%d [%s]" % (i, i, ", ".join(["*l%d" % (i - 1)] * width)))
    lines.append("devices: {}")
    return "\n".join(lines) + "\n"


def test_an_alias_bomb_is_refused_naming_the_file_and_the_anchor(testbed_file):
    path = testbed_file(_alias_bomb())
    with pytest.raises(TestbedLoadError) as err:
        loader.load(path)
    msg = str(err.value)
    assert str(path) in msg and "anchor 'l11'" in msg and "expand" in msg
    assert err.value.item == "l11"


def test_anchors_reused_within_reason_still_load(testbed_file):
    text = EXAMPLE.replace("testbed:\n  name: lab\n",
                           "testbed:\n  name: lab\n  custom:\n    base: &base {a: 1, b: [1, 2, 3]}\n"
                           "    copies: [*base, *base, *base, *base]\n")
    tb = loader.load(testbed_file(text))
    assert set(tb.devices) == {"R1", "H1"}


@pytest.mark.parametrize("text,words", [
    ("testbed: &t {name: lab, custom: {me: *t}}\ndevices: {}\n", "anchor 't' (line 1"),
    ("testbed: {name: lab, custom: {x: " + "[" * 5000 + "]" * 5000 + "}}\n", "nests its items too deeply"),
    ("devices: [unclosed\n", "is not valid YAML"),
    (b"devices: {R1: \xff}\n", "is not UTF-8 text"),
], ids=["self-reference", "deep-nesting", "bad-yaml", "not-utf8"])
def test_every_load_error_names_the_testbed_file(tmp_path, text, words):
    path = tmp_path / "tb.yaml"
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)
    with pytest.raises(TestbedLoadError) as err:
        loader.load(path)
    assert str(path) in str(err.value) and words in str(err.value)


def test_a_testbed_file_over_the_size_limit_is_refused_unless_the_limit_is_raised(testbed_file, monkeypatch):
    path = testbed_file(EXAMPLE + "# " + "x" * 4096 + "\n")
    monkeypatch.setenv("OLVANE_TESTBED_MAX_SIZE", "4K")
    with pytest.raises(TestbedLoadError) as err:
        loader.load(path)
    msg = str(err.value)
    assert str(path) in msg and "larger than 4096 bytes" in msg and "OLVANE_TESTBED_MAX_SIZE" in msg
    monkeypatch.setenv("OLVANE_TESTBED_MAX_SIZE", "8K")
    assert set(loader.load(path).devices) == {"R1", "H1"}
    monkeypatch.setenv("OLVANE_TESTBED_MAX_SIZE", "lots")
    with pytest.raises(TestbedLoadError, match="OLVANE_TESTBED_MAX_SIZE='lots' is not a number of bytes"):
        loader.load(path)
    # a limit larger than any file loads what there is; one beyond what a size can say is named
    monkeypatch.setenv("OLVANE_TESTBED_MAX_SIZE", "4000000G")
    assert set(loader.load(path).devices) == {"R1", "H1"}
    monkeypatch.setenv("OLVANE_TESTBED_MAX_SIZE", "99999999999999999999999G")
    with pytest.raises(TestbedLoadError, match="OLVANE_TESTBED_MAX_SIZE='99999999999999999999999G' is more bytes "
                                               "than a file can hold"):
        loader.load(path)
