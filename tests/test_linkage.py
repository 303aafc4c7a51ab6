"""The house rule on linkage, checked on the built objects: a name of a module's own namespaces
(pelorin::...) that one unit defines with external linkage is used by another unit of that module;
a name only its own unit uses belongs in that unit's anonymous namespace.

The objects are those of the build tree (build/<wheel tag>/CMakeFiles/<target>.dir/...), which
`make dev` and `make test` keep: the check needs no build of its own. Under CI the tree must be
there; elsewhere, a checkout never built skips it.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAG = "cp%d%d-" % sys.version_info[:2]
GLUE = "pelorin_native.dir"  # the glue library every module links: its names are shared by design
STRONG = set("TDBR")  # defined here, not weak (inline functions and templates are weak)


def build_trees():
    return sorted(glob.glob(os.path.join(ROOT, "build", TAG + "*", "CMakeFiles")))


def nm(*args):
    return subprocess.run(["nm", "-C", *args], capture_output=True, text=True, check=True).stdout


class Unit:
    """One object file: the pelorin names it defines strongly, the names it uses from elsewhere,
    and its source text."""

    def __init__(self, target_dir, obj):
        self.source = os.path.relpath(obj, target_dir)[:-len(".o")]
        self.defined = set()
        for line in nm("--defined-only", "--extern-only", obj).splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in STRONG and parts[2].startswith("pelorin::") \
                    and not parts[2].startswith("pelorin::native::"):
                self.defined.add(parts[2])
        # "U name" (or "w name"): what this unit takes from the others
        self.used = {line.strip()[2:] for line in nm("--undefined-only", obj).splitlines() if line.strip()}
        with open(os.path.join(ROOT, self.source), encoding="utf-8") as f:
            self.text = f.read()


def enclosing_class(name):
    """The class a member belongs to (`pelorin::m::Walker::lookup(...)` -> "Walker"), or None for a
    name of a namespace. The house names namespaces after package paths (lower case) and classes
    in PascalCase."""
    scope = name.split("(", 1)[0].rsplit("::", 1)[0]
    last = scope.rsplit("::", 1)[-1]
    return last if last[:1].isupper() else None


def modules(tree):
    """Each module's units (the glue library excepted); objects whose source is gone are stale."""
    for target_dir in sorted(glob.glob(os.path.join(tree, "*.dir"))):
        if os.path.basename(target_dir) == GLUE:
            continue
        objs = sorted(glob.glob(os.path.join(target_dir, "**", "*.o"), recursive=True))
        objs = [o for o in objs if os.path.exists(os.path.join(ROOT, os.path.relpath(o, target_dir)[:-2]))]
        if objs:
            yield os.path.basename(target_dir)[:-len(".dir")], [Unit(target_dir, o) for o in objs]


def unit_private(units):
    """(source, name) for each name that one unit defines with external linkage and no other unit
    of the module uses. A member of a class is judged by its class: shared when another unit names
    the class."""
    for unit in units:
        others = [u for u in units if u is not unit]
        for name in sorted(unit.defined):
            if any(name in u.used for u in others):
                continue
            cls = enclosing_class(name)
            if cls and any(re.search(r"\b%s\b" % re.escape(cls), u.text) for u in others):
                continue
            yield unit.source, name


def test_unit_private_names_have_internal_linkage():
    trees = build_trees()
    if not trees:
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail("no build tree under build/%s*: `make test` builds it before the suite runs" % TAG)
        pytest.skip("no build tree: run `make dev` first")
    if not shutil.which("nm"):
        pytest.fail("nm (binutils) is needed to read the built objects")
    built = [units for tree in trees for _, units in modules(tree)]
    assert sum(map(len, built)) > 50, "the build tree holds too few objects"
    found = [(source, name) for units in built for source, name in unit_private(units)]
    assert found == [], "names only one unit uses, to move into its anonymous namespace:\n" + "\n".join(
        "%s: %s" % pair for pair in found)
