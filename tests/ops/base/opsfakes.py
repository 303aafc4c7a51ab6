"""Fakes for the ops structure builder: connections, parsers that answer from canned output, an ops object."""

from pelorin.lexica.util.exceptions import InvalidCommandError, SchemaEmptyParserError


class Conn(object):
    """A device connection: canned outputs per command text, and a record of what ran."""

    def __init__(self, name="R1", outputs=None):
        self.name = name
        self.device = self
        self.outputs = outputs or {}
        self.ran = []

    def __repr__(self):
        return "<Conn %s>" % self.name


class Canned(object):
    """A parser: answers the connection's output for its command text (or its class name)."""

    def __init__(self, device, command="", **kwargs):
        self.device = device
        self.command = command
        self.init_kwargs = kwargs

    def parse(self, **kwargs):
        key = self.command or type(self).__name__
        self.device.ran.append((key, kwargs, self.init_kwargs.get("context")))
        out = self.device.outputs[key]
        if isinstance(out, BaseException):
            raise out
        if callable(out):
            return out(**kwargs)
        return out


class ShowA(Canned):
    pass


class ShowB(Canned):
    pass


class Empty(Canned):
    def parse(self, **kwargs):
        raise SchemaEmptyParserError({}, command=self.command)


class Refused(Canned):
    def parse(self, **kwargs):
        raise InvalidCommandError(command=self.command)


PARSERS = {"show a": ShowA, "show b": ShowB, "show empty": Empty, "show refused": Refused}


class Ops(object):
    """An ops object: what the builder reads of it."""

    def __init__(self, **attrs):
        self.callables = {}
        self.context_manager = {}
        for key, value in attrs.items():
            setattr(self, key, value)

    def __repr__(self):
        return "<Ops>"
