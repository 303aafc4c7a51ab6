import itertools
import sys
import textwrap

import pytest

_counter = itertools.count()



@pytest.fixture
def make_package(tmp_path, monkeypatch):
    """Write a package tree under a fresh top-level name; return that name.

    `files` maps paths relative to the package ("ospf.py", "moraine/__init__.py") to their
    source; every directory gets an empty __init__.py unless one is given.
    """
    monkeypatch.syspath_prepend(str(tmp_path))
    made = []

    def make(files, name=None):
        name = name or "abspkg%d" % next(_counter)
        root = tmp_path / name.replace(".", "/")
        root.mkdir(parents=True)
        parts = name.split(".")
        for i in range(1, len(parts) + 1):
            init = tmp_path.joinpath(*parts[:i], "__init__.py")
            if not init.exists():
                init.write_text("")
        for rel, source in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source))
        for directory in [root] + [p for p in root.rglob("*") if p.is_dir()]:
            init = directory / "__init__.py"
            if not init.exists():
                init.write_text("")
        made.append(parts[0])
        return name

    yield make
    for top in made:
        for mod in [m for m in sys.modules if m == top or m.startswith(top + ".")]:
            del sys.modules[mod]
