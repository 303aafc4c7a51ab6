"""Stand-in: ListDict, a nested dictionary flattened into (path, value) rows, and IndexMarker."""

from collections import namedtuple
from collections.abc import Mapping

__all__ = ["ListDict", "IndexMarker", "Row"]


class IndexMarker:
    """A list position inside a row's path.

    Markers are shared per position: ``IndexMarker(3) is IndexMarker(3)``. Equality and hashing are
    therefore identity-based (and run at C speed inside tuple comparison and set look-ups), while
    markers of different positions stay unequal. Copies and pickles come back as the shared marker.
    """

    __slots__ = ("index",)
    _shared = {}

    def __new__(cls, index):
        if cls is IndexMarker and type(index) is int:
            marker = IndexMarker._shared.get(index)
            if marker is not None:
                return marker
        if type(index) is not int:
            if isinstance(index, bool) or not hasattr(type(index), "__index__"):
                raise TypeError(
                    "IndexMarker needs an integer position, not %r" % type(index).__name__
                )
            index = int(index.__index__())
        if index < 0:
            raise ValueError("IndexMarker needs a position of at least 0, not %d" % index)
        marker = object.__new__(cls)
        object.__setattr__(marker, "index", index)
        if cls is IndexMarker:
            marker = IndexMarker._shared.setdefault(index, marker)
        return marker

    def __setattr__(self, name, value):
        raise AttributeError("IndexMarker is read-only")

    def __delattr__(self, name):
        raise AttributeError("IndexMarker is read-only")

    def __reduce__(self):
        return (type(self), (self.index,))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def __repr__(self):
        return "IndexMarker(%d)" % self.index


class Row(namedtuple("Row", ("path", "value"))):
    """One leaf: the path of keys (an IndexMarker per list crossed) and the leaf value."""

    __slots__ = ()


_new_row = tuple.__new__


def _flatten(data, rows):
    # Depth-first, dictionaries in their own order, lists in position order. A non-empty
    # dictionary or list is crossed; anything else (empty ones included) is a leaf.
    append = rows.append
    marker = IndexMarker

    def walk(prefix, items):
        for key, value in items:
            path = prefix + (key,)
            kind = type(value)
            if kind is dict or (kind is not list and isinstance(value, Mapping)):
                if value:
                    walk(path, value.items())
                    continue
            elif kind is list or isinstance(value, list):
                if value:
                    walk(path, zip(map(marker, range(len(value))), value))
                    continue
            append(_new_row(Row, (path, value)))

    walk((), data.items())


class ListDict(list):
    """A list of rows made from a nested dictionary; ``reconstruct()`` builds the dictionary back.

    ``ListDict()`` is an empty store; ``ListDict(d)`` has one row per leaf of the dictionary ``d`` in
    depth-first order. Rows are appended as they are; ``reconstruct()`` only reads them.
    """

    __slots__ = ()

    def __init__(self, data=None):
        super().__init__()
        if data is None:
            return
        if not isinstance(data, Mapping):
            raise TypeError(
                "ListDict needs a dictionary to flatten, not %r" % type(data).__name__
            )
        _flatten(data, self)

    def __repr__(self):
        return "ListDict(%s)" % list.__repr__(self)

    def __eq__(self, other):
        if isinstance(other, list):
            return list.__eq__(self, other)
        return NotImplemented

    def __ne__(self, other):
        if isinstance(other, list):
            return list.__ne__(self, other)
        return NotImplemented

    __hash__ = None

    def reconstruct(self):
        """Build a new nested dictionary from the rows held now.

        Keys become dictionaries, markers lists. Inside one list, each distinct marker takes the
        next free place in the order the rows reach it, so a store made from a dictionary gives that
        dictionary back, and a filtered store gives lists of only the elements that remain.
        Leaf values are placed as they are (not copied).
        """
        root = {}
        # id(list we built) -> {marker index: place in that list}; ids of every container we built
        # (a leaf value that happens to be a dictionary or list is never written into).
        places = {}
        built = {id(root)}
        for row in self:
            path, value = row[0], row[1]
            last = len(path) - 1
            if last < 0:
                raise ValueError("cannot reconstruct a row with an empty path: %r" % (row,))
            current = root
            for depth in range(last + 1):
                element = path[depth]
                if isinstance(element, IndexMarker):
                    if type(current) is not list:
                        raise ValueError(
                            "row %r: list position %r under a dictionary" % (row, element)
                        )
                    where = places[id(current)]
                    place = where.get(element.index)
                    if depth == last:
                        if place is None:
                            where[element.index] = len(current)
                            current.append(value)
                        else:
                            current[place] = value
                        break
                    child = None if place is None else current[place]
                else:
                    if type(current) is not dict:
                        raise ValueError("row %r: key %r under a list" % (row, element))
                    if depth == last:
                        current[element] = value
                        break
                    child = current.get(element)
                want_list = isinstance(path[depth + 1], IndexMarker)
                if child is None:
                    child = [] if want_list else {}
                    built.add(id(child))
                    if want_list:
                        places[id(child)] = {}
                    if isinstance(element, IndexMarker):
                        where[element.index] = len(current)
                        current.append(child)
                    else:
                        current[element] = child
                elif id(child) not in built or (type(child) is list) != want_list:
                    raise ValueError(
                        "row %r: %r holds a value that conflicts with another row" % (row, element)
                    )
                current = child
        return root
