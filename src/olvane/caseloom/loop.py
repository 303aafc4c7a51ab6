"""Stand-in: olvane.caseloom.loop, looping a testcase or section over several iterations: `loop`
(decorator and `loop.mark`), `loopable` and `get_iterations`."""

import collections

__all__ = ("loop", "loopable", "get_iterations", "Iteration")

Iteration = collections.namedtuple("Iteration", ("uid", "parameters"))


class _Loop(object):
    """`@loop(uids=[...], name=[values...], ...)`: one iteration per uid (or per value); each keyword
    list gives one parameter value per iteration. `loop.mark(obj, ...)` does the same without syntax."""

    def __call__(self, uids=None, **parameters):
        def wrap(obj):
            return self.mark(obj, uids=uids, **parameters)
        return wrap

    def mark(self, obj, uids=None, **parameters):
        holder = getattr(obj, "__func__", obj)
        lengths = {len(v) for v in parameters.values()}
        if uids is None:
            if not lengths:
                raise ValueError("A loop needs uids or parameter lists")
            if len(lengths) > 1:
                raise ValueError("Loop parameter lists differ in length")
            count = lengths.pop()
            base = getattr(holder, "uid", None) or getattr(holder, "__name__", "loop")
            uids = ["%s[%s]" % (base, index) for index in range(count)]
        else:
            uids = list(uids)
            if lengths and lengths != {len(uids)}:
                raise ValueError("Loop parameter lists must have one value per uid")
        iterations = []
        for index, uid in enumerate(uids):
            iterations.append(Iteration(uid, {k: v[index] for k, v in parameters.items()}))
        holder.__loop__ = iterations
        return obj


loop = _Loop()


def loopable(obj):
    """Whether the object (or its class, or its function) is marked to loop."""
    for holder in (obj, getattr(obj, "__func__", None), type(obj)):
        if holder is not None and getattr(holder, "__loop__", None):
            return True
    return False


def get_iterations(obj):
    for holder in (obj, getattr(obj, "__func__", None), type(obj)):
        if holder is not None and getattr(holder, "__loop__", None):
            return list(holder.__loop__)
    return []
