"""Stand-in: olvane.topology.bases, the mapping type that the topology objects keep their members in."""


class TopologyDict(dict):
    """A mapping from name to topology object: iterating yields names, `values()` the objects,
    and a missing name raises KeyError."""

    def __repr__(self):
        return "TopologyDict(%s)" % dict.__repr__(self)

    def __reduce__(self):
        return (type(self), (dict(self),))


def _unknown_device(key, known, shown=20):
    """KeyError(key), as a dict raises it, with a note that names the devices there are: the reader
    of the traceback who mistyped a name sees the right ones."""
    error = KeyError(key)
    if not known:
        error.add_note("There is no device: no name or alias matches %r." % (key,))
        return error
    names = ", ".join(repr(name) for name in known[:shown])
    if len(known) > shown:
        names += " and %d more" % (len(known) - shown)
    error.add_note("No device has the name or alias %r; the devices are %s." % (key, names))
    return error


class DeviceDict(TopologyDict):
    """The devices of a testbed: a TopologyDict that, indexed with a key that is no device's name,
    answers the first device whose non-empty `alias` is that key. Iteration, `len`, `in`, `get` and
    equality know the names only."""

    def __missing__(self, key):
        # only a failed lookup by name pays for the walk
        for device in dict.values(self):
            alias = getattr(device, "alias", None)
            if alias and alias == key:
                return device
        raise _unknown_device(key, list(dict.keys(self)))


def file_member(members, member, owner, duplicate_error, hook, attr):
    """File `member` in the TopologyDict `members` under its name and tell it through its hook
    `hook(owner)`, or, when it has none, set its attribute `attr` to `owner`. Another object
    already filed under that name is a `duplicate_error(name, owner name)`."""
    name = member.name
    current = members.get(name)
    if current is not None and current is not member:
        raise duplicate_error(name, owner.name)
    members[name] = member
    tell = getattr(member, hook, None)
    if tell is not None:
        tell(owner)
    else:
        setattr(member, attr, owner)
