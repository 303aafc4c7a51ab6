"""Stand-in: olvane.topology.bases, the mapping type that the topology objects keep their members in."""


class TopologyDict(dict):
    """A mapping from name to topology object: iterating yields names, `values()` the objects,
    and a missing name raises KeyError."""

    def __repr__(self):
        return "TopologyDict(%s)" % dict.__repr__(self)

    def __reduce__(self):
        return (type(self), (dict(self),))
