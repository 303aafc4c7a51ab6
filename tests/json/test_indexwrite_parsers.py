"""The parser and feature-model index builders."""

import importlib
import logging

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
