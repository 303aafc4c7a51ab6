"""Stand-in: olvane.topology.credentials, login credentials of testbeds and devices (secrets never printed)."""

from collections.abc import MutableMapping

from olvane.datastructures import AttrDict

# The words that mark a key of a credential or of a `tacacs` section as secret, wherever they
# stand in the key and in any case: "password", "enable_password", "passwd", "pwd", "ssh_passphrase",
# "api_secret", "token", "key", "api_key", "auth_key", "private_key", "community" (an SNMP
# community is its password), ... A key that holds none of them ("username", "login_prompt") is
# printed; every value of a `passwords` section is hidden whatever its key.
SECRET_WORDS = ("password", "passwd", "pwd", "passphrase", "secret", "token", "key", "community")
HIDDEN = "*****"


def is_secret_key(key):
    """Whether the value under `key` of a credential holds a secret: the key holds one of
    SECRET_WORDS."""
    if not isinstance(key, str):
        return False
    lowered = key.lower()
    return any(word in lowered for word in SECRET_WORDS)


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
        if is_secret_key(key):
            value = _hidden(value)
        super().__setitem__(key, value)

    def __repr__(self):
        return "Credential(%r)" % (_shown(self, is_secret_key),)


def _hidden(value):
    """A secret value as kept: a single value becomes a SecretString; None, a flag (True or False,
    which tells nothing), a SecretString and a nested section stay as they are (a section is left
    out of printed forms by its key)."""
    if value is None or isinstance(value, (bool, SecretString, dict, list)):
        return value
    return SecretString(value)


def _shown(mapping, secret):
    """`mapping` as a plain dict for a printed form, each value under a key that `secret` marks
    hidden (None stays None: there is nothing to hide)."""
    return {k: (HIDDEN if secret(k) and v is not None else v) for k, v in mapping.items()}


class SecretSection(AttrDict):
    """A testbed's or device's `tacacs` or `passwords` section: an attribute dictionary whose
    printed form hides its secrets. In `passwords` every value is a secret (`every_key`); in
    `tacacs` the keys that name one (`password`, ...)."""

    __slots__ = ()
    every_key = False

    def __init__(self, *args, **kwargs):
        super().__init__()
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def _secret(self, key):
        return self.every_key or is_secret_key(key)

    def __setitem__(self, key, value):
        if self._secret(key):
            value = _hidden(value)
        super().__setitem__(key, value)

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, _shown(self, self._secret))


class Tacacs(SecretSection):
    __slots__ = ()


class Passwords(SecretSection):
    __slots__ = ()
    every_key = True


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
