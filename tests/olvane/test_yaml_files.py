"""Every YAML file the program reads (testbeds, recordings, harness datafiles, settings) within the
same limits: an alias bomb, a document nested too deeply, a file too big and a FIFO are each
refused at once, with an error that names the file and the limit."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from olvane.topology import loader
from olvane.topology.exceptions import TestbedLoadError


def _alias_bomb(levels=12, width=12):
    """A dozen lines whose aliases stand for width**levels (here about 9e12) items."""
    lines = ["l0: &l0 [%s]" % ", ".join(["lol"] * width)]
    for i in range(1, levels):
        lines.append("l%d: &l%d [%s]" % (i, i, ", ".join(["*l%d" % (i - 1)] * width)))
    return "\n".join(lines) + "\n"


DEEP = "[" * 100000 + "]" * 100000 + "\n"

# the readers: how each is called on the file `path` (in a fresh interpreter), its error class and
# how its errors name the file
READERS = {
    "testbed": ("from olvane.topology import loader; loader.load(path)", "TestbedLoadError",
                "Testbed file {path}"),
    "recording": ("from wirelet.kinds.replay import load_recording; load_recording(path)",
                  "RecordingError", "Recording {path}"),
    "trigger-datafile": ("from pelorin.harness.datafile.loader import TriggerdatafileLoader\n"
                         "TriggerdatafileLoader().load(path)", "DatafileError", "Datafile '{path}'"),
    "mapping-datafile": ("from pelorin.harness.datafile.loader import MappingdatafileLoader\n"
                         "MappingdatafileLoader().load(path)", "DatafileError", "Datafile '{path}'"),
    "pts-datafile": ("from pelorin.harness.datafile.loader import PtsdatafileLoader\n"
                     "PtsdatafileLoader().load(path)", "DatafileError", "Datafile '{path}'"),
    "configuration": ("os.environ['OLVANE_CONFIGURATION'] = path\n"
                      "from olvane import configuration; configuration.get('a.b')",
                      "YamlFileError", "Configuration file {path}"),
    "step-debug": ("from olvane.caseloom.steps import Steps; Steps.init(stepDebugFile=path)",
                   "YamlFileError", "Step debug file '{path}'"),
    "pause-on": ("from olvane.caseloom.utils.pause import PauseOnPhrase; PauseOnPhrase.init(pause_on=path)",
                 "YamlFileError", "pause_on file '{path}'"),
    "traffic-configuration": ("from pelorin.libs.trafficgen import TrafficGenerator\n"
                              "TrafficGenerator(config=path).connect()", "PelorinTgnError",
                              "Traffic configuration file {path!r}"),
    "index-yaml": ("from pelorin import indexread; indexread.yaml_to_json(path)", "YamlFileError",
                   "YAML file {path}"),
}

# a cap on the reader's address space: an expansion or a deep walk would meet it long before it
# ended; the sanitizer's runtime reserves more than this for itself and is left without one
CAP = 2 * 1024 ** 3
RUNNER = textwrap.dedent("""
    import json, os, resource, sys
    if {cap}:
        resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
    path = sys.argv[1]
    try:
    {call}
    except BaseException as e:
        print(json.dumps([type(e).__name__, str(e)]))
    else:
        print(json.dumps(["loaded", ""]))
""")


def _capped():
    return 0 if "libasan" in os.environ.get("LD_PRELOAD", "") else CAP


def read_in_a_fresh_interpreter(kind, path):
    """What the reader of `kind` ends with on `path`, run in a fresh interpreter under an address
    space limit: the error's class name and text."""
    call = textwrap.indent(READERS[kind][0], " " * 8)
    script = RUNNER.format(cap=_capped(), call=call)
    env = dict(os.environ)
    env.pop("OLVANE_CONFIGURATION", None)
    proc = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True,
                          timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("content,limit", [
    (_alias_bomb(), "its aliases of the anchor 'l11' (line 12, column 6) expand it to more than 1000000 "
                    "items, far beyond the 37 items it is written with; it is not loaded"),
    (DEEP, "nests its items too deeply to be loaded: more than 100 levels at line 1, column "),
], ids=["billion-laughs", "too-deep"])
@pytest.mark.parametrize("kind", sorted(READERS))
def test_a_hostile_document_is_refused_at_once_naming_the_file_and_the_limit(tmp_path, kind, content, limit):
    path = str(tmp_path / "hostile.yaml")
    with open(path, "w") as fh:
        fh.write(content)
    error, text = read_in_a_fresh_interpreter(kind, path)
    assert error == READERS[kind][1]
    assert READERS[kind][2].format(path=path) in text and limit in text


def _call(kind, path, monkeypatch):
    """Run the reader of `kind` on `path` in this process."""
    monkeypatch.setenv("OLVANE_CONFIGURATION", "")
    if kind == "configuration":
        from olvane import configuration
        monkeypatch.setattr(configuration, "_loaded", False)
        monkeypatch.setattr(configuration, "_settings", {})
        monkeypatch.setenv("OLVANE_CONFIGURATION", path)
    namespace = {"os": os, "path": path}
    exec(READERS[kind][0], namespace)


@pytest.mark.parametrize("kind", sorted(READERS))
def test_a_file_over_the_size_limit_is_refused_naming_the_file_the_limit_and_the_setting(
        tmp_path, kind, monkeypatch):
    path = str(tmp_path / "big.yaml")
    with open(path, "w") as fh:
        fh.write("a: 1\n# %s\n" % ("x" * 2048))
    monkeypatch.setenv("OLVANE_YAML_MAX_SIZE", "1K")
    with pytest.raises(Exception) as err:
        _call(kind, path, monkeypatch)
    assert type(err.value).__name__ == READERS[kind][1]
    variable = "OLVANE_TESTBED_MAX_SIZE" if kind == "testbed" else "OLVANE_YAML_MAX_SIZE"
    assert str(err.value).startswith(READERS[kind][2].format(path=path) + " is larger than 1024 bytes")
    assert "set the environment variable %s to a larger size" % variable in str(err.value)


@pytest.mark.parametrize("kind", sorted(READERS))
def test_a_fifo_is_refused_as_what_it_is_without_waiting_for_a_writer(tmp_path, kind, monkeypatch):
    path = str(tmp_path / "pipe.yaml")
    os.mkfifo(path)
    with pytest.raises(Exception) as err:
        _call(kind, path, monkeypatch)
    # the step debug file and pause_on look before they read: they say it as a ValueError
    expected = "ValueError" if kind in ("step-debug", "pause-on") else READERS[kind][1]
    assert type(err.value).__name__ == expected
    assert str(err.value) == READERS[kind][2].format(path=path) + " is not a regular file (a FIFO)"


def test_the_testbed_setting_of_the_size_limit_comes_before_the_general_one(tmp_path, monkeypatch):
    path = tmp_path / "tb.yaml"
    path.write_text("devices: {}\n# %s\n" % ("x" * 2048))
    monkeypatch.setenv("OLVANE_YAML_MAX_SIZE", "64M")
    monkeypatch.setenv("OLVANE_TESTBED_MAX_SIZE", "1K")
    with pytest.raises(TestbedLoadError, match="larger than 1024 bytes.*OLVANE_TESTBED_MAX_SIZE"):
        loader.load(path)
    monkeypatch.setenv("OLVANE_YAML_MAX_SIZE", "lots")
    monkeypatch.delenv("OLVANE_TESTBED_MAX_SIZE")
    with pytest.raises(TestbedLoadError, match="^OLVANE_YAML_MAX_SIZE='lots' is not a number of bytes"):
        loader.load(path)


def test_a_testbed_naming_a_recording_that_is_a_fifo_says_so(tmp_path):
    os.mkfifo(str(tmp_path / "rec.yaml"))
    (tmp_path / "tb.yaml").write_text("devices:\n  R1:\n    os: moraine\n    connections:\n"
                                      "      replay: {protocol: replay, recording: rec.yaml}\n")
    with pytest.raises(TestbedLoadError, match="recording %s is not a regular file \\(a FIFO\\)$"
                                               % (tmp_path / "rec.yaml")):
        loader.load(tmp_path / "tb.yaml")


@pytest.mark.parametrize("text", [
    "a: &a " + "[" * 60 + "]" * 60 + "\nb: " + "[" * 50 + "*a" + "]" * 50 + "\n",
    "a: &a [" + "{k: " * 97 + "v" + "}" * 97 + "]\nb: {c: {d: *a}}\n",
], ids=["list-through-alias", "mapping-through-alias"])
def test_nesting_counts_what_aliases_bring(tmp_path, text):
    from wirelet.core.errors import RecordingError
    from wirelet.kinds.replay import load_recording
    path = tmp_path / "rec.yaml"
    path.write_text(text)
    with pytest.raises(RecordingError, match="nests its items too deeply to be loaded: more than 100 levels "
                                             "at line 2, column [0-9]+ \\(through the alias \\*a\\)$"):
        load_recording(str(path))


def test_a_hundred_levels_and_shared_anchors_within_reason_still_load(tmp_path):
    from olvane.utils.yaml import load_file
    path = tmp_path / "ok.yaml"
    path.write_text("deep: " + "[" * 99 + "]" * 99 + "\nbase: &b {x: [1, 2]}\ncopies: [*b, *b, *b]\n")
    data = load_file(str(path))
    assert data["copies"] == [{"x": [1, 2]}] * 3
    depth, node = 0, data["deep"]
    while node:
        depth, node = depth + 1, node[0]
    assert depth == 98


# ---------------------------------------------------------------------------------------------
# the checked loading gives what the plain safe loading gives, for every document within the limits

import hypothesis  # noqa: E402
import hypothesis.strategies as st  # noqa: E402
import yaml  # noqa: E402

_scalars = st.one_of(st.none(), st.booleans(), st.integers(-10 ** 6, 10 ** 6),
                     st.floats(allow_nan=False, width=32), st.text(max_size=8),
                     st.sampled_from(["yes", "~", "0x1f", "1e3", "2024-01-02", "<<", "- x", "a: b", "&x",
                                      "*x"]))
_documents = st.recursive(_scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.dictionaries(st.one_of(st.text(max_size=5), st.integers(0, 9)), inner,
                                                 max_size=4)), max_leaves=25)
_shared = st.builds(lambda part, n: {"base": part, "uses": [part] * n, "nested": {"again": part}},
                    _documents, st.integers(0, 3))


def _plain_and_checked(text):
    results = []
    for load in (lambda: yaml.load(text, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader)),
                 lambda: yaml.load(text, Loader=yaml.SafeLoader),
                 lambda: __import__("olvane.utils.yaml", fromlist=["load_text"]).load_text(text)):
        try:
            results.append(("loaded", load()))
        except yaml.YAMLError:
            results.append(("refused", None))
    return results


@hypothesis.settings(max_examples=150, deadline=None, derandomize=True, database=None,
                     suppress_health_check=list(hypothesis.HealthCheck))
@hypothesis.given(data=st.one_of(_documents, _shared), flow=st.sampled_from([None, True, False]),
                  cut=st.integers(0, 400),
                  noise=st.sampled_from(["", "]", "&a ", "*a", ": :", "\t", "---\n"]))
def test_the_checked_loading_gives_what_the_plain_safe_loading_gives(data, flow, cut, noise):
    text = yaml.safe_dump(data, default_flow_style=flow, allow_unicode=True)
    # the document as written, and one spoiled at some place (most no longer YAML)
    for variant in (text, text[:cut] + noise + text[cut:]):
        c_loaded, py_loaded, checked = _plain_and_checked(variant)
        assert checked == c_loaded or checked == py_loaded, variant


@pytest.mark.parametrize("text", [
    "base: &b {x: 1, y: [1, 2]}\nmerged: {<<: *b, y: 3}\nlist: [*b, *b]\n",
    "s: !!set {a, b}\no: !!omap [{a: 1}, {b: 2}]\np: !!pairs [{a: 1}]\n",
    "? [1, 2]\n: unhashable\n",
    "{1: one, 2.5: two, null: none, true: yes, 2024-01-02: day, =: value}\n",
    "b: !!binary aGVsbG8=\nt: 2001-12-14t21:59:43.10-05:00\nx: !!str [1]\n",
    "a: !unknown {x: 1}\n",
    "a: !!map [1]\n",
    "shared: &s [1, {k: v}]\nagain: *s\n",
], ids=["merge", "set-omap-pairs", "unhashable-key", "scalar-keys", "binary-time-badstr", "unknown-tag",
        "map-of-list", "shared-list"])
def test_documents_beyond_plain_mappings_load_as_the_safe_loading_loads_them(text):
    c_loaded, py_loaded, checked = _plain_and_checked(text)
    assert checked == c_loaded == py_loaded


def test_an_aliased_mapping_is_one_object_as_the_safe_loading_makes_it():
    from olvane.utils.yaml import load_text
    data = load_text("a: &a {x: [1]}\nb: *a\nc: [*a]\n")
    assert data["a"] is data["b"] is data["c"][0]


@pytest.mark.parametrize("text", ["a: [1", "a: !!python/name:os.system x\n"], ids=["scanner", "constructor"])
def test_a_refusal_goes_to_another_process_as_it_is(tmp_path, text):
    import pickle
    from olvane.utils.yaml import YamlFileError, load_file
    path = tmp_path / "bad.yaml"
    path.write_text(text)
    with pytest.raises(YamlFileError) as err:
        load_file(str(path))
    again = pickle.loads(pickle.dumps(err.value))
    assert type(again) is type(err.value) and str(again) == str(err.value)
    assert isinstance(again, yaml.MarkedYAMLError) and again.problem_mark.line == err.value.problem_mark.line
    with pytest.raises(FileNotFoundError) as err:
        load_file(str(tmp_path / "missing.yaml"))
    again = pickle.loads(pickle.dumps(err.value))
    assert isinstance(again, YamlFileError) and str(again) == str(err.value)
