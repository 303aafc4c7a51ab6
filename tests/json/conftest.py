import itertools
import sys
import textwrap
import types

import pytest
import yaml

from pelorin.json import indexwrite

from indexhelp import LINK

_counter = itertools.count()


@pytest.fixture
def env(tmp_path, monkeypatch):
    """An environment path whose pypi/pelorinlibs directory holds the libraries made in a test."""
    base = tmp_path / "venv"
    checkout = base / "pypi" / "pelorinlibs"
    checkout.mkdir(parents=True)
    monkeypatch.setattr(indexwrite, "get_environment_path", lambda: str(base))
    monkeypatch.syspath_prepend(str(checkout))
    made = []
    yield types.SimpleNamespace(base=base, checkout=checkout, made=made)
    for mod in [m for m in sys.modules if any(m == n or m.startswith(n + ".") for n in made)]:
        del sys.modules[mod]


@pytest.fixture
def library(env):
    """library(files, name=None, where=None) -> the dotted name of a new package made of `files`."""
    def make(files, name=None, where=None):
        name = name or "lib%d" % next(_counter)
        base = where or env.checkout
        for rel, text in files.items():
            path = base / name / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text))
        env.made.append(name.split(".")[0])
        return name
    return make


@pytest.fixture
def datafile(tmp_path):
    """datafile(*roots, **url) -> the path of a build datafile walking the given packages."""
    def make(*roots, **url):
        settings = {"link": LINK, "branch": "main", "style": "github"}
        settings.update(url)
        settings = {key: value for key, value in settings.items() if value is not None}
        entries = {root: {"root": root, "url": settings} for root in roots}
        path = tmp_path / "build_datafile.yaml"
        path.write_text(yaml.safe_dump({"root_directories": entries}))
        return str(path)
    return make
