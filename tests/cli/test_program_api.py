"""The program's modules from Python: main and CORE_CMDS, the run command's hand-over to the job runner,
the shell command's namespace and banner, the create subcommands' prompts and template call."""

import argparse
import logging
import os
import pickle
import re
import sys
import types

import pytest

from pelorin.cli.commands.kelmo import KelmoCommand
from pelorin.cli.commands.learn import LearnCommand
from pelorin.cli.commands.parser import ParserCommand

STYLE = os.environ.get("OLVANE_CLI_STYLE")
import pelorin.cli.launcher as launcher  # noqa: E402
from pelorin.cli.commands import mintact, mintlab, mintread, run, shell  # noqa: E402

# importing the launcher makes the option style modern for the whole process, and for the processes
# it starts: the other tests of the session get the style they started with
if STYLE is None:
    os.environ.pop("OLVANE_CLI_STYLE", None)
else:
    os.environ["OLVANE_CLI_STYLE"] = STYLE


@pytest.fixture(autouse=True)
def keep_argv(monkeypatch):
    """Commands rewrite sys.argv: every test gets it back."""
    monkeypatch.setattr(sys, "argv", ["/usr/bin/pelorin"])


# ---------------------------------------------------------------------------------------------
# main and CORE_CMDS

class FakeCLI:
    PROG, USAGE, EPILOG = "prog", "usage", "epilog"
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        FakeCLI.made.append(self)

    def main(self, argv):
        self.argv = argv
        return "the core's result"


@pytest.mark.parametrize("call", ["none", "positional", "keyword"])
def test_main_hands_the_commands_and_the_arguments_to_the_core(monkeypatch, call):
    FakeCLI.made.clear()
    monkeypatch.setattr(launcher, "CLI", FakeCLI)
    argv = ["shell", "--no-ipython"]
    result = {"none": lambda: launcher.main(), "positional": lambda: launcher.main(argv),
              "keyword": lambda: launcher.main(argv=argv)}[call]()
    assert result == "the core's result"
    (made,) = FakeCLI.made
    assert made.kwargs == {"prog": "prog", "usage": "usage", "epilog": "epilog", "commands": launcher.CORE_CMDS}
    assert made.kwargs["commands"] is launcher.CORE_CMDS
    assert made.argv is (None if call == "none" else argv)


def test_main_takes_one_argument():
    with pytest.raises(TypeError, match="main"):
        launcher.main(["a"], ["b"])
    with pytest.raises(TypeError, match="main"):
        launcher.main(args=[])


def test_core_commands_can_be_replaced_before_main(monkeypatch, capsys):
    from olvane.cli.base import Command

    class Hello(Command):
        name = "hello"
        help = "Say hello"

        def run(self, args):
            print("hello there")

    monkeypatch.setattr(launcher, "CORE_CMDS", [Hello])
    assert launcher.main(["hello"]) == 0
    assert capsys.readouterr().out == "hello there\n"
    assert launcher.main(["parse", "--help"]) == 2


def test_listed_commands_are_the_commands_themselves():
    """The launcher lists each command by its word and help without importing its module; creating
    one creates the command's own class, with the same word and help."""
    from pelorin.cli.commands.create import CreateCommand
    from pelorin.cli.commands.diff import DiffCommand
    real = [LearnCommand, DiffCommand, ParserCommand, run.RunCommand, shell.ShellCommand, KelmoCommand,
            CreateCommand]
    assert [(c.name, c.help) for c in launcher.CORE_CMDS] == [(c.name, c.help) for c in real]
    for listed, cls in zip(launcher.CORE_CMDS, real):
        assert getattr(launcher, cls.__name__) is cls
        assert type(listed(prog="pelorin " + cls.name)) is cls
    with pytest.raises(AttributeError, match="NoSuchCommand"):
        launcher.NoSuchCommand


# ---------------------------------------------------------------------------------------------
# run: the whole argument list and the job class to the job runner; its help with the harness's options

class FakeRuntime:
    def __init__(self):
        self.parser = argparse.ArgumentParser(prog="runner", add_help=False)
        self.parser.add_argument("--runner-option")
        self.calls = []

    def print_help(self):
        self.parser.print_help()

    def main(self, **kwargs):
        self.calls.append(kwargs)
        return kwargs.get("result")


EXAMPLE_TESTBED = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples", "testbed.yaml")


@pytest.mark.parametrize("argv", [["--testbed-file", EXAMPLE_TESTBED],
                                  ["job.py", "--testbed-file", "tb.yaml", "--trigger-uids", "Or('A')"]])
def test_run_hands_the_same_list_and_the_job_class_to_the_runner(monkeypatch, argv):
    runtime = FakeRuntime()
    monkeypatch.setattr(run, "runtime", runtime)
    command = run.RunCommand(prog="pelorin run")
    before = list(argv)
    assert command.main(argv) is None
    (call,) = runtime.calls
    assert call["argv"] is argv and argv == before
    assert call["configuration"] == {"components": {"job": {"class": "pelorin.cli.commands.job.PelorinJob"}}}


def test_run_help_registers_the_harness_options_on_the_runner_parser(monkeypatch, capsys):
    runtime = FakeRuntime()
    monkeypatch.setattr(run, "runtime", runtime)
    run.RunCommand(prog="pelorin run").main(["--help"])
    first = runtime.print_help
    assert "print_help" in vars(runtime)
    with pytest.raises(TypeError):
        first("unexpected")
    assert first() is None
    out = capsys.readouterr().out
    assert "--runner-option" in out
    for group in ("Pelorin arguments:", "Python Traffic Generator (TGN) Arguments:",
                  "TCL Traffic Generator (TGN) Arguments:"):
        assert group in out
    # a second call installs a new replacement
    run.RunCommand(prog="pelorin run").main(["job.py"])
    assert runtime.print_help is not first


def test_run_command_shape():
    cls = run.RunCommand
    assert cls.standard_logging is False and cls.description == "\n"
    assert cls.usage.splitlines()[:4] == ["{prog} [options]", "", "Example", "-------"]
    assert cls.usage.endswith(" --html-logs .\n")


# ---------------------------------------------------------------------------------------------
# shell: namespace, banner, argument list, IPython or the plain console

@pytest.fixture
def shells(monkeypatch):
    """Both shells replaced by recorders; returns the list of (which, keywords, sys.argv at start)."""
    started = []

    def interact(**kwargs):
        started.append(("console", kwargs, list(sys.argv)))

    def start_ipython(**kwargs):
        started.append(("ipython", kwargs, list(sys.argv)))

    class Config:
        def __init__(self):
            self.TerminalInteractiveShell = types.SimpleNamespace()

    monkeypatch.setattr(shell, "code", types.SimpleNamespace(interact=interact))
    monkeypatch.setattr(shell, "start_ipython", start_ipython)
    monkeypatch.setattr(shell, "Config", Config, raising=False)
    return started


def run_shell(*argv):
    command = shell.ShellCommand(prog="pelorin shell")
    return command.run(command.parse_args(list(argv)))


TITLE = "Welcome to Olvane Interactive Shell\n" + "=" * 34 + "\nPython " + sys.version
DASHES = "\n" + "-" * 79 + " " * 12


def test_shell_without_options(shells):
    run_shell("--no-ipython")
    ((which, kwargs, _),) = shells
    assert which == "console"
    assert kwargs["local"] == {"testbed": None, "pickle_data": None}
    assert kwargs["banner"] == TITLE + "\n\n>>> from pelorin.testbed import load\n>>> testbed = load('None')" + DASHES


def test_shell_with_pickled_data_and_ipython(shells, tmp_path, monkeypatch):
    import dill
    monkeypatch.chdir(tmp_path)
    with open("data.pkl", "wb") as fh:
        dill.dump(lambda x: x + 1, fh)
    run_shell("--pickle-file", "data.pkl", "--their-option", "value")
    ((which, kwargs, argv_at_start),) = shells
    assert which == "ipython"
    assert argv_at_start == ["/usr/bin/pelorin"]
    assert kwargs["user_ns"]["pickle_data"](1) == 2
    assert kwargs["config"].TerminalInteractiveShell.banner1 == (
        TITLE + "\n\n>>> from pelorin.testbed import load\n>>> testbed = load('None')"
        "\n>>> with open('data.pkl', 'rb') as f:\n>>>     pickle_data = dill.load(f)" + DASHES)


@pytest.mark.parametrize("ipython_installed, flags", [(True, ["--no-ipython"]), (False, [])],
                         ids=["ipython-turned-off", "ipython-missing"])
def test_plain_console_keeps_the_unknown_arguments(shells, monkeypatch, ipython_installed, flags):
    if not ipython_installed:
        monkeypatch.setattr(shell, "start_ipython", None)
    run_shell(*flags, "--their-option", "value", "--pickle-file", "")
    ((which, kwargs, argv_at_start),) = shells
    assert which == "console"
    assert argv_at_start == ["/usr/bin/pelorin", "--their-option", "value"]
    assert kwargs["local"]["pickle_data"] is None


def test_shell_with_a_testbed(shells):
    path = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples", "testbed.yaml")
    run_shell("--testbed-file", path, "--no-ipython")
    ((_, kwargs, _),) = shells
    assert sorted(kwargs["local"]["testbed"].devices) == ["R1", "localhost"]
    assert ">>> testbed = load('%s')" % path in kwargs["banner"]


def test_a_pickle_that_does_not_load_starts_no_shell_and_closes_the_file(shells, tmp_path, monkeypatch):
    opened = []
    real_open = open

    def recording_open(*args, **kwargs):
        fh = real_open(*args, **kwargs)
        opened.append(fh)
        return fh

    monkeypatch.setattr(shell, "builtins", types.SimpleNamespace(open=recording_open, str=str))
    path = tmp_path / "bad.pkl"
    path.write_bytes(b"\x80\x04garbage")
    with pytest.raises(pickle.UnpicklingError, match="^pickle data was truncated$"):
        run_shell("--pickle-file", str(path))
    assert shells == []
    assert [fh.closed for fh in opened] == [True]


# ---------------------------------------------------------------------------------------------
# create trigger / parser: prompts, the one check, the template call

@pytest.fixture
def render(monkeypatch):
    """Template rendering replaced by a recorder, for both subcommands."""
    calls = []

    def cookiecutter(template, **kwargs):
        calls.append((template, kwargs))

    for module in (mintact, mintread):
        monkeypatch.setattr(module, "cookiecutter", cookiecutter)
    return calls


def answering(monkeypatch, *answers):
    """Answers for the prompts; returns the list of prompts shown."""
    shown = []
    pending = list(answers)

    def fake_input(prompt=""):
        shown.append(prompt)
        if not pending:
            raise EOFError
        return pending.pop(0)

    monkeypatch.setattr("builtins.input", fake_input)
    return shown


def create(module, cls, *argv):
    command = cls(prog="pelorin create " + cls.name)
    args = command.parser.parse_args(list(argv))
    command.run(args)
    return args


def test_trigger_values_from_the_command_line_reach_the_template_as_given(render, monkeypatch):
    shown = answering(monkeypatch)
    create(mintact, mintact.Mintact, "--trigger-name", "T1", "--action", "Add", "--undo-action", "Remove")
    assert shown == []
    ((template, kwargs),) = render
    assert template == mintact.DEFAULT_COOKIE and template.endswith("templates/trigger")
    assert kwargs["no_input"] is True
    assert kwargs["extra_context"] == {"trigger_name": "T1", "action": "Add", "undo_action": "Remove"}
    # the template's own hooks never run
    assert kwargs["accept_hooks"] is False
    assert mintact.Mintact.description == ("\n    create a Pelorin trigger from cookiecutter template, located at:"
                                           "\n    %s\n    " % mintact.DEFAULT_COOKIE)


def test_trigger_prompts_only_for_what_is_missing(render, monkeypatch):
    shown = answering(monkeypatch, "  Trig.ger-1_x  ", "Undo")
    create(mintact, mintact.Mintact, "--action", "Add", "--trigger-name", "")
    assert shown == ["Trigger Name: ", "Undo action the trigger will perform (ex. Remove): "]
    assert render[0][1]["extra_context"] == {"trigger_name": "Trig.ger-1_x", "action": "Add", "undo_action": "Undo"}


def test_parser_os_is_folded_at_the_prompt_only(render, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="pelorin.cli.commands")
    answering(monkeypatch, "ShowX", "  TaRn ")
    create(mintread, mintread.Mintread)
    answering(monkeypatch)
    create(mintread, mintread.Mintread, "--parser-name", "ShowY", "--os", "FJORD")
    assert [c[1]["extra_context"] for c in render] == [{"parser_name": "ShowX", "quarvel_OS": "tarn"},
                                                       {"parser_name": "ShowY", "quarvel_OS": "FJORD"}]
    assert [r.getMessage() for r in caplog.records if r.name.startswith("pelorin.cli.commands")] == \
        ["Generating your project...", "Generating your project..."]


@pytest.mark.parametrize("bad", ["", "   ", "a b", "a/b", "a\\b", "..", ".", ".x", "-x", "caf\u00e9", "a\tb"])
def test_unusable_answers_are_asked_again(render, monkeypatch, caplog, bad):
    shown = answering(monkeypatch, bad, "Good", "moraine")
    create(mintread, mintread.Mintread)
    assert shown == ["Parser Name: ", "Parser Name: ", "Quarvel OS for the parser [TARN/FJORD/CIRQUE/MORAINE]: "]
    errors = [r for r in caplog.records if r.levelname == "ERROR"]
    assert len(errors) == 1 and "parser name" in errors[0].getMessage()
    assert render[0][1]["extra_context"]["parser_name"] == "Good"


def test_end_of_input_at_a_prompt_renders_nothing(render, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="pelorin.cli.commands")
    answering(monkeypatch, "T1")
    with pytest.raises(EOFError):
        create(mintact, mintact.Mintact)
    assert render == []
    assert "Generating your project..." not in caplog.text


def test_missing_template_library_ends_before_any_prompt(render, monkeypatch):
    shown = answering(monkeypatch, "T1")

    def not_installed():
        raise RuntimeError("cookiecutter is not installed")

    monkeypatch.setattr(mintact, "checkCookiecutterStatus", not_installed)
    with pytest.raises(RuntimeError, match="not installed"):
        create(mintact, mintact.Mintact)
    assert shown == [] and render == []


@pytest.mark.parametrize("text, expected", [("", True), ("abc_.-XYZ09", True), ("ab c", False), ("\u00e9", False)])
def test_string_in(text, expected):
    for module in (mintact, mintread):
        assert module.string_in(text, module.ALLOWED_CHARSET) is expected
    assert len(mintact.ALLOWED_CHARSET) == 65


# ---------------------------------------------------------------------------------------------
# create testbed: the plug-in named by the source, among the installed topology loaders

class EntryPoint:
    def __init__(self, name, log):
        self.name = name
        self.log = log

    def load(self):
        self.log.append(("load", self.name))
        log, name = self.log, self.name

        class Loader:
            def __init__(self):
                log.append(("create", name))

            def to_testbed_file(self, output):
                log.append(("write", name, output))

            def print_result(self):
                log.append(("report", name))

        return Loader


@pytest.fixture
def plugins(monkeypatch):
    log = []

    def install(*names):
        monkeypatch.setattr(mintlab, "iter_entry_points", lambda group: [EntryPoint(n, log) for n in names])
        return log
    return install


def make_testbed(source, output="out/testbed.yaml"):
    command = mintlab.Mintlab(prog="pelorin create testbed")
    return command.run(command.parser.parse_args([source, "--output", output]))


def test_the_named_plugin_writes_the_testbed(plugins):
    log = plugins("netbox", "csv", "csv", "excel")
    assert make_testbed("csv") is None
    assert log == [("load", "csv"), ("create", "csv"), ("write", "csv", "out/testbed.yaml"), ("report", "csv")]


@pytest.mark.parametrize("names, source, tail", [
    ((), "csv", "invalid option: csv"),
    (("csv", "csv", "netbox"), "CSV", "invalid option: CSV\n\nvalid options:\n- csv\n- csv\n- netbox"),
    (("csv",), " csv", "invalid option:  csv\n\nvalid options:\n- csv"),
])
def test_an_unknown_source_lists_the_installed_ones(plugins, names, source, tail):
    log = plugins(*names)
    with pytest.raises(Exception) as caught:
        make_testbed(source)
    assert type(caught.value) is Exception
    assert str(caught.value) == ("please make sure olvane.contrib is installed. If not, please do 'pip install "
                                 "olvane.contrib'.\n\n" + tail)
    assert log == []


HEADER = "hostname,os,type,protocol,ip,port\n"


@pytest.mark.parametrize("text, message", [
    ("hostname,os\nR1,moraine\n", "missing column(s) type, protocol, ip"),
    (HEADER + "R1,moraine,router,ssh,,22\n", "line 2: empty ip"),
    (HEADER + "R1,moraine,router,ssh,192.0.2.1,22\nR1,linux,server,ssh,192.0.2.2,22\n", "line 3: device 'R1' listed twice"),
    (HEADER + "R1,moraine,router,ssh,192.0.2.1,ssh\n", "port 'ssh' is not a number"),
    (HEADER, "lists no device"),
], ids=["missing-columns", "empty-value", "duplicate", "bad-port", "no-device"])
def test_csv_inventory_problems_write_nothing(tmp_path, monkeypatch, text, message):
    inventory = tmp_path / "inventory.csv"
    inventory.write_text(text)
    monkeypatch.setattr(sys, "argv", ["/usr/bin/pelorin", "--inventory", str(inventory)])
    with pytest.raises(ValueError, match=re.escape(message)):
        make_testbed("csv", str(tmp_path / "testbed.yaml"))
    assert os.listdir(tmp_path) == ["inventory.csv"]
