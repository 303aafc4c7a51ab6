"""Stand-in: olvane.topology.credentials, login credentials of testbeds and devices (secrets never printed)."""

from collections.abc import MutableMapping

from olvane.datastructures import AttrDict

_SECRETS = ("password", "enable_password")


class SecretString(str):
    """A text whose printed form hides its value."""

    def __repr__(self):
        return "SecretString('*****')"

    def __str__(self):
        return str.__str__(self)


class Credential(AttrDict):
    """One named credential: `username`, `password` and any further keys, readable as attributes;
    the passwords never appear in its printed form."""

    __slots__ = ()

    def __init__(self, *args, **kwargs):
        super().__init__()
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def __setitem__(self, key, value):
        if key in _SECRETS and value is not None and not isinstance(value, SecretString):
            value = SecretString(value)
        super().__setitem__(key, value)

    def __repr__(self):
        shown = {k: ("*****" if k in _SECRETS else v) for k, v in self.items()}
        return "Credential(%r)" % (shown,)


class Credentials(object):
    """Named credentials ("default", "enable", ...); `parent` is the object that owns them.

    A mutable mapping (registered as one) without the abstract-class machinery: telling whether
    an object is a Credentials is a plain type test."""

    def __init__(self, data=None, parent=None):
        self._data = {}
        self.parent = parent
        for key, value in (data or {}).items():
            self[key] = value

    def __getitem__(self, key):
        return self._data[key]

    def __setitem__(self, key, value):
        self._data[key] = value if isinstance(value, Credential) else Credential(value or {})

    def __delitem__(self, key):
        del self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def __repr__(self):
        return "Credentials(%r)" % (self._data,)

    # the operations a mutable mapping derives from the five above (the mixins of
    # MutableMapping that do not reach for its private attributes)
    __contains__ = MutableMapping.__contains__
    get = MutableMapping.get
    keys = MutableMapping.keys
    items = MutableMapping.items
    values = MutableMapping.values
    __eq__ = MutableMapping.__eq__
    __hash__ = None
    __reversed__ = None
    popitem = MutableMapping.popitem
    clear = MutableMapping.clear
    update = MutableMapping.update
    setdefault = MutableMapping.setdefault

    def pop(self, key, *default):
        """Remove `key` and return its credential, else `default` when given, else KeyError."""
        if len(default) > 1:
            raise TypeError("pop expected at most 2 arguments, got %d" % (1 + len(default)))
        try:
            value = self[key]
        except KeyError:
            if default:
                return default[0]
            raise
        del self[key]
        return value


MutableMapping.register(Credentials)


def described(description, parent):
    """A connection or server description as an attribute dictionary whose `credentials`, when it
    has any, are `Credentials` of `parent` (so that their passwords stay hidden)."""
    if not isinstance(description, dict):
        return description
    out = description if isinstance(description, AttrDict) else AttrDict(description)
    creds = out.get("credentials")
    if creds is not None and not isinstance(creds, Credentials):
        out["credentials"] = Credentials(creds, parent=parent)
    return out
