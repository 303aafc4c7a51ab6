"""Stand-in: olvane.topology.bases, the mapping type that the topology objects keep their members in."""


class TopologyDict(dict):
    """A mapping from name to topology object: iterating yields names, `values()` the objects,
    and a missing name raises KeyError."""

    def __repr__(self):
        return "TopologyDict(%s)" % dict.__repr__(self)

    def __reduce__(self):
        return (type(self), (dict(self),))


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
