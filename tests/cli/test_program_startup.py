"""What the program's start loads and shows: the help at the terminal's width, the deprecation notice as the
host's standard display shows it, and none of the modules that only cost start-up."""

import json
import os
import subprocess
import sys

import pytest

PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")
PROGRAM_WARNING = ("DeprecationWarning: Starting v20.1, 'pelorin' command is deprecated. All of pelorin's "
                   "subcommands has been moved to olvane. Please use 'olvane' command instead.")


def environment(home, **extra):
    env = dict(os.environ, SKBUILD_EDITABLE_VERBOSE="0", HOME=str(home))
    for name in ("OLVANE_CLI_STYLE", "PYTHONWARNINGS", "COLUMNS", "LINES"):
        env.pop(name, None)
    env.update(extra)
    return env


def probe(code, work, home, *args, **env):
    proc = subprocess.run([sys.executable, "-c", code] + list(args), cwd=str(work), env=environment(home, **env),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc, json.loads(proc.stdout.splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# The help, at the width argparse's own formatting gives it

HELP_WIDTH_PROBE = r'''
import argparse, contextlib, io, json, sys
sys.argv = ["/usr/bin/pelorin"] + json.loads(sys.argv[1])
from pelorin.cli.launcher import main

def help_text():
    with contextlib.redirect_stdout(io.StringIO()) as out:
        main()
    return out.getvalue()

ours = help_text()
# the same command line, every parser formatting with argparse's own formatter and its default width
argparse.ArgumentParser._get_formatter = lambda self: argparse.RawDescriptionHelpFormatter(prog=self.prog)
print(json.dumps({"ours": ours, "stock": help_text()}))
'''


@pytest.mark.parametrize("columns", [None, "44", "60", "132", "0", "-5", "wide"])
@pytest.mark.parametrize("words", [["parse", "--help"], ["learn", "--help"], ["create", "trigger", "--help"]],
                         ids=lambda v: "-".join(v))
def test_command_help_has_the_width_argparse_gives_it(tmp_path, work, words, columns):
    """COLUMNS when it is a positive number, else the terminal's width (none here: 80); the text is the one
    argparse's own formatter writes."""
    extra = {} if columns is None else {"COLUMNS": columns}
    _, seen = probe(HELP_WIDTH_PROBE, work, tmp_path, json.dumps(words), **extra)
    assert seen["ours"] == seen["stock"]
    assert "usage: pelorin " + words[0] in seen["ours"]


# ---------------------------------------------------------------------------------------------
# The deprecation notice, shown as the host shows a warning

def test_the_program_shows_its_notice_as_the_host_shows_a_warning(work, tmp_path):
    proc = subprocess.run([PELORIN, "--help"], cwd=str(work), env=environment(tmp_path), capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    (line,) = proc.stderr.splitlines()
    origin, _, notice = line.partition(":1: ")
    assert notice == PROGRAM_WARNING
    # the program's own notice names the program the user started, not a library file
    assert origin == PELORIN


NOTICE_PROBE = r'''
import json, sys, warnings
mode = sys.argv[1]
result = {}
if mode == "record":
    with warnings.catch_warnings(record=True) as seen:
        import pelorin.cli.core
    result["lines"] = [w.line for w in seen if "'pelorin' command" in str(w.message)]
elif mode == "showwarning":
    lines = []
    warnings.showwarning = lambda message, category, filename, lineno, file=None, line=None: lines.append(line)
    import pelorin.cli.core
    result["lines"] = lines
elif mode == "formatwarning":
    texts = []
    warnings.formatwarning = lambda message, category, filename, lineno, line=None: texts.append(line) or ""
    import pelorin.cli.core
    result["lines"] = texts
elif mode == "failing":
    def fail(message, category, filename, lineno, file=None, line=None):
        raise RuntimeError("display failed at line %r" % (line,))
    warnings.showwarning = fail
    try:
        import pelorin.cli.core
    except RuntimeError as e:
        result["lines"] = [str(e)]
# afterwards a warning from a script still shows its source line, the standard way
with open("script.py", "w") as fh:
    fh.write("import warnings\nwarnings.warn('from the script', UserWarning)  # the source line\n")
warnings.resetwarnings()
warnings.simplefilter("always")
if mode != "record":
    warnings.showwarning = warnings._showwarning_orig
    warnings.formatwarning = warnings._formatwarning_orig
exec(compile(open("script.py").read(), "script.py", "exec"), {"__name__": "script"})
print(json.dumps(result))
'''


@pytest.mark.parametrize("mode, lines", [
    # a recording or a replaced hook sees the message as the host made it: no source line read
    ("record", [None]),
    ("showwarning", [None]),
    ("formatwarning", [None]),
    # a display that fails fails the import
    ("failing", ["display failed at line None"]),
])
def test_the_notice_reaches_replaced_hooks_as_it_is_and_leaves_the_display_as_it_was(work, tmp_path, mode, lines):
    proc, seen = probe(NOTICE_PROBE, work, tmp_path, mode)
    assert seen["lines"] == lines
    assert proc.stderr.splitlines()[-2:] == ["script.py:2: UserWarning: from the script",
                                             "  warnings.warn('from the script', UserWarning)  # the source line"]


# ---------------------------------------------------------------------------------------------
# What the start loads

MODULES_PROBE = r'''
import sys
started = sorted(sys.modules)
import contextlib, io
sys.argv = ["/usr/bin/pelorin"] + sys.argv[1:]
from pelorin.cli.launcher import main
with contextlib.redirect_stdout(io.StringIO()) as out, contextlib.redirect_stderr(io.StringIO()):
    try:
        main()
    except SystemExit:
        pass
modules = sorted(sys.modules)
import json
print(json.dumps({"help": out.getvalue(), "modules": modules, "started": started}))
'''
# what the program's own help does not load: not even the regular expressions (nor the enum module they
# load), which a command's argument parser needs
PROGRAM_HELP_NEEDS_NONE_OF = {"re", "enum", "argparse"}


def editable_install():
    """True for a developer's install (`make dev`), whose imports may run the build and load anything."""
    from importlib.metadata import distribution
    text = distribution("pelorin").read_text("direct_url.json")
    return bool(text) and bool(json.loads(text).get("dir_info", {}).get("editable"))


@pytest.mark.parametrize("words", [["--help"], ["parse", "--help"], ["learn", "--help"], ["kelmo", "--help"]],
                         ids=lambda v: "-".join(v))
def test_help_loads_no_module_that_only_costs_start_up(work, tmp_path, words):
    """Finding the terminal's width needs no shutil (nor its compression modules), filling the options'
    help no textwrap, showing the deprecation notice no line cache (nor tokenize), and the filter that
    shows it no regular expression."""
    _, seen = probe(MODULES_PROBE, work, tmp_path, *words)
    assert seen["help"].startswith("usage: pelorin")
    assert not set(seen["modules"]) & {"shutil", "bz2", "lzma", "textwrap", "linecache", "tokenize"}
    if words == ["--help"] and not editable_install():
        assert not (set(seen["modules"]) - set(seen["started"])) & PROGRAM_HELP_NEEDS_NONE_OF


# ---------------------------------------------------------------------------------------------
# A command's help, filled as argparse fills it

from hypothesis import given, settings, strategies as st  # noqa: E402


class _Probe(__import__("olvane.cli.base", fromlist=["Command"]).Command):
    name = "probe"
    description = "A command with one option."


def _help_both_ways(help_text):
    import argparse

    command = _Probe(prog="pelorin probe")
    command.parser.add_argument("--option", help=help_text)
    ours = command.parser.format_help()
    command.parser.formatter_class = argparse.RawDescriptionHelpFormatter
    return ours, command.parser.format_help()


@pytest.mark.parametrize("text", [
    "",
    "Give less output, additive up to 3 times, corresponding to WARNING, ERROR, and CRITICAL logging levels",
    'List of connection to use per device "moraine-1:ssh" well-known multi-hyphenated-words-that-wrap here',
    "a" * 120,
    "short words then averyveryveryveryveryveryveryveryveryveryverylongwordthatmustbebroken end",
    "tabs\tand\nnewlines   and  runs of spaces",
    "non-ASCII\xa0spaces and\x1ccontrol characters among enough words to need a second line of help",
    "em--dash between words and -- a lone double dash in a help text long enough to wrap twice over",
])
@pytest.mark.parametrize("columns", ["40", "80", "100"])
def test_option_help_is_filled_as_argparse_fills_it(monkeypatch, text, columns):
    monkeypatch.setenv("COLUMNS", columns)
    ours, stock = _help_both_ways(text)
    assert ours == stock


@settings(max_examples=300, deadline=None)
@given(text=st.text(alphabet="ab -.\t\xa0\x1c", max_size=90), columns=st.integers(min_value=1, max_value=90))
def test_any_option_help_is_filled_as_argparse_fills_it(text, columns):
    saved = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = str(columns)
    try:
        ours, stock = _help_both_ways(text)
    finally:
        if saved is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = saved
    assert ours == stock


# ---------------------------------------------------------------------------------------------
# The checkout's source folder on PYTHONPATH: it holds the sources, not the built modules

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(ROOT, "src")
SITE = next(p for p in sys.path if p.endswith("site-packages"))
OLVANE = os.path.join(os.path.dirname(sys.executable), "olvane")


def shadowed(home, *argv):
    """`argv` run with the source folder ahead of the installed package, as PYTHONPATH=src puts it. The
    interpreter starts without its site hooks (-S), which an editable install's module map needs, so
    that the source folder hides whatever install this is, as it hides an ordinary one."""
    env = environment(home, PYTHONPATH=os.pathsep.join([SOURCE, SITE]))
    return subprocess.run([sys.executable, "-S"] + list(argv), env=env, capture_output=True, text=True,
                          timeout=120)


WHAT = ("pelorin: error: %s is pelorin's source folder, which holds none of its built modules, and it "
        "comes first on the module path (PYTHONPATH?), hiding any installed pelorin: take it off "
        "PYTHONPATH, or work from the checkout with the editable install 'make dev' makes in its .venv"
        % SOURCE)


OPSSHAPE = os.path.join(os.path.dirname(sys.executable), "pelorin-opsshape")


@pytest.mark.parametrize("argv", [[PELORIN, "--help"], [PELORIN, "parse", "--help"], [PELORIN, "run"],
                                  [OPSSHAPE, "--help"]], ids=["help", "command-help", "run", "opsshape"])
def test_the_program_says_in_one_line_that_the_source_folder_hides_the_install(tmp_path, argv):
    proc = shadowed(tmp_path, *argv)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", WHAT + "\n")


def test_python_m_pelorin_says_it_in_one_line_too(tmp_path):
    proc = shadowed(tmp_path, "-m", "pelorin", "--help")
    assert proc.returncode == 1 and "Traceback" not in proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and WHAT in proc.stderr


def test_an_import_says_it_with_its_error(tmp_path):
    proc = shadowed(tmp_path, "-c", "import pelorin.conf")
    assert proc.returncode == 1 and proc.stderr.splitlines()[-1] == "ImportError: " + WHAT


def test_olvane_warns_once_for_the_commands_it_cannot_load(tmp_path):
    proc = shadowed(tmp_path, OLVANE, "--help")
    assert proc.returncode == 0 and proc.stdout.startswith("usage: olvane <command> [options]")
    warned = [line for line in proc.stderr.splitlines() if "UserWarning" in line]
    assert len(warned) == 1 and "'learn' (pelorin.cli.commands.learn:LearnCommand)" in warned[0], proc.stderr
    assert warned[0].endswith("cannot be loaded: " + WHAT)
