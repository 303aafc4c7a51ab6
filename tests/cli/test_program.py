"""The installed `pelorin` program, run as a user runs it: help, bad input, run, shell, create, diff."""

import json
import os
import pickle
import re
import subprocess
import sys

import pytest
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")
PROGRAM_WARNING = ("DeprecationWarning: Starting v20.1, 'pelorin' command is deprecated. All of pelorin's "
                   "subcommands has been moved to olvane. Please use 'olvane' command instead.")
RUN_WARNING = ("DeprecationWarning: Starting v20.1, 'pelorin run' command is deprecated. "
               "Please use 'olvane run pelorin' command instead.")


def environment(home):
    env = dict(os.environ, SKBUILD_EDITABLE_VERBOSE="0", HOME=str(home))
    env.pop("OLVANE_CLI_STYLE", None)
    env.pop("PYTHONWARNINGS", None)
    return env


@pytest.fixture
def pelorin(work, home):
    """Run the installed program in the scratch directory `work`; returns the finished process."""
    def run(*args, stdin="", cwd=None):
        return subprocess.run([PELORIN] + [str(a) for a in args], cwd=str(cwd or work), env=environment(home),
                              input=stdin, capture_output=True, text=True, timeout=300)
    return run


def example(*parts):
    return os.path.join(EXAMPLES, *parts)


# ---------------------------------------------------------------------------------------------
# The program and its help

def test_help_lists_the_commands_in_their_order(pelorin):
    proc = pelorin("--help")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("usage: pelorin <command> [options]\n")
    words = re.findall(r"^    (\w+)  ", proc.stdout, re.M)
    assert words == ["learn", "diff", "parse", "run", "shell", "kelmo", "create"]
    assert "Run 'pelorin <command> --help' for more information on a command." in proc.stdout
    # the program's deprecation notice, once, from the program the user started (not from a
    # library file) and naming a command that exists
    assert proc.stderr.count(PROGRAM_WARNING) == 1
    assert proc.stderr.split(PROGRAM_WARNING)[0] == PELORIN + ":1: "
    assert os.path.exists(os.path.join(os.path.dirname(sys.executable), "olvane"))


def test_add_on_commands_join_the_program(work, home, tmp_path):
    site = tmp_path / "site"
    (site / "pelorin_hello-1.0.dist-info").mkdir(parents=True)
    (site / "pelorin_hello-1.0.dist-info" / "entry_points.txt").write_text(
        "[console_scripts]\nnot-this = pelorin_hello:Hello\n\n"
        "[pelorin.cli.commands]\nhello = pelorin_hello:Hello\n")
    (site / "pelorin_hello.py").write_text(
        "from olvane.cli.base import Command\n\n\n"
        "class Hello(Command):\n"
        "    name = 'hello'\n"
        "    help = 'Say hello'\n\n"
        "    def run(self, args):\n"
        "        print('hello from an add-on')\n")
    env = environment(home)
    env["PYTHONPATH"] = str(site)
    listing = subprocess.run([PELORIN, "--help"], cwd=str(work), env=env, capture_output=True, text=True, timeout=120)
    assert re.findall(r"^    (\w+)  ", listing.stdout, re.M)[-2:] == ["create", "hello"]
    ran = subprocess.run([PELORIN, "hello"], cwd=str(work), env=env, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0 and ran.stdout == "hello from an add-on\n", ran.stderr


@pytest.mark.parametrize("words, title", [
    (["learn"], "usage: pelorin learn"),
    (["diff"], "usage: pelorin diff FOLDER1 FOLDER2"),
    (["parse"], "usage: pelorin parse"),
    (["run"], "Pelorin arguments"),
    (["shell"], "usage: pelorin shell"),
    (["kelmo"], "usage: pelorin kelmo"),
    (["create"], "usage: pelorin create <subcommand>"),
    (["create", "trigger"], "usage: pelorin create trigger"),
    (["create", "parser"], "usage: pelorin create parser"),
    (["create", "testbed"], "usage: pelorin create testbed [source] [arguments]"),
], ids=lambda v: "-".join(v) if isinstance(v, list) else None)
def test_every_command_has_help(pelorin, words, title):
    proc = pelorin(*words, "--help")
    assert proc.returncode == 0, proc.stderr
    assert title in proc.stdout
    assert "Traceback" not in proc.stderr


HELP_PROBE = r'''
import contextlib, io, json, sys
sys.argv = ["/usr/bin/pelorin"] + json.loads(sys.argv[1])
from pelorin.cli.launcher import main
with contextlib.redirect_stdout(io.StringIO()) as out:
    try:
        main()
    except SystemExit:
        pass
print(json.dumps({"help": out.getvalue(), "modules": sorted(sys.modules)}))
'''


@pytest.mark.parametrize("command, module", [("parse", "parser"), ("learn", "learn"), ("kelmo", "kelmo")])
def test_command_help_loads_nothing_only_a_run_needs(work, home, command, module):
    # the help is the command's own, and the device model, the progress bar and the summary box
    # are loaded by a run, not by asking for help
    proc = subprocess.run([sys.executable, "-c", HELP_PROBE, json.dumps([command, "--help"])], cwd=str(work),
                          env=environment(home), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert "usage: pelorin %s" % command in seen["help"] and "--testbed-file" in seen["help"]
    loaded = set(seen["modules"])
    assert "pelorin.cli.commands." + module in loaded
    assert not loaded & {"tqdm", "pelorin.conf.base.device", "pelorin.utils.summary", "wirelet.logs"}


CORE_PROBE = r'''
import json, sys, warnings
with warnings.catch_warnings(record=True):
    import pelorin.cli.launcher as launcher
from olvane.cli.base import Command
result = {}
commands = ["pelorin.cli.commands." + m for m in ("learn", "diff", "parser", "run", "shell", "kelmo", "create")]
listed = launcher.CORE_CMDS
result["subclass_of_command"] = [issubclass(c, Command) for c in listed]
result["words"] = [c.name for c in listed]
result["loaded_by_listing"] = [m for m in commands if m in sys.modules]
real = [getattr(launcher, c.__name__) for c in listed]
result["texts"] = [[c.usage, c.description] == [r.usage, r.description] for c, r in zip(listed, real)]
result["real_is_subclass"] = [issubclass(r, c) for c, r in zip(listed, real)]
made = [c(prog="pelorin " + c.name) for c in listed]
result["isinstance"] = [isinstance(m, c) and isinstance(m, Command) and type(m) is r
                        for m, c, r in zip(made, listed, real)]
result["not_instance"] = [isinstance(object(), c) for c in listed]
result["dir"] = sorted(n for n in dir(launcher) if n.endswith("Command"))
print(json.dumps(result))
'''


def test_listed_commands_are_lazy_commands_that_answer_as_their_classes(work, home):
    """CORE_CMDS lists each command without importing its module; each entry is a Command subclass whose
    texts, instances and subclass tests are those of the command's own class."""
    proc = subprocess.run([sys.executable, "-c", CORE_PROBE], cwd=str(work), env=environment(home),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert seen["loaded_by_listing"] == []
    assert seen["words"] == ["learn", "diff", "parse", "pelorin", "shell", "kelmo", "create"]
    for key in ("subclass_of_command", "texts", "real_is_subclass", "isinstance"):
        assert seen[key] == [True] * 7, key
    assert seen["not_instance"] == [False] * 7
    assert seen["dir"] == sorted(["LearnCommand", "DiffCommand", "ParserCommand", "RunCommand", "ShellCommand",
                                  "KelmoCommand", "CreateCommand"])


def test_run_help_lists_the_harness_options(pelorin):
    proc = pelorin("run", "--help")
    assert proc.returncode == 0, proc.stderr
    # the usage names the program the user typed
    assert proc.stdout.startswith("usage: pelorin run [jobfile] [options]\n")
    assert proc.stderr.startswith(PELORIN + ":1: " + PROGRAM_WARNING + "\n" + PELORIN + ":1: " + RUN_WARNING)
    for group in ("Job runner arguments", "Pelorin arguments", "Python Traffic Generator (TGN) Arguments",
                  "TCL Traffic Generator (TGN) Arguments"):
        assert group + ":" in proc.stdout
    # the program sets the modern option style before anything parses
    assert "--trigger-uids" in proc.stdout and "--testbed-file" in proc.stdout
    assert proc.stderr.count(RUN_WARNING) == 1


def test_python_dash_m_is_the_program(work, home):
    proc = subprocess.run([sys.executable, "-m", "pelorin", "run", "--help"], cwd=str(work), env=environment(home),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "Pelorin arguments:" in proc.stdout
    assert proc.stdout.startswith("usage: pelorin run [jobfile] [options]\n")


# The framework's own program, which the deprecation notices name, offers the same commands; its job
# runner command `olvane run pelorin` is the run command under its framework name
@pytest.mark.parametrize("args, start", [
    (["--help"], "usage: olvane <command> [options]\n"),
    (["run", "--help"], "usage: olvane run <kind> [arguments]\n"),
    (["run", "pelorin", "--help"], "usage: olvane run pelorin [jobfile] [options]\n"),
    (["create", "testbed", "--help"], "usage: olvane create testbed"),
])
def test_the_command_the_notice_names_exists(work, home, args, start):
    olvane = os.path.join(os.path.dirname(sys.executable), "olvane")
    proc = subprocess.run([olvane] + args, cwd=str(work), env=environment(home), capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(start)
    assert "DeprecationWarning" not in proc.stderr
    if args == ["--help"]:
        words = re.findall(r"^    (\w+)  ", proc.stdout, re.M)
        assert sorted(words) == ["create", "diff", "kelmo", "learn", "parse", "run", "shell"]
    if args[:2] == ["run", "pelorin"]:
        assert "Pelorin arguments:" in proc.stdout and "--trigger-uids" in proc.stdout


# ---------------------------------------------------------------------------------------------
# Started from anywhere: any working directory and any PYTHONPATH; its own output only on stdout

def start_dirs(tmp_path):
    """Where users start the program: the repository root, and a directory holding a generated trigger
    project (whose own directory they put on the path)."""
    project = tmp_path / "triggers"
    (project / "TriggerShut").mkdir(parents=True)
    (project / "TriggerShut" / "trigger.py").write_text("from pelorin.harness.base import Trigger\n")
    return {"root": ROOT, "project": str(project)}


@pytest.mark.parametrize("where", ["root", "project"])
@pytest.mark.parametrize("pythonpath", [".", "TriggerShut", "missing:../nowhere:", "/nonexistent/dir"])
def test_starts_with_any_working_directory_and_pythonpath(tmp_path, home, where, pythonpath):
    env = environment(home)
    env.pop("SKBUILD_EDITABLE_VERBOSE", None)
    env["PYTHONPATH"] = pythonpath
    proc = subprocess.run([PELORIN, "--help"], cwd=start_dirs(tmp_path)[where], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    # the help and nothing else on stdout; on stderr the deprecation notice, no build tool
    assert proc.stdout.startswith("usage: pelorin <command> [options]\n")
    assert PROGRAM_WARNING in proc.stderr
    for text in ("Traceback", "cmake", "ninja", "Running"):
        assert text not in proc.stdout + proc.stderr


def test_parse_prints_only_json_on_stdout(work, home):
    """What the program prints on stdout can be piped into a JSON reader."""
    env = environment(home)
    env.pop("SKBUILD_EDITABLE_VERBOSE", None)
    env["PYTHONPATH"] = "."
    proc = subprocess.run(f'"{PELORIN}" parse "show version" --testbed-file "{example("testbed.yaml")}" '
                          f'--devices R1 -q | "{sys.executable}" -m json.tool', shell=True, cwd=str(work), env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert json.loads(proc.stdout)["version"]["hostname"] == "R1"


def test_starts_in_a_removed_working_directory(tmp_path, home):
    gone = tmp_path / "gone"
    gone.mkdir()
    proc = subprocess.run(["bash", "-c", 'cd "$1" && rmdir "$1" && exec "$2" --help', "-", str(gone), PELORIN],
                          env=environment(home), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("usage: pelorin") and "Traceback" not in proc.stderr


@pytest.mark.parametrize("args, status, shown", [
    (["--help"], 0, "usage: pelorin <command> [options]"),
    (["parse", "show version", "--testbed-file", example("testbed.yaml"), "--devices", "R1", "-q"], 0, '"version"'),
    (["create", "trigger", "--trigger-name", "TriggerRO", "--action", "Add", "--undo-action", "Remove"], 1,
     "Unable to create directory at TriggerRO"),
], ids=["help", "parse", "create"])
def test_a_working_directory_without_write_access(home, args, status, shown):
    """/proc takes no new entries, whoever runs the tests: what writes nothing works, what must write
    fails with one error line."""
    proc = subprocess.run([PELORIN] + args, cwd="/proc", env=environment(home), capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == status, proc.stderr
    assert "Traceback" not in proc.stderr
    if status:
        errors = [line for line in proc.stderr.splitlines() if ": error: " in line]
        assert len(errors) == 1 and shown in errors[0]
    else:
        assert shown in proc.stdout


def test_no_built_file_shadows_a_standard_module_in_the_build_tree():
    """A Python process started in the build tree (as its build tool starts them) with "." on its path
    must find the standard library, not a module of ours named like one (warnings, token, ...)."""
    trees = [os.path.join(ROOT, "build", d) for d in os.listdir(os.path.join(ROOT, "build"))] \
        if os.path.isdir(os.path.join(ROOT, "build")) else []
    trees = [t for t in trees if os.path.isfile(os.path.join(t, "CMakeCache.txt"))]
    if not trees:
        pytest.skip("no build tree here")
    for tree in trees:
        shadowing = [f for f in os.listdir(tree) if f.split(".")[0] in sys.stdlib_module_names]
        assert shadowing == [], tree


# ---------------------------------------------------------------------------------------------
# Bad input: 2 and one error line after the usage for a command line that cannot be used, 1 and one
# error line for a failure; never a traceback

@pytest.fixture
def broken_testbed(work):
    path = work / "broken.yaml"
    path.write_text("devices: [unclosed\n")
    os.mkfifo(work / "fifo.yaml")
    return path


BAD = [
    ("no-command", [], 2, None),
    ("unknown-command", ["nosuch"], 2, "unknown command 'nosuch'"),
    ("parse-without-testbed", ["parse", "show version"], 2, "required: --testbed-file"),
    ("parse-missing-testbed", ["parse", "show version", "--testbed-file", "missing.yaml"], 1, "missing.yaml"),
    ("parse-broken-testbed", ["parse", "show version", "--testbed-file", "{broken}"], 1, "broken.yaml"),
    ("learn-without-testbed", ["learn", "interface"], 1, "No --testbed-file provided"),
    ("diff-unknown-option", ["diff", "a", "b", "--bogus"], 2, "unrecognized arguments: --bogus"),
    ("create-trigger-unknown-option", ["create", "trigger", "--bogus", "x"], 2, "unrecognized arguments"),
    ("shell-missing-testbed", ["shell", "--testbed-file", "missing.yaml"], 1, "missing.yaml"),
    ("shell-broken-testbed", ["shell", "--testbed-file", "{broken}"], 1, "broken.yaml"),
    ("shell-missing-pickle", ["shell", "--pickle-file", "missing.pkl", "--no-ipython"], 1, "missing.pkl"),
    # names whose bytes are not UTF-8 (the byte 0xff) are shown with a backslash escape
    ("shell-missing-testbed-not-utf8", ["shell", "--testbed-file", os.fsdecode(b"t\xff.yaml"), "--no-ipython"], 1,
     "Testbed file t\\udcff.yaml cannot be read"),
    ("parse-unknown-device-not-utf8", ["parse", "show version", "--testbed-file", example("testbed.yaml"),
                                       "--devices", os.fsdecode(b"R\xff")], 1,
     "Could not find device 'R\\udcff' in Testbed file"),
    ("run-missing-job", ["run", "missing_job.py"], 1, "Job file 'missing_job.py' does not exist"),
    ("run-without-testbed", ["run", "--trigger-uids", "Or('x')"], 2, "--testbed-file"),
    ("run-missing-testbed", ["run", "--testbed-file", "missing.yaml"], 1,
     "Testbed file missing.yaml cannot be read: No such file or directory"),
    # a FIFO is said to be one, and is never opened (opening it would wait for a writer)
    ("run-fifo-job", ["run", "fifo.yaml"], 1, "Job file 'fifo.yaml' is not a regular file (a FIFO)"),
    ("run-fifo-testbed", ["run", "--testbed-file", "fifo.yaml"], 1,
     "Testbed file fifo.yaml is not a regular file (a FIFO)"),
    ("diff-one-folder", ["diff", "a"], 2, "FOLDER"),
    ("diff-missing-folders", ["diff", "a", "b"], 2, "Output folder 'a' does not exist"),
    ("diff-a-file", ["diff", example("testbed.yaml"), example("testbed.yaml")], 2,
     "Output folder '%s' is not a directory" % example("testbed.yaml")),
    ("diff-bad-exclusion", ["diff", ".", ".", "--exclude", "(x"], 2, "argument --exclude: '(x' is not a valid regex"),
    ("create-nothing", ["create"], 2, "a subcommand is required"),
    ("create-unknown", ["create", "bogus"], 2, "unknown subcommand 'bogus'"),
    ("create-testbed-without-output", ["create", "testbed", "csv"], 2, "required: --output"),
    ("create-testbed-unknown-source", ["create", "testbed", "nosuch", "--output", "t.yaml"], 1,
     "invalid option: nosuch"),
    ("create-testbed-csv-without-inventory", ["create", "testbed", "csv", "--output", "t.yaml"], 1, "--inventory"),
]


@pytest.mark.parametrize("args, status, message", [pytest.param(*case[1:], id=case[0]) for case in BAD])
def test_bad_input_is_one_error_and_the_usage(pelorin, broken_testbed, args, status, message):
    proc = pelorin(*[str(broken_testbed) if a == "{broken}" else a for a in args])
    assert proc.returncode == status, proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr + proc.stdout
    if status == 2:
        assert "usage: pelorin" in proc.stdout + proc.stderr
    if message:
        assert message in proc.stderr
        errors = [line for line in proc.stderr.splitlines() if ": error: " in line]
        assert len(errors) == 1 and errors[0].startswith("pelorin"), proc.stderr


# ---------------------------------------------------------------------------------------------
# The run command's word, chosen from the program's path when its module is imported

NAME_PROBE = r'''
import json, sys, warnings
argv = json.loads(sys.argv[1])
if argv is None:
    del sys.argv
else:
    sys.argv = argv
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    import pelorin.cli.launcher as launcher
    proxy = launcher.CORE_CMDS[3].name
    from pelorin.cli.commands.run import RunCommand
print(json.dumps({"name": RunCommand.name, "run_cmd_name": RunCommand.run_cmd_name, "listed": proxy,
                  "warnings": [str(w.message) for w in seen if "'pelorin run'" in str(w.message)]}))
'''


@pytest.mark.parametrize("argv, name, warned", [
    (["/usr/local/bin/pelorin", "run", "--help"], "run", True),
    (["/usr/local/bin/pelorin", "parse"], "run", False),
    (["/usr/local/bin/pelorin"], "run", False),
    (["/usr/local/bin/pelorin", "RUN"], "run", False),
    (["/usr/local/bin/pelorin", "run "], "run", False),
    (["/usr/local/bin/pelorin", "-v", "run"], "run", False),
    (["pelorin", "run"], "pelorin", False),
    (["/usr/local/bin/pelorin2", "run"], "pelorin", False),
    (["/usr/local/bin/olvane", "run"], "pelorin", False),
    # an embedded interpreter has an empty argument list, or none: not the framework's program, and
    # no failure
    ([], "run", False),
    (None, "run", False),
], ids=lambda v: repr(v) if isinstance(v, list) or v is None else None)
def test_run_command_word_follows_the_program_path(work, home, argv, name, warned):
    proc = subprocess.run([sys.executable, "-c", NAME_PROBE, json.dumps(argv)], cwd=str(work),
                          env=environment(home), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert seen["name"] == seen["run_cmd_name"] == seen["listed"] == name
    assert seen["warnings"] == ([RUN_WARNING.split(": ", 1)[1]] if warned else [])


IMPORT_PROBE = r'''
import json, os, re, sys, warnings
result = {}
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    import pelorin.cli.core as core
    result["style_after_core"] = os.environ.get("OLVANE_CLI_STYLE")
    result["filter"] = [getattr(f[3], "pattern", f[3]) for f in warnings.filters
                        if f[0] == "default" and f[2] is DeprecationWarning][0]
    # which modules' deprecation warnings are shown now (the others fall to "ignore")
    with warnings.catch_warnings(record=True) as shown:
        warnings.filters[:] = [f for f in warnings.filters if f[0] != "always"]
        warnings.simplefilter("ignore", append=True)
        for name in ("pelorin.cli.core", "pelorin.utils.summary", "__main__", "pelorin", "olvane.cli.core",
                     "pelorinx.core", "apelorin.core"):
            warnings.warn_explicit(name, DeprecationWarning, "probe.py", 1, module=name, registry={})
    result["shown"] = [str(w.message) for w in shown]
    import pelorin.cli.launcher as launcher
    import pelorin.cli.core
result["style"] = os.environ.get("OLVANE_CLI_STYLE")
result["warnings"] = [(w.category.__name__, str(w.message), w.filename.rsplit("/", 1)[-1].split(".")[0])
                      for w in seen if "'pelorin' command" in str(w.message)]
result["cli"] = [core.CLI.PROG, core.CLI.USAGE, core.CLI.EPILOG, core.CLI.COMMANDS_ENTRYPOINT,
                 core.CLI.__bases__[0].__module__, core.CLI.__doc__]
result["commands"] = [c.name for c in launcher.CORE_CMDS]
print(json.dumps(result))
'''


@pytest.mark.parametrize("style", [None, "legacy", "modern"])
def test_import_effects(work, home, style):
    env = environment(home)
    if style:
        env["OLVANE_CLI_STYLE"] = style
    proc = subprocess.run([sys.executable, "-c", IMPORT_PROBE], cwd=str(work), env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.splitlines()[-1])
    # the core alone leaves the option style alone; the launcher makes it modern
    assert result["style_after_core"] == style
    assert result["style"] == "modern"
    assert result["warnings"] == [["DeprecationWarning", PROGRAM_WARNING.split(": ", 1)[1], "core"]]
    assert result["cli"] == ["pelorin", "pelorin <command> [options]",
                             "\n        Run 'pelorin <command> --help' for more information on a command.\n    ",
                             "pelorin.cli.commands", "olvane.cli.core", None]
    assert result["commands"] == ["learn", "diff", "parse", "pelorin", "shell", "kelmo", "create"]
    assert result["filter"] == r"pelorin\..*|__main__"
    assert result["shown"] == ["pelorin.cli.core", "pelorin.utils.summary", "__main__"]


# ---------------------------------------------------------------------------------------------
# run

def test_run_hands_a_job_file_to_the_runner(pelorin, work):
    job = work / "myjob.py"
    job.write_text("import json\n"
                   "def main(runtime):\n"
                   "    print('JOB', json.dumps([runtime.testbed, runtime.args, runtime.job]))\n")
    proc = pelorin("run", job, "--testbed-file", "tb.yaml", "--trigger-uids", "Or('A')", "--runinfo-dir", "runs")
    assert proc.returncode == 0, proc.stderr
    line = [l for l in proc.stdout.splitlines() if l.startswith("JOB ")][0]
    assert json.loads(line[4:]) == ["tb.yaml", ["--trigger-uids", "Or('A')"], "myjob"]
    (run_dir,) = os.listdir(work / "runs")
    assert run_dir.startswith("myjob.")


def test_run_the_example_harness_job(pelorin):
    proc = pelorin("run", example("harness", "job.py"), "--testbed-file", example("testbed.yaml"))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert re.search(r"^Job job, run directory ", proc.stdout, re.M)
    assert re.search(r"^  Task-\d+  pelorin_testscript\.py  PASSED$", proc.stdout, re.M)


def test_run_without_a_job_file_runs_the_harness(pelorin):
    proc = pelorin("run", "--testbed-file", example("testbed.yaml"),
                   "--trigger-datafile", example("harness", "trigger_datafile.yaml"),
                   "--verification-datafile", example("harness", "verification_datafile.yaml"),
                   "--subsection-datafile", example("harness", "subsection_datafile.yaml"),
                   "--trigger-uids", "Or('TriggerShutNoShutEthernet')",
                   "--verification-uids", "Or('VerifyInterfacesUp')")
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert re.search(r"^TriggerShutNoShutEthernet\.R1 +PASSED$", proc.stdout, re.M)
    assert re.search(r"^  Task-\d+  pelorin_testscript\.py  PASSED$", proc.stdout, re.M)


# ---------------------------------------------------------------------------------------------
# shell

def test_shell_loads_the_testbed_and_the_pickled_data(pelorin, work):
    with open(work / "data.pkl", "wb") as fh:
        pickle.dump({"answer": 42}, fh)
    proc = pelorin("shell", "--no-ipython", "--testbed-file", example("testbed.yaml"), "--pickle-file", "data.pkl",
                   "--extra", "value",
                   stdin="import sys; print('SEEN', sorted(testbed.devices), pickle_data, sys.argv[1:])\n")
    assert proc.returncode == 0, proc.stderr
    assert "SEEN ['R1', 'localhost'] {'answer': 42} ['--extra', 'value']" in proc.stdout
    banner = proc.stderr[proc.stderr.index("Welcome"):]
    assert banner.startswith("Welcome to Olvane Interactive Shell\n" + "=" * 34 + "\nPython ")
    assert ">>> testbed = load('%s')\n>>> with open('data.pkl', 'rb') as f:\n>>>     pickle_data = dill.load(f)\n%s" \
        % (example("testbed.yaml"), "-" * 79 + " " * 12) in banner


SECRET_TESTBED = """
testbed:
  name: lab
  credentials:
    default: {username: admin, passwd: pw-1, api_key: ak-2, private_key: pk-3}
devices:
  R1:
    os: moraine
    credentials:
      snmp: {username: monitor, community: cm-4, auth_key: au-5, key: ke-6}
    tacacs: {username: admin, login_prompt: "login:", enable_pwd: en-7}
    connections:
      local: {protocol: local}
"""


def test_the_shell_prints_a_testbed_s_credentials_without_their_secrets(pelorin, work):
    (work / "lab.yaml").write_text(SECRET_TESTBED)
    proc = pelorin("shell", "--no-ipython", "--testbed-file", "lab.yaml",
                   stdin="r1, tb = testbed.devices['R1'], testbed\n"
                         "print('SEEN', tb.credentials, r1.credentials, r1.tacacs)\n"
                         "kept = r1.credentials['snmp'].community, tb.credentials['default'].passwd\n"
                         "print('KEPT', *kept)\n")
    assert proc.returncode == 0, proc.stderr
    seen = next(line for line in proc.stdout.splitlines() if "SEEN" in line)
    assert "admin" in seen and "monitor" in seen and "login:" in seen
    for secret in ("pw-1", "ak-2", "pk-3", "cm-4", "au-5", "ke-6", "en-7"):
        assert secret not in seen
    assert "KEPT cm-4 pw-1" in proc.stdout


def test_shell_reads_no_broken_pickle_and_starts_no_shell(pelorin, work):
    (work / "bad.pkl").write_bytes(b"not a pickle")
    proc = pelorin("shell", "--no-ipython", "--pickle-file", "bad.pkl", stdin="print('SHELL')\n")
    assert proc.returncode == 1
    assert "Welcome" not in proc.stdout + proc.stderr and "SHELL" not in proc.stdout
    assert "Traceback" not in proc.stderr


def test_pickle_file_help_says_loading_runs_code(pelorin):
    help_text = " ".join(pelorin("shell", "--help").stdout.split())
    assert "--pickle-file FILE input file to unpickled into usable data; loading it runs code" in help_text


# ---------------------------------------------------------------------------------------------
# create trigger / parser: templates inside the package, names checked, output in the working directory

def tree(path):
    return sorted(os.path.relpath(os.path.join(d, f), path) for d, _, files in os.walk(path) for f in files)


def test_create_trigger_from_options(pelorin, work, home):
    proc = pelorin("create", "trigger", "--trigger-name", "TriggerFlap", "--action", "Shut", "--undo-action",
                   "NoShut")
    assert proc.returncode == 0, proc.stderr
    assert "Generating your project..." in proc.stderr
    assert "Trigger Name:" not in proc.stdout
    assert tree(work) == ["TriggerFlap/README.md", "TriggerFlap/job.py", "TriggerFlap/subsection_datafile.yaml",
                          "TriggerFlap/trigger.py", "TriggerFlap/trigger_datafile.yaml"]
    code = (work / "TriggerFlap" / "trigger.py").read_text()
    assert "class TriggerFlap(Trigger):" in code and "def shut(self, uut):" in code and "def noshut(" in code
    compile(code, "trigger.py", "exec")
    # nothing fetched or recorded outside the working directory
    assert os.listdir(home) == []


def test_create_parser_asks_until_the_answers_are_usable(pelorin, work, home):
    answers = ["", "   ", "a b", "x/y", "..", ".hidden", "-opt", "  ShowThing  ", "  MoRaInE  "]
    proc = pelorin("create", "parser", stdin="\n".join(answers) + "\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("Parser Name: ") == 8
    assert proc.stdout.count("Quarvel OS for the parser [TARN/FJORD/CIRQUE/MORAINE]: ") == 1
    assert len(re.findall(r"ERROR: Invalid parser name", proc.stderr)) == 7
    assert proc.stderr.count("Generating your project...") == 1
    assert tree(work) == ["ShowThing/README.md", "ShowThing/moraine.py", "ShowThing/tests/output.txt"]
    assert os.listdir(home) == []


@pytest.mark.parametrize("name", [".", "..", ".hidden", "-x", "a/b", "a\\b", "../up", "a b", "caf\u00e9"])
def test_create_refuses_unusable_names_on_the_command_line(pelorin, work, name):
    proc = pelorin("create", "trigger", "--trigger-name=" + name, "--action", "Add", "--undo-action", "Remove")
    assert proc.returncode == 2
    assert "argument --trigger-name: invalid value" in proc.stderr
    assert os.listdir(work) == []
    assert sorted(os.listdir(work.parent)) == ["home", "work"]


@pytest.mark.parametrize("args, stdin, prompts, missing", [
    (["trigger", "--action", "Add", "--undo-action", "B"], "", "Trigger Name: \n", ("trigger name", "--trigger-name")),
    (["trigger", "--trigger-name", "TriggerX"], "Add\n",
     "Action the trigger will perform (ex. Add): Undo action the trigger will perform (ex. Remove): \n",
     ("undo action", "--undo-action")),
    (["parser"], "ShowThing\n..\n", "Parser Name: Quarvel OS for the parser [TARN/FJORD/CIRQUE/MORAINE]: "
     "Quarvel OS for the parser [TARN/FJORD/CIRQUE/MORAINE]: \n", ("OS", "--os")),
], ids=["first-value", "last-value", "after-a-refused-answer"])
def test_create_at_the_end_of_input_names_the_value_never_given(pelorin, work, args, stdin, prompts, missing):
    proc = pelorin("create", *args, stdin=stdin)
    assert proc.returncode == 1
    assert proc.stdout == prompts
    errors = [line for line in proc.stderr.splitlines() if ": error: " in line]
    assert errors == ["pelorin create: error: no %s was given: the input ended before one was typed (give it with "
                      "%s)" % missing], proc.stderr
    assert "Traceback" not in proc.stderr and os.listdir(work) == []


def test_create_keeps_an_existing_project(pelorin, work):
    (work / "TriggerFlap").mkdir()
    (work / "TriggerFlap" / "mine.txt").write_text("keep me")
    proc = pelorin("create", "trigger", "--trigger-name", "TriggerFlap", "--action", "A", "--undo-action", "B")
    assert proc.returncode == 1
    assert "Traceback" not in proc.stderr
    assert tree(work) == ["TriggerFlap/mine.txt"]


# ---------------------------------------------------------------------------------------------
# create testbed through the CSV topology loader

def test_create_testbed_from_a_csv_inventory(pelorin, work):
    (work / "inventory.csv").write_text("hostname,os,type,protocol,ip,port\n"
                                        "R1,moraine,router,ssh,192.0.2.1,22\n"
                                        "srv,linux,server,ssh,192.0.2.2,\n")
    proc = pelorin("create", "testbed", "csv", "--output", "testbed.yaml", "--inventory", "inventory.csv")
    assert proc.returncode == 0, proc.stderr
    assert "Testbed file generated: testbed.yaml (2 devices: R1, srv)" in proc.stdout
    data = yaml.safe_load((work / "testbed.yaml").read_text())
    assert data["devices"]["R1"] == {"os": "moraine", "type": "router",
                                     "connections": {"cli": {"protocol": "ssh", "ip": "192.0.2.1", "port": 22}}}
    assert "port" not in data["devices"]["srv"]["connections"]["cli"]
    # the testbed file loads; an existing file is not overwritten
    from pelorin.conf import Pelorin
    assert sorted(Pelorin.init(str(work / "testbed.yaml")).devices) == ["R1", "srv"]
    again = pelorin("create", "testbed", "csv", "--output", "testbed.yaml", "--inventory", "inventory.csv")
    assert again.returncode == 1 and "File exists" in again.stderr


def test_create_testbed_names_the_installed_sources(pelorin):
    proc = pelorin("create", "testbed", "Csv", "--output", "t.yaml")
    assert proc.returncode == 1
    message = proc.stderr.split("pelorin create: error: ", 1)[1]
    assert message == ("please make sure olvane.contrib is installed. If not, please do 'pip install "
                       "olvane.contrib'.\n\ninvalid option: Csv\n\nvalid options:\n- csv\n")


# ---------------------------------------------------------------------------------------------
# diff between two output folders

def test_diff_lists_what_changed_between_two_runs(pelorin, work):
    for name, mtu in (("before", 1500), ("after", 9000)):
        folder = work / name
        folder.mkdir()
        (folder / "interface_moraine_R1_ops.txt").write_text(json.dumps(
            {"info": {"Ethernet1/1": {"mtu": mtu, "counters": {"in": mtu}}}, "_exclude": ["counters"]}))
        (folder / "interface_linux_localhost_ops.txt").write_text(json.dumps({"info": {"lo": {"mtu": 65536}}}))
    proc = pelorin("diff", "before", "after")
    assert proc.returncode == 1, proc.stderr
    assert "Identical: interface_linux_localhost_ops.txt" in proc.stdout
    listing = proc.stdout.split("|------ interface_moraine_R1_ops.txt\n", 1)[1]
    assert listing.startswith(" info:\n  Ethernet1/1:\n-  mtu: 1500\n+  mtu: 9000\n")
    assert "counters" not in listing
    assert proc.stdout.rstrip().endswith("The two folders differ.")


def folders(work, files):
    """Two folders "one" and "two" under `work`; `files` maps a file name to its two texts (None: absent)."""
    for side in (0, 1):
        folder = work / ("one", "two")[side]
        folder.mkdir()
        for name, texts in files.items():
            if texts[side] is not None:
                (folder / name).write_text(texts[side])


@pytest.mark.parametrize("files, status, listing", [
    ({"a_parsed.txt": ("5", "6")}, 1, "|------ a_parsed.txt\n-5\n+6\n"),
    ({"a_parsed.txt": ('"hello"', '{"a": 1}')}, 1, '|------ a_parsed.txt\n-"hello"\n+{"a": 1}\n'),
    ({"a_parsed.txt": ("[1]", "{}")}, 1, "|------ a_parsed.txt\n-[1]\n+{}\n"),
    ({"a_parsed.txt": ("1", "true")}, 1, "|------ a_parsed.txt\n-1\n+true\n"),
    ({"a_parsed.txt": ("[1, 2]", "[1, 3]")}, 1, "|------ a_parsed.txt\n-index[1]: 2\n+index[1]: 3\n"),
    ({"a_parsed.txt": ("5", "5"), "b_ops.txt": ("null", "null")}, 0,
     "Identical: a_parsed.txt\nIdentical: b_ops.txt\n"),
    ({"a_parsed.txt": ("{}", None)}, 1, "Only in one: a_parsed.txt\n"),
], ids=["plain-values", "type-changed", "list-to-dict", "number-to-truth", "lists", "same-plain", "only-one"])
def test_diff_reports_every_file_and_exits_by_what_it_found(pelorin, work, files, status, listing):
    # the file that cannot be compared key by key comes first: the ones after it are still compared
    files = dict(files)
    files["z_ops.txt"] = ('{"mtu": 1500}', '{"mtu": 9000}') if status else ('{"mtu": 1500}', '{"mtu": 1500}')
    folders(work, files)
    proc = pelorin("diff", "one", "two")
    assert proc.returncode == status, proc.stderr
    assert "Traceback" not in proc.stderr and ": error:" not in proc.stderr
    assert proc.stdout.startswith(listing)
    if status:
        assert "|------ z_ops.txt\n-mtu: 1500\n+mtu: 9000\n" in proc.stdout
        assert proc.stdout.endswith("The two folders differ.\n")
    else:
        assert proc.stdout.endswith("Identical: z_ops.txt\nThe two folders hold the same data.\n")


@pytest.mark.parametrize("one, two", [("{", "{}"), ("{}", "\xff")], ids=["not-json", "not-text"])
def test_diff_a_file_that_cannot_be_read_is_trouble_and_the_rest_is_compared(pelorin, work, one, two):
    folders(work, {"a_parsed.txt": (one, two), "b_parsed.txt": ("5", "6")})
    (work / "two" / "a_parsed.txt").write_bytes(two.encode("latin-1"))
    proc = pelorin("diff", "one", "two")
    assert proc.returncode == 2
    errors = [line for line in proc.stderr.splitlines() if ": error: " in line]
    assert len(errors) == 1 and errors[0].startswith("pelorin diff: error: ") and "a_parsed.txt" in errors[0]
    assert proc.stdout == "|------ b_parsed.txt\n-5\n+6\nThe two folders differ.\n"


# ---------------------------------------------------------------------------------------------
# The guide's examples, as a user types them

GUIDE = os.path.join(ROOT, "docs", "program.md")


def guide_blocks():
    with open(GUIDE) as fh:
        return re.findall(r"^```sh\n(.*?)^```", fh.read(), re.M | re.S)


@pytest.mark.parametrize("text", [pytest.param(t, id="sh-%d" % i) for i, t in enumerate(guide_blocks())])
def test_guide_examples_run(work, home, text):
    os.symlink(EXAMPLES, work / "examples")
    env = environment(home)
    env["PATH"] = os.path.dirname(PELORIN) + os.pathsep + env.get("PATH", "")
    proc = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=str(work), env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr
