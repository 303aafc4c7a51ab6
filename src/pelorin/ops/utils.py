"""Stand-in: pelorin.ops.utils, get_ops, get_ops_features and get_ops_exclude over the ops plug-in library (reads ops.json)."""

import importlib
import inspect
import json
import os
import threading
import warnings

__all__ = ("get_ops", "get_ops_features", "get_ops_exclude", "OpsNotFound")

OPS_PACKAGE = "pelorin.libs.ops"
# directories of the ops library that are no features
NOT_FEATURES = ("__pycache__", "template", "tests", "utils")


class OpsNotFound(LookupError):
    """No ops class of the feature for the device."""


def _package_dir():
    return importlib.import_module(OPS_PACKAGE).__path__[0]


_lock = threading.Lock()
_cache = {}


def _index():
    """The decoded ops index, read once (a process forked later finds it read)."""
    with _lock:
        if "index" not in _cache:
            path = os.path.join(_package_dir(), "ops.json")
            try:
                with open(path, encoding="utf-8") as fh:
                    _cache["index"] = json.load(fh)
            except (OSError, ValueError) as e:
                warnings.warn("ops index %s cannot be read: %s" % (path, e))
                _cache["index"] = {}
        return _cache["index"]


def get_ops_features():
    """The features of the ops library: its sub-packages, sorted by name."""
    base = _package_dir()
    return sorted(name for name in os.listdir(base)
                  if name not in NOT_FEATURES and not name.startswith(".")
                  and os.path.isfile(os.path.join(base, name, "__init__.py")))


def get_ops(feature, device):
    """The ops class of `feature` for the device's operating system; OpsNotFound when there is none."""
    os_name = getattr(device, "os", None)
    if not os_name:
        raise OpsNotFound("Device %r has no 'os': ops are chosen by operating system"
                          % getattr(device, "name", device))
    if not isinstance(feature, str) or not feature.isidentifier():
        raise OpsNotFound("%r is not an ops feature" % (feature,))
    record = (_index().get(feature) or {}).get(os_name) or {}
    module_name = "%s.%s.%s.%s" % (OPS_PACKAGE, feature, os_name, feature)
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as e:
        if e.name and module_name.startswith(e.name):
            raise OpsNotFound("Could not find ops '%s' for os '%s'" % (feature, os_name)) from None
        raise
    class_name = record.get("class_name")
    if class_name:
        return getattr(module, class_name)
    classes = [c for _, c in inspect.getmembers(module, inspect.isclass) if c.__module__ == module.__name__]
    if len(classes) != 1:
        raise OpsNotFound("Could not find ops '%s' for os '%s'" % (feature, os_name))
    return classes[0]


def get_ops_exclude(feature, device):
    """The keys of the feature's ops structure whose values change from run to run."""
    return list(getattr(get_ops(feature, device), "exclude", None) or [])
