"""The worker that writes an index file, the entry functions, and the packaged index files."""

import fcntl
import json
import os
import types

import pytest

import pelorin.libs.reindex as reindex
from pelorin.json import indexwrite
from pelorin.json.indexwrite import _worker


class Builder:
    """A builder as the worker sees one: make() fills output."""

    def __init__(self, output, error=None):
        self.output, self.error, self.made = output, error, 0

    def make(self):
        self.made += 1
        if self.error:
            raise self.error
        return "ignored"


def test_worker_writes_the_sorted_index(tmp_path):
    path = tmp_path / "new" / "dir" / "index.json"
    output = {"tokens": ["zeta", "alpha"], "bgp": {}, "Zeta": "a\nb\u00e9\U0001f600", "alpha": [True, None, 3]}
    assert _worker((Builder(output), str(path))) is None
    assert path.read_text() == (
        '{\n  "Zeta": "a\\nb\\u00e9\\ud83d\\ude00",\n  "alpha": [\n    true,\n    null,\n    3\n  ],\n'
        '  "bgp": {},\n  "tokens": [\n    "zeta",\n    "alpha"\n  ]\n}')
    _worker(payload=[Builder({}), str(path)])
    assert path.read_text() == "{}"
    assert os.listdir(path.parent) == ["index.json"]
    assert oct(path.stat().st_mode & 0o777) == oct(0o666 & ~_umask())


def test_worker_writes_through_a_replaced_json(tmp_path, monkeypatch):
    calls = []

    def dumps(value, **kw):
        calls.append(kw)
        return "written by the replacement"

    monkeypatch.setattr(indexwrite, "json", types.SimpleNamespace(dumps=dumps))
    _worker((Builder({"tokens": []}), str(tmp_path / "index.json")))
    assert (tmp_path / "index.json").read_text() == "written by the replacement"
    assert calls == [{"sort_keys": True, "indent": 2, "separators": (",", ": ")}]


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("output, error", [
    ({"tokens": []}, RuntimeError("make failed")),
    ({"tokens": [object()]}, None),
], ids=["make-fails", "output-not-json"])
def test_worker_failure_keeps_the_old_index(tmp_path, output, error):
    path = tmp_path / "index.json"
    path.write_text("old index")
    with pytest.raises((RuntimeError, TypeError)):
        _worker((Builder(output, error), str(path)))
    assert path.read_text() == "old index"
    assert os.listdir(tmp_path) == ["index.json"]


def test_worker_leaves_no_directory_when_make_fails(tmp_path):
    with pytest.raises(RuntimeError):
        _worker((Builder({}, RuntimeError("no")), str(tmp_path / "sub" / "index.json")))
    assert os.listdir(tmp_path) == []


def test_worker_sweeps_the_temporaries_of_a_killed_writer(tmp_path):
    # A writer killed while writing leaves its temporary (a whole index in size) behind; the next
    # build of that index removes it, and touches nothing that is not such a leftover of its own.
    def make(name, text="x"):
        (tmp_path / name).write_text(text)
        return tmp_path / name

    stale = [make(".index.json.k3x_9a2b.tmp"), make(".index.json.00000000.tmp")]
    kept = [make(name) for name in (".other.json.k3x_9a2b.tmp", ".index.json.k3x_9a2.tmp", "index.json.k3x_9a2b.tmp",
                                    ".index.json.K3X_9A2B.tmp", ".index.json.k3x_9a2b.tmp.bak", "notes.txt")]
    target = make("target.txt", "not ours")
    os.symlink(target, tmp_path / ".index.json.linkedxx.tmp")
    busy = make(".index.json.busyxxxx.tmp")
    with open(busy) as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # a writer that is still running
        _worker((Builder({"tokens": []}), str(tmp_path / "index.json")))
    assert (tmp_path / "index.json").read_text() == '{\n  "tokens": []\n}'
    assert not any(path.exists() for path in stale)
    assert all(path.exists() for path in kept + [busy, target])
    assert os.readlink(tmp_path / ".index.json.linkedxx.tmp") == str(target) and target.read_text() == "not ours"


def test_worker_syncs_the_index_before_renaming_it(tmp_path, monkeypatch):
    calls = []

    class Recording:
        def __getattr__(self, name):
            return getattr(os, name)

        def fsync(self, fd):
            calls.append(("fsync", os.readlink("/proc/self/fd/%d" % fd)))
            return os.fsync(fd)

        def replace(self, source, target):
            calls.append(("replace", source))
            return os.replace(source, target)

    monkeypatch.setattr(indexwrite, "os", Recording())
    _worker((Builder({"tokens": []}), str(tmp_path / "index.json")))
    [(first, written), (then, renamed)] = calls[:2]
    assert (first, then) == ("fsync", "replace") and written == renamed
    assert os.path.basename(renamed).startswith(".index.json.")


@pytest.mark.parametrize("payload, error", [((1,), ValueError), ((1, 2, 3), ValueError), (5, TypeError)])
def test_worker_payload_is_a_pair(payload, error):
    with pytest.raises(error):
        _worker(payload)


@pytest.fixture
def calls(monkeypatch, tmp_path):
    """Every builder class and the parallel call replaced by recorders."""
    made = []

    def recorder(kind):
        return lambda *args: made.append((kind,) + args) or (kind,) + args

    for name in ("MakeParsers", "MakeApis", "MakeOps", "MakeClean", "MakeModels", "MakeTriggersVerifications"):
        monkeypatch.setattr(indexwrite, name, recorder(name))
    pcalls = []
    monkeypatch.setattr(indexwrite, "pcall", lambda *args, **kwargs: pcalls.append((args, kwargs)) or ["x"])
    table = {kind: {"%s.yaml" % kind: "%s.json" % kind} for kind in indexwrite.DATAFILES}
    table["ops"] = {"ops1.yaml": "ops1.json", "ops2.yaml": "ops2.json"}
    table["clean"] = {}
    monkeypatch.setattr(indexwrite, "DATAFILES", table)
    return pcalls


@pytest.mark.parametrize("entry, pairs", [
    ("make_pelorinparser", [("MakeParsers", "parsers.yaml")]),
    ("make_pelorinlibs", [("MakeApis", "apis.yaml"), ("MakeOps", "ops1.yaml"), ("MakeOps", "ops2.yaml")]),
    ("make_pelorin", [("MakeModels", "models.yaml"), ("MakeTriggersVerifications", "triggers.yaml", "triggers"),
                      ("MakeTriggersVerifications", "verifications.yaml", "verifications")]),
    ("make_all", [("MakeParsers", "parsers.yaml"), ("MakeApis", "apis.yaml"), ("MakeOps", "ops1.yaml"),
                  ("MakeOps", "ops2.yaml"), ("MakeModels", "models.yaml"),
                  ("MakeTriggersVerifications", "triggers.yaml", "triggers"),
                  ("MakeTriggersVerifications", "verifications.yaml", "verifications")]),
])
def test_entry_functions_make_one_parallel_call(calls, entry, pairs):
    assert getattr(indexwrite, entry)() is None
    [(args, kwargs)] = calls
    assert args == (indexwrite._worker,)
    # Each builder was made from its datafile and is paired with that entry's index file.
    assert kwargs == {"payload": [(pair, pair[1].replace(".yaml", ".json")) for pair in pairs]}


def test_entry_function_stops_at_a_missing_datafile(monkeypatch, tmp_path):
    pcalls = []
    monkeypatch.setattr(indexwrite, "pcall", lambda *a, **k: pcalls.append(a))
    table = reindex.datafiles(str(tmp_path))
    table["verifications"] = {str(tmp_path / "missing.yaml"): str(tmp_path / "v.json")}
    monkeypatch.setattr(indexwrite, "DATAFILES", table)
    with pytest.raises(FileNotFoundError):
        indexwrite.make_all()
    assert pcalls == [] and os.listdir(tmp_path) == []
    with pytest.raises(TypeError):
        indexwrite.make_all(1)


def test_packaged_indexes_are_what_the_builders_make(tmp_path):
    # Rebuild with `python -m pelorin.libs.reindex`.
    reindex.main([str(tmp_path)])
    here = os.path.dirname(reindex.__file__)
    for kind, packaged in reindex.OUTPUTS.items():
        with open(os.path.join(here, packaged)) as f:
            expected = f.read()
        assert (tmp_path / os.path.basename(packaged)).read_text() == expected, (
            "%s is out of date: rebuild the indexes with `.venv/bin/python -m pelorin.libs.reindex` "
            "and commit them" % packaged)
        # No directory of the building machine is written into an index.
        assert os.path.dirname(here) not in expected, kind
    apis = json.loads((tmp_path / "apis.json").read_text())
    assert "get_interface_names" in apis and "linux" in apis["tokens"]
