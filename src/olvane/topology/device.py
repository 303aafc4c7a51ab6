"""Stand-in: olvane.topology.device, the framework's topology device with its connection manager and services."""

import importlib
import logging
import weakref

from olvane.datastructures import AttrDict

from .bases import TopologyDict, file_member
from .credentials import Credentials, Passwords, Tacacs, described
from .exceptions import DuplicateInterfaceError


def _connection_error(message):
    from wirelet.core.errors import ConnectionError as WireletConnectionError
    return WireletConnectionError(message)


def _load_class(path):
    """A class given as a class or as a dotted path "package.module.Class"."""
    if not isinstance(path, str):
        return path
    module, _, name = path.rpartition(".")
    if not module:
        raise ValueError("connection class %r is not a dotted path" % path)
    return getattr(importlib.import_module(module), name)


class ConnectionManager(object):
    """The connections of one device, keyed by alias.

    Its instance state refers to the device through the entry "__device__"."""

    def __init__(self, device):
        self.__dict__["__device__"] = device
        self.connections = {}

    @property
    def device(self):
        device = self.__dict__["__device__"]
        # a converted device's manager refers to its device weakly
        return device() if isinstance(device, weakref.ref) else device

    def _defaults(self):
        conns = getattr(self.device, "connections", None) or {}
        defaults = conns.get("defaults") if hasattr(conns, "get") else None
        return defaults or {}

    def default_alias(self):
        return self._defaults().get("alias") or "cli"

    def default_via(self):
        conns = getattr(self.device, "connections", None) or {}
        via = self._defaults().get("via")
        if via:
            return via
        for name in conns:
            if name != "defaults":
                return name
        return None

    def connect(self, alias=None, via=None, cls=None, pool_size=None, **kwargs):
        """Open the connection `via` (a connection of the device's description; the default one when
        not given) and make it reachable as the device attribute named by `alias`.

        With `pool_size` above 1 a `ConnectionPool` of that many connections is opened instead."""
        device = self.device
        alias = alias or self.default_alias()
        existing = self.connections.pop(alias, None)
        if existing is not None:
            if existing.connected:
                self.connections[alias] = existing
                return existing
            # a connection that broke is closed before its alias is reused: its log file handler
            # and the device log's settings go back to what they were
            try:
                existing.disconnect()
            except Exception:
                pass
            if device.__dict__.get(alias) is existing:
                delattr(device, alias)
        via = via or self.default_via()
        conns = getattr(device, "connections", None) or {}
        if via is None or via not in conns or via == "defaults":
            known = ", ".join(sorted(k for k in conns if k != "defaults")) or "none"
            raise _connection_error(
                "Device %r has no connection %r (connections described: %s)" % (device.name, via, known))
        description = conns[via]
        conn_cls = cls or description.get("class")
        if conn_cls is None:
            from wirelet import Connection as conn_cls
        else:
            conn_cls = _load_class(conn_cls)
        if pool_size and int(pool_size) > 1:
            from olvane.connections.pool import ConnectionPool
            members = [conn_cls(device=device, alias=alias, via=via, description=description, **kwargs)
                       for _ in range(int(pool_size))]
            conn = ConnectionPool(members, device=device, alias=alias)
        else:
            conn = conn_cls(device=device, alias=alias, via=via, description=description, **kwargs)
        try:
            conn.connect()
        except BaseException:
            try:
                conn.disconnect()
            except Exception:
                pass
            raise
        self.connections[alias] = conn
        setattr(device, alias, conn)
        return conn

    def disconnect(self, alias=None):
        device = self.device
        alias = alias or self.default_alias()
        conn = self.connections.pop(alias, None)
        if conn is None:
            raise ValueError("Device %r has no connection under the alias %r" % (device.name, alias))
        try:
            conn.disconnect()
        finally:
            if device.__dict__.get(alias) is conn:
                delattr(device, alias)

    def disconnect_all(self):
        for alias in list(self.connections):
            self.disconnect(alias)

    def is_connected(self, alias=None):
        if alias is None:
            return any(c.connected for c in self.connections.values())
        conn = self.connections.get(alias)
        return bool(conn is not None and conn.connected)

    def __getstate__(self):
        # live connections (processes, file handles) never cross a process boundary
        state = dict(self.__dict__)
        state["connections"] = {}
        return state


class Service(object):
    """A device service (`execute`, `configure`, `traceroute`, ...) run on a connection.

    `timeout`, when set, is used for every call that gives no time-out of its own; the
    connection is the one named by the keyword `alias`, else the device's default alias."""

    def __init__(self, device, name, timeout=None):
        self._device = device
        self.name = name
        self.timeout = timeout

    def __call__(self, *args, **kwargs):
        mgr = self._device.connectionmgr
        alias = kwargs.pop("alias", None) or mgr.default_alias()
        conn = mgr.connections.get(alias)
        if conn is None or not conn.connected:
            raise _connection_error(
                "Device %r is not connected (connection alias %r)" % (self._device.name, alias))
        method = getattr(conn, self.name, None)
        if method is None:
            raise AttributeError("Device %r: its connection %r (alias %r) offers no '%s'"
                                 % (self._device.name, getattr(conn, "via", None), alias, self.name))
        if self.timeout is not None and kwargs.get("timeout") is None:
            kwargs["timeout"] = self.timeout
        return method(*args, **kwargs)

    def __repr__(self):
        return "<Service %s of %r, timeout=%r>" % (self.name, self._device.name, self.timeout)


class Device(object):
    """A device of the testbed topology: name, type, os, connections, interfaces, custom keys,
    its connection manager `connectionmgr` and the services `execute`, `configure`, `traceroute`
    and `get` (a REST read, on a REST connection)."""

    type = None
    os = None

    SERVICES = ("execute", "configure", "traceroute", "get")

    def __init__(self, name, alias=None, tacacs=None, connections=None, passwords=None, clean=None,
                 interfaces=None, custom=None, credentials=None, **kwargs):
        self.name = name
        self.alias = alias or name
        self.tacacs = Tacacs.from_nested(tacacs or {})
        self.passwords = Passwords.from_nested(passwords or {})
        self.clean = AttrDict.from_nested(clean or {})
        self.custom = AttrDict.from_nested(custom or {})
        self.credentials = credentials if isinstance(credentials, Credentials) \
            else Credentials(credentials, parent=self)
        conns = AttrDict()
        for key, value in (connections or {}).items():
            conns[key] = described(value, self)
        self.connections = conns
        self.interfaces = interfaces if interfaces is not None else TopologyDict()
        self.__dict__.setdefault("__testbed__", None)
        self.log = logging.getLogger("wirelet.device.%s" % name)
        self.connectionmgr = ConnectionManager(self)
        for service in self.SERVICES:
            setattr(self, service, Service(self, service))
        for key, value in kwargs.items():
            setattr(self, key, value)
        # a device created with its testbed joins it
        testbed = self.__dict__.get("__testbed__")
        if testbed is not None and hasattr(testbed, "add_device") and testbed.devices.get(name) is not self:
            testbed.add_device(self)

    @property
    def testbed(self):
        """The testbed that holds the device, or None (kept under "__testbed__")."""
        return self.__dict__.get("__testbed__")

    @testbed.setter
    def testbed(self, value):
        self.__dict__["__testbed__"] = value

    # interfaces
    def add_interface(self, interface):
        """File `interface` under its name and make this device its `device`."""
        file_member(self.interfaces, interface, self, DuplicateInterfaceError, "_on_added_from_device", "device")

    # connections
    def connect(self, *args, **kwargs):
        return self.connectionmgr.connect(*args, **kwargs)

    def disconnect(self, alias=None):
        self.connectionmgr.disconnect(alias)

    def disconnect_all(self):
        self.connectionmgr.disconnect_all()

    def is_connected(self, alias=None):
        return self.connectionmgr.is_connected(alias=alias)

    def __getstate__(self):
        # a copy of the device (another process, a snapshot) is not connected: the attributes
        # under which its connections are reachable stay behind with the connections themselves
        state = dict(self.__dict__)
        mgr = state.get("connectionmgr")
        for alias, conn in getattr(mgr, "connections", {}).items():
            if state.get(alias) is conn:
                del state[alias]
        return state

    def __repr__(self):
        return "<%s %r at 0x%x>" % (type(self).__name__, getattr(self, "name", None), id(self))
