"""Stand-in: olvane.caseloom.base, the source record, the testable metaclass and the base of every
runnable item (uid, parent, parameters, result and the result calls)."""

import ast
import inspect
import os

from .parameters import ParameterDict
from . import results
from .signals import ResultSignal

__all__ = ("Source", "TestableMeta", "TestItem")


# path -> ((mtime, size), {class qualname: first line}): each source file is parsed once, however
# many classes of it are looked up
_CLASS_LINES = {}
# the file that a code object or module names -> its source file
_SOURCE_FILES = {}


def _class_lines(path):
    try:
        stat = os.stat(path)
    except OSError:
        return {}
    stamp = (stat.st_mtime_ns, stat.st_size)
    cached = _CLASS_LINES.get(path)
    if cached is not None and cached[0] == stamp:
        return cached[1]
    lines = {}
    try:
        with open(path, "rb") as handle:
            tree = ast.parse(handle.read(), filename=path)
    except (OSError, SyntaxError, ValueError):
        tree = None

    def walk(node, prefix):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.ClassDef):
                name = prefix + child.name
                line = child.lineno
                if child.decorator_list:
                    line = min([line] + [d.lineno for d in child.decorator_list])
                lines.setdefault(name, line)
                walk(child, name + ".")
            elif isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                walk(child, prefix + child.name + ".<locals>.")
            else:
                walk(child, prefix)
    if tree is not None:
        walk(tree, "")
    _CLASS_LINES[path] = (stamp, lines)
    return lines


def source_line(obj):
    """(file, first line) of a function or class, or None when it has no source. A function's line
    comes from its code; a class's from an index of its module's classes, made once per file. A
    class made at run time that its module's source does not define has none."""
    try:
        raw = inspect.getfile(obj)
    except (TypeError, OSError):
        return None
    path = _SOURCE_FILES.get(raw)
    if path is None:
        try:
            path = inspect.getsourcefile(obj) or raw
        except (TypeError, OSError):
            path = raw
        path = _SOURCE_FILES[raw] = os.path.abspath(path)
    code = getattr(obj, "__code__", None)
    if code is not None:
        return path, code.co_firstlineno
    if inspect.isclass(obj):
        line = _class_lines(path).get(getattr(obj, "__qualname__", obj.__name__))
        return (path, line) if line is not None else None
    try:
        return path, inspect.getsourcelines(obj)[1]
    except (TypeError, OSError):
        return None


class Source(object):
    """Where a runnable item comes from: its `name` and `location` (file and line)."""

    def __init__(self, obj, objcls=None):
        self.objcls = objcls
        if isinstance(obj, dict):
            self.name = "unknown"
            self.location = "unknown"
            return
        target = getattr(obj, "__func__", obj)
        self.name = getattr(target, "__qualname__", None) or getattr(target, "__name__", "unknown")
        found = source_line(target)
        self.location = "%s:%s" % found if found is not None else "unknown"

    def __repr__(self):
        return "Source(%s @ %s)" % (self.name, self.location)


class TestableMeta(type):
    """Metaclass of testable classes (testscripts' testcases, common setup and cleanup): their section
    functions are found in the order of their definition."""

    def section_functions(cls):
        """The section functions of the class and its bases as they stand now, in definition order:
        bases first, a class's own in the order its dictionary holds them (its body's, then those
        attached to it later), an override keeping the place of what it overrides."""
        names = []
        for klass in reversed(cls.__mro__):
            for key, value in list(vars(klass).items()):
                if key not in names and hasattr(value, "__testcls__"):
                    names.append(key)
        return [name for name in names if hasattr(getattr(cls, name, None), "__testcls__")]


class TestItem(object):
    """A runnable item: a testcase, a common section or one section of them."""

    def __init__(self, uid=None, parent=None, parameters=None):
        self.uid = uid if uid is not None else type(self).__name__
        self.parent = parent
        table = ParameterDict(parameters or {})
        table._owner = self
        self.__dict__["parameters"] = table
        self.result = results.Null
        self.reason = None

    @property
    def __parameters__(self):
        return self.parameters

    def __setattr__(self, key, value):
        if key == "parameters" and not isinstance(value, ParameterDict):
            value = ParameterDict(value or {})
        if key == "parameters":
            value._owner = self
        object.__setattr__(self, key, value)

    @property
    def testscript(self):
        item = self
        while getattr(item, "parent", None) is not None:
            item = item.parent
        return item

    # result calls: record the result and end the running section at once
    def passed(self, reason=None, goto=None, from_exception=None, data=None):
        raise ResultSignal(results.Passed, reason, goto, from_exception, data)

    def failed(self, reason=None, goto=None, from_exception=None, data=None):
        raise ResultSignal(results.Failed, reason, goto, from_exception, data)

    def errored(self, reason=None, goto=None, from_exception=None, data=None):
        raise ResultSignal(results.Errored, reason, goto, from_exception, data)

    def skipped(self, reason=None, goto=None, from_exception=None, data=None):
        raise ResultSignal(results.Skipped, reason, goto, from_exception, data)

    def passx(self, reason=None, goto=None, from_exception=None, data=None):
        raise ResultSignal(results.Passx, reason, goto, from_exception, data)

    def blocked(self, reason=None, goto=None, from_exception=None, data=None):
        raise ResultSignal(results.Blocked, reason, goto, from_exception, data)

    def aborted(self, reason=None, goto=None, from_exception=None, data=None):
        raise ResultSignal(results.Aborted, reason, goto, from_exception, data)
