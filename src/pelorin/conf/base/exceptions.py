"""Stand-in: pelorin.conf.base.exceptions, the errors of the configuration object model."""

__all__ = ("LoopbackConnectionTypeError", "SingleLoopbackConnectionError",
           "UnknownInterfaceTypeError", "UnknownLinkError")


class LoopbackConnectionTypeError(TypeError):
    """Only a loopback interface can be connected to a loopback link."""

    def __init__(self, *args):
        super().__init__(*(args or ("Only a loopback interface can be connected to a loopback link",)))


class SingleLoopbackConnectionError(Exception):
    """A loopback link connects exactly one interface."""

    def __init__(self, *args):
        super().__init__(*(args or ("A loopback link already holds its one interface",)))


class UnknownInterfaceTypeError(Exception):
    """An interface type that no interface class handles."""


class UnknownLinkError(Exception):
    """A link that the testbed does not know."""
