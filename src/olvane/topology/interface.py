"""Stand-in: olvane.topology.interface, the framework's topology interface."""


class Interface(object):
    """An interface of a topology device.

    `device` and `link` read as None until they are set; the initialiser never resets them, so a
    subclass may file the interface on its device before calling it."""

    device = None
    link = None
    alias = None
    type = None

    def __init__(self, name, type=None, alias=None, **kwargs):
        self.name = name
        self.type = type
        if alias:
            self.alias = alias
        elif self.alias is None:
            self.alias = name
        for key, value in kwargs.items():
            setattr(self, key, value)

    def __repr__(self):
        return "<%s %r at 0x%x>" % (type(self).__name__, getattr(self, "name", None), id(self))
