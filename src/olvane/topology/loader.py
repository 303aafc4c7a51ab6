"""Stand-in: olvane.topology.loader, the testbed YAML loader that checks a file and names the file and item at fault."""

import inspect
import os
import sys

import yaml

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
                   "timeout"}
DEFAULTS_KEYS = {"alias", "via", "class"}
TOPOLOGY_DEVICE_KEYS = {"interfaces"}
INTERFACE_KEYS = {"type", "alias", "link", "ipv4", "ipv6", "mac", "description", "vrf", "speed", "mtu"}
PROTOCOLS = {"replay", "local", "ssh"}
# connection keys that name files: relative to the testbed file
FILE_KEYS = ("key", "known_hosts")

# the largest testbed file loaded, in bytes; the environment variable raises (or lowers) it
MAX_FILE_SIZE = 16 * 1024 * 1024
MAX_FILE_SIZE_VARIABLE = "OLVANE_TESTBED_MAX_SIZE"
# aliases may repeat what an anchor holds, but a document whose items, once every alias is
# expanded, outnumber its own items by more than this factor (and the floor) is refused: a few
# lines could otherwise stand for billions of items
EXPANSION_FACTOR = 100
EXPANSION_FLOOR = 1000000


class _Duplicate(Exception):
    def __init__(self, key, mark):
        self.key, self.mark = key, mark


class _Expansion(Exception):
    def __init__(self, anchor, node, limit, own):
        self.anchor, self.node, self.limit, self.own = anchor, node, limit, own


class _Cycle(Exception):
    def __init__(self, anchor, node):
        self.anchor, self.node = anchor, node


class _CheckedLoader(yaml.SafeLoader):
    """Safe YAML loading that refuses a key given twice in one mapping, and a document whose
    aliases expand it far beyond its own size or make it contain itself."""

    def compose_document(self):
        # the anchors are kept: an error names the one at fault
        self.get_event()
        node = self.compose_node(None, None)
        self.get_event()
        self.kept_anchors = dict(self.anchors)
        self.anchors = {}
        return node

    def check_expansion(self, root):
        """Count the document's items with every alias expanded (each distinct node is visited
        once, so this is quick however large the expansion)."""
        names = {id(node): name for name, node in getattr(self, "kept_anchors", {}).items()}
        size, state = {}, {}
        stack = [(root, False)]
        while stack:
            node, done = stack.pop()
            key = id(node)
            children = []
            if isinstance(node, yaml.MappingNode):
                for k, v in node.value:
                    children += [k, v]
            elif isinstance(node, yaml.SequenceNode):
                children = node.value
            if done:
                size[key] = 1 + sum(size[id(c)] for c in children)
                state[key] = 2
                continue
            if state.get(key) == 2:
                continue
            if state.get(key) == 1:
                continue
            state[key] = 1
            stack.append((node, True))
            for child in children:
                if state.get(id(child)) == 1:
                    raise _Cycle(names.get(id(child)), child)
                if state.get(id(child)) != 2:
                    stack.append((child, False))
        own = len(size)
        limit = max(EXPANSION_FLOOR, EXPANSION_FACTOR * own)
        if size.get(id(root), 0) > limit:
            anchored = [(size.get(id(node), 0), name, node)
                        for name, node in getattr(self, "kept_anchors", {}).items()]
            biggest = max(anchored, key=lambda t: t[0]) if anchored else (0, None, root)
            raise _Expansion(biggest[1], biggest[2], limit, own)

    def construct_mapping(self, node, deep=False):
        seen = set()
        for key_node, _ in node.value:
            key = self.construct_object(key_node, deep=True)
            try:
                hash(key)
            except TypeError:
                continue
            if key in seen:
                raise _Duplicate(key, key_node.start_mark)
            seen.add(key)
        return super().construct_mapping(node, deep=deep)


def max_file_size():
    """The largest testbed file loaded, in bytes: the environment variable OLVANE_TESTBED_MAX_SIZE
    when it is set (a number of bytes, or with the suffix K, M or G), else MAX_FILE_SIZE."""
    text = os.environ.get(MAX_FILE_SIZE_VARIABLE, "").strip()
    if not text:
        return MAX_FILE_SIZE
    scale = {"K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}.get(text[-1:].upper(), 1)
    number = text[:-1] if scale != 1 else text
    try:
        value = int(number) * scale
    except ValueError:
        value = -1
    if value <= 0:
        raise TestbedLoadError("%s=%r is not a number of bytes (such as 64M)" % (MAX_FILE_SIZE_VARIABLE, text))
    if value >= sys.maxsize:
        raise TestbedLoadError("%s=%r is more bytes than a file can hold (at most %d; such as 64M)"
                               % (MAX_FILE_SIZE_VARIABLE, text, sys.maxsize - 1))
    return value


def _read_upto(fh, size, limit):
    """What the file of `size` bytes holds, and a byte more than `limit` should it have grown past
    it meanwhile (read as it comes: a large limit allocates nothing)."""
    data = fh.read(size + 1)
    while len(data) > size and len(data) <= limit:
        more = fh.read(min(1 << 20, limit + 1 - len(data)))
        if not more:
            break
        data += more
    return data


def _read_text(path):
    limit = max_file_size()
    try:
        with open(path, "rb") as fh:
            size = os.fstat(fh.fileno()).st_size
            data = _read_upto(fh, size, limit) if size <= limit else b""
    except OSError as e:
        raise TestbedLoadError("Testbed file %s cannot be read: %s" % (path, e.strerror or e),
                               source=path) from e
    if size > limit or len(data) > limit:
        raise TestbedLoadError(
            "Testbed file %s is larger than %d bytes, the largest testbed file loaded; set the "
            "environment variable %s to a larger size (such as 64M) to load it"
            % (path, limit, MAX_FILE_SIZE_VARIABLE), source=path)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise TestbedLoadError("Testbed file %s is not UTF-8 text (byte %d)" % (path, e.start + 1),
                               source=path) from None


def _read(path):
    text = _read_text(path)
    loader = _CheckedLoader(text)
    try:
        root = loader.get_single_node()
        if root is None:
            return {}
        loader.check_expansion(root)
        try:
            return loader.construct_document(root)
        except _Duplicate as dup:
            where = _duplicate_owner(root, dup.key, dup.mark)
            raise TestbedLoadError(_duplicate_message(path, where, dup.key, dup.mark),
                                   source=path, item=dup.key) from None
    except yaml.YAMLError as e:
        raise TestbedLoadError("Testbed file %s is not valid YAML: %s" % (path, _yaml_problem(e)),
                               source=path) from None
    except _Expansion as e:
        raise TestbedLoadError(
            "Testbed file %s: its aliases of the anchor %r (%s) expand it to more than %d items, "
            "far beyond the %d items it is written with; it is not loaded"
            % (path, e.anchor, _at(e.node.start_mark), e.limit, e.own),
            source=path, item=e.anchor) from None
    except _Cycle as e:
        raise TestbedLoadError("Testbed file %s: the anchor %r (%s) contains an alias of itself"
                               % (path, e.anchor, _at(e.node.start_mark)), source=path, item=e.anchor) from None
    except RecursionError:
        raise TestbedLoadError("Testbed file %s nests its items too deeply to be loaded" % path,
                               source=path) from None
    finally:
        loader.dispose()


def _at(mark):
    return "line %d, column %d" % (mark.line + 1, mark.column + 1)


def _yaml_problem(e):
    """Where and what the YAML fault is. The lines of the file are not quoted: they may hold passwords."""
    if not isinstance(e, yaml.MarkedYAMLError):
        return str(e)
    mark = e.problem_mark or e.context_mark
    text = "%s: %s" % (_at(mark), e.problem or e.context) if mark else (e.problem or e.context or "")
    if e.problem and e.context:
        text += " (%s%s)" % (e.context, " at " + _at(e.context_mark) if e.context_mark else "")
    return text


def _duplicate_owner(root, key, mark):
    """The key path of the mapping that holds the duplicate key at `mark`."""
    def walk(node, trail):
        if isinstance(node, yaml.MappingNode):
            for k, v in node.value:
                if k.start_mark.line == mark.line and k.start_mark.column == mark.column:
                    return trail
                found = walk(v, trail + (k.value,))
                if found is not None:
                    return found
        elif isinstance(node, yaml.SequenceNode):
            for i, v in enumerate(node.value):
                found = walk(v, trail + (i,))
                if found is not None:
                    return found
        return None
    return walk(root, ()) or ()


def _duplicate_message(path, where, key, mark):
    line = mark.line + 1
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
                if not os.path.isfile(full):
                    _fail(source, citem, "recording %s not found" % full)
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
