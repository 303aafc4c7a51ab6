"""Stand-in: olvane.topology.loader, the testbed YAML loader that checks a file and names the file and item at fault."""

import inspect
import os

from olvane.utils.yaml import checked

from .device import Device
from .exceptions import TestbedLoadError
from .interface import Interface
from .link import Link
from .testbed import Testbed

TOP_KEYS = {"testbed", "devices", "topology"}
TESTBED_KEYS = {"name", "alias", "credentials", "servers", "custom", "tacacs", "passwords"}
DEVICE_KEYS = {"alias", "type", "os", "platform", "series", "model", "role", "connections",
               "credentials", "custom", "tacacs", "passwords", "clean"}
CONNECTION_KEYS = {"protocol", "recording", "shell", "settings", "init_exec_commands",
                   "init_config_commands", "class", "ip", "port", "credentials",
                   # ssh and REST connections
                   "host", "username", "key", "known_hosts", "host_key_check", "client", "verify",
                   "timeout", "cert"}
DEFAULTS_KEYS = {"alias", "via", "class"}
TOPOLOGY_DEVICE_KEYS = {"interfaces"}
INTERFACE_KEYS = {"type", "alias", "link", "ipv4", "ipv6", "mac", "description", "vrf", "speed", "mtu"}
PROTOCOLS = {"replay", "local", "ssh"}
# connection keys that name files: relative to the testbed file
FILE_KEYS = ("key", "known_hosts", "cert")

# the largest testbed file loaded, in bytes; the environment variable raises (or lowers) it, and
# so does the one of every YAML file read (OLVANE_YAML_MAX_SIZE) when it is not set
MAX_FILE_SIZE = checked.MAX_FILE_SIZE
MAX_FILE_SIZE_VARIABLE = "OLVANE_TESTBED_MAX_SIZE"
SIZE_VARIABLES = (MAX_FILE_SIZE_VARIABLE, checked.MAX_FILE_SIZE_VARIABLE)
# the limits of aliases and nesting: those of every YAML file read (olvane.utils.yaml.checked)
EXPANSION_FACTOR = checked.EXPANSION_FACTOR
EXPANSION_FLOOR = checked.EXPANSION_FLOOR
MAX_DEPTH = checked.MAX_DEPTH


def max_file_size():
    """The largest testbed file loaded, in bytes: the environment variable OLVANE_TESTBED_MAX_SIZE
    when it is set (a number of bytes, or with the suffix K, M or G), else OLVANE_YAML_MAX_SIZE when
    that is set, else MAX_FILE_SIZE."""
    try:
        return checked.max_file_size(SIZE_VARIABLES)
    except checked.YamlFileError as e:
        raise TestbedLoadError(str(e)) from None


def _read(path):
    """The testbed file's document, loaded within the limits of every YAML file read; a key given
    twice in one mapping is refused."""
    try:
        data = checked.load_file(path, "Testbed file", unique_keys=True, variables=SIZE_VARIABLES)
    except checked.YamlFileError as e:
        if e.reason == "setting":
            raise TestbedLoadError(str(e)) from None
        if e.reason == "duplicate":
            raise TestbedLoadError(_duplicate_message(path, e.where, e.item, e.line),
                                   source=path, item=e.item) from None
        raise TestbedLoadError(str(e), source=path, item=e.item) from None
    return {} if data is None else data


def _duplicate_message(path, where, key, line):
    if len(where) == 3 and where[0] == "topology" and where[2] == "interfaces":
        return ("Testbed file %s: device %r lists interface %r twice (line %d)"
                % (path, where[1], key, line))
    if where == ("devices",):
        return "Testbed file %s: device %r is described twice (line %d)" % (path, key, line)
    owner = ".".join(str(p) for p in where) or "top level"
    return "Testbed file %s: key %r is given twice in %s (line %d)" % (path, key, owner, line)


def _fail(source, item, problem):
    raise TestbedLoadError("Testbed file %s: %s: %s" % (source, item, problem), source=source, item=item)


def _check_keys(source, item, data, allowed):
    if data is None:
        return {}
    if not isinstance(data, dict):
        _fail(source, item, "must be a mapping, not %s" % type(data).__name__)
    unknown = sorted(str(k) for k in data if k not in allowed)
    if unknown:
        _fail(source, item, "unknown key %r (allowed: %s)" % (unknown[0], ", ".join(sorted(allowed))))
    return data


def _check_credentials(source, item, desc):
    """Credentials map names ("default", "enable", ...) to mappings; their values are never shown."""
    creds = desc.get("credentials")
    if creds is None:
        return
    if not isinstance(creds, dict):
        _fail(source, "%s credentials" % item, "must map credential names to mappings")
    for name, cred in creds.items():
        if cred is not None and not isinstance(cred, dict):
            _fail(source, "%s credential %r" % (item, name), "must be a mapping (username, password, ...)")


def validate(data, source="<dict>", base_dir=None):
    """Check a testbed description; returns it with recording paths made absolute.
    Raises TestbedLoadError naming the source and the item at fault."""
    base_dir = base_dir or os.getcwd()
    _check_keys(source, "top level", data, TOP_KEYS)
    tb_desc = _check_keys(source, "testbed", data.get("testbed"), TESTBED_KEYS)
    _check_credentials(source, "testbed", tb_desc)
    servers = tb_desc.get("servers") or {}
    if not isinstance(servers, dict):
        _fail(source, "testbed servers", "must map server names to their descriptions")
    for sname, sdesc in servers.items():
        if not isinstance(sdesc, dict):
            _fail(source, "testbed server %r" % sname, "must be a mapping")
        _check_credentials(source, "testbed server %r" % sname, sdesc)
    devices = data.get("devices")
    if not devices:
        _fail(source, "devices", "the testbed describes no device")
    if not isinstance(devices, dict):
        _fail(source, "devices", "must map device names to their descriptions")
    for name, desc in devices.items():
        item = "device %r" % name
        desc = _check_keys(source, item, desc, DEVICE_KEYS)
        _check_credentials(source, item, desc)
        conns = desc.get("connections")
        if conns and not isinstance(conns, dict):
            _fail(source, item, "'connections' must map connection names to their descriptions")
        if not conns or not any(k != "defaults" for k in conns):
            _fail(source, item, "has no connections")
        for cname, cdesc in conns.items():
            citem = "%s connection %r" % (item, cname)
            if cname == "defaults":
                _check_keys(source, citem, cdesc, DEFAULTS_KEYS)
                via = (cdesc or {}).get("via")
                if via is not None and via not in conns:
                    _fail(source, citem, "names the connection %r, which the device does not have" % via)
                continue
            cdesc = _check_keys(source, citem, cdesc, CONNECTION_KEYS)
            _check_credentials(source, citem, cdesc)
            proto = cdesc.get("protocol")
            if "class" not in cdesc and proto not in PROTOCOLS:
                _fail(source, citem, "unknown protocol %r (known: %s)" % (proto, ", ".join(sorted(PROTOCOLS))))
            if proto == "replay":
                rec = cdesc.get("recording")
                if not rec:
                    _fail(source, citem, "a replay connection needs 'recording'")
                if not isinstance(rec, str):
                    _fail(source, citem, "'recording' must be the path of a recording file")
                full = rec if os.path.isabs(rec) else os.path.normpath(os.path.join(base_dir, rec))
                problem = checked.regular_file_problem(full)
                if problem:
                    _fail(source, citem, "recording %s %s" % (full, problem))
                cdesc["recording"] = full
            for key in FILE_KEYS:
                value = cdesc.get(key)
                if isinstance(value, str) and value and not os.path.isabs(value) and base_dir:
                    cdesc[key] = os.path.normpath(os.path.join(base_dir, value))
    topology = data.get("topology") or {}
    if not isinstance(topology, dict):
        _fail(source, "topology", "must map device names to their interfaces")
    for dname, tdesc in topology.items():
        if dname not in devices:
            _fail(source, "topology device %r" % dname, "is not among the testbed's devices")
        tdesc = _check_keys(source, "topology device %r" % dname, tdesc, TOPOLOGY_DEVICE_KEYS)
        interfaces = tdesc.get("interfaces") or {}
        if not isinstance(interfaces, dict):
            _fail(source, "topology device %r" % dname, "'interfaces' must map interface names to their descriptions")
        for iname, idesc in interfaces.items():
            iitem = "device %r interface %r" % (dname, iname)
            idesc = _check_keys(source, iitem, idesc, INTERFACE_KEYS)
            if idesc.get("link") is not None and not isinstance(idesc["link"], str):
                _fail(source, iitem, "'link' must be a link name")
    return data


def _takes_device(cls):
    """Whether the interface class files itself on a device given as `device` (the object model's
    interfaces do; the plain topology interface does not)."""
    try:
        return "device" in inspect.signature(cls.__init__).parameters
    except (TypeError, ValueError):
        return False


def load(path_or_dict, testbed_cls=Testbed, device_cls=Device, interface_cls=Interface, link_cls=Link):
    """Load a testbed from a YAML file (or an already decoded dictionary) and build its objects.

    The classes used can be replaced, for example by the system's own object-model classes."""
    if isinstance(path_or_dict, dict):
        source, base_dir = "<dict>", os.getcwd()
        import copy
        data = copy.deepcopy(path_or_dict)
    else:
        source = os.fspath(path_or_dict)
        base_dir = os.path.dirname(os.path.abspath(source))
        data = _read(source)
    if not isinstance(data, dict):
        _fail(source, "top level", "must be a mapping")
    try:
        return _build(data, source, base_dir, testbed_cls, device_cls, interface_cls, link_cls)
    except RecursionError:
        raise TestbedLoadError("Testbed file %s nests its items too deeply to be loaded" % source,
                               source=source) from None


def _build(data, source, base_dir, testbed_cls, device_cls, interface_cls, link_cls):
    validate(data, source, base_dir)

    tb_desc = dict(data.get("testbed") or {})
    tb_name = tb_desc.pop("name", None) or (os.path.splitext(os.path.basename(source))[0]
                                           if source != "<dict>" else None)
    testbed = testbed_cls(name=tb_name, **tb_desc)
    if source != "<dict>":
        testbed.testbed_file = source

    for dname, desc in data["devices"].items():
        device = device_cls(dname, **(desc or {}))
        testbed.add_device(device)

    takes_device = _takes_device(interface_cls)
    links = {}
    for dname, tdesc in (data.get("topology") or {}).items():
        device = testbed.devices[dname]
        for iname, idesc in ((tdesc or {}).get("interfaces") or {}).items():
            idesc = dict(idesc or {})
            link_name = idesc.pop("link", None)
            itype = idesc.pop("type", None)
            alias = idesc.pop("alias", None)
            if takes_device:
                iface = interface_cls(iname, type=itype, alias=alias, device=device, **idesc)
            else:
                iface = interface_cls(iname, type=itype, alias=alias, **idesc)
            if getattr(iface, "device", None) is not device or iname not in device.interfaces:
                device.add_interface(iface)
            if link_name:
                link = links.get(link_name)
                if link is None:
                    link = links[link_name] = link_cls(name=link_name)
                    testbed.add_link(link)
                link.connect_interface(iface)
    return testbed
