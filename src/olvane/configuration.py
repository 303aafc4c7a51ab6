"""Stand-in: olvane.configuration, the framework's settings by dotted key (get, set, unset), read from the YAML file named by OLVANE_CONFIGURATION."""

import os

from olvane.utils.yaml import load_file

__all__ = ["get", "set", "unset"]

_settings = {}
_loaded = False


def _load():
    global _loaded
    if _loaded:
        return
    _loaded = True
    path = os.environ.get("OLVANE_CONFIGURATION")
    if not path:
        return
    data = load_file(path, "Configuration file") or {}
    if not isinstance(data, dict):
        raise ValueError("configuration file %s must hold a mapping" % path)

    def flatten(prefix, node):
        for key, value in node.items():
            dotted = "%s.%s" % (prefix, key) if prefix else str(key)
            if isinstance(value, dict):
                flatten(dotted, value)
            else:
                _settings.setdefault(dotted, value)

    flatten("", data)


def get(key, default=None):
    """The value of a dotted key, or `default` when it is not set."""
    _load()
    return _settings.get(key, default)


def set(key, value):  # noqa: A001 - the framework's own name
    """Set a dotted key for this process."""
    _load()
    _settings[key] = value


def unset(key):
    """Remove a dotted key set for this process (no error when absent)."""
    _load()
    _settings.pop(key, None)
