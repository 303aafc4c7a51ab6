"""`pelorin create trigger` and `pelorin create parser` write projects that work: every name they
accept gives Python files that compile, a name that cannot give them is refused with one line, and
the trigger project's own README steps run on the example testbed."""

import importlib.util
import keyword
import os
import re
import shutil
import string
import subprocess
import sys

import pytest

from pelorin.cli.commands import mintact, mintread

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")
ALPHABET = string.ascii_letters + string.digits + "_.-"
KEYWORDS = sorted(set(keyword.kwlist) | set(keyword.softkwlist))


@pytest.fixture
def create(monkeypatch, tmp_path, capsys):
    """Run a create subcommand in a scratch directory with every value on the command line.
    Returns (exit status, the error lines, {relative path: text} of the files written)."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", ["/usr/bin/pelorin"])

    def run(cls, *argv):
        command = cls(prog="pelorin create " + cls.name)
        try:
            command.run(command.parser.parse_args(list(argv)))
            status = 0
        except SystemExit as e:
            status = e.code
        errors = [line for line in capsys.readouterr().err.splitlines() if ": error: " in line]
        written = {}
        for d, _, files in os.walk(tmp_path):
            for f in files:
                path = os.path.join(d, f)
                with open(path, encoding="utf-8") as fh:
                    written[os.path.relpath(path, tmp_path)] = fh.read()
        return status, errors, written

    return run


def trigger(create, name, action="Add", undo="Remove"):
    # "--option=value": a value may start with "-"
    return create(mintact.Mintact, "--trigger-name=" + name, "--action=" + action, "--undo-action=" + undo)


def parser(create, name, os_name="moraine"):
    return create(mintread.Mintread, "--parser-name=" + name, "--os=" + os_name)


def assert_compiles(written):
    sources = {path: text for path, text in written.items() if path.endswith(".py")}
    assert sources
    for path, text in sources.items():
        compile(text, path, "exec")


def load(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def assert_refused(result, option, why):
    status, errors, written = result
    assert status == 2
    assert len(errors) == 1 and errors[0].startswith("pelorin create")
    assert "argument %s: invalid value" % option in errors[0] and why in errors[0], errors
    assert written == {}


@pytest.mark.parametrize("char", list(ALPHABET))
def test_every_accepted_character_inside_a_name_gives_files_that_compile(create, tmp_path, char):
    status, errors, written = trigger(create, "Trig%sger" % char, "Ac%st" % char, "Un%sdo" % char)
    assert (status, errors) == (0, [])
    assert_compiles(written)
    # the trigger class has its four test sections, one per action and check
    module = load(tmp_path / ("Trig%sger" % char) / "trigger.py", "generated_trigger_%d" % ord(char))
    cls = getattr(module, "Trig%sger" % char.replace("-", "_").replace(".", "_"))
    methods = ["ac%st" % char, "verify_ac%st" % char, "un%sdo" % char, "verify_un%sdo" % char]
    assert all(callable(getattr(cls, m.replace("-", "_").replace(".", "_").lower())) for m in methods)

    status, errors, written = parser(create, "Show%sThing" % char)
    assert (status, errors) == (0, [])
    assert_compiles(written)


@pytest.mark.parametrize("char", list(ALPHABET))
def test_a_name_starting_with_any_character(create, char):
    """A leading '.' or '-' is no usable file name and a leading digit no Python name: those are refused;
    every other start gives files that compile."""
    runs = [("--trigger-name", lambda: trigger(create, char + "Trig")),
            ("--action", lambda: trigger(create, "Trig", action=char + "act")),
            ("--parser-name", lambda: parser(create, char + "Show"))]
    for option, run in runs:
        status, errors, written = run()
        if char in ".-":
            assert_refused((status, errors, written), option, "do not start with '.' or '-'")
        elif char in string.digits:
            assert_refused((status, errors, written), option, "which starts with a digit")
        else:
            assert (status, errors) == (0, [])
            assert_compiles(written)
        for entry in os.listdir("."):
            shutil.rmtree(entry)


@pytest.mark.parametrize("role", ["--trigger-name", "--action", "--undo-action", "--parser-name"])
@pytest.mark.parametrize("word", KEYWORDS)
def test_python_keywords_never_give_a_file_that_does_not_compile(create, word, role):
    if role == "--parser-name":
        result = parser(create, word)
    else:
        values = {"--trigger-name": "TriggerK", "--action": "Add", "--undo-action": "Remove"}
        values[role] = word
        result = trigger(create, values["--trigger-name"], values["--action"], values["--undo-action"])
    # class names keep their case, method names are in lower case
    name = word if role in ("--trigger-name", "--parser-name") else word.lower()
    if keyword.iskeyword(name):
        assert_refused(result, role, "which is a Python keyword")
    else:
        status, errors, written = result
        assert (status, errors) == (0, [])
        assert_compiles(written)


@pytest.mark.parametrize("argv, option, why", [
    (["Trigger", "class", "Remove"], "--action", "gives the Python method name 'class', which is a Python keyword"),
    (["Trigger", "1st", "Remove"], "--action", "gives the Python method name '1st', which starts with a digit"),
    (["9Trigger", "Add", "Remove"], "--trigger-name", "class name '9Trigger', which starts with a digit"),
    # two tests of one name: the second would silently replace the first
    (["Trigger", "Add", "add"], "--undo-action", "--action 'Add' gives the method 'add' too"),
    (["Trigger", "Add-On", "add.on"], "--undo-action", "--action 'Add-On' gives the method 'add_on' too"),
    (["Trigger", "Add", "verify_add"], "--undo-action", "--action 'Add' gives the method 'verify_add' too"),
    # the template's own setup section, and what every trigger inherits
    (["Trigger", "prerequisites", "Remove"], "--action", "the template's method 'prerequisites'"),
    (["Trigger", "Add", "failed"], "--undo-action", "the base class Trigger already has ('failed')"),
    (["Trigger", "__init__", "Remove"], "--action", "the base class Trigger already has ('__init__')"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_trigger_names_that_cannot_give_a_working_class_are_refused(create, argv, option, why):
    assert_refused(trigger(create, *argv), option, why)


@pytest.mark.parametrize("name, cls", [("Trigger-Dash", "Trigger_Dash"), ("Trigger.Dot", "Trigger_Dot"),
                                       ("_9Trigger", "_9Trigger")])
def test_dashes_and_dots_become_underscores_in_the_class_name(create, name, cls):
    status, errors, written = trigger(create, name)
    assert (status, errors) == (0, [])
    assert "class %s(Trigger):" % cls in written[os.path.join(name, "trigger.py")]
    assert "class: trigger.%s\n" % cls in written[os.path.join(name, "trigger_datafile.yaml")]


def test_a_refused_answer_at_the_prompt_is_asked_again(create, monkeypatch, caplog):
    answers = iter(["class", "9x", "Add", "add", "Remove"])
    shown = []
    monkeypatch.setattr("builtins.input", lambda prompt="": shown.append(prompt) or next(answers))
    status, errors, written = create(mintact.Mintact, "--trigger-name", "TriggerP")
    assert (status, errors) == (0, [])
    assert len(shown) == 5
    refused = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
    assert len(refused) == 3
    assert "Invalid action 'class'" in refused[0] and "keyword" in refused[0]
    assert "Invalid undo action 'add'" in refused[2] and "--action 'Add'" in refused[2]
    code = written[os.path.join("TriggerP", "trigger.py")]
    assert "def add(self, uut):" in code and "def remove(self, uut):" in code


def test_the_parser_project_parses_its_recorded_output(create, tmp_path):
    status, errors, written = parser(create, "Show-Clock.Now", "moraine")
    assert (status, errors) == (0, [])
    module = load(tmp_path / "Show-Clock.Now" / "moraine.py", "generated_parser")
    recorded = written[os.path.join("Show-Clock.Now", "tests", "output.txt")]
    parsed = module.Show_Clock_Now(device=None).parse(output=recorded)
    assert parsed == {"lines": {1: {"text": "first line of the recorded output"}, 2: {"text": "second line"}}}


def test_the_program_refuses_a_name_with_its_usage_and_one_line(tmp_path):
    proc = subprocess.run([PELORIN, "create", "parser", "--parser-name", "9Show", "--os", "moraine"],
                          cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 2
    assert "\nusage: pelorin create parser" in proc.stderr
    errors = [line for line in proc.stderr.splitlines() if ": error: " in line]
    assert errors == ["pelorin create parser: error: argument --parser-name: invalid value '9Show' (it gives the "
                      "Python class name '9Show', which starts with a digit)"]
    assert "Traceback" not in proc.stderr and os.listdir(tmp_path) == []


def test_the_trigger_readme_steps_run_on_the_example_testbed(tmp_path):
    """In a directory with the example testbed, create a trigger and follow its README word for word."""
    work = tmp_path / "work"
    work.mkdir()
    os.symlink(os.path.join(ROOT, "examples"), work / "examples")
    env = dict(os.environ, PATH=os.path.dirname(PELORIN) + os.pathsep + os.environ.get("PATH", ""))
    env.pop("PYTHONPATH", None)
    made = subprocess.run([PELORIN, "create", "trigger", "--trigger-name", "Trigger-Shut.Loopback", "--action",
                           "Shut", "--undo-action", "NoShut"], cwd=str(work), env=env, capture_output=True,
                          text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    readme = (work / "Trigger-Shut.Loopback" / "README.md").read_text()
    steps = re.findall(r"^```sh\n(.*?)^```", readme, re.M | re.S)
    assert steps
    for step in steps:
        proc = subprocess.run(["bash", "-euo", "pipefail", "-c", step], cwd=str(work), env=env,
                              capture_output=True, text=True, timeout=300)
        assert "Traceback" not in proc.stdout + proc.stderr
        # the trigger ran on the testbed's device; with nothing written yet nothing passed, and
        # the run says so, as the README does
        assert proc.returncode == 1, proc.stdout + proc.stderr
        assert "status 1" in readme
        assert re.search(r"^Trigger_Shut_Loopback\.R1 +SKIPPED$", proc.stdout, re.M), proc.stdout
        assert re.search(r"^  prerequisites +SKIPPED$", proc.stdout, re.M)
        assert ("section 'prerequisites' of Trigger_Shut_Loopback in trigger.py is not written yet: write "
                "there what the trigger needs to learn and check before Shut") in proc.stdout
        assert re.search(r"^  Task-\d+  pelorin_testscript\.py  SKIPPED$", proc.stdout, re.M)
        assert not re.search(r"^\s*\S+ +PASSED$", proc.stdout.split("Trigger_Shut_Loopback.R1", 1)[1].split(
            "common_cleanup")[0], re.M)


UNWRITTEN = {
    "shut": "write there how to Shut on the device",
    "verify_shut": "write there how to check the device after Shut",
    "noshut": "write there how to NoShut, putting the device back as it was",
    "verify_noshut": "write there how to check that the device is back as it was after NoShut",
}


@pytest.mark.parametrize("written, result", [
    (["prerequisites"], "FAILED"),
    (["prerequisites", "shut", "verify_shut"], "FAILED"),
    (["prerequisites", "shut", "verify_shut", "noshut"], "FAILED"),
    (["prerequisites", "shut", "verify_shut", "noshut", "verify_noshut"], "PASSED"),
], ids=["prerequisites-only", "action-and-its-check", "all-but-the-last-check", "all"])
def test_a_trigger_with_a_section_still_unwritten_does_not_pass(tmp_path, written, result):
    """Each section the user has not written yet fails, naming itself, trigger.py and what to write;
    only a trigger whose every section is written can pass."""
    env = dict(os.environ, PATH=os.path.dirname(PELORIN) + os.pathsep + os.environ.get("PATH", ""))
    env.pop("PYTHONPATH", None)
    made = subprocess.run([PELORIN, "create", "trigger", "--trigger-name", "TriggerShutLoopback",
                           "--action", "Shut", "--undo-action", "NoShut"],
                          cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    path = tmp_path / "TriggerShutLoopback" / "trigger.py"
    code = path.read_text()
    for section in written:
        # the section's body written: its call that says it is not, replaced by a check
        code, count = re.subn(r"self\.(failed|skipped)\(\"section '%s' .*?\"\)\n" % section,
                              "assert uut.is_connected()\n", code, flags=re.S)
        assert count == 1, section
    path.write_text(code)
    proc = subprocess.run([PELORIN, "run", "TriggerShutLoopback/job.py", "--testbed-file",
                           os.path.join(ROOT, "examples", "testbed.yaml"), "--runinfo-dir", "runs"],
                          cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=300)
    assert "Traceback" not in proc.stdout + proc.stderr
    assert proc.returncode == (0 if result == "PASSED" else 1), proc.stdout + proc.stderr
    assert re.search(r"^TriggerShutLoopback\.R1 +%s$" % result, proc.stdout, re.M), proc.stdout
    assert re.search(r"^Result of the run +%s$" % result, proc.stdout, re.M)
    for section, what in UNWRITTEN.items():
        if section in written:
            assert re.search(r"^  %s +PASSED$" % section, proc.stdout, re.M), section
        else:
            assert re.search(r"^  %s +FAILED\n    reason: section '%s' of TriggerShutLoopback in trigger\.py "
                             r"is not written yet: %s$" % (section, section, re.escape(what)),
                             proc.stdout, re.M), section
