"""Stand-in: olvane.caseloom.results, the section results and how they roll up."""

__all__ = ("Result", "Null", "Passed", "Failed", "Errored", "Skipped", "Blocked", "Passx", "Aborted",
           "RESULTS", "roll_up")


class Result(object):
    """One result kind. Results compare and roll up by severity: the worse of two wins, except that a
    skipped part does not spoil a passed whole."""

    def __init__(self, name, rank):
        self.name = name
        self.rank = rank

    def __str__(self):
        return self.name

    def __repr__(self):
        return "<Result %s>" % self.name

    def __eq__(self, other):
        if isinstance(other, Result):
            return self.name == other.name
        if isinstance(other, str):
            return self.name == other.lower()
        return NotImplemented

    def __hash__(self):
        return hash(self.name)

    def __bool__(self):
        return self.name in ("passed", "passx", "skipped")

    def __add__(self, other):
        return roll_up(self, other)

    def __reduce__(self):
        # results cross process boundaries (job tasks) and come back as the same kinds
        return (_by_name, (self.name,))

    def clone(self):
        return Result(self.name, self.rank)


Null = Result("null", 0)
Skipped = Result("skipped", 1)
Passed = Result("passed", 2)
Passx = Result("passx", 3)
Blocked = Result("blocked", 4)
Failed = Result("failed", 5)
Errored = Result("errored", 6)
Aborted = Result("aborted", 7)

RESULTS = {r.name: r for r in (Null, Skipped, Passed, Passx, Blocked, Failed, Errored, Aborted)}


def _by_name(name):
    return RESULTS[name]


def roll_up(*results):
    """The combined result of several parts."""
    best = Null
    for result in results:
        if result is None:
            continue
        if result.rank > best.rank:
            best = RESULTS[result.name]
    return best
