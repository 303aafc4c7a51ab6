"""Every YAML file the program reads (testbeds, recordings, harness datafiles, settings) within the
same limits: an alias bomb, a document nested too deeply, a file too big and a FIFO are each
refused at once, with an error that names the file and the limit."""

import contextlib
import importlib
import json
import os
import subprocess
import sys
import textwrap
import threading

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

TESTBED_ERROR = "olvane.topology.exceptions.TestbedLoadError"
RECORDING_ERROR = "wirelet.core.errors.RecordingError"
DATAFILE_ERROR = "olvane.caseloom.exceptions.DatafileError"
TRAFFIC_ERROR = "pelorin.harness.exceptions.PelorinTgnError"
YAML_ERROR = "olvane.utils.yaml.checked.YamlFileError"
# the readers: how each is called on the file `path` (in a fresh interpreter), its error class (its
# module and name) and how its errors name the file
READERS = {
    "testbed": ("from olvane.topology import loader; loader.load(path)", TESTBED_ERROR,
                "Testbed file {path}"),
    "recording": ("from wirelet.kinds.replay import load_recording; load_recording(path)",
                  RECORDING_ERROR, "Recording {path}"),
    "trigger-datafile": ("from pelorin.harness.datafile.loader import TriggerdatafileLoader\n"
                         "TriggerdatafileLoader().load(path)", DATAFILE_ERROR, "Datafile '{path}'"),
    "mapping-datafile": ("from pelorin.harness.datafile.loader import MappingdatafileLoader\n"
                         "MappingdatafileLoader().load(path)", DATAFILE_ERROR, "Datafile '{path}'"),
    "pts-datafile": ("from pelorin.harness.datafile.loader import PtsdatafileLoader\n"
                     "PtsdatafileLoader().load(path)", DATAFILE_ERROR, "Datafile '{path}'"),
    "configuration": ("os.environ['OLVANE_CONFIGURATION'] = path\n"
                      "from olvane import configuration; configuration.get('a.b')",
                      YAML_ERROR, "Configuration file {path}"),
    "step-debug": ("from olvane.caseloom.steps import Steps; Steps.init(stepDebugFile=path)",
                   YAML_ERROR, "Step debug file '{path}'"),
    "pause-on": ("from olvane.caseloom.utils.pause import PauseOnPhrase; PauseOnPhrase.init(pause_on=path)",
                 YAML_ERROR, "pause_on file '{path}'"),
    "traffic-configuration": ("from pelorin.libs.trafficgen import TrafficGenerator\n"
                              "TrafficGenerator(config=path).connect()", TRAFFIC_ERROR,
                              "Traffic configuration file {path!r}"),
    "index-yaml": ("from pelorin import indexread; indexread.yaml_to_json(path)", YAML_ERROR,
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
        print(json.dumps([type(e).__module__ + "." + type(e).__qualname__, str(e)]))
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
    (DEEP, "nests its items too deeply to be loaded: more than 100 levels at line 1, column 101"),
], ids=["billion-laughs", "too-deep"])
@pytest.mark.parametrize("kind", sorted(READERS))
def test_a_hostile_document_is_refused_at_once_naming_the_file_and_the_limit(tmp_path, kind, content, limit):
    path = str(tmp_path / "hostile.yaml")
    with open(path, "w") as fh:
        fh.write(content)
    error, text = read_in_a_fresh_interpreter(kind, path)
    assert error == READERS[kind][1]
    assert READERS[kind][2].format(path=path) in text and limit in text


def error_class(dotted):
    """The class of the dotted name "module.Class"."""
    module, name = dotted.rsplit(".", 1)
    return getattr(importlib.import_module(module), name)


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
    with pytest.raises(error_class(READERS[kind][1])) as err:
        _call(kind, path, monkeypatch)
    assert type(err.value) is error_class(READERS[kind][1])
    variable = "OLVANE_TESTBED_MAX_SIZE" if kind == "testbed" else "OLVANE_YAML_MAX_SIZE"
    assert str(err.value).startswith(READERS[kind][2].format(path=path) + " is larger than 1024 bytes")
    assert "set the environment variable %s to a larger size" % variable in str(err.value)


WAIT = 60  # seconds: far more than opening a file takes, even on a loaded machine


@contextlib.contextmanager
def nobody_waits_on(fifo):
    """Runs the block, and fails when something in it waited for a writer of the FIFO `fifo`: such
    a reader is let go after WAIT seconds (a writer opens the FIFO and closes it at once), so that
    it fails its test, by name, instead of stalling the run."""
    done, let_go = threading.Event(), []

    def watch():
        bound = WAIT
        while not done.wait(bound):
            bound = 1
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:  # no reader has it open
                continue
            let_go.append(fifo)
    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
    assert not let_go, "the FIFO %s was waited on for a writer" % fifo


@pytest.mark.parametrize("kind", sorted(READERS))
def test_a_fifo_is_refused_as_what_it_is_without_waiting_for_a_writer(tmp_path, kind, monkeypatch):
    path = str(tmp_path / "pipe.yaml")
    os.mkfifo(path)
    # the step debug file and pause_on look before they read: they say it as a ValueError
    expected = ValueError if kind in ("step-debug", "pause-on") else error_class(READERS[kind][1])
    with nobody_waits_on(path), pytest.raises(expected) as err:
        _call(kind, path, monkeypatch)
    assert type(err.value) is expected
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
    with nobody_waits_on(str(tmp_path / "rec.yaml")), \
            pytest.raises(TestbedLoadError, match="recording %s is not a regular file \\(a FIFO\\)$"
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
# each limit exactly at it and one past it

def depth_of(data):
    """How many lists and mappings deep `data` goes (a scalar: 0)."""
    deepest, todo = 0, [(data, 0)]
    while todo:
        value, above = todo.pop()
        if isinstance(value, (list, dict)):
            deepest = max(deepest, above + 1)
            todo.extend((v, above + 1) for v in (value.values() if isinstance(value, dict) else value))
    return deepest


# documents `levels` deep, and where the 101st level of each starts
NESTINGS = {
    "flow-lists": (lambda n: "[" * n + "]" * n + "\n", "line 1, column 101"),
    "flow-mappings": (lambda n: "{k: " * n + "v" + "}" * n + "\n", "line 1, column 401"),
    "block-lists": (lambda n: "- " * n + "x\n", "line 1, column 201"),
    "block-mappings": (lambda n: "".join(" " * i + "k:\n" for i in range(n - 1)) + " " * (n - 1) + "k: v\n",
                       "line 101, column 101"),
    # 1 level for the top mapping, n - 61 lists, and the 60 lists of the anchor inside the last one
    "through-an-alias": (lambda n: "a: &a " + "[" * 60 + "]" * 60 + "\nb: " + "[" * (n - 61) + "*a"
                         + "]" * (n - 61) + "\n", "line 2, column 44 (through the alias *a)"),
}


@pytest.mark.parametrize("kind", sorted(NESTINGS))
def test_a_hundred_levels_load_and_a_hundred_and_one_are_refused_where_they_start(tmp_path, kind):
    from olvane.utils.yaml import YamlFileError, load_file
    nested, where = NESTINGS[kind]
    path = tmp_path / "deep.yaml"
    path.write_text(nested(100))
    assert depth_of(load_file(str(path))) == 100
    path.write_text(nested(101))
    with pytest.raises(YamlFileError) as err:
        load_file(str(path))
    assert str(err.value) == "YAML file %s nests its items too deeply to be loaded: more than 100 levels " \
        "at %s" % (path, where)
    assert err.value.reason == "depth"


@pytest.mark.parametrize("text, where", [
    ("[" * 150 + "]" * 150, "line 1, column 101"),
    ("[" * 1500, "line 1, column 101"),
    ("[" * 100000 + "]" * 100000, "line 1, column 101"),
    ("- " * 1500 + "x", "line 1, column 201"),
    ("{k: " * 5000 + "v" + "}" * 5000, "line 1, column 401"),
    ("x: [" + "a, " * 2000 + "[" * 1500, "line 1, column 6103"),
    ("a: 1\nb: 2\nc: " + "[" * 5000, "line 3, column 103"),
    ("\ufeffx: [" + "[" * 1500, "line 1, column 103"),
    ("a: \u00e9\r\nb: \U0001f600\r\nc: [" + "[" * 1500, "line 3, column 103"),
    ("a: &a " + "[" * 60 + "]" * 60 + "\nb: " + "[" * 45 + "*a, " + "[" * 2000,
     "line 2, column 49 (through the alias *a)"),
    ("a: &a " + "[" * 60 + "]" * 60 + "\nb: " + "[" * 35 + "*a, " + "[" * 2000, "line 2, column 107"),
], ids=["150-brackets", "1500-unclosed", "100000-brackets", "1500-dashes", "5000-braces", "after-2000-items",
        "third-line", "byte-order-mark",
        "crlf-and-wide-characters", "alias-on-a-long-line", "past-an-alias-on-a-long-line"])
def test_a_long_line_nested_too_deeply_is_refused_where_the_101st_level_starts(text, where):
    from olvane.utils.yaml import YamlFileError, load_text
    with pytest.raises(YamlFileError) as err:
        load_text(text + "\n")
    assert str(err.value) == "YAML file <text> nests its items too deeply to be loaded: more than 100 " \
        "levels at " + where


def sized(head, size):
    """The YAML text `head` and a comment, `size` bytes in all."""
    return head + "#" + "x" * (size - len(head) - 2) + "\n"


@pytest.mark.parametrize("reader, settings, size, variable", [
    ("yaml", {"OLVANE_YAML_MAX_SIZE": "64"}, 64, "OLVANE_YAML_MAX_SIZE"),
    ("yaml", {"OLVANE_YAML_MAX_SIZE": "1k"}, 1024, "OLVANE_YAML_MAX_SIZE"),
    ("yaml", {}, 16 * 1024 * 1024, "OLVANE_YAML_MAX_SIZE"),
    ("testbed", {"OLVANE_TESTBED_MAX_SIZE": "100", "OLVANE_YAML_MAX_SIZE": "64M"}, 100,
     "OLVANE_TESTBED_MAX_SIZE"),
    ("testbed", {"OLVANE_YAML_MAX_SIZE": "100"}, 100, "OLVANE_TESTBED_MAX_SIZE"),
    ("testbed", {}, 16 * 1024 * 1024, "OLVANE_TESTBED_MAX_SIZE"),
], ids=["bytes", "kilobytes", "default", "testbed-setting", "general-setting-for-a-testbed",
        "testbed-default"])
def test_a_file_of_exactly_the_size_limit_loads_and_one_byte_more_is_refused(tmp_path, monkeypatch, reader,
                                                                             settings, size, variable):
    from olvane.topology.exceptions import TestbedLoadError
    from olvane.utils.yaml import YamlFileError, load_file
    for name in ("OLVANE_YAML_MAX_SIZE", "OLVANE_TESTBED_MAX_SIZE"):
        monkeypatch.delenv(name, raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    path = tmp_path / "sized.yaml"
    if reader == "yaml":
        load, error, head, noun = (lambda: load_file(str(path))), YamlFileError, "YAML file", "YAML file"
        document = "a: 1\n"
    else:
        load, error = (lambda: loader.load(str(path))), TestbedLoadError
        head, noun = "Testbed file", "testbed file"
        document = "devices: {R1: {os: linux, connections: {cli: {protocol: local}}}}\n"
    path.write_text(sized(document, size))
    assert path.stat().st_size == size
    loaded = load()
    assert loaded == {"a": 1} if reader == "yaml" else list(loaded.devices) == ["R1"]
    path.write_text(sized(document, size + 1))
    with pytest.raises(error) as err:
        load()
    assert str(err.value) == "%s %s is larger than %d bytes, the largest %s loaded; set the environment " \
        "variable %s to a larger size (such as 64M) to load it" % (head, path, size, noun, variable)


def expanding(own, total):
    """A document written with `own` items (lists and scalars) that its aliases expand to `total`:
    a list of an anchored list of 99 items, an anchored scalar, aliases of both, and scalars."""
    aliases_of_list, aliases_of_scalar = divmod(total - own, 99)
    lines = ["- &a [%s]" % ", ".join(["x"] * 98), "- &s y"]
    lines += ["- *a"] * aliases_of_list + ["- *s"] * aliases_of_scalar + ["- z"] * (own - 101)
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("own, allowed", [
    (20000, 2000000),  # 100 times its own items
    (101, 1000000),    # a small document: a million items
], ids=["a-hundred-times-its-items", "a-million-items"])
def test_aliases_expanding_a_document_to_exactly_its_limit_load_and_one_item_more_is_refused(tmp_path, own,
                                                                                           allowed):
    from olvane.utils.yaml import YamlFileError, load_file
    path = tmp_path / "aliases.yaml"
    path.write_text(expanding(own, allowed))
    data = load_file(str(path))
    assert data[0] == ["x"] * 98 and data[2] is data[0]
    assert len(data) + sum(len(item) for item in data if isinstance(item, list)) + 1 == allowed
    path.write_text(expanding(own, allowed + 1))
    with pytest.raises(YamlFileError) as err:
        load_file(str(path))
    assert str(err.value) == "YAML file %s: its aliases of the anchor 'a' (line 1, column 3) expand it to " \
        "more than %d items, far beyond the %d items it is written with; it is not loaded" \
        % (path, allowed, own)
    assert err.value.reason == "aliases" and err.value.item == "a"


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
