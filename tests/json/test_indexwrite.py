import importlib
import itertools
import logging
import os
import sys
import textwrap
import types

import pytest
import yaml

import pelorin.lexica
from pelorin.json import indexwrite
from pelorin.json.indexwrite import MakeApis, get_environment_path

from indexhelp import LINK, TOKEN, index_text

_counter = itertools.count()

def line_of(text, name):
    """The number of the line that defines `name` in the module text."""
    for number, line in enumerate(textwrap.dedent(text).splitlines(), 1):
        if line.startswith("def %s(" % name):
            return number
    raise AssertionError(name)


@pytest.fixture
def builder(datafile):
    """builder(*roots, **url) -> a MakeApis whose datafile walks the given packages."""
    return lambda *roots, **url: MakeApis(datafile(*roots, **url))


# ---------------------------------------------------------------------------------------------
# Walking a library with token packages

INFO = """\
    \"\"\"Helpers of every operating system.\"\"\"
    from os.path import join
    from .os1.interface.configure import shut_interface

    LIMIT = 3


    class Helper:
        pass


    def _hidden(device):
        pass


    def get_info(device):
        \"\"\"Info.\"\"\"
        return 1
"""
CONFIGURE = """\
    def shut_interface(device, interface):
        \"\"\"Shut %s.\"\"\"
"""
GET = """\
    import functools


    @functools.lru_cache
    def helper():
        pass


    def get_x(device):
        pass
"""
NEVER = "raise RuntimeError('never imported')\n"


@pytest.fixture
def tokened(library):
    return library({
        "__init__.py": "def in_init(device):\n    pass\n",
        "info.py": INFO,
        "base.py": "def in_base(device):\n    pass\n",
        "common.py": "def in_common(device):\n    pass\n",
        "notes.txt": "def in_notes(device): pass\n",
        "old.py.bak": "def in_backup(device): pass\n",
        "INFO.PY": "def in_upper(device): pass\n",
        "tests/__init__.py": NEVER,
        "tests/test_x.py": NEVER,
        "template/__init__.py": NEVER,
        "os1/.git/__init__.py": NEVER,
        "utils/__init__.py": "",
        "utils/net.py": "def get_net(device):\n    pass\n",
        "os1/__init__.py": TOKEN,
        "os1/base.py": "def in_deep_base(device):\n    pass\n",
        "os1/interface/__init__.py": "",
        "os1/interface/configure.py": CONFIGURE % "os1",
        "os1/plat1/__init__.py": TOKEN,
        "os1/plat1/interface/__init__.py": "",
        "os1/plat1/interface/configure.py": CONFIGURE % "plat1",
        "os1/extra/__init__.py": "",
        "os1/extra/plat2/__init__.py": TOKEN,
        "os1/extra/plat2/get.py": GET,
        "os3/__init__.py": TOKEN,
        "os3/get.py": GET,
    })


def test_library_index(builder, tokened):
    made = builder(tokened)
    made.make()

    def leaf(module_name, doc, path, text, name):
        return {"module_name": module_name, "package": tokened, "doc": doc, "uid": name,
                "url": "https://code.example.com/libs/blob/main/%s/%s#L%d"
                       % (tokened, path, line_of(text, name))}

    assert made.output == {
        "tokens": ["com", "os1", "plat2", "plat1", "os3"],
        "get_info": {"com": leaf("info", "Info.", "info.py", INFO, "get_info")},
        "get_net": {"com": leaf("utils.net", None, "utils/net.py", "def get_net(device):", "get_net")},
        "get_x": {
            "os1": {"plat2": leaf("extra.get", None, "os1/extra/plat2/get.py", GET, "get_x")},
            "os3": leaf("get", None, "os3/get.py", GET, "get_x"),
        },
        "shut_interface": {"os1": {
            **leaf("interface.configure", "Shut os1.", "os1/interface/configure.py", CONFIGURE, "shut_interface"),
            "plat1": leaf("interface.configure", "Shut plat1.", "os1/plat1/interface/configure.py",
                          CONFIGURE, "shut_interface"),
        }},
    }


def test_same_function_in_two_modules_keeps_the_last_walked(builder, library):
    root = library({
        "a.py": "def f(device):\n    'From a.'\n",
        "b.py": "def f(device):\n    'From b.'\n",
        "tools/__init__.py": "",
        "tools/c.py": "def f(device):\n    'From c.'\n",
    })
    made = builder(root)
    made.make()
    assert made.output["f"]["com"]["doc"] == "From c."
    assert made.output["f"]["com"]["module_name"] == "tools.c"
    assert made.output["tokens"] == ["com"]


def test_root_entries_share_one_index(builder, library, caplog):
    first = library({"a.py": "def fa(device):\n    pass\n"})
    second = library({"os1/__init__.py": TOKEN, "os1/b.py": "def fb(device):\n    pass\n"})
    made = builder(first, second)
    with caplog.at_level(logging.INFO, logger="pelorin.json.indexwrite"):
        made.make()
    assert caplog.messages == ["Learning '%s'" % first, "Learning '%s'" % second]
    assert made.output["tokens"] == ["com", "os1"]
    assert made.output["fa"]["com"]["package"] == first
    assert made.output["fb"]["os1"]["package"] == second
    assert (made.root["root"], made.package) == (second, second)
    assert made.module_loc == sys.modules[second].__path__[0]
    before = index_text(made.output)
    made.make()
    assert index_text(made.output) == before


def test_module_names_keep_their_own_spelling(builder, library):
    # A root package that is itself a token package, and module names that repeat the root's name.
    name = "apilib%d" % next(_counter)
    library({
        "__init__.py": TOKEN,
        "%s_tools.py" % name: "def tool(device):\n    pass\n",
        "sub/__init__.py": "",
        "sub/get.py": "def get(device):\n    pass\n",
    }, name=name)
    made = builder(name)
    made.make()
    assert made.output["tool"]["com"]["module_name"] == "%s_tools" % name
    assert made.output["get"]["com"]["module_name"] == "sub.get"


def test_walk_without_a_datafile_writes_summary_lines(library):
    # How the device API module indexes an external package: the four attributes set by hand.
    root = library({
        "top.py": "def t(device):\n    pass\n",
        "os1/__init__.py": TOKEN,
        "os1/plat1/__init__.py": TOKEN,
        "os1/plat1/intf.py": "def shut_interface(device):\n    pass\n",
    })
    walker = MakeApis.__new__(MakeApis)
    walker.output = {"tokens": [], "extend_info": []}
    walker.root = {"root": root, "url": {"link": LINK, "branch": "master", "style": "github"}}
    walker.package = root
    walker.module_loc = importlib.import_module(root).__path__[0]
    assert walker._recursive_find(indexwrite.Path(walker.module_loc), []) is None
    assert walker.output["extend_info"] == [
        "api name: 'shut_interface', tokens ['os1', 'plat1'], module name: intf",
        "api name: 't', tokens ['com'], module name: top",
    ]
    assert not hasattr(walker, "datafile")


# ---------------------------------------------------------------------------------------------
# Source links

@pytest.mark.parametrize("style, link, expected", [
    ("github", LINK, "https://code.example.com/libs/blob/dev/{lib}/m.py#L1"),
    ("bitbucket", "https://code.example.com/libs/browse/", "https://code.example.com/libs/browse/{lib}/m.py#1"),
    ("bitbucket", LINK, "https://code.example.com/libs/blob/{{branch}}/{lib}/m.py#1"),
], ids=["github", "bitbucket", "bitbucket-ignores-branch"])
def test_link_styles(builder, library, style, link, expected):
    root = library({"m.py": "def f(device):\n    pass\n"})
    made = builder(root, style=style, link=link, branch="dev")
    made.make()
    assert made.output["f"]["com"]["url"] == expected.format(lib=root)


DECO = """\
    import functools


    def logged(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            return fn(*args, **kwargs)
        return wrapper
"""
DECORATED = """\
    from .deco import logged


    def plain(device):
        pass


    @logged
    def shut(device):
        \"\"\"Shut.\"\"\"
"""


def test_decorated_function_links_to_its_own_line(builder, library):
    # The wrapper is made in deco.py; the link names the decorated function's file and its line.
    root = library({"deco.py": DECO, "m.py": DECORATED})
    made = builder(root, style="bitbucket", link="L/")
    made.make()
    assert made.output["shut"]["com"]["url"] == "L/%s/m.py#8" % root
    assert made.output["shut"]["com"]["doc"] == "Shut."
    assert made.output["plain"]["com"]["url"] == "L/%s/m.py#4" % root


def test_module_file_outside_the_library_is_an_error_naming_the_record(builder, library):
    root = library({"m.py": "__file__ = '/elsewhere/site/m.py'\n\ndef shut(device):\n    pass\n"})
    made = builder(root)
    with pytest.raises(ValueError, match="record 'shut'.*'/elsewhere/site/m.py' is outside the library '%s'" % root):
        made.make()


@pytest.mark.parametrize("where", ["beside", "nested"])
def test_link_outside_the_checkout_names_no_directory_of_this_machine(builder, library, tmp_path,
                                                                      monkeypatch, where):
    # A library that is not below <environment>/pypi/pelorinlibs is linked by its path below the
    # directory that holds its top-level package.
    base = tmp_path / "elsewhere" / "site"
    monkeypatch.syspath_prepend(str(base))
    if where == "nested":
        top = library({"__init__.py": "", "inner/__init__.py": "", "inner/m.py": "def f(device):\n    pass\n"},
                      where=base)
        root = top + ".inner"
    else:
        root = library({"m.py": "def f(device):\n    pass\n"}, where=base)
    made = builder(root, style="bitbucket", link="L:")
    made.make()
    url = made.output["f"]["com"]["url"]
    assert url == "L:%s/m.py#1" % root.replace(".", "/")
    assert str(tmp_path) not in url


def test_link_in_a_virtual_environment_run_without_activation(builder, library, monkeypatch, env):
    root = library({"m.py": "def f(device):\n    pass\n"})
    monkeypatch.setattr(indexwrite, "get_environment_path", get_environment_path)
    monkeypatch.setattr(indexwrite, "sys", types.SimpleNamespace(real_prefix="/usr", prefix=str(env.base)))
    monkeypatch.delenv("VIRTUAL_ENV", raising=False)
    made = builder(root, style="bitbucket", link="L:")
    made.make()
    assert made.output["f"]["com"]["url"] == "L:%s/m.py#1" % root


# ---------------------------------------------------------------------------------------------
# Environment path

@pytest.mark.parametrize("flags, virtual_env, expected", [
    ({"real_prefix": "/usr", "base_prefix": "/p", "prefix": "/p"}, "/venv", "/venv"),
    ({"base_prefix": "/usr", "prefix": "/venv"}, "/venv", "/venv"),
    ({"base_prefix": "/usr", "prefix": "/usr"}, "/venv", "/usr"),
    ({"prefix": "/usr"}, "/venv", "/usr"),
], ids=["real-prefix", "base-prefix-differs", "not-in-a-venv", "no-base-prefix"])
def test_environment_path(monkeypatch, flags, virtual_env, expected):
    monkeypatch.setattr(indexwrite, "sys", types.SimpleNamespace(**flags))
    monkeypatch.setenv("VIRTUAL_ENV", virtual_env)
    assert get_environment_path() == expected


def test_environment_path_in_a_venv_without_its_variable(monkeypatch):
    # An environment's interpreter run without activating it: its prefix is the environment.
    monkeypatch.setattr(indexwrite, "sys", types.SimpleNamespace(base_prefix="/usr", prefix="/venv"))
    monkeypatch.delenv("VIRTUAL_ENV", raising=False)
    assert get_environment_path() == "/venv"
    walker = MakeApis.__new__(MakeApis)
    assert walker._expand("no marker") == "no marker"
    assert walker._expand("$env(VIRTUAL_ENV)/a:$env(VIRTUAL_ENV)/b") == "/venv/a:/venv/b"
    assert walker._expand("$env(VIRTUAL_ENV/a") == "$env(VIRTUAL_ENV/a"


# ---------------------------------------------------------------------------------------------
# Datafiles and errors

def test_datafile_without_root_directories(tmp_path):
    path = tmp_path / "d.yaml"
    path.write_text("other: 1\n")
    made = MakeApis(datafile=str(path))
    assert made.datafile == {"other": 1}
    assert made.make() == {}
    assert made.output == {"tokens": []}


@pytest.mark.parametrize("text, error", [
    (None, FileNotFoundError),
    ("root_directories: [unclosed\n", yaml.YAMLError),
    ("root_directories: !!python/object/apply:os.getcwd []\n", yaml.YAMLError),
], ids=["missing-file", "invalid-yaml", "unsafe-tag"])
def test_unreadable_datafile(tmp_path, text, error):
    path = tmp_path / "d.yaml"
    if text is not None:
        path.write_text(text)
    with pytest.raises(error):
        MakeApis(str(path))


@pytest.mark.parametrize("text, error, match", [
    ("", TypeError, "mapping"),
    ("[root_directories]\n", TypeError, "mapping"),
    ("root_directories:\n", AttributeError, "items"),
    ("root_directories:\n  x: {url: {}}\n", KeyError, "root"),
    ("root_directories:\n  x: {root: no_such_api_library}\n", ModuleNotFoundError, "no_such_api_library"),
], ids=["empty", "a-list", "no-entries", "no-root", "unimportable-root"])
def test_bad_datafile_content(tmp_path, text, error, match):
    path = tmp_path / "d.yaml"
    path.write_text(text)
    with pytest.raises(error, match=match):
        MakeApis(str(path)).make()


@pytest.mark.parametrize("files, url, error, match", [
    ({"m.py": "raise RuntimeError('broken module')\n"}, {}, RuntimeError, "broken module"),
    ({"has.dot/__init__.py": ""}, {}, ImportError, "has"),
    ({"m.py": "def f(d): pass\n"}, {"style": "GitHub"}, ValueError, "'GitHub'"),
    ({"m.py": "def f(d): pass\n"}, {"link": None}, KeyError, "link"),
    ({"m.py": "def f(d): pass\n"}, {"branch": None}, KeyError, "branch"),
    ({"m.py": "def tokens(d): pass\n"}, {}, ValueError, "'tokens'"),
    ({"os1/__init__.py": TOKEN, "os1/doc/__init__.py": TOKEN, "os1/m.py": "def f(d): pass\n",
      "os1/doc/m.py": "def f(d): pass\n"}, {}, ValueError, "'doc'"),
], ids=["module-raises", "dotted-directory", "style-case", "no-link", "no-branch", "reserved-name",
        "token-named-like-a-field"])
def test_walk_errors(builder, library, files, url, error, match):
    made = builder(library(files), **url)
    with pytest.raises(error, match=match):
        made.make()


def test_unsupported_style_keeps_the_fields_set_before_the_link(builder, library):
    root = library({"m.py": "def f(device):\n    'Doc.'\n"})
    made = builder(root, style="svn")
    with pytest.raises(ValueError, match="svn"):
        made.make()
    assert made.output["f"]["com"] == {"module_name": "m", "package": root, "doc": "Doc.", "uid": "f"}


# ---------------------------------------------------------------------------------------------
# The module

def test_module_binds_its_services():
    assert indexwrite.Lexica is pelorin.lexica.Lexica
    assert callable(indexwrite.datafile) and callable(indexwrite.pcall)
    assert indexwrite.log.name == "pelorin.json.indexwrite"
    assert MakeApis.IGNORE_DIR == [".git", "__pycache__", "template", "tests"]
    assert MakeApis.IGNORE_FILE == ["__init__.py", "base.py", "common.py"]
    assert set(indexwrite.DATAFILES) == {"parsers", "apis", "ops", "models", "triggers",
                                         "verifications", "clean"}


def test_walk_of_a_bytes_directory_is_refused(library):
    root = library({"top.py": "def t(device):\n    pass\n"})
    walker = MakeApis.__new__(MakeApis)
    walker.output = {"tokens": [], "extend_info": []}
    walker.root = {"root": root, "url": {"link": LINK, "branch": "master", "style": "github"}}
    walker.package = root
    walker.module_loc = importlib.import_module(root).__path__[0]
    with pytest.raises(TypeError, match="must be str, not bytes"):
        walker._recursive_find(os.fsencode(walker.module_loc), [])
    assert walker.output["extend_info"] == []
