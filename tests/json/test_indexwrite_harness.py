"""The trigger and verification index builder."""

import logging

import pytest
import yaml

from pelorin.json import indexwrite
from pelorin.json.indexwrite import MakeTriggersVerifications

SLEEP = '''\
    class TriggerSleep:
        """Sleep on %s."""
        schema = {"seconds": int}
'''


@pytest.fixture
def harness(library, env, tmp_path, monkeypatch):
    """A trigger library, and a writer of the harness datafiles that `datafile` finds."""
    name = library({
        "__init__.py": "",
        "sdk/__init__.py": "",
        "sdk/triggers/__init__.py": "",
        "sdk/triggers/sleep.py": SLEEP % "every system",
        "sdk/triggers/os_a/__init__.py": "",
        "sdk/triggers/os_a/sleep.py": SLEEP % "os_a",
        "sdk/triggers/os_a/pingo/__init__.py": "",
        "sdk/triggers/os_a/pingo/sleep.py": SLEEP % "os_a pingo",
        "sdk/triggers/os_a/ab/__init__.py": "",
        "sdk/triggers/os_a/abc/__init__.py": "",
        "sdk/triggers/os_a/abc/sleep.py": SLEEP % "os_a abc",
        "sdk/triggers/os_a/other/__init__.py": "",
        "sdk/triggers/os_a/other/sleep.py": "class Unrelated:\n    pass\n",
        "sdk/triggers/tests/sleep.py": "raise RuntimeError('never imported')\n",
        "sdk/triggers/os_a/tests/sleep.py": "raise RuntimeError('never imported')\n",
        "sdk/contrib/__init__.py": "",
        "sdk/contrib/triggers/__init__.py": "",
        "sdk/contrib/triggers/x.py": "class TriggerX:\n    __description__ = 'Described.'\n",
    })
    files = tmp_path / "harness"
    monkeypatch.setattr(indexwrite, "datafile", lambda mode, file: str(files / mode / file))

    def write(mode, file, content):
        (files / mode).mkdir(parents=True, exist_ok=True)
        (files / mode / file).write_text(yaml.safe_dump(content, sort_keys=False))

    def build(kind, extra_yamls=(), style="github", link="L/{branch}/", **entry):
        values = {"root": name + ".sdk", "yaml": "main.yaml", "mod_name": "sdk",
                  "url": {"link": link, "branch": "main", "style": style}}
        if extra_yamls:
            values["extra_yamls"] = list(extra_yamls)
        values.update(entry)
        path = tmp_path / "build.yaml"
        path.write_text(yaml.safe_dump({"root_directories": {"lib": values}}))
        return MakeTriggersVerifications(str(path), kind)

    return type("Harness", (), {"name": name, "checkout": env.checkout, "write": staticmethod(write),
                                "build": staticmethod(build)})


def sleep_source(h):
    return {"class": h.name + ".sdk.triggers.sleep.TriggerSleep"}


def test_tests_trigger_index(harness, caplog):
    # This test's own directory name holds "tests": only directories below the module's count.
    h = harness
    h.write("trigger", "main.yaml", {
        "extends": "base.yaml",
        "order": ["source"],
        "nothing": None,
        "TriggerSleep": {"source": sleep_source(h), "groups": ["g"]},
        "TriggerGone": {"source": {"class": h.name + ".sdk.triggers.gone.TriggerGone"}},
        "TriggerContrib": {"source": {"class": "contrib.triggers.x.TriggerX", "pkg": h.name + ".sdk"}},
    })
    h.write("trigger", "os_b", {"TriggerSleep": {"groups": ["b"]},
                                "TriggerContrib": {"doc": "Own doc.", "url": "ignored", "contribute": False}})
    h.write("trigger", "os_a", {"TriggerSleep": {"groups": ["a"]}})
    made = h.build("triggers", extra_yamls=["os_b", "os_a"])
    with caplog.at_level(logging.INFO, logger="pelorin.json.indexwrite"):
        made.make()
    assert caplog.messages == ["Learning 'lib'", "'extends' is missing 'source'",
                               "'order' is missing 'source'", "'nothing' is missing 'source'"]

    def token(where, path):
        return {"doc": "Sleep on %s." % where, "source": sleep_source(h), "schema": "{'seconds': <class 'int'>}",
                "url": "L/main/sdk/triggers/%s" % path, "groups": []}

    out = made.output
    assert out["testcases"] == ["TriggerSleep", "TriggerContrib"]
    assert out["tokens"] == ["os_a", "abc", "pingo", "os_b"]
    sleep = out["TriggerSleep"]
    assert sleep["top"] == {
        "doc": "Sleep on every system.", "source_old": h.name + "/sdk/triggers/sleep.py", "contribute": False,
        "url": "L/main/sdk/triggers/sleep.py", "schema": "{'seconds': <class 'int'>}", "source": sleep_source(h)}
    # Siblings ab and abc never mix: abc is filed under its own name only.
    assert sleep["os_a"] == {**token("os_a", "os_a/sleep.py"), "groups": ["a"],
                             "abc": token("os_a abc", "os_a/abc/sleep.py"),
                             "pingo": token("os_a pingo", "os_a/pingo/sleep.py")}
    assert sleep["os_b"] == {"doc": "", "source": sleep_source(h), "groups": ["b"], "contribute": False,
                             "url": "L/main/sdk/triggers/sleep.py"}
    contrib = out["TriggerContrib"]
    assert contrib["top"]["contribute"] is True and contrib["top"]["doc"] == "Described."
    assert "schema" not in contrib["top"]
    # A platform record links to its own testcase's file, whatever record was built last.
    assert contrib["os_b"] == {"doc": "Own doc.", "source": contrib["top"]["source"], "groups": [],
                               "contribute": False, "url": "L/main/sdk/contrib/triggers/x.py"}
    assert "TriggerGone" not in out


@pytest.mark.parametrize("style, link, url", [
    ("github", "L/{branch}/", "L/main/sdk/triggers/sleep.py"),
    ("bitbucket", "L/{branch}/", "L/{branch}/sdk/triggers/sleep.pymain"),
])
def test_top_link_styles(harness, style, link, url):
    harness.write("trigger", "main.yaml", {"T": {"source": sleep_source(harness)}})
    made = harness.build("triggers", style=style, link=link)
    made.make()
    assert made.output["T"]["top"]["url"] == url


def test_template_entry_documents_its_command_class(harness):
    h = harness
    template = {"class": "pelorin.harness.base.Template"}
    h.write("verification", "main.yaml", {
        "V": {"source": template, "cmd": {"class": "triggers.sleep.TriggerSleep", "pkg": h.name + ".sdk"}},
        "W": {"source": template, "cmd": {"pkg": h.name}},
    })
    made = h.build("verifications")
    made.make()
    assert made.output["testcases"] == ["V"]
    assert made.output["V"]["top"]["doc"] == "Sleep on every system."
    assert made.output["V"]["top"]["source"] == template
    assert made.output["V"]["os_a"]["source"] == template


def test_verification_platform_entries(harness):
    h = harness
    h.write("verification", "main.yaml", {"V": {"source": sleep_source(h)}})
    h.write("verification", "os_a", {"V": {"groups": ["ga"], "extra": 1}})
    made = h.build("verifications", extra_yamls=["os_a"])
    made.make()
    record = made.output["V"]["os_a"]
    assert (record["groups"], record["extra"], record["url"]) == (["ga"], 1, "L/main/sdk/triggers/os_a/sleep.py")

    h.write("verification", "os_b", {"V": {"groups": []}})
    made = h.build("verifications", extra_yamls=["os_b"])
    with pytest.raises(Exception, match="\n  The os_b verification_datafile cannot have 'V'.\n  Details: "
                                        "The parser used by 'V' does not exist for os_b\n"):
        made.make()

    h.write("verification", "main.yaml", {"Gone": {"source": {"class": h.name + ".sdk.triggers.sleep.Gone"}}})
    h.write("verification", "os_b", {"Gone": {}})
    made = h.build("verifications", extra_yamls=["os_b"])
    with pytest.raises(Exception, match="The class used for 'Gone' does not exist."):
        made.make()


@pytest.mark.parametrize("content, entry, error, match", [
    ({"T": {"source": {"class": "NoDots"}}}, {}, ValueError, "NoDots"),
    ({"T": {"source": sleep_source}}, {"url": {"link": "L", "branch": "b", "style": "GitHub"}}, ValueError,
     "'GitHub'"),
    ({"T": {"source": sleep_source}}, {"mod_name": ""}, ValueError, "empty separator"),
    ({"tokens": {"source": sleep_source}}, {}, ValueError, "'tokens'"),
    (["T"], {}, TypeError, "mapping"),
], ids=["class-without-module", "style-case", "empty-mod-name", "reserved-name", "not-a-mapping"])
def test_build_errors(harness, content, entry, error, match):
    if isinstance(content, dict):
        content = {k: {"source": v["source"](harness) if callable(v["source"]) else v["source"]}
                   for k, v in content.items()}
    harness.write("trigger", "main.yaml", content)
    with pytest.raises(error, match=match):
        harness.build("triggers", **entry).make()


@pytest.mark.parametrize("type_, mode", [
    ("triggers", "trigger"), ("verifications", "verification"), ("trigger", "verification"),
    ("Triggers", "verification"),
])
def test_construction(tmp_path, type_, mode):
    path = tmp_path / "d.yaml"
    path.write_text("")
    made = MakeTriggersVerifications(path, type_=type_)
    assert (made.type_, made.mode, made.datafile) == (type_, mode, None)
    assert made.output == {"tokens": [], "testcases": []}
    # An empty build datafile is no index, for this builder as for every other.
    with pytest.raises(TypeError, match="the build datafile must hold a mapping with 'root_directories', not NoneType"):
        made.make()
    assert made.output == {"tokens": [], "testcases": []}
    path.write_text("other: 1\n")
    made = MakeTriggersVerifications(path, type_=type_)
    made.make()
    assert made.output == {"tokens": [], "testcases": []}


@pytest.mark.parametrize("l1, l2, diff", [
    (["a", "b"], ["a", "b", "c", "d"], ["c", "d"]),
    (["a", "b"], ["a", "b"], []),
    (["a", "x", "c"], ["a", "y", "c"], ["y"]),
    (["a", "b", "c"], ["a"], [None, None]),
    (["a", "b"], ["b", "a"], ["b", "a"]),
    ([], [], []),
])
def test_find_diff(l1, l2, diff):
    assert MakeTriggersVerifications._find_diff(l1, l2) == diff
    assert MakeTriggersVerifications._find_diff.__doc__ == "Difference between list1 and list2"


@pytest.mark.parametrize("source_old, mod_name, url", [
    ("{extracted}sdk/triggers/os_x/sleep.py", "sdk", "L/main/sdk/triggers/os_x/sleep.py"),
    ("rlib/trig/os_z/sleep.py", "sdk", "L/main/rlib/trig/os_z/sleep.py"),
    ("{checkout}/{name}/old/os_x/sleep.py", "sdk/triggers", "L/main/{name}/old/os_x/sleep.py"),
], ids=["below-the-link-prefix", "relative", "absolute-in-the-library"])
def test_trigger_platform_entry_with_its_own_source(harness, env, source_old, mod_name, url):
    # A relative path names the file below the repository as it stands; an absolute one inside the
    # library but not below the link prefix is named below the library root.
    h = harness
    fill = {"extracted": str(env.checkout / h.name) + "/", "checkout": str(env.checkout), "name": h.name}
    h.write("trigger", "main.yaml", {"T": {"source": sleep_source(h)}})
    h.write("trigger", "os_x", {"T": {"source_old": source_old.format(**fill)}})
    made = h.build("triggers", extra_yamls=["os_x"], mod_name=mod_name)
    made.make()
    assert made.output["T"]["os_x"]["url"] == url.format(**fill)
    assert made.output["tokens"][-1] == "os_x"


@pytest.mark.parametrize("source_old, error, match", [
    ("/build/machine/lib/sleep.py", ValueError,
     "the os_x record of the testcase 'T'.*'/build/machine/lib/sleep.py' is outside the library"),
    (5, TypeError, "source_old of the os_x record of the testcase 'T' must be str, not int"),
], ids=["absolute-outside-the-library", "not-a-text"])
def test_trigger_platform_entry_with_a_source_it_cannot_link(harness, source_old, error, match):
    h = harness
    h.write("trigger", "main.yaml", {"T": {"source": sleep_source(h)}})
    h.write("trigger", "os_x", {"T": {"source_old": source_old}})
    with pytest.raises(error, match=match):
        h.build("triggers", extra_yamls=["os_x"]).make()


def test_missing_module_directory_skips_the_platform_step(harness):
    h = harness
    h.write("verification", "main.yaml", {"V": {"source": {"class": h.name + ".sdk.nowhere.mod.V"}}})
    h.write("verification", "os_a", {"V": {}})
    made = h.build("verifications", extra_yamls=["os_a"])
    made.make()
    assert made.output == {"tokens": [], "testcases": []}


def test_contribute_looks_only_below_the_library_root(library, tmp_path, monkeypatch):
    # The building machine's own directories (here .../contrib/site) never make a testcase contributed.
    site = tmp_path / "contrib" / "site"
    monkeypatch.syspath_prepend(str(site))
    name = library({"__init__.py": "", "triggers/__init__.py": "", "triggers/t.py": "class T:\n    pass\n"},
                   where=site)
    (tmp_path / "trigger").mkdir()
    (tmp_path / "trigger" / "main.yaml").write_text(yaml.safe_dump({"T": {"source": {"class": name + ".triggers.t.T"}}}))
    monkeypatch.setattr(indexwrite, "datafile", lambda mode, file: str(tmp_path / mode / file))
    build = tmp_path / "build.yaml"
    build.write_text(yaml.safe_dump({"root_directories": {"lib": {
        "root": name, "yaml": "main.yaml", "mod_name": name, "url": {"link": "L/", "branch": "b", "style": "github"}}}}))
    made = MakeTriggersVerifications(str(build), "triggers")
    made.make()
    top = made.output["T"]["top"]
    assert (top["contribute"], top["source_old"], top["url"]) == (False, name + "/triggers/t.py", "L/%s/triggers/t.py" % name)


def test_testcase_named_as_the_harness_names_it(harness):
    # `pkg` naming the module and a bare name, as the harness datafiles write it; a function
    # testcase is documented by its docstring.
    h = harness
    h.write("verification", "main.yaml", {
        "V": {"source": {"pkg": h.name + ".sdk.checks", "class": "verify_up"}},
        "W": {"source": {"pkg": h.name + ".sdk.triggers", "class": "sleep.TriggerSleep"}},
    })
    (h.checkout / h.name / "sdk" / "checks.py").write_text("def verify_up(device):\n    'Up.'\n")
    made = h.build("verifications")
    made.make()
    assert made.output["testcases"] == ["V", "W"]
    assert made.output["V"]["top"]["doc"] == "Up."
    assert made.output["W"]["top"]["doc"] == "Sleep on every system."
