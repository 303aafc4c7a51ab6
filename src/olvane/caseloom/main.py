"""Stand-in: olvane.caseloom.main, the engine's main program `Caseloom`: its command-line options
(`configure_parser`, `parse_args`), logging set-up and `run`."""

import argparse
import logging
import os
import sys

from ..cli.base import near_misses
from .loader import ScriptLoader
from .reporter import StandaloneReporter
from .runtime import executer

__all__ = ("Caseloom", "ArgumentParser", "main", "ENGINE_OPTIONS")

log = logging.getLogger(__name__)

# the engine's own options: setting name, kind, help
ENGINE_OPTIONS = (
    ("uids", "logic", "logic string matching the uids of the testcases to run"),
    ("groups", "logic", "logic string matching the groups of the testcases to run"),
    ("pdb", "flag", "start the debugger on failures and errors"),
    ("loglevel", "text", "logging level of the run"),
    ("random", "flag", "run the testcases in random order"),
    ("random_seed", "int", "seed of the random order"),
    ("max_failures", "int", "number of failed testcases after which the run stops"),
    ("pause_on", "text", "pause-on-phrase settings: a YAML file or a mapping text"),
    ("step_debug", "text", "step-debug file"),
)


def _legacy_default():
    return os.environ.get("OLVANE_CLI_STYLE", "legacy") != "modern"


class Caseloom(object):
    """The engine's main program. `parse_args` parses the process's arguments (or `argv` when given)
    with the parser that `configure_parser` builds, and returns only the options given."""

    _configured = False

    def __init__(self, parser=None, argv=None):
        self.parser = parser
        self.argv = argv
        self._configured = False
        if parser is not None:
            # a caller's parser (a job runner's, say) gets the options now, so that its help lists them
            self.parser = self.configure_parser(False, parser, _legacy_default())
            self._configured = True

    def configure_parser(self, commandline, parser, legacy):
        """Add the engine's options to `parser` (a new parser when none) and return it."""
        from olvane.datastructures.logic import logic_str
        if parser is None:
            parser = ArgumentParser(add_help=commandline, allow_abbrev=False)
        else:
            parser = _with_bare_optional_values(parser)
        group = parser.add_argument_group("Caseloom arguments")
        for name, kind, text in ENGINE_OPTIONS:
            flag = "-" + name if legacy else "--" + name.replace("_", "-")
            kwargs = {"default": argparse.SUPPRESS, "help": text}
            if kind == "flag":
                kwargs["action"] = "store_true"
            elif kind == "logic":
                kwargs["type"] = logic_str
                kwargs["metavar"] = "LOGIC"
            elif kind == "int":
                kwargs["type"] = int
            group.add_argument(flag, **kwargs)
        return parser

    def build_parser(self, commandline=False, legacy=None):
        if self._configured:
            return self.parser
        legacy = _legacy_default() if legacy is None else legacy
        return self.configure_parser(commandline, self.parser, legacy)

    def parse_args(self, argv=None):
        """A mapping from destination to value of the options that the arguments give; arguments
        that no option matches are left alone (they belong to the testscript).

        An option whose value may be left out takes the word after it only when that word is a
        value of its kind (a switch followed by a script argument stays a bare switch). A word
        left over that is close to one of the options is logged as a warning naming that option:
        it reaches the testscript, which may mean it, but a misspelt option is not lost silently."""
        parser = self.build_parser()
        if argv is None:
            argv = self.argv if self.argv is not None else sys.argv[1:]
        argv = list(argv)
        if not isinstance(parser, ArgumentParser):
            argv = _bare_optional_values(parser, argv)
        namespace, unknown = parser.parse_known_args(argv)
        _warn_near_misses(parser, unknown)
        return dict(vars(namespace))

    def configure_logging(self):
        level = getattr(self, "loglevel", None)
        if isinstance(level, str):
            level = logging.getLevelName(level.upper())
        if isinstance(level, int):
            logging.getLogger().setLevel(level)
        if not logging.getLogger().handlers:
            logging.basicConfig(format="%(asctime)s: %(name)s: %(levelname)s: %(message)s")

    def run(self, testable, uid=None, reporter=None, **script_args):
        """Load and run a testscript with the engine's own options."""
        for key, value in self.parse_args().items():
            setattr(self, key, value)
        self.configure_logging()
        executer.reset()
        for name in ("uids", "groups", "pdb", "max_failures"):
            if hasattr(self, name):
                setattr(executer, name, getattr(self, name))
        reporter = reporter or StandaloneReporter()
        script = ScriptLoader().load(testable, uid=uid, reporter=reporter)
        with script:
            result = script(**script_args)
            reporter.log_summary()
            return result


class ArgumentParser(argparse.ArgumentParser):
    """The parser of the engine's options (and of every option added to it later): an option whose
    value may be left out takes the next word only when that word is a value of its kind, so a
    switch followed by a script argument stays a bare switch, however the parser is called."""

    def parse_known_args(self, args=None, namespace=None):
        if args is None:
            args = sys.argv[1:]
        return super().parse_known_args(_bare_optional_values(self, list(args)), namespace)


# a caller's parser class -> that class with the engine's handling of optional values
_BARE_CLASSES = {}


def _with_bare_optional_values(parser):
    """`parser` itself, made to parse as `ArgumentParser` does (a caller's parser of another class
    takes a subclass of its own class that adds that handling)."""
    if isinstance(parser, ArgumentParser) or not isinstance(parser, argparse.ArgumentParser):
        return parser
    cls = type(parser)
    bare = _BARE_CLASSES.get(cls)
    if bare is None:
        bare = _BARE_CLASSES[cls] = type(cls.__name__, (ArgumentParser, cls),
                                         {"__module__": cls.__module__, "__qualname__": cls.__qualname__})
    parser.__class__ = bare
    return parser


def _bare_optional_values(parser, argv):
    """`argv` with each option of optional value that is followed by a word it cannot convert
    written as the option alone (`--flag word` becomes `--flag=<const>`, `word` left in place)."""
    actions = parser._option_string_actions
    out = []
    index = 0
    while index < len(argv):
        word = argv[index]
        out.append(word)
        index += 1
        if word == "--":
            out.extend(argv[index:])
            break
        action = actions.get(word)
        if action is None or action.nargs != argparse.OPTIONAL or action.type is None \
                or index >= len(argv) or argv[index].startswith("-"):
            continue
        try:
            action.type(argv[index])
        except (TypeError, ValueError, argparse.ArgumentTypeError):
            # the next word is no value of this option: it stays for the testscript
            out[-1] = "%s=%s" % (word, action.const)
    return out


def _warn_near_misses(parser, unknown):
    """Warn of every left-over word that looks like one of the parser's options."""
    for word, option in near_misses(parser, unknown):
        log.warning("Unknown option '%s' is passed on to the testscript; did you mean '%s'?", word, option)


def main(testable="__main__", **kwargs):
    """Run a testscript with the engine's main program."""
    return Caseloom().run(testable, **kwargs)
