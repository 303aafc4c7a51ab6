"""The parser and feature-model index builders."""

import importlib
import inspect
import json
import logging
import os
import re
import sys

import pytest
import yaml

from pelorin.json.indexwrite import MakeModels, MakeParsers

PARSERS = '''\
    from pelorin.lexica import Lexica


    class ShowClockSchema(Lexica):
        """Schema only: no command."""
        schema = {"time": str}


    class ShowClock(ShowClockSchema):
        cli_command = ["show clock", "show clock detail"]


    class ShowRoute(Lexica):
        """Routes of %s."""
        cli_command = "show ip route vrf {vrf} | count"
        schema = {"name": "text", "peers": {"address": 5}}


    class _Hidden(Lexica):
        cli_command = "show hidden"


    class Plain:
        cli_command = "show plain"
'''
IMPORTS = "from .show import ShowRoute\n"


@pytest.fixture
def parser_library(library):
    return library({
        "__init__.py": "",
        "show.py": PARSERS % "everyone",
        "importer.py": IMPORTS,
        "utils.py": "raise RuntimeError('never imported')\n",
        "os1/__init__.py": "",
        "os1/show.py": PARSERS % "os1",
        "os1/base.py": "raise RuntimeError('never imported')\n",
        "os1/plat2/__init__.py": "",
        "os1/plat2/show.py": PARSERS % "plat2",
        "template/__init__.py": "",
        "template/show.py": "raise RuntimeError('never imported')\n",
    })


def test_parser_index(datafile, parser_library):
    made = MakeParsers(datafile(parser_library, style="bitbucket", link="L/"))
    made.make()
    out = made.output
    assert out["tokens"] == ["os1", "plat2"]
    assert set(out) == {"tokens", "show clock", "show clock detail", "show ip route vrf {vrf} | count"}
    route = out["show ip route vrf {vrf} | count"]
    fields = {"module_name": "show", "package": parser_library, "class": "ShowRoute",
              "schema": "{\n'name': 'text',\n'peers': {\n  'address': 5,\n  },\n}",
              "uid": "show_ip_route_vrf_vrf___count"}
    assert route == {
        **fields, "doc": "Routes of everyone.", "url": "L/%s/show.py#13" % parser_library,
        "os1": {**fields, "doc": "Routes of os1.", "url": "L/%s/os1/show.py#13" % parser_library,
                "plat2": {**fields, "doc": "Routes of plat2.",
                          "url": "L/%s/os1/plat2/show.py#13" % parser_library}},
    }
    clock = out["show clock detail"]["os1"]["plat2"]
    # An inherited docstring is not the class's own; the schema is inherited.
    assert (clock["class"], clock["doc"], clock["schema"]) == ("ShowClock", None, "{\n'time': <class 'str'>,\n}")


@pytest.mark.parametrize("schema, text", [
    (None, None),
    ({}, "{\n}"),
    ({"a": {}}, "{\n'a': {\n  },\n}"),
    ({"a": [{"b": 1}], 2: {"c": {"d": int}}}, "{\n'a': [{'b': 1}],\n2: {\n  'c': {\n    'd': <class 'int'>,\n    },\n  },\n}"),
], ids=["none", "empty", "empty-nested", "nested"])
def test_format_schema(schema, text):
    assert MakeParsers._format_schema(MakeParsers.__new__(MakeParsers), schema) == text


def test_parser_classes_of_a_module(parser_library):
    importer = importlib.import_module(parser_library + ".importer")
    show = importlib.import_module(parser_library + ".show")
    assert MakeParsers._find_parsers(importer) == []
    assert [c.__name__ for c in MakeParsers._find_parsers(show)] == ["ShowClock", "ShowRoute"]


def models_datafile(tmp_path, **values):
    settings = {"repo_path_conf": "R0/{branch}/R1", "repo_path_ops": "S", "branch": "B", "style": "github"}
    settings.update(values)
    path = tmp_path / "models.yaml"
    path.write_text(yaml.safe_dump({k: v for k, v in settings.items() if v is not None}))
    return str(path)


@pytest.mark.parametrize("style, conf, ops", [
    ("github", "R0/B/R1/conf/bgp", "S/ops/bgp"),
    ("bitbucket", "R0/{branch}/R1/conf/bgpB", "S/ops/bgpB"),
])
def test_models_index(tmp_path, caplog, style, conf, ops):
    made = MakeModels(models_datafile(tmp_path, style=style))
    with caplog.at_level(logging.INFO, logger="pelorin.json.indexwrite"):
        made.make()
    assert caplog.messages == ["Learning 'Models'"]
    assert len(made.output) == 32
    assert made.output["bgp"] == {"file": "_models/bgp.pdf", "conf": conf, "ops": ops}
    assert made.output["l2vpn"]["ops"] == "" and made.output["l2vpn"]["conf"]
    assert made.output["lag"]["conf"] == "" and made.output["lag"]["ops"]


def test_models_errors(tmp_path):
    with pytest.raises(KeyError, match="repo_path_ops"):
        MakeModels(models_datafile(tmp_path, repo_path_ops=None, branch=None))
    made = MakeModels(models_datafile(tmp_path, style="Bitbucket"))
    with pytest.raises(ValueError, match="'Bitbucket'"):
        made.make()
    assert made.output == {}


def _self_holding():
    schema = {"name": str}
    schema["again"] = schema
    return schema


def _twice_self_holding():
    # Holding itself twice: an expansion without a cycle check doubles at every level.
    schema = {"name": str}
    schema["left"] = schema["right"] = schema
    return schema


def _cycle_through_a_child():
    schema = {"name": str, "peers": {"address": str}}
    schema["peers"]["back"] = schema
    return schema


@pytest.mark.parametrize("make", [_self_holding, _twice_self_holding, _cycle_through_a_child],
                         ids=["self", "self-twice", "through-a-child"])
@pytest.mark.parametrize("limit", [None, 20000], ids=["default-limit", "raised-limit"])
def test_format_schema_of_a_cyclic_schema_fails_at_once(make, limit):
    formatter = MakeParsers.__new__(MakeParsers)
    schema = make()
    before = sys.getrecursionlimit()
    sys.setrecursionlimit(limit or before)
    try:
        with pytest.raises(ValueError, match="^Circular reference detected$"):
            formatter._format_schema(schema)
    finally:
        sys.setrecursionlimit(before)
    # The failed call leaves nothing behind: the same mappings format once the cycle is gone.
    for key in [k for k, v in schema.items() if v is schema]:
        del schema[key]
    schema.get("peers", {}).pop("back", None)
    assert formatter._format_schema(schema).startswith("{\n'name': <class 'str'>,\n")


def test_format_schema_expands_a_mapping_shared_by_two_keys():
    shared = {"address": str}
    text = MakeParsers._format_schema(MakeParsers.__new__(MakeParsers), {"a": shared, "b": {"c": shared}})
    assert text == ("{\n'a': {\n  'address': <class 'str'>,\n  },\n"
                    "'b': {\n  'c': {\n    'address': <class 'str'>,\n    },\n  },\n}")


# Each class's link names the line that the host's source inspection gives for it: the first
# statement defining its qualified name, the line of its first decorator when it has one.
TRICKY = '''\
    from pelorin.lexica import Lexica


    def register(cls):
        return cls


    class ShowA(Lexica):  # line 8: the first definition of the name
        cli_command = "show a (first)"


    if True:
        @register  # line 13
        @register
        class ShowB(Lexica):
            cli_command = "show b"


    class ShowA(Lexica):
        """Defined again: the host's inspection still finds the first statement."""
        cli_command = "show a"


    def make():
        class ShowLocal(Lexica):  # line 25
            cli_command = "show local"
        return ShowLocal


    ShowLocal = make()


    class Holder:
        class ShowLocal(Lexica):  # Holder.ShowLocal: another qualified name
            cli_command = "show nested"
'''


def test_parser_links_name_the_line_of_the_definition(datafile, library):
    root = library({"show.py": TRICKY})
    made = MakeParsers(datafile(root, style="bitbucket", link="L/"))
    made.make()
    urls = {cli: record["url"] for cli, record in made.output.items() if cli != "tokens"}
    assert urls == {"show a": "L/%s/show.py#8" % root, "show b": "L/%s/show.py#13" % root,
                    "show local": "L/%s/show.py#25" % root}
    show = importlib.import_module(root + ".show")
    assert [inspect.getsourcelines(getattr(show, name))[1] for name in ("ShowA", "ShowB", "ShowLocal")] == [8, 13, 25]


# Texts where a line that looks like a class statement is none, or a class statement is written in
# an unusual way: every link still names the line the host's source inspection gives.
HEAD = "from pelorin.lexica import Lexica\n"
SOURCES = {
    "text-looking-like-code": HEAD + '''
NOTE = """
class ShowA(Lexica):
    cli_command = "show fake"
"""
OTHER = \'\'\'it\'s
class ShowB(Lexica): pass\'\'\'
NAMED = "\\N{LEFT CURLY BRACKET}", r"\\"", b"class ShowA"


class ShowA(Lexica):
    cli_command = "show a"


@ (lambda cls: cls)
class ShowB(Lexica):
    cli_command = "show b"
''',
    "brackets-and-continuations": HEAD + '''
TABLE = [
class_ := 1,
]
CALL = dict(
    a=1,
    # class ShowA(Lexica):
)
LONG = 1 + \\
    2


@ \\
  (lambda cls: cls)
@(lambda
  cls: cls)
class ShowA(
    Lexica,
):
    cli_command = "show a"
''',
    "formatted-strings": HEAD + '''
WIDTH = 4
ONE = f"{WIDTH:>{WIDTH}} {{class ShowA(Lexica)}} {WIDTH!r:'>5}"
TWO = f"""{
WIDTH}
class ShowA(Lexica):
"""
THREE = rf"\\{WIDTH}", Rb"\\\\", F'{"}"}'


class ShowA(Lexica):
    cli_command = "show a"
''',
    "nesting": HEAD + '''
def outer():
    class ShowA(Lexica):
        cli_command = "show inner"
    return ShowA


async def waiting():
    class ShowA(Lexica):
        pass


class Holder:
    def method(self):
        pass

    class ShowA(Lexica):
        cli_command = "show held"


class ShowA(Lexica):
    class Inner:
        pass
    try:
        pass
    except Exception:
        class Caught:
            pass
    cli_command = "show a"


ShowHeld = Holder.ShowA
ShowInner = outer()
''',
    "match-and-tabs": HEAD + '''
match 1:
\tcase 1:
\t\tclass ShowA(Lexica):
\t\t\tcli_command = "show a"
\tcase _:
\t\tpass
class ShowB(Lexica): cli_command = "show b"
''',
    "non-ascii-names": HEAD + '''
# A name written with a ligature is kept in its normal form.
class ShowＡ(Lexica):
    """Write ï."""
    cli_command = "show ａ"


class Showﬁle(Lexica):
    cli_command = "show file"
''',
}


@pytest.mark.parametrize("ending", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
@pytest.mark.parametrize("name", sorted(SOURCES))
def test_parser_links_match_the_inspection(datafile, library, name, ending):
    root = library({"__init__.py": "", "show.py": ""})
    path = os.path.join(importlib.import_module(root).__path__[0], "show.py")
    with open(path, "wb") as f:
        f.write(SOURCES[name].replace("\n", ending).encode())
    made = MakeParsers(datafile(root, style="bitbucket", link="L/"))
    made.make()
    show = importlib.import_module(root + ".show")
    expected = {}
    for cls in MakeParsers._find_parsers(show):
        commands = cls.cli_command if isinstance(cls.cli_command, list) else [cls.cli_command]
        for cli in commands:
            expected[cli] = "L/%s/show.py#%d" % (root, inspect.getsourcelines(cls)[1])
    assert expected and {cli: r["url"] for cli, r in made.output.items() if cli != "tokens"} == expected


# How the file is read: a byte-order mark, a coding comment naming UTF-8 or another encoding, or
# text that is no UTF-8 (the inspection's own error).
@pytest.mark.parametrize("data, line", [
    (b"\xef\xbb\xbf" + HEAD.encode() + b"class ShowA(Lexica):\n    cli_command = 'show a'\n", 2),
    (b"# -*- coding: utf-8 -*-\n" + HEAD.encode() + b"\n\nclass ShowA(Lexica):\n    cli_command = 'show a'\n",
     5),
    (b"#!/usr/bin/env python\n# vim: set fileencoding=latin-1 :\n" + HEAD.encode()
     + b"X = '\xe9'\n\n\nclass ShowA(Lexica):\n    cli_command = 'show a'\n", 7),
], ids=["bom", "utf-8-comment", "latin-1-comment"])
def test_parser_links_of_files_in_other_encodings(datafile, library, data, line):
    root = library({"__init__.py": "", "show.py": ""})
    path = os.path.join(importlib.import_module(root).__path__[0], "show.py")
    with open(path, "wb") as f:
        f.write(data)
    made = MakeParsers(datafile(root, style="bitbucket", link="L/"))
    made.make()
    assert made.output["show a"]["url"] == "L/%s/show.py#%d" % (root, line)
    assert inspect.getsourcelines(importlib.import_module(root + ".show").ShowA)[1] == line


def test_parser_links_of_a_library_in_a_directory_whose_name_is_not_utf8(datafile, library, tmp_path,
                                                                         monkeypatch):
    where = tmp_path / "kit-\udcff"  # a directory name whose last byte is not UTF-8, as os.fsdecode gives it
    show = "\n" + HEAD + "class ShowA(Lexica):\n    cli_command = 'show a'\n"
    root = library({"__init__.py": "", "show.py": show}, where=where)
    monkeypatch.syspath_prepend(str(where))
    made = MakeParsers(datafile(root, style="bitbucket", link="L/"))
    made.make()
    assert made.output["show a"]["url"] == "L/%s/show.py#3" % root


# A source file changed after its module was imported: the link names the line the inspection
# reads in the file as it is now, or the build fails as the inspection does (here on formatted
# strings nested far deeper than the parser takes).
@pytest.mark.parametrize("now", [
    "\n\n" + HEAD + "class ShowA(Lexica):\n    cli_command = 'show a'\n",
    HEAD + "X = " + "f'{" * 100000 + "\nclass ShowA(Lexica):\n    cli_command = 'show a'\n",
], ids=["moved", "nested-too-deep"])
def test_parser_link_of_a_file_changed_after_import(datafile, library, now):
    before = HEAD + "class ShowA(Lexica):\n    cli_command = 'show a'\n"
    root = library({"__init__.py": "", "show.py": before})
    show = importlib.import_module(root + ".show")
    with open(show.__file__, "w") as f:
        f.write(now)
    made = MakeParsers(datafile(root, style="bitbucket", link="L/"))
    try:
        line = inspect.getsourcelines(show.ShowA)[1]
    except Exception as e:
        with pytest.raises(type(e)):
            made.make()
    else:
        made.make()
        assert made.output["show a"]["url"] == "L/%s/show.py#%d" % (root, line)


# A large library: its modules are imported by worker processes, each over a run of files, and the
# index is the one the single walk makes (a subclass walks in-process: its hooks might keep state).
def large_library(library, extra=None, count=120):
    files = {"__init__.py": ""}
    for i in range(count):
        where = "" if i % 3 == 0 else ("os%d/" % (i % 3)) + ("plat/" if i % 5 == 0 else "")
        files[where + "__init__.py"] = ""
        if where.endswith("plat/"):
            files[where[:-5] + "__init__.py"] = ""
        # Commands shared by several modules at one place: the later module's record stays.
        files["%sshow_%03d.py" % (where, i)] = (
            HEAD + "print('imported %d')\n\n\nclass Show%03d(Lexica):\n    \"\"\"Show %d.\"\"\"\n"
            "    cli_command = ['show %d', 'show shared %d']\n    schema = {'n': {'m': int}}\n"
            % (i, i, i, i, i % 7))
    files.update(extra or {})
    return library(files)


class OneProcess(MakeParsers):
    """The same builder, walked in one process."""


def test_large_library_index_is_the_one_walks(datafile, library, capfd):
    root = large_library(library)
    path = datafile(root, style="bitbucket", link="L/")
    made, walked = MakeParsers(path), OneProcess(path)
    made.make()
    printed = capfd.readouterr().out
    walked.make()
    assert json.dumps(made.output) == json.dumps(walked.output)  # the same records, in the same order
    assert made.output["show shared 3"]["os1"]["url"] == "L/%s/os1/show_094.py#5" % root
    # What the imports print is printed once (the workers' lines may interleave).
    assert sorted(re.findall(r"imported \d+", printed)) == sorted("imported %d" % i for i in range(120))


# Where a worker cannot make its share (an import fails, a worker ends early, two runs clash), the
# single walk makes the index or raises its own error, with the index as it leaves it.
@pytest.mark.parametrize("extra, error", [
    ({"os2/show_zzz.py": "raise RuntimeError('broken plug-in')\n"}, RuntimeError),
    ({"os2/show_zzz.py": "import os, sys\nif os.getpid() != int(sys.argv_pid):\n    os._exit(3)\n"}, None),
    ({"url/__init__.py": "", "url/show_x.py": HEAD + "class ShowX(Lexica):\n    cli_command = 'show 0'\n"},
     ValueError),
], ids=["import-fails", "worker-ends", "field-and-token-clash"])
def test_large_library_without_a_share_out(datafile, library, monkeypatch, extra, error):
    monkeypatch.setattr(sys, "argv_pid", str(os.getpid()), raising=False)
    root = large_library(library, extra)
    path = datafile(root, style="bitbucket", link="L/")
    made, walked = MakeParsers(path), OneProcess(path)
    if error is None:
        made.make()
        walked.make()
    else:
        with pytest.raises(error) as raised:
            made.make()
        with pytest.raises(error) as again:
            walked.make()
        assert str(raised.value) == str(again.value)
    assert json.dumps(made.output) == json.dumps(walked.output)


def test_large_library_with_own_hooks_walks_in_process(datafile, library):
    class Counting(MakeParsers):
        def _add_parser(self, *args):
            self.count = getattr(self, "count", 0) + 1
            super()._add_parser(*args)

    made = Counting(datafile(large_library(library), style="bitbucket", link="L/"))
    made.make()
    assert made.count == 240
