"""Stand-in: pelorin.base, the plain configuration base class `Base`."""


class Base(object):
    """Base of configuration objects: keyword arguments become instance attributes."""

    def __init__(self, **kwargs):
        for key, value in kwargs.items():
            setattr(self, key, value)
