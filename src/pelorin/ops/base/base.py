"""Stand-in: pelorin.ops.base.base, the ops base class `Base` on which every ops feature builds its structure with a Maker."""

import ast

from pelorin.base import Base as _ConfigBase
from pelorin.libs.parser.utils import get_parser
from pelorin.ops.base.maker import Maker

# fields of an ops object that are machinery, never learned data
_MACHINERY = ("device", "maker", "callables", "context_manager", "schema", "attributes", "commands",
              "connections", "diff_ignore")


class Base(_ConfigBase):
    """An ops feature learned on one device.

    Subclasses declare their leaves in `learn` with `self.maker.add_leaf(...)` and finish with
    `self.maker.make(final_call=True)`. `attributes` (key paths of the structure, such as
    "info[(.*)][mtu]") and `commands` (parser classes) narrow what is learned.

    - `callables`: name -> function, for "{name}" placeholders of regular-expression keys;
    - `context_manager`: parser class -> context entry (with a `value`), or a list of them;
    - `schema` (optional): attribute name -> schema of the learned structure."""

    exclude = []

    def __init__(self, device, attributes=None, commands=None, connections=None, **kwargs):
        self.device = device
        self.connections = connections
        self.callables = {}
        self.context_manager = {}
        self.attributes = list(attributes) if attributes else None
        # the Maker compares requested commands with the leaves' parser classes
        self.commands = [get_parser(c, device)[0] if isinstance(c, str) else c for c in commands] if commands else None
        self.maker = Maker(parent=self, attributes=self.attributes, commands=self.commands)
        super().__init__(**kwargs)

    def connection(self, alias=None):
        """The connection the commands run on: the device's connection (or connection pool) under
        `alias`, by default the device's default alias ("cli")."""
        if alias is None:
            defaults = (getattr(self.device, "connections", None) or {}).get("defaults") or {}
            alias = defaults.get("alias") or "cli"
        conn = getattr(self.device, alias, None)
        if conn is None:
            raise ConnectionError("Device %r is not connected under the alias %r: ops are learned on a "
                                  "connection" % (getattr(self.device, "name", self.device), alias))
        return conn

    def learn(self, **kwargs):
        """Fill the structure; each ops feature declares its own leaves."""
        raise NotImplementedError("%s does not define learn()" % type(self).__name__)

    def learned(self):
        """The names of the learned attributes, in the order they were first set."""
        names = []
        for name in self.maker._keys:
            if name not in names and not name.startswith("_") and hasattr(self, name):
                names.append(name)
        return names

    def to_dict(self):
        """The learned structures as plain nested dictionaries, with the device by its name."""
        out = {"device": getattr(self.device, "name", self.device)}
        for name in self.learned():
            out[name] = _plain(getattr(self, name))
        return out

    def pickle(self, obj):
        """The learned structures of the ops object `obj` as literal text (what `unpickle` reads back:
        literals only, so reading it runs nothing and keeps number keys numbers)."""
        data = {name: _plain(getattr(obj, name)) for name in obj.learned()}
        return repr({"class": type(obj).__name__, "data": data})

    def unpickle(self, value):
        """An ops object of this class holding the structures that `pickle` wrote; it is not bound
        to a device and learns nothing: it names the device only, so a saved profile never carries the
        device's connections or credentials."""
        record = ast.literal_eval(value)
        obj = type(self).__new__(type(self))
        device = getattr(self, "device", None)
        obj.device = getattr(device, "name", device)
        obj.callables = {}
        obj.context_manager = {}
        obj.attributes = obj.commands = obj.connections = None
        obj.maker = Maker(parent=obj)
        for name, data in record["data"].items():
            setattr(obj, name, data)
            obj.maker._keys.append(name)
        return obj


def _plain(value):
    """Nested ops branches as plain dictionaries (lists and other values unchanged)."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    return value
