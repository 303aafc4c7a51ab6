"""Secrets in testbeds: which keys hold one, and that no printed form of a testbed's credentials,
tacacs, passwords or servers shows one, at any depth, while code reads the real values."""

import os
import pickle
import subprocess
import sys
import textwrap

import pytest
import yaml

from olvane.topology import Credentials, Device, loader
from olvane.topology.credentials import SecretString, is_secret_key
from olvane.topology.exceptions import TestbedLoadError

PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")

SECRET_KEYS = [
    "password", "enable_password", "auth_password", "priv_password", "PASSWORD", "Password", "passwd", "pwd",
    "enable_pwd", "ssh_passphrase", "secret", "api_secret", "enable-secret", "token", "accessToken",
    "access_token", "key", "api_key", "private_key", "auth.key", "x-api-key", "ApiKey", "APIKey", "community",
    "snmp_community", "SNMP_Community", "snmpCommunity", "password2", "key_1", "passwords", "ssh_keys",
    "communities", "apikey", "authtoken", "secretkey", "sshKey",
]
SHOWN_KEYS = [
    "username", "login_prompt", "monkey_id", "hotkey", "hotkeys", "monkeys", "host_key_checking",
    "key_exchange", "keys_count", "token_ttl", "tokenTTL", "key_id", "password_file", "passwordless",
    "protocol", "", "_", "42",
]


@pytest.mark.parametrize("key, secret", [pytest.param(k, True, id="secret-%s" % k) for k in SECRET_KEYS]
                         + [pytest.param(k, False, id="shown-%s" % (k or "empty")) for k in SHOWN_KEYS])
def test_a_key_is_secret_when_its_last_word_is_a_secret_word(key, secret):
    assert is_secret_key(key) is secret


@pytest.mark.parametrize("key", [None, 7, b"password", ("password",)], ids=["none", "int", "bytes", "tuple"])
def test_only_a_text_names_a_secret(key):
    assert is_secret_key(key) is False


NESTED = """
testbed:
  name: lab
  credentials:
    default: {username: admin, password: pw-T1}
    snmp:
      v3: {user: monitor, auth_password: au-T2, priv_password: pr-T3}
      list: [{name: first, secret: se-T4}, [{token: to-T5}]]
  tacacs:
    username: admin
    v3: {auth_password: au-T6}
    list: [{secret: se-T7}]
  passwords: {enable: {level: en-T8}, lines: [li-T9]}
  servers:
    ftp:
      address: 192.0.2.50
      password: sv-T10
      credentials: {default: {username: ftp, nested: {password: sc-T11}}}
devices:
  R1:
    credentials:
      snmp:
        v3: {auth_password: au-R1, community: [cm-R2, cm-R3]}
        ssh_key: {file: /keys/r1, passphrase: pp-R4}
    tacacs: {login_prompt: "login:", v3: {auth_password: au-R5}, list: [{secret: se-R6}]}
    passwords: {enable: en-R7}
    connections:
      local:
        protocol: local
        credentials: {default: {username: root, deep: [{enable_secret: es-R8}]}}
"""
NESTED_SECRETS = ["pw-T1", "au-T2", "pr-T3", "se-T4", "to-T5", "au-T6", "se-T7", "en-T8", "li-T9", "sv-T10",
                  "sc-T11", "au-R1", "cm-R2", "cm-R3", "/keys/r1", "pp-R4", "au-R5", "se-R6", "en-R7",
                  "es-R8"]
NESTED_SHOWN = ["admin", "monitor", "first", "192.0.2.50", "ftp", "login:", "root"]


def _load_olvane(path):
    return loader.load(path)


def _load_object_model(path):
    from pelorin.conf import Pelorin
    return Pelorin.init(str(path))


def _printed_forms(obj):
    """What printing `obj` and everything in it shows: the printed forms of each container
    (mapping, list, credentials) and the representation of each single value."""
    if isinstance(obj, (dict, Credentials)):
        children = list(obj.values())
        forms = [repr(obj), str(obj), "%s" % (obj,), f"{obj}", repr(dict(obj)), repr(children),
                 repr(list(obj.items()))]
    elif isinstance(obj, (list, tuple)):
        children, forms = list(obj), [repr(obj), str(obj)]
    else:
        return [repr(obj)]
    for child in children:
        forms += _printed_forms(child)
    return forms


def _sections(tb):
    r1 = tb.devices["R1"]
    return {"testbed credentials": tb.credentials, "testbed tacacs": tb.tacacs,
            "testbed passwords": tb.passwords, "testbed servers": tb.servers,
            "device credentials": r1.credentials, "device tacacs": r1.tacacs,
            "device passwords": r1.passwords, "device connections": r1.connections}


@pytest.mark.parametrize("load", [_load_olvane, _load_object_model], ids=["topology", "object-model"])
def test_no_printed_form_shows_a_secret_at_any_depth(tmp_path, load):
    path = tmp_path / "tb.yaml"
    path.write_text(NESTED)
    tb = load(path)
    everything = ""
    for where, section in _sections(tb).items():
        forms = "\n".join(_printed_forms(section))
        leaked = [secret for secret in NESTED_SECRETS if secret in forms]
        assert not leaked, "%s shows %s" % (where, leaked)
        everything += forms
    assert all(shown in everything for shown in NESTED_SHOWN)
    snmp = tb.credentials["snmp"]
    assert repr(snmp) == ("Credential({'v3': {'user': 'monitor', 'auth_password': '*****', 'priv_password': "
                          "'*****'}, 'list': [{'name': 'first', 'secret': '*****'}, [{'token': '*****'}]]})")
    assert repr(tb.devices["R1"].credentials["snmp"]) == \
        "Credential({'v3': {'auth_password': '*****', 'community': '*****'}, 'ssh_key': '*****'})"


@pytest.mark.parametrize("load", [_load_olvane, _load_object_model], ids=["topology", "object-model"])
def test_hidden_values_stay_the_real_texts_for_the_code_that_uses_them(tmp_path, load):
    path = tmp_path / "tb.yaml"
    path.write_text(NESTED)
    tb = load(path)
    r1 = tb.devices["R1"]
    read = {
        "pw-T1": tb.credentials["default"].password,
        "au-T2": tb.credentials["snmp"].v3.auth_password,
        "se-T4": tb.credentials["snmp"]["list"][0]["secret"],
        "to-T5": tb.credentials["snmp"]["list"][1][0].token,
        "au-T6": tb.tacacs.v3.auth_password,
        "se-T7": tb.tacacs.list[0].secret,
        "en-T8": tb.passwords.enable.level,
        "li-T9": tb.passwords.lines[0],
        "sv-T10": tb.servers.ftp.password,
        "sc-T11": tb.servers.ftp.credentials["default"].nested.password,
        "cm-R3": r1.credentials["snmp"].v3.community[1],
        "pp-R4": r1.credentials["snmp"].ssh_key.passphrase,
        "/keys/r1": r1.credentials["snmp"].ssh_key.file,
        "se-R6": r1.tacacs.list[0].secret,
        "es-R8": r1.connections.local.credentials["default"].deep[0].enable_secret,
    }
    for text, value in read.items():
        assert value == text and isinstance(value, SecretString)
        assert str(value) == "%s" % value == f"{value}" == text and repr(value) == "SecretString('*****')"
    assert tb.credentials["snmp"].v3.user == "monitor" and type(tb.credentials["snmp"].v3.user) is str
    # the sections compare equal to what the file says
    data = yaml.safe_load(NESTED)
    assert tb.credentials == data["testbed"]["credentials"] and r1.tacacs == data["devices"]["R1"]["tacacs"]


PLAIN = {
    "username": "admin", "monkey_id": 42, "hotkey": "F5", "host_key_checking": False,
    "key_exchange": ["curve25519", "dh-group14"], "keys_count": 3, "token_ttl": 3600, "key_id": 7,
    "ratio": 1.5, "when": None, "nested": {"key_id": 8, "list": [1, "two", {"token_ttl": 9.5, "flag": True}]},
}


def _place(where, mapping):
    """A testbed file's document holding `mapping` at `where`."""
    device = {"connections": {"local": {"protocol": "local"}}}
    testbed = {"name": "lab"}
    if where == "testbed-credential":
        testbed["credentials"] = {"default": mapping}
    elif where == "testbed-tacacs":
        testbed["tacacs"] = mapping
    elif where == "server":
        testbed["servers"] = {"ftp": mapping}
    elif where == "device-credential":
        device["credentials"] = {"default": mapping}
    elif where == "device-tacacs":
        device["tacacs"] = mapping
    elif where == "connection-credential":
        device["connections"]["local"]["credentials"] = {"default": mapping}
    return {"testbed": testbed, "devices": {"R1": device}}


def _placed(where, tb):
    r1 = tb.devices["R1"]
    return {"testbed-credential": lambda: tb.credentials["default"], "testbed-tacacs": lambda: tb.tacacs,
            "server": lambda: tb.servers.ftp, "device-credential": lambda: r1.credentials["default"],
            "device-tacacs": lambda: r1.tacacs,
            "connection-credential": lambda: r1.connections.local.credentials["default"]}[where]()


def _same_leaves(held, given):
    """Every single value of `held` is the value given, of the type given."""
    if isinstance(given, dict):
        assert list(held) == list(given)
        for key in given:
            _same_leaves(held[key], given[key])
    elif isinstance(given, list):
        assert type(held) is list and len(held) == len(given)
        for item, expected in zip(held, given):
            _same_leaves(item, expected)
    else:
        assert type(held) is type(given) and held == given


PLACES = ["testbed-credential", "testbed-tacacs", "server", "device-credential", "device-tacacs",
          "connection-credential"]


@pytest.mark.parametrize("where", PLACES)
def test_a_key_that_is_not_secret_keeps_its_value_and_type_and_is_printed(tmp_path, where):
    path = tmp_path / "tb.yaml"
    path.write_text(yaml.safe_dump(_place(where, PLAIN), sort_keys=False))
    held = _placed(where, loader.load(path))
    _same_leaves(held, PLAIN)
    assert held.monkey_id + 1 == 43 and held.nested.list[2].token_ttl * 2 == 19.0
    assert repr(held) == "%s(%r)" % (type(held).__name__, PLAIN)


@pytest.mark.parametrize("where", PLACES)
def test_a_key_written_past_the_loader_is_hidden_the_same_way(tmp_path, where):
    path = tmp_path / "tb.yaml"
    path.write_text(yaml.safe_dump(_place(where, {"username": "admin"})))
    held = _placed(where, loader.load(path))
    held.v3 = {"auth_password": "m-1"}
    held["list"] = [{"secret": "m-2"}, ({"pwd": "m-3"},)]
    held.update({"extra": {"token": "m-4"}}, key_id=5)
    held.setdefault("more", {"api_key": "m-5"})
    held |= {"last": [{"passphrase": "m-6"}]}
    merged = held | {"x": {"community": "m-7"}}
    assert type(merged) is type(held)
    for shown in _printed_forms(held) + _printed_forms(merged):
        assert "m-" not in shown
    assert (held.v3.auth_password, held["list"][1][0].pwd, held.more.api_key, merged.x.community) == \
        ("m-1", "m-3", "m-5", "m-7")
    assert held.key_id == 5 and type(held["list"][1]) is tuple


def test_everything_a_secret_key_holds_is_hidden_and_kept(tmp_path):
    path = tmp_path / "tb.yaml"
    path.write_text(textwrap.dedent("""
        testbed:
          credentials:
            default:
              private_key: {path: /keys/lab, passphrase: pp-1, options: [{cipher: ci-2}, 3]}
              communities: [cm-4, cm-5]
              password: null
              ssh_key: false
        devices:
          R1:
            connections:
              local: {protocol: local}
        """))
    held = loader.load(path).credentials["default"]
    assert repr(held) == ("Credential({'private_key': '*****', 'communities': '*****', 'password': None, "
                          "'ssh_key': '*****'})")
    for shown in _printed_forms(held):
        assert not any(secret in shown for secret in ("/keys/lab", "pp-1", "ci-2", "3", "cm-4", "cm-5"))
    assert held.private_key.path == "/keys/lab" and held.private_key.options[0].cipher == "ci-2"
    assert held.private_key.options[1] == "3" and held.communities == ["cm-4", "cm-5"]
    assert held.password is None and held.ssh_key is False


def test_an_anchor_used_twice_is_hidden_in_both_places(tmp_path):
    path = tmp_path / "tb.yaml"
    path.write_text(textwrap.dedent("""
        testbed:
          credentials:
            default: {username: admin, v3: &v3 {auth_password: an-1}}
            again: {v3: *v3, listed: [*v3]}
        devices:
          R1:
            tacacs: {v3: *v3}
            connections:
              local: {protocol: local}
        """))
    tb = loader.load(path)
    shown = "".join(_printed_forms(tb.credentials) + _printed_forms(tb.devices["R1"].tacacs))
    assert "an-1" not in shown and "admin" in shown
    assert tb.credentials["again"].listed[0].auth_password == "an-1"


def test_a_mapping_that_holds_itself_prints_once_and_hides_its_secret():
    looped = {"username": "admin", "password": "lo-1"}
    looped["again"] = looped
    looped["listed"] = [looped]
    device = Device("R1", tacacs=looped, credentials={"default": looped})
    for held in (device.tacacs, device.credentials["default"]):
        assert held.again is held and held.listed[0] is held and held.again.password == "lo-1"
        assert "lo-1" not in repr(held) and "{...}" in repr(held) and "admin" in repr(held)


def test_a_copied_section_hides_and_keeps_its_secrets(tmp_path):
    path = tmp_path / "tb.yaml"
    path.write_text(NESTED)
    tb = loader.load(path)
    for held in (tb.credentials["snmp"], tb.tacacs, tb.passwords, tb.servers.ftp):
        copied = pickle.loads(pickle.dumps(held))
        assert copied == held and type(copied) is type(held) and repr(copied) == repr(held)
    assert pickle.loads(pickle.dumps(tb.credentials["snmp"])).v3.auth_password == "au-T2"


def _deep_credential(levels):
    """A testbed whose default credential nests `levels` mappings, the innermost holding a password."""
    inner = "{password: de-1}"
    for _ in range(levels):
        inner = "{level: %s}" % inner
    return ("testbed:\n  credentials:\n    default: %s\n"
            "devices:\n  R1:\n    connections:\n      local: {protocol: local}\n" % inner)


# the document, `testbed`, `credentials` and the outermost `level` mapping are the first four levels
@pytest.mark.parametrize("levels, loads", [(loader.MAX_DEPTH - 4, True), (loader.MAX_DEPTH - 3, False)],
                         ids=["at-the-deepest-nesting", "one-past-it"])
def test_a_secret_at_the_deepest_nesting_a_testbed_holds_is_hidden(tmp_path, levels, loads):
    path = tmp_path / "tb.yaml"
    path.write_text(_deep_credential(levels))
    if not loads:
        with pytest.raises(TestbedLoadError, match="too deeply"):
            loader.load(path)
        return
    held = loader.load(path).credentials["default"]
    assert "de-1" not in repr(held) and repr(held).count("'level'") == levels
    for _ in range(levels):
        held = held.level
    assert held.password == "de-1" and repr(held) == "Credential({'password': '*****'})"


def test_the_shell_prints_nested_credentials_without_their_secrets(tmp_path):
    (tmp_path / "lab.yaml").write_text(NESTED)
    env = dict(os.environ, SKBUILD_EDITABLE_VERBOSE="0", HOME=str(tmp_path))
    env.pop("PYTHONWARNINGS", None)
    script = ("r1, tb = testbed.devices['R1'], testbed\n"
              "print('SEEN', tb.credentials, tb.tacacs, tb.passwords, tb.servers)\n"
              "print('SEEN', r1.credentials, r1.tacacs, r1.passwords, r1.connections)\n"
              "print('SEEN', tb.credentials['snmp'].v3, tb.credentials['snmp']['list'])\n"
              "print('KEPT', tb.credentials['snmp'].v3.auth_password,"
              " r1.credentials['snmp'].ssh_key.passphrase)\n")
    proc = subprocess.run([PELORIN, "shell", "--no-ipython", "--testbed-file", "lab.yaml"], cwd=str(tmp_path),
                          env=env, input=script, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    seen = "\n".join(line for line in proc.stdout.splitlines() if "SEEN" in line)
    assert seen.count("SEEN") == 3 and all(shown in seen for shown in NESTED_SHOWN)
    leaked = [secret for secret in NESTED_SECRETS if secret in proc.stdout + proc.stderr]
    assert leaked == ["au-T2", "pp-R4"] and "KEPT au-T2 pp-R4" in proc.stdout
