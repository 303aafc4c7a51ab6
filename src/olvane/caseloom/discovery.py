"""Stand-in: olvane.caseloom.discovery, the discoverer bases: `ScriptDiscovery` (the top-level
sections of a testscript), `TestcaseDiscovery` (the sections of a testcase) and `CommonDiscovery`
(the subsections of a common setup or cleanup). Each holds its `target`."""

import inspect

from .base import source_line
from .loop import get_iterations, loopable

__all__ = ("BaseDiscovery", "ScriptDiscovery", "TestcaseDiscovery", "CommonDiscovery")


class BaseDiscovery(object):
    """A discoverer of the items inside `target`."""

    def __init__(self, target):
        self.target = target

    def discover(self):
        raise NotImplementedError

    def __iter__(self):
        return iter(self.discover())


def _line(obj):
    found = source_line(obj)
    return found[1] if found is not None else 0


class ScriptDiscovery(BaseDiscovery):
    """The testscript's common setup, its testcases in the order of their definition, and its common
    cleanup, each made an object with the testscript as parent."""

    def discover(self):
        from .container import CommonCleanup, CommonSetup, Testcase
        module = getattr(self.target, "module", None)
        found = {CommonSetup: [], Testcase: [], CommonCleanup: []}
        for value in list(vars(module).values()) if module is not None else []:
            if not inspect.isclass(value) or getattr(value, "__module__", None) != module.__name__:
                continue
            for kind in found:
                if issubclass(value, kind) and value is not kind:
                    found[kind].append(value)
        items = []
        for kind in (CommonSetup, Testcase, CommonCleanup):
            for cls in sorted(found[kind], key=_line):
                items.append(cls(parent=self.target))
        return items

    def __iter__(self):
        for item in self.discover():
            if loopable(item):
                for iteration in get_iterations(item):
                    obj = type(item)(parent=self.target, uid=iteration.uid)
                    obj.parameters.update(iteration.parameters)
                    yield obj
            else:
                yield item


class _SectionDiscovery(BaseDiscovery):
    def discover(self):
        """The target's section functions, bound to it, in the order of their definition."""
        cls = type(self.target)
        names = cls.section_functions() if hasattr(cls, "section_functions") else []
        return [getattr(self.target, name) for name in names]

    def __iter__(self):
        for item in self.discover():
            if not hasattr(item, "__testcls__"):
                raise TypeError("Expected a section object with '__testcls__' set by the section "
                                "decorator, got %r" % (item,))
            if loopable(item):
                for iteration in get_iterations(item):
                    yield item.__testcls__(item, uid=iteration.uid, parameters=iteration.parameters,
                                           parent=self.target)
            else:
                yield item.__testcls__(item, parent=self.target)


class TestcaseDiscovery(_SectionDiscovery):
    """The sections of a testcase."""


class CommonDiscovery(_SectionDiscovery):
    """The subsections of a common setup or common cleanup."""
