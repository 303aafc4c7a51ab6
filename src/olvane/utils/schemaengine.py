"""Stand-in: olvane.utils.schemaengine, the framework's data schema engine: `Schema` with `validate`,
`Optional`, `Any`, `Use`, `And`, `Or` and the error `SchemaError` with the failing key path."""

__all__ = ("Schema", "Optional", "Any", "Use", "And", "Or", "SchemaError")


class SchemaError(Exception):
    """Data that does not fit its schema: `path` is the list of keys to the failing value."""

    def __init__(self, reason, path=()):
        self.reason = reason
        self.path = list(path)
        where = "/".join(str(p) for p in self.path) or "(top level)"
        super().__init__("%s: %s" % (where, reason))


class Optional(object):
    """A key that may be absent."""

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return "Optional(%r)" % (self.key,)


class Any(object):
    """As a key: any further keys; as a value: any value."""

    def __repr__(self):
        return "Any()"


class Use(object):
    """A value handed to a function whose result becomes the validated value."""

    def __init__(self, function):
        self.function = function

    def __repr__(self):
        return "Use(%s)" % getattr(self.function, "__name__", self.function)


class And(object):
    """A value that satisfies every alternative, each applied to the result of the one before."""

    def __init__(self, *alternatives):
        self.alternatives = alternatives


class Or(object):
    """A value that satisfies one of the alternatives (the first that fits is taken)."""

    def __init__(self, *alternatives):
        self.alternatives = alternatives

    def __repr__(self):
        return "Or(%s)" % ", ".join(_name(a) for a in self.alternatives)


def _name(spec):
    return spec.__name__ if isinstance(spec, type) else repr(spec)


def _kind(value):
    return type(value).__name__


def _validate(spec, data, path):
    if isinstance(spec, Schema):
        spec = spec.schema
    if isinstance(spec, Any):
        return data
    if isinstance(spec, Use):
        try:
            return spec.function(data)
        except Exception as exc:
            raise SchemaError("%s failed: %s" % (spec, exc), path) from exc
    if isinstance(spec, Or):
        for alternative in spec.alternatives:
            try:
                return _validate(alternative, data, path)
            except SchemaError:
                continue
        raise SchemaError("expected %s, got %s %r" % (spec, _kind(data), data), path)
    if isinstance(spec, And):
        for alternative in spec.alternatives:
            data = _validate(alternative, data, path)
        return data
    if isinstance(spec, dict):
        return _validate_dict(spec, data, path)
    if isinstance(spec, type):
        # a boolean is no integer in a datafile
        if isinstance(data, spec) and not (spec in (int, float) and isinstance(data, bool)):
            return data
        if spec is float and isinstance(data, int) and not isinstance(data, bool):
            raise SchemaError("expected float, got int %r" % (data,), path)
        raise SchemaError("expected %s, got %s %r" % (spec.__name__, _kind(data), data), path)
    if callable(spec):
        if spec(data):
            return data
        raise SchemaError("%r rejected %r" % (spec, data), path)
    if spec == data:
        return data
    raise SchemaError("expected %r, got %r" % (spec, data), path)


def _validate_dict(spec, data, path):
    if not isinstance(data, dict):
        raise SchemaError("expected a mapping, got %s %r" % (_kind(data), data), path)
    named, required, any_value = {}, [], None
    for key, value in spec.items():
        if isinstance(key, Any):
            any_value = (value,)
        elif isinstance(key, Optional):
            named[key.key] = value
        else:
            named[key] = value
            required.append(key)
    out = {}
    for key, value in data.items():
        if key in named:
            out[key] = _validate(named[key], value, path + [key])
        elif any_value is not None:
            out[key] = _validate(any_value[0], value, path + [key])
        else:
            raise SchemaError("unexpected key '%s'" % (key,), path + [key])
    for key in required:
        if key not in data:
            raise SchemaError("missing required key '%s'" % (key,), path + [key])
    return out


class Schema(object):
    """A schema over plain data; `validate` returns the validated data with every `Use` applied."""

    def __init__(self, schema):
        self.schema = schema

    def validate(self, data):
        return _validate(self.schema, data, [])
