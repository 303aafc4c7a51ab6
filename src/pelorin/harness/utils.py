"""Stand-in: pelorin.harness.utils, `load_class`, `load_method`, `connect_device`, `recursive_trim`
and `unloadable_subsection`."""

import importlib


def load_class(data, device):
    """Return the class (or function) named by the entry's `source` (`pkg` and `class`).

    `class` is a dotted path; with `pkg` it is taken relative to that package.
    """
    source = data["source"]
    path = source["class"]
    pkg = source.get("pkg")
    if pkg:
        path = "%s.%s" % (pkg, path)
    module_name, _, name = path.rpartition(".")
    if not module_name:
        raise ImportError("'%s' is not a dotted path to a class" % path)
    try:
        target = importlib.import_module(module_name)
        rest = [name]
    except ImportError:
        # a nested attribute: walk up until a module imports
        parts = path.split(".")
        for cut in range(len(parts) - 1, 0, -1):
            try:
                target = importlib.import_module(".".join(parts[:cut]))
            except ImportError:
                continue
            rest = parts[cut:]
            break
        else:
            raise
    for part in rest:
        target = getattr(target, part)
    return target


def load_method(pkg, method, device=None):
    """Return the function named by `method` in module `pkg`; without `pkg`, `method` is a dotted
    path, and a bare name is a common section of `pelorin.harness.commons`."""
    if not method:
        raise ImportError("No method given to load (package %r)" % (pkg,))
    if pkg:
        module_name, name = pkg, method
    elif "." in method:
        module_name, _, name = method.rpartition(".")
    else:
        module_name, name = "pelorin.harness.commons", method
    module = importlib.import_module(module_name)
    try:
        return getattr(module, name)
    except AttributeError:
        raise ImportError("'%s' not found in module '%s'" % (name, module_name)) from None


def unloadable_subsection(name, error):
    """A subsection that stands in the common section for section `name`, whose method could not
    be loaded (`error`): it ends errored with that error, and the other subsections still run."""
    from olvane.caseloom import subsection

    @subsection
    def unloadable(self):
        self.errored("Section method cannot be loaded: %s: %s" % (type(error).__name__, error),
                     from_exception=error)
    unloadable.__name__ = unloadable.__qualname__ = str(name)
    return unloadable


def _connection_used(device, alias, conn, via):
    """The name of the connection opened under `alias`: the one asked for, else the one the
    device chose (its default), as its connection manager recorded it."""
    used = getattr(conn, "via", None) or via
    manager = getattr(device, "connectionmgr", None)
    if used is None:
        opened = (getattr(manager, "connections", None) or {}).get(alias)
        used = getattr(opened, "via", None)
    if used is None and callable(getattr(manager, "default_via", None)):
        used = manager.default_via()
    return used


def connect_device(device, pool_size=None, netconf_pool_size=None, summary_information=None):
    """Open the connections that the device's `mapping` names (connection kind to connection
    name; the device's default connection under "cli" when it names none) and record each opened
    connection as an (alias, connection name, pool size) triple under "connected" of
    `summary_information`. The connection of a kind is opened under the kind as its alias, and the
    device's `mapping` then maps the kind to that alias."""
    if summary_information is None:
        summary_information = {}
    mapping = getattr(device, "mapping", None)
    if not mapping:
        mapping = {"cli": None}
    connected = []
    for kind, via in list(mapping.items()):
        if kind in ("tgn", "custom"):
            continue
        if isinstance(via, (list, tuple)):
            via = via[0] if via else None
        pool = netconf_pool_size if kind == "netconf" else pool_size
        conn = device.connect(alias=kind, via=via, pool_size=pool)
        connected.append((kind, _connection_used(device, kind, conn, via), pool))
        if isinstance(getattr(device, "mapping", None), dict):
            device.mapping[kind] = kind
    summary_information["connected"] = connected
    return device


def recursive_trim(value, keys=()):
    """Trim decoded JSON data: drop entries under `keys`, lifting a trimmed "__dict__" mapping
    into its holder; returns new containers and leaves `value` unchanged."""
    keys = list(keys)
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if key in keys:
                if key == "__dict__" and isinstance(item, dict):
                    for sub_key, sub_item in recursive_trim(item, keys).items():
                        out[sub_key] = sub_item
                continue
            out[key] = recursive_trim(item, keys)
        return out
    if isinstance(value, list):
        return [recursive_trim(item, keys) for item in value]
    return value


def get_url():
    """The base address of the harness documentation that sections name in their log lines: the
    environment variable PELORIN_DOCS_URL when set, else the package's own docs."""
    import os
    return os.environ.get("PELORIN_DOCS_URL") or "https://pelorin.example/docs"
