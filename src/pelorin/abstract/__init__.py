"""Stand-in: the abstraction lookup `Lookup`, which picks a device's implementation among the token variants of abstraction packages."""

__all__ = ["Lookup", "AbstractionLookupError", "DEFAULT_ORDER"]

# The device attributes whose values are the device's tokens, outermost first, unless the
# device's `custom` mapping says otherwise under abstraction -> order.
DEFAULT_ORDER = ("os", "platform")


class AbstractionLookupError(LookupError, AttributeError):
    """No implementation of a name in an abstraction package for the given tokens."""


def _device_tokens(device):
    if device is None:
        return []
    order = DEFAULT_ORDER
    custom = getattr(device, "custom", None)
    if isinstance(custom, dict) or hasattr(custom, "get"):
        abstraction = custom.get("abstraction") or {}
        order = abstraction.get("order", order) if hasattr(abstraction, "get") else order
    tokens = []
    for attr in order:
        value = getattr(device, attr, None)
        if value:
            tokens.append(str(value))
    return tokens


class _View:
    """An abstraction package (or a path below it) as seen for a token list."""

    __slots__ = ("_catalogue", "_relpath", "_tokens")

    def __init__(self, catalogue, relpath, tokens):
        self._catalogue = catalogue
        self._relpath = relpath
        self._tokens = tokens

    def __repr__(self):
        return "<abstraction %s for %s>" % (".".join(self._relpath), list(self._tokens))

    def _candidates(self):
        tokens = tuple(self._tokens)
        for n in range(len(tokens), -1, -1):
            yield tokens[:n]

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        catalogue = self._catalogue
        if not catalogue.learnt:
            catalogue.learn()
        relpath = self._relpath + (name,)
        if relpath in catalogue:
            return _View(catalogue, relpath, self._tokens)
        variants = catalogue.matrix.get(self._relpath, {})
        for tokens in self._candidates():
            module = variants.get(tokens)
            if module is not None and hasattr(module, name):
                return getattr(module, name)
        raise AbstractionLookupError(
            "'%s' not found under '%s' for tokens %s in abstraction package '%s'"
            % (name, ".".join(self._relpath), list(self._tokens), catalogue.name))


class Lookup:
    """The abstraction packages of one device, each seen for the device's tokens."""

    def __init__(self, *tokens, packages=None):
        self._tokens = list(tokens)
        self._packages = dict(packages or {})

    @classmethod
    def from_device(cls, device, packages=None, **kwargs):
        return cls(*_device_tokens(device), packages=packages)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        try:
            package = self._packages[name]
        except KeyError:
            raise AttributeError("lookup has no package '%s'" % name) from None
        catalogue = getattr(package, "__abstract_pkg", None)
        if not catalogue:
            return package
        return _View(catalogue, tuple(catalogue.name.split(".")), tuple(self._tokens))

    def __repr__(self):
        return "Lookup(tokens=%s, packages=%s)" % (self._tokens, sorted(self._packages))
