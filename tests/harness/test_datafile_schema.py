import os

import pytest

from olvane.caseloom.exceptions import DatafileError
from olvane.utils.schemaengine import Schema, SchemaError
from pelorin.harness.datafile import schema
from pelorin.harness.datafile.loader import TriggerdatafileLoader, load_datafile

SCHEMAS = ["mappingdatafile_schema", "triggerdatafile_schema", "verificationdatafile_schema",
           "configdatafile_schema", "ptsdatafile_schema", "subsectiondatafile_schema"]


def check(name, data):
    return Schema(getattr(schema, name)).validate(data)


@pytest.mark.parametrize("name", SCHEMAS)
def test_an_empty_datafile_fits_every_schema(name):
    assert check(name, {}) == {}


@pytest.mark.parametrize("name", ["triggerdatafile_schema", "verificationdatafile_schema",
                                  "ptsdatafile_schema", "subsectiondatafile_schema"])
def test_extends_reads_as_a_list(name):
    assert check(name, {"extends": "base.yaml"})["extends"] == ["base.yaml"]
    assert check(name, {"extends": ["a.yaml", "b.yaml"]})["extends"] == ["a.yaml", "b.yaml"]


@pytest.mark.parametrize("name, data", [
    # a list is a connection name only for cli
    ("mappingdatafile_schema", {"devices": {"R1": {"mapping": {"yang": ["a", "b"]}}}}),
    ("mappingdatafile_schema", {"devices": {"R1": {"unknown": 1}}}),
    ("triggerdatafile_schema", {"T": {"tgn_timeout": 1.5}}),
    ("triggerdatafile_schema", {"T": {"verifications": {"V": {"source": {"class": "x.y"}}}}}),
    ("triggerdatafile_schema", {"T": {"sections": {"s": {"other": 1}}}}),
    ("triggerdatafile_schema", {"order": "T"}),
    ("configdatafile_schema", {"devices": {"R1": {"e": {"verify": {"method": "m", "max_time": 1}}}}}),
    ("configdatafile_schema", {"devices": {"R1": {"e": {"colour": "red"}}}}),
    ("ptsdatafile_schema", {"bgp": {"devices": ["R1"], "other": 1}}),
    ("subsectiondatafile_schema", {"setup": {"unknown": 1}}),
    ("subsectiondatafile_schema", {"other": 1}),
])
def test_data_that_does_not_fit(name, data):
    with pytest.raises(SchemaError):
        check(name, data)


@pytest.mark.parametrize("name, data", [
    ("mappingdatafile_schema", {"devices": {"R1": {"mapping": {"cli": ["a", "b"], "yang": "y",
                                                              "custom": {"x": [1]}}, "pool_size": 2}},
                                "topology": {"links": {"l1": {"label": "L"}},
                                             "R1": {"interfaces": {"Gi1": {"label": "I"}}}}}),
    ("triggerdatafile_schema", {"order": ["T"], "data": 5, "T": {
        "source": {"pkg": "p", "class": "c"}, "tgn_max_outage": 1.5, "timeout": {"x": 1},
        "devices_attributes": {"R1": {"deep": {"er": [1]}}},
        "verifications": {"V": {"devices": ["R1"], "devices_attributes": "anything"}},
        "sections": {"s": {"processors": {"pre": {"p": {"method": "m"}}}}}}}),
    ("verificationdatafile_schema", {"V": {"source": {"class": "c"}, "extra": [1],
                                           "devices_attributes": [1, 2]},
                                     "global_processors": {"post": {}}}),
    ("configdatafile_schema", {"sleep": "any", "devices": {"R1": {"e": {
        "config": "c", "sleep": 3, "verify": {"method": "m", "max_time": 1, "interval": 1,
                                             "parameters": {"a": 1}}}}}}),
    ("subsectiondatafile_schema", {"variables": [1], "setup": {
        "sections": {"connect": {"method": "x"}}, "order": ["connect"], "telemetry_plugins": []}}),
])
def test_data_that_fits_comes_back_unchanged(name, data):
    assert check(name, data) == data


def test_hooks_hand_back_the_very_value():
    value = {"a": [1]}
    assert schema.devices(value) is value
    assert schema.processors(value=value) is value
    assert schema.subsections(value) is value
    items = ["x"]
    assert schema.str_to_list(items) is items
    assert schema.str_to_list(None) is None
    assert schema.str_to_list(b"x") == b"x"


def test_load_to_objects_resolves_dotted_names():
    assert schema.load_to_objects("os.path.join") == [os.path.join]
    assert schema.load_to_objects(["os.path.join", "os.getcwd"]) == [os.path.join, os.getcwd]
    assert schema.load_to_objects([]) == []


@pytest.mark.parametrize("value, cause", [
    ("os.path.nothing_here", AttributeError),
    ("no_such_module_here.thing", ImportError),
    ("os.path", AssertionError),
    ([5], AttributeError),
])
def test_load_to_objects_translates_errors(value, cause):
    with pytest.raises(Exception) as err:
        schema.load_to_objects(value)
    assert type(err.value) is Exception
    name = value[0] if isinstance(value, list) else value
    assert str(err.value) == "Cannot translate '%s' into a callable object/class" % name
    assert isinstance(err.value.__cause__, cause)


@pytest.mark.parametrize("value, error", [("join", ValueError), (None, TypeError)])
def test_load_to_objects_passes_other_errors(value, error):
    with pytest.raises(error):
        schema.load_to_objects(value)


def test_a_datafile_that_does_not_fit_names_file_path_and_reason(tmp_path):
    path = tmp_path / "trigger.yaml"
    path.write_text("TriggerShut:\n  verifications:\n    Verify_a:\n      source: {class: x}\n")
    with pytest.raises(DatafileError) as err:
        TriggerdatafileLoader().load(str(path))
    text = str(err.value)
    assert str(path) in text
    assert "TriggerShut/verifications/Verify_a/source" in text
    assert "unexpected key" in text


def test_extends_merges_the_base_datafile(tmp_path):
    (tmp_path / "base.yaml").write_text("T1:\n  count: 1\n  groups: [a]\nT2:\n  count: 2\n")
    (tmp_path / "mine.yaml").write_text("extends: base.yaml\nT1:\n  count: 5\n")
    data = load_datafile(str(tmp_path / "mine.yaml"), schema.triggerdatafile_schema)
    assert data["T1"] == {"count": 5, "groups": ["a"]}
    assert data["T2"] == {"count": 2}
