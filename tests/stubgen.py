"""Type stubs (.pyi) for pelorin's C++ extension modules, generated from the built modules.

Regenerate after changing or adding a C++ module (it imports the built modules, so build first):

    .venv/bin/python tests/stubgen.py --write

Without --write it lists the stub files that differ from what the modules give and exits 1.
tests/test_stubs.py runs the same comparison in the suite.

A stub holds what an editor or a type checker needs: the module's classes with their bases, methods
(their signatures as the methods report them, defaults shown as ...), properties and class attributes;
its functions; its constants with their types; names it re-exports through __all__. Names the module
merely imports are left out. Docstrings stay in the modules.
"""

import argparse
import builtins
import enum
import importlib
import inspect
import json
import os
import sys
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
REGENERATE = ".venv/bin/python tests/stubgen.py --write"
HEADER = "# Generated from the built module by tests/stubgen.py: do not edit; regenerate with\n#   %s\n" % REGENERATE

# Class-body entries every class has or that only the interpreter reads.
_CLASS_NOISE = {
    "__module__", "__doc__", "__qualname__", "__dict__", "__weakref__", "__slots__", "__annotations__",
    "__orig_bases__", "__parameters__", "__firstlineno__", "__static_attributes__", "__classcell__",
    "__abstractmethods__", "_abc_impl",
}
_SLOT_TYPES = (
    types.WrapperDescriptorType, types.MethodDescriptorType, types.BuiltinFunctionType,
    types.ClassMethodDescriptorType, types.MethodWrapperType,
)


def module_names(src=SRC):
    """The dotted names of every extension module: src/<path>/<leaf>.cpp (not <leaf>.<topic>.cpp)."""
    names = []
    for dirpath, _, files in os.walk(src):
        for f in files:
            if f.endswith(".cpp") and f.count(".") == 1:
                rel = os.path.relpath(os.path.join(dirpath, f[:-4]), src)
                names.append(rel.replace(os.sep, "."))
    return sorted(names)


def stub_path(name, src=SRC):
    return os.path.join(src, *name.split(".")) + ".pyi"


def typed_marker_paths(src=SRC):
    """One py.typed per top-level package that has extension modules."""
    return sorted({os.path.join(src, name.split(".")[0], "py.typed") for name in module_names(src)})


class _Dots:
    def __repr__(self):
        return "..."


_DOTS = _Dots()


class _Writer:
    def __init__(self, module):
        self.module = module
        self.name = module.__name__
        self.imports = set()
        self.lines = []

    # -- names of types -------------------------------------------------------------------------------

    def type_name(self, tp):
        """How the stub spells the class `tp`, importing its module when needed; None when unreachable."""
        mod = getattr(tp, "__module__", None)
        qual = getattr(tp, "__qualname__", None)
        if not isinstance(mod, str) or not isinstance(qual, str) or "<" in qual:
            return None
        if tp is type(None):
            return "None"
        if mod == "builtins":
            return qual if getattr(builtins, qual.split(".")[0], None) is not None else None
        if mod == self.name:
            return qual
        try:
            obj = importlib.import_module(mod)
            for part in qual.split("."):
                obj = getattr(obj, part)
        except (ImportError, AttributeError):
            return None
        if obj is not tp:
            return None
        self.imports.add("import %s" % mod)
        return "%s.%s" % (mod, qual)

    def value_type(self, value):
        # A None class attribute is a slot that instances fill in: its type is not None.
        name = None if value is None else self.type_name(type(value))
        if name is None:
            self.imports.add("import typing")
            return "typing.Any"
        return name

    # -- members --------------------------------------------------------------------------------------

    def signature(self, fn, drop_first=False):
        try:
            sig = getattr(fn, "__signature__", None) or inspect.signature(fn)
        except (TypeError, ValueError):
            return "(*args, **kwargs)"
        params = [
            p.replace(annotation=inspect.Parameter.empty,
                      default=_DOTS if p.default is not inspect.Parameter.empty else p.default)
            for p in sig.parameters.values()
        ]
        if drop_first and params:
            params = params[1:]
        return str(inspect.Signature(params))

    def function(self, indent, name, fn, decorator=None):
        if decorator:
            self.lines.append("%s@%s" % (indent, decorator))
        self.lines.append("%sdef %s%s: ..." % (indent, name, self.signature(fn)))

    def is_routine(self, value):
        return inspect.isroutine(value) and not isinstance(value, _SLOT_TYPES)

    def klass(self, indent, name, cls):
        bases = []
        for base in cls.__bases__:
            if base is object:
                continue
            spelled = self.type_name(base)
            if spelled is None:
                self.imports.add("import typing")
                spelled = "typing.Any"
            bases.append(spelled)
        meta = type(cls)
        if meta is not type and not any(issubclass(meta, type(b)) and type(b) is meta for b in cls.__bases__):
            spelled = self.type_name(meta)
            if spelled is not None:
                bases.append("metaclass=%s" % spelled)
        self.lines.append("%sclass %s%s:" % (indent, name, "(%s)" % ", ".join(bases) if bases else ""))
        start = len(self.lines)
        inner = indent + "    "
        is_enum = isinstance(cls, enum.EnumMeta)
        if is_enum:
            for member_name, member in cls.__members__.items():
                value = member.value
                literal = repr(value) if isinstance(value, (int, str, bool)) or value is None else "..."
                self.lines.append("%s%s = %s" % (inner, member_name, literal))
        for attr, value in vars(cls).items():
            if attr in _CLASS_NOISE:
                continue
            if is_enum and (attr in cls.__members__ or attr.startswith("_")):
                continue
            self.member(inner, cls, attr, value)
        if len(self.lines) == start:
            self.lines.append("%s..." % inner)

    def member(self, indent, cls, attr, value):
        if isinstance(value, staticmethod):
            self.function(indent, attr, value.__func__, "staticmethod")
        elif isinstance(value, classmethod):
            self.function(indent, attr, value.__func__, "classmethod")
        elif isinstance(value, property):
            self.lines.append("%s@property" % indent)
            self.lines.append("%sdef %s(self): ..." % (indent, attr))
            if value.fset is not None:
                self.lines.append("%s@%s.setter" % (indent, attr))
                self.lines.append("%sdef %s(self, value): ..." % (indent, attr))
            if value.fdel is not None:
                self.lines.append("%s@%s.deleter" % (indent, attr))
                self.lines.append("%sdef %s(self): ..." % (indent, attr))
        elif isinstance(value, _SLOT_TYPES):
            return
        elif self.is_routine(value):
            self.function(indent, attr, value)
        elif isinstance(value, type) and value.__qualname__ == "%s.%s" % (cls.__qualname__, attr):
            self.klass(indent, attr, value)
        elif isinstance(value, (types.GetSetDescriptorType, types.MemberDescriptorType)):
            self.imports.add("import typing")
            self.lines.append("%s%s: typing.Any" % (indent, attr))
        else:
            self.lines.append("%s%s: %s" % (indent, attr, self.value_type(value)))

    # -- the module -----------------------------------------------------------------------------------

    def render(self):
        # names a module loads on first read (dir() lists them) are part of its surface too
        for attr in dir(self.module):
            if attr not in vars(self.module):
                getattr(self.module, attr, None)
        exported = getattr(self.module, "__all__", None)
        exported = list(exported) if isinstance(exported, (list, tuple)) else []
        reexports = []
        for attr, value in vars(self.module).items():
            if attr.startswith("__") and attr.endswith("__"):
                continue
            if isinstance(value, types.ModuleType):
                if attr in exported:
                    reexports.append("import %s as %s" % (value.__name__, attr))
                continue
            own = getattr(value, "__module__", None) == self.name
            if isinstance(value, type) or self.is_routine(value):
                if not own:
                    home = getattr(value, "__module__", None)
                    if attr in exported and isinstance(home, str):
                        reexports.append("from %s import %s as %s" % (home, getattr(value, "__name__", attr), attr))
                    continue
                self.lines.append("")
                if isinstance(value, type):
                    self.klass("", attr, value)
                else:
                    self.function("", attr, value)
            else:
                self.lines.append("%s: %s" % (attr, self.value_type(value)))
        head = [HEADER.rstrip("\n")]
        imports = sorted(i for i in self.imports if i.startswith("import ")) + sorted(
            i for i in self.imports if i.startswith("from "))
        imports = [i for i in imports if i != "import %s" % self.name]
        head += imports + sorted(reexports)
        if exported:
            head.append("")
            head.append("__all__ = %r" % (exported,))
        body = self.lines
        # One blank line between the header and the body, whether the body opens with a class or not.
        text = "\n".join(head) + "\n"
        if body and body[0] != "":
            text += "\n"
        text += "\n".join(body).rstrip("\n") + "\n"
        return text


def render(name):
    """The stub text of the extension module `name`."""
    return _Writer(importlib.import_module(name)).render()


def differences(src=SRC):
    """(path, wanted text or None to delete, why) for every stub file that is missing, stale or orphaned."""
    out = []
    names = module_names(src)
    for name in names:
        path = stub_path(name, src)
        text = render(name)
        try:
            with open(path, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            out.append((path, text, "module %s has no stub" % name))
            continue
        if current != text:
            out.append((path, text, "the stub of %s does not match the built module" % name))
    wanted = {stub_path(name, src) for name in names}
    for dirpath, _, files in os.walk(src):
        for f in files:
            path = os.path.join(dirpath, f)
            if f.endswith(".pyi") and path not in wanted and _generated(path):
                out.append((path, None, "%s belongs to no extension module" % os.path.relpath(path, ROOT)))
    for path in typed_marker_paths(src):
        if not os.path.exists(path):
            out.append((path, "", "the package has no py.typed marker"))
    return out


def _generated(path):
    with open(path, encoding="utf-8") as f:
        return f.read(len(HEADER)) == HEADER


def main(argv=None):
    parser = argparse.ArgumentParser(description="Generate or check the .pyi stubs of the C++ modules.")
    parser.add_argument("--write", action="store_true", help="write the stubs that differ")
    parser.add_argument("--src", default=SRC, help=argparse.SUPPRESS)
    parser.add_argument("--dump", action="store_true", help=argparse.SUPPRESS)  # for the test: all stubs as JSON
    args = parser.parse_args(argv)
    if args.dump:
        json.dump({name: render(name) for name in module_names(args.src)}, sys.stdout)
        return 0
    diffs = differences(args.src)
    for path, text, why in diffs:
        rel = os.path.relpath(path, ROOT)
        if not args.write:
            print("%s: %s" % (rel, why))
        elif text is None:
            os.remove(path)
            print("removed %s" % rel)
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            print("wrote %s" % rel)
    if diffs and not args.write:
        print("run: %s" % REGENERATE)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
