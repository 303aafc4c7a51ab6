"""Stand-in: olvane.topology.credentials, login credentials of testbeds and devices (secrets never printed)."""

import functools
import re
from collections.abc import MutableMapping

from olvane.datastructures import AttrDict

# Which keys hold a secret. A key is read as words: it is split at every character that is not a
# letter (`_`, `-`, `.`, blanks, digits) and where its case changes ("accessToken" -> access, Token;
# "APIKey" -> API, Key). The key holds a secret when its LAST word, in any case, is
#   - one of SECRET_WORDS or its plural ("password", "enable_password", "auth_password", "PASSWORD",
#     "enable_pwd", "ssh_passphrase", "api_secret", "token", "accessToken", "key", "api_key",
#     "private_key", "ssh_keys", "community", "snmp_community", "SNMP_Community", "password2"), or
#   - one of those written together with a word of SECRET_QUALIFIERS ("apikey", "authtoken",
#     "privkey", "secretkey", "sshkey", "enablepassword").
# A secret word elsewhere in the key names something else, which is shown as it is: "key_id" (an
# identifier), "token_ttl", "key_exchange", "keys_count", "host_key_checking", "password_file" (a
# path); so is a word that merely contains one: "monkey_id", "hotkey", "passwordless". Plain keys
# ("username", "login_prompt") are shown. Nothing beneath a secret key is shown, at any depth, and a
# key that is not secret keeps its value and its type. Every value of a `passwords` section is a
# secret whatever its key.
SECRET_WORDS = ("password", "passwd", "pwd", "passphrase", "secret", "token", "key", "community")
SECRET_QUALIFIERS = ("access", "admin", "api", "auth", "bearer", "client", "enable", "login", "master",
                     "priv", "private", "refresh", "root", "secret", "session", "shared", "ssh", "user")
HIDDEN = "*****"

# the words of a key: a run of capitals before a capitalised word (an acronym), a capitalised or
# lower-case word, a run of capitals
_WORD = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+")


def _plural(word):
    # "community" -> "communities", "key" -> "keys"
    return word[:-1] + "ies" if word.endswith("y") and word[-2:-1] not in ("a", "e", "o", "u") else word + "s"


@functools.lru_cache(maxsize=8)
def _secret_names(words, qualifiers):
    """Every last word that marks a key as secret, for these SECRET_WORDS and SECRET_QUALIFIERS."""
    names = set()
    for word in words:
        word = word.lower()
        names.update((word, _plural(word)))
    return frozenset(names | {q.lower() + name for q in qualifiers for name in names})


def is_secret_key(key):
    """Whether the value under `key` holds a secret: the key's last word is a secret word (see
    SECRET_WORDS). A key that is not a text holds none."""
    if not isinstance(key, str):
        return False
    words = _WORD.findall(key)
    return bool(words) and words[-1].lower() in _secret_names(tuple(SECRET_WORDS), tuple(SECRET_QUALIFIERS))


class SecretString(str):
    """A text whose printed form hides its value."""

    def __repr__(self):
        return "SecretString('*****')"

    def __str__(self):
        return str.__str__(self)


def _hidden(value):
    """A secret single value as kept: a SecretString; None and a flag (True or False, which tells
    nothing) stay as they are, and so does a SecretString."""
    if value is None or isinstance(value, (bool, SecretString)):
        return value
    return SecretString(value)


def _kept(value, secret, section_cls, made):
    """`value` as a section of class `section_cls` keeps it under a key that is `secret` or not:
    a mapping becomes a section (of `section_cls`, or a `Secrets` beneath a secret key) whose own
    keys are judged in turn, a list or tuple keeps its kind with each item kept the same way, and
    a single value beneath a secret key becomes a SecretString; anything else is kept as it is.
    `made` maps what was already converted (by identity) to its result, so that an object met
    twice stays one object and one that holds itself is converted once."""
    if isinstance(value, dict):
        if isinstance(value, SecretSection) and (value.every_key or not secret):
            return value  # a section holds its values converted already, by its own rule
        target = Secrets if secret else section_cls
        done = made.get((id(value), target))
        if done is None:
            done = made[(id(value), target)] = target()
            for key, item in value.items():
                dict.__setitem__(done, key, _kept(item, done._secret(key), target, made))
        return done
    if type(value) in (list, tuple):
        done = made.get((id(value), secret, section_cls))
        if done is None:
            done = made[(id(value), secret, section_cls)] = []
            done.extend(_kept(item, secret, section_cls, made) for item in value)
            if type(value) is tuple:
                done = made[(id(value), secret, section_cls)] = tuple(done)
        return done
    return _hidden(value) if secret else value


def _shown(mapping, secret, made):
    """`mapping` as a plain dict for a printed form: the value under each key that `secret` marks
    is HIDDEN whatever it holds (None stays None: there is nothing to hide), every other value is
    shown the same way at any depth. `made` maps what was already shown (by identity) to its form,
    so that a mapping that holds itself prints as `{...}`."""
    done = made.get(id(mapping))
    if done is not None:
        return done
    done = made[id(mapping)] = {}
    for key, value in mapping.items():
        done[key] = HIDDEN if secret(key) and value is not None else _shown_value(value, made)
    return done


def _shown_value(value, made):
    if isinstance(value, SecretSection):
        return _shown(value, value._secret, made)
    if isinstance(value, dict):
        # a plain mapping put in past the section's own doors (dict.update, ...)
        return _shown(value, is_secret_key, made)
    if type(value) in (list, tuple):
        done = made.get(id(value))
        if done is None:
            done = made[id(value)] = []
            done.extend(_shown_value(item, made) for item in value)
            if type(value) is tuple:
                done = tuple(done)
        return done
    return value


class SecretSection(AttrDict):
    """An attribute dictionary whose printed form hides its secrets, at any depth: the value under
    each secret key (see `is_secret_key`; every key when `every_key`), and everything beneath it.
    The values stay usable: a secret text is kept as a SecretString (a str), and a mapping nested
    in it becomes a section of the same class (a `Secrets` beneath a secret key), read by key or
    as attributes."""

    __slots__ = ()
    every_key = False

    def __init__(self, *args, **kwargs):
        super().__init__()
        made = {}
        if len(args) == 1 and not kwargs and isinstance(args[0], dict):
            # the section is the copy of the mapping given: what holds that mapping holds the section
            made[(id(args[0]), type(self))] = self
        self._fill(dict(*args, **kwargs), made)

    @classmethod
    def from_nested(cls, data):
        """`data` as a section (a mapping) or with every mapping in it made one (a list)."""
        return _kept(data, False, cls, {})

    def _secret(self, key):
        return self.every_key or is_secret_key(key)

    def __setitem__(self, key, value):
        super().__setitem__(key, _kept(value, self._secret(key), type(self), {}))

    def update(self, *args, **kwargs):
        self._fill(dict(*args, **kwargs), {})

    def _fill(self, mapping, made):
        for key, value in mapping.items():
            dict.__setitem__(self, key, _kept(value, self._secret(key), type(self), made))

    def setdefault(self, key, default=None):
        if key not in self:
            self[key] = default
        return self[key]

    def __ior__(self, other):
        self.update(other)
        return self

    def __or__(self, other):
        if not isinstance(other, dict):
            return NotImplemented
        return type(self)(self).__ior__(other)

    def __ror__(self, other):
        if not isinstance(other, dict):
            return NotImplemented
        return type(self)(other).__ior__(self)

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, _shown(self, self._secret, {}))


class Secrets(SecretSection):
    """What a secret key holds when it holds a mapping: every value in it, at any depth, is a secret."""

    __slots__ = ()
    every_key = True


class Credential(SecretSection):
    """One named credential: `username`, `password` and any further keys, readable as attributes;
    its secrets never appear in its printed form."""

    __slots__ = ()


class Tacacs(SecretSection):
    """A testbed's or device's `tacacs` section: its secret keys are hidden."""

    __slots__ = ()


class Passwords(SecretSection):
    """A testbed's or device's `passwords` section: every value in it is a secret."""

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
