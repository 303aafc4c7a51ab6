import json
import logging
import os
import types

import pytest

from pelorin import indexread
from pelorin.indexread import (get_apis_json, get_ops_json, get_parsers_json, get_triggers_json,
                               get_verifications_json, yaml_to_json)

READERS = {
    "parsers": (get_parsers_json, "pelorin.libs.parser", "parsers.json"),
    "ops": (get_ops_json, "pelorin.libs.ops", "ops.json"),
    "triggers": (get_triggers_json, "pelorin.json", "triggers.json"),
    "verifications": (get_verifications_json, "pelorin.json", "verifications.json"),
    "apis": (get_apis_json, "pelorin.libs.sdk.apis", "apis.json"),
}


@pytest.mark.parametrize("kind", sorted(READERS))
def test_packaged_index_is_returned_as_json_text(kind):
    reader, package, file_name = READERS[kind]
    module = __import__(package, fromlist=["x"])
    with open(os.path.join(module.__path__[0], file_name)) as f:
        expected = json.load(f)
    text = reader()
    assert isinstance(text, str)
    assert json.loads(text) == expected
    assert text == json.dumps(expected)


class FakeModules:
    def __init__(self, directory):
        self.directory = directory
        self.imported = []

    def import_module(self, name):
        self.imported.append(name)
        return types.SimpleNamespace(__path__=[str(self.directory)])


@pytest.fixture
def fake_packages(tmp_path, monkeypatch):
    modules = FakeModules(tmp_path)
    monkeypatch.setattr(indexread, "importlib", modules)
    return tmp_path, modules


@pytest.mark.parametrize("kind", sorted(READERS))
def test_every_reader_reads_its_file(fake_packages, kind):
    directory, modules = fake_packages
    reader, package, file_name = READERS[kind]
    data = {"é": [1, 2], "b": {"c": None}}
    (directory / file_name).write_text(json.dumps(data))
    text = reader()
    assert json.loads(text) == data
    assert "\\u00e9" in text  # the standard writer's escaping
    assert modules.imported == [package]


@pytest.mark.parametrize("kind", sorted(READERS))
def test_missing_file_is_a_warning_and_empty_json_text(fake_packages, caplog, kind):
    reader, package, file_name = READERS[kind]
    with caplog.at_level(logging.WARNING, logger="pelorin.indexread"):
        result = reader()
    # The same kind of result as for a present file: JSON text.
    assert result == "{}"
    assert caplog.messages == [
        "%s does not exist, make sure you are running with latest version of %s" % (file_name, package)]


def test_directory_in_place_of_file_counts_as_missing(fake_packages):
    directory, _ = fake_packages
    (directory / "ops.json").mkdir()
    assert get_ops_json() == "{}"


def test_malformed_file_names_what_was_asked(fake_packages):
    directory, _ = fake_packages
    (directory / "parsers.json").write_text('{"a": ')
    with pytest.raises(json.JSONDecodeError) as caught:
        get_parsers_json()
    assert "parsers" in str(caught.value) and "parsers.json" in str(caught.value)
    assert caught.value.pos == 6 and caught.value.lineno == 1
    assert isinstance(caught.value.__cause__, json.JSONDecodeError)


@pytest.mark.parametrize("kind", ["foo", None], ids=["unknown", "none"])
def test_unknown_kind(kind):
    with pytest.raises(Exception) as caught:
        indexread._indexread(kind)
    assert type(caught.value) is Exception
    assert str(caught.value) == "%s is not a valid type." % kind


def test_unhashable_kind():
    with pytest.raises(TypeError):
        indexread._indexread(arg=["parsers"])


def test_readers_take_no_arguments():
    with pytest.raises(TypeError):
        get_apis_json("apis")


def test_readers_look_up_the_reader_at_call_time(monkeypatch):
    monkeypatch.setattr(indexread, "_indexread", lambda arg: "read " + arg)
    assert get_ops_json() == "read ops"


def test_unimportable_package_raises_without_warning(monkeypatch, caplog):
    def fail(name):
        raise ModuleNotFoundError("No module named %r" % name, name=name)

    monkeypatch.setattr(indexread, "importlib", types.SimpleNamespace(import_module=fail))
    with caplog.at_level(logging.WARNING):
        with pytest.raises(ModuleNotFoundError):
            get_parsers_json()
    assert caplog.messages == []


# ---------------------------------------------------------------------------------------------
# yaml_to_json

@pytest.mark.parametrize("paths", ["", None], ids=["empty", "none"])
def test_yaml_to_json_nothing(paths):
    assert yaml_to_json(paths) == "{}"


def test_yaml_to_json_wraps_values_under_com(tmp_path):
    a, b = tmp_path / "a.yaml", tmp_path / "b.yaml"
    a.write_text("x: 1\ny: {z: [1, 2]}\n")
    b.write_text("w: text\n")
    result = json.loads(yaml_to_json("%s:%s" % (a, b)))
    assert result == {str(a): {"x": {"com": 1}, "y": {"com": {"z": [1, 2]}}},
                      str(b): {"w": {"com": "text"}}}


def test_yaml_to_json_repeated_path_once(tmp_path):
    a = tmp_path / "a.yaml"
    a.write_text("x: 1\n")
    assert json.loads(yaml_to_json(paths="%s:%s" % (a, a))) == {str(a): {"x": {"com": 1}}}


def test_yaml_to_json_loader_is_made_once_with_extensions(tmp_path, monkeypatch):
    made = []

    class Loader:
        def __init__(self, **kwargs):
            made.append(kwargs)

        def safe_load(self, path):
            return {"p": path}

    monkeypatch.setattr(indexread, "Loader", Loader)
    assert json.loads(yaml_to_json("one:two")) == {"one": {"p": {"com": "one"}}, "two": {"p": {"com": "two"}}}
    assert made == [{"enable_extensions": True}]


def test_yaml_to_json_environment_extension(tmp_path, monkeypatch):
    a = tmp_path / "a.yaml"
    a.write_text("host: '%ENV{PELORIN_TEST_HOST}'\n")
    monkeypatch.setenv("PELORIN_TEST_HOST", "h1")
    assert json.loads(yaml_to_json(str(a))) == {str(a): {"host": {"com": "h1"}}}


@pytest.mark.parametrize("content, error", [
    ("- 1\n- 2\n", ValueError),
    ("a: [1\n", Exception),
], ids=["not-a-mapping", "malformed"])
def test_yaml_to_json_bad_files(tmp_path, content, error):
    a = tmp_path / "a.yaml"
    a.write_text(content)
    with pytest.raises(error):
        yaml_to_json(str(a))


def test_yaml_to_json_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        yaml_to_json(str(tmp_path / "none.yaml"))


def test_yaml_to_json_unserialisable_value(tmp_path):
    a = tmp_path / "a.yaml"
    a.write_text("when: 2024-01-01\n")
    with pytest.raises(TypeError):
        yaml_to_json(str(a))


def test_warning_goes_through_the_module_logger_as_patched(fake_packages, monkeypatch, caplog):
    import pelorin.indexread as indexread

    own = logging.getLogger("tests.indexread.own")
    monkeypatch.setattr(indexread, "log", own)
    with caplog.at_level(logging.WARNING):
        indexread.get_ops_json()
    assert [r.name for r in caplog.records] == ["tests.indexread.own"]
