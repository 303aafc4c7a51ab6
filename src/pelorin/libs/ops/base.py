"""Small base of the hand-written ops classes of this library."""

import copy

from pelorin.lexica.util.exceptions import SchemaEmptyParserError

# options that only the constructor takes; `learn` never receives them
CONSTRUCTOR_ONLY = ("attributes", "commands", "connections")


class OpsBase(object):
    """An ops object: built on a device, filled by `learn`, read back with `to_dict`.

    `attributes` (paths to keep) and `commands` (commands to run) narrow what is learnt;
    `exclude` lists the keys whose values change from run to run."""

    exclude = []

    def __init__(self, device, attributes=None, commands=None, connections=None, **kwargs):
        self.device = device
        self.attributes = attributes
        self.commands = commands
        self.connections = connections
        for key, value in kwargs.items():
            setattr(self, key, value)

    def parse(self, command, **kwargs):
        """The parsed output of `command` on the device; an empty output gives {}."""
        try:
            return self.device.parse(command, **kwargs)
        except SchemaEmptyParserError:
            return {}

    def wants(self, command):
        return not self.commands or command in self.commands

    def learn(self, **kwargs):
        raise NotImplementedError

    def _learnt(self, info):
        """Keep `info` (name -> entry) as the learnt `info`, each entry narrowed to the `attributes`
        asked for; returns the ops object."""
        if self.attributes:
            info = {name: {k: v for k, v in entry.items() if k in self.attributes}
                    for name, entry in info.items()}
        self.info = info
        return self

    def to_dict(self):
        """The learnt content as a plain nested dictionary; the device appears by its name."""
        out = {}
        for key, value in vars(self).items():
            if key.startswith("_") or key in CONSTRUCTOR_ONLY:
                continue
            if key == "device":
                value = value if isinstance(value, str) else getattr(value, "name", repr(value))
            out[key] = copy.deepcopy(value)
        return out
