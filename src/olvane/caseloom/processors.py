"""Stand-in: olvane.caseloom.processors, functions run before (pre), after (post) or on an exception
of a section or testcase: `add`, the decorators `pre`, `post`, `exception`, and the running of them."""

import inspect
import logging

from . import results
from .signals import ResultSignal

__all__ = ("add", "pre", "post", "exception", "get", "run", "ProcessorList")

log = logging.getLogger(__name__)
KINDS = ("pre", "post", "exception")


def _holder(obj):
    # a bound method takes no attributes: its function holds them
    return getattr(obj, "__func__", obj)


def _table(obj, create=True):
    owner = getattr(obj, "__self__", None)
    func = getattr(obj, "__func__", None)
    if owner is not None and func is not None and hasattr(owner, "__dict__"):
        # a section of one object: its processors are that object's, not every instance's
        tables = owner.__dict__.get("__section_processors__")
        if tables is None:
            if not create:
                return None
            tables = owner.__dict__["__section_processors__"] = {}
        table = tables.get(func.__name__)
        if table is None and create:
            table = tables[func.__name__] = {kind: [] for kind in KINDS}
        return table
    holder = _holder(obj)
    table = holder.__dict__.get("__processors__") if hasattr(holder, "__dict__") else None
    if table is None and create:
        table = {kind: [] for kind in KINDS}
        setattr(holder, "__processors__", table)
    return table


def add(obj, pre=None, post=None, exception=None):
    """Register processors on a section, a testcase (class or object) or a section function."""
    table = _table(obj)
    for kind, funcs in (("pre", pre), ("post", post), ("exception", exception)):
        if funcs:
            table[kind].extend(funcs if isinstance(funcs, (list, tuple)) else [funcs])
    return obj


def _decorator(kind):
    def decorate(*funcs, **named):
        funcs = list(funcs) + list(named.values())

        def wrap(obj):
            add(obj, **{kind: funcs})
            return obj
        return wrap
    decorate.__name__ = kind
    return decorate


pre = _decorator("pre")
post = _decorator("post")
exception = _decorator("exception")


def get(*objs):
    """The processors of several holders (a section function, its object, its class), per kind."""
    merged = {kind: [] for kind in KINDS}
    seen = set()
    holders = []
    for obj in objs:
        if obj is None:
            continue
        holders.append(obj)
        if getattr(obj, "__func__", None) is not None and getattr(obj, "__self__", None) is not None:
            holders.append(obj.__func__)  # the function's own processors, then the object's
            holders[-2], holders[-1] = holders[-1], holders[-2]
    for obj in holders:
        table = _table(obj, create=False)
        if not table or id(table) in seen:
            continue
        seen.add(id(table))
        for kind in KINDS:
            merged[kind].extend(table.get(kind, ()))
    return merged


class ProcessorList(object):
    """A testscript's own processors, which it runs around every testcase; `prepend` puts further ones
    in front."""

    def __init__(self):
        self.pre, self.post, self.exception = [], [], []

    def prepend(self, pre=None, post=None, exception=None, **others):
        for kind, funcs in (("pre", pre), ("post", post), ("exception", exception)):
            if funcs:
                funcs = funcs if isinstance(funcs, (list, tuple)) else [funcs]
                getattr(self, kind)[:0] = list(funcs)

    def append(self, pre=None, post=None, exception=None):
        for kind, funcs in (("pre", pre), ("post", post), ("exception", exception)):
            if funcs:
                getattr(self, kind).extend(funcs if isinstance(funcs, (list, tuple)) else [funcs])


def _call(func, section, extra):
    """Call a processor with what it names: `section` (or its first positional parameter) is the item,
    others are read from `extra` and the item's parameters."""
    try:
        signature = inspect.signature(func)
    except (TypeError, ValueError):
        return func(section)
    args, kwargs = [], {}
    first = True
    for name, param in signature.parameters.items():
        if param.kind in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
            continue
        if name == "section" or (first and param.kind != param.KEYWORD_ONLY and name not in extra):
            value = section
        elif name in extra:
            value = extra[name]
        else:
            found, value = section.parameters.lookup(name) if hasattr(section.parameters, "lookup") \
                else (name in section.parameters, section.parameters.get(name))
            if not found:
                first = False
                continue
        first = False
        if param.kind == param.KEYWORD_ONLY:
            kwargs[name] = value
        else:
            kwargs[name] = value
    return func(**kwargs)


def run(funcs, section, kind, extra=None):
    """Run processors of one kind. A result call inside a pre processor ends the item with that
    result before it runs; any other error of a processor is logged and makes the item errored.
    Returns the result signal of a pre processor, or None."""
    extra = extra or {}
    for func in list(funcs):
        name = getattr(func, "__name__", None) or getattr(getattr(func, "func", None), "__name__", repr(func))
        try:
            _call(func, section, extra)
        except ResultSignal as signal:
            if kind == "pre":
                return signal
            log.info("Processor %s of %s: %s", name, section.uid, signal.result)
        except Exception as exc:  # a broken processor must not end the run
            log.error("Processor '%s' of '%s' raised: %s", name, section.uid, exc, exc_info=True)
            if kind == "pre":
                return ResultSignal(results.Errored, "pre processor '%s' raised: %s" % (name, exc),
                                    from_exception=exc)
            section.result = results.roll_up(section.result, results.Errored)
    return None
