"""Stand-in: olvane.cli.base, the command classes (`Command`, `Subcommand`) that the command-line core runs."""

import os
import sys

__all__ = ("Command", "Subcommand", "near_misses")

# logging's DEBUG, INFO, WARNING, ERROR and CRITICAL; logging is imported when a command runs
_LEVELS = (10, 20, 30, 40, 50)
_INFO = 20


def _option_key(text):
    return text.split("=", 1)[0].lstrip("-").replace("-", "_").lower()


def near_misses(parser, words):
    """(word, option) for each word of `words` that an argument parser did not recognise and that
    looks like one of its options (`--devcies` and `--devices`): a misspelt option, most likely."""
    import difflib
    known = {}
    for option in parser._option_string_actions:
        if option not in ("-h", "--help"):
            known.setdefault(_option_key(option), option)
    misses = []
    for word in words:
        if not word.startswith("-") or word == "--" or len(_option_key(word)) < 3:
            continue
        close = difflib.get_close_matches(_option_key(word), list(known), n=1, cutoff=0.8)
        if close:
            misses.append((word.split("=", 1)[0], known[close[0]]))
    return misses


class Command(object):
    """One command of a program: `name`, `help`, `description`, `usage` ("{prog}" is the words
    that start the command), an argument parser in `parser`, `parse_args(argv)` and `run(args)`.

    `main(argv)` parses, sets `loglevel` from the general options and runs the command; with
    `standard_logging` the log records of the run are shown on the standard error stream."""

    name = None
    help = None
    description = None
    usage = None
    standard_logging = True
    # the numeric log level of the general options; info until they are parsed
    loglevel = _INFO

    def __init__(self, prog=None, **kwargs):
        self.prog = prog or self.name or "command"
        usage = self.usage.format(prog=self.prog) if self.usage else None
        import argparse  # only a command that runs needs it: the program's start stays quick

        self.parser = argparse.ArgumentParser(
            prog=self.prog, usage=usage, description=self.description,
            formatter_class=_help_formatter(), **kwargs)

    def add_general_opts(self, parser):
        """Add the general options: -v/--verbose and -q/--quiet (each may be repeated)."""
        group = parser.add_argument_group("General Options")
        group.add_argument("-v", "--verbose", action="count", default=0,
                           help="Give more output, additive up to 3 times.")
        group.add_argument("-q", "--quiet", action="count", default=0,
                           help="Give less output, additive up to 3 times, corresponding to WARNING, "
                                "ERROR, and CRITICAL logging levels")
        return group

    @staticmethod
    def _level_of(args):
        # info by default; each -v one step more verbose, each -q one step quieter
        step = (getattr(args, "quiet", 0) or 0) - (getattr(args, "verbose", 0) or 0)
        index = min(max(_LEVELS.index(_INFO) + step, 0), len(_LEVELS) - 1)
        return _LEVELS[index]

    def parse_args(self, argv):
        self.add_general_opts(self.parser)
        return self.parser.parse_args(argv)

    def run(self, args):
        raise NotImplementedError("%s does not implement run()" % type(self).__name__)

    def main(self, argv):
        args = self.parse_args(argv)
        self.loglevel = self._level_of(args)
        if not self.standard_logging:
            return self.run(args)
        # the handler lives for this run only: a program that embeds the command keeps its logging
        import logging
        root = logging.getLogger()
        handler = logging.StreamHandler()
        handler.setFormatter(logging.Formatter("%(asctime)s: %(levelname)s: %(message)s"))
        handler.setLevel(self.loglevel)
        saved_level = root.level
        root.addHandler(handler)
        root.setLevel(self.loglevel)
        try:
            return self.run(args)
        finally:
            root.removeHandler(handler)
            root.setLevel(saved_level)


class Subcommand(Command):
    """A command reached through another command's word (`<prog> create trigger ...`)."""


def _terminal_columns(fallback=80):
    """The width of the terminal as the standard library's `shutil.get_terminal_size` gives it: the
    environment variable COLUMNS when it is a positive number, else the width of the terminal on the
    standard output, else `fallback`. Read here because shutil (with its compression modules) is a
    large part of the start-up of a command's help."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns or fallback
        except (AttributeError, ValueError, OSError):
            columns = fallback
    return columns


def _wrap_plain(text, width):
    """The lines `textwrap.wrap(text, width)` gives for a text of printable ASCII with single spaces
    between its words (as argparse hands an option's help to it), where that needs no more than
    filling lines word by word: the text fits on one line, or it has no hyphen (where textwrap may
    break a word) and no word longer than a line. None for any other text."""
    if width < 1 or not (text.isascii() and text.isprintable()) or text != text.strip():
        return None
    if not text:
        return []
    if len(text) <= width:
        return [text]
    words = text.split(" ")
    if "-" in text or "" in words or max(len(word) for word in words) > width:
        return None
    lines = []
    line = words[0]
    for word in words[1:]:
        if len(line) + 1 + len(word) <= width:
            line += " " + word
        else:
            lines.append(line)
            line = word
    lines.append(line)
    return lines


_formatter = None


def _help_formatter():
    """argparse's RawDescriptionHelpFormatter, its default width read by `_terminal_columns`; the
    help of an option that needs no more than filling lines word by word is filled here, without
    importing textwrap (and compiling its patterns)."""
    global _formatter
    if _formatter is None:
        import argparse

        class HelpFormatter(argparse.RawDescriptionHelpFormatter):
            def __init__(self, prog, indent_increment=2, max_help_position=24, width=None):
                if width is None:
                    width = _terminal_columns() - 2
                super().__init__(prog, indent_increment, max_help_position, width)

            def _split_lines(self, text, width):
                lines = _wrap_plain(self._whitespace_matcher.sub(" ", text).strip(), width)
                return super()._split_lines(text, width) if lines is None else lines

        _formatter = HelpFormatter
    return _formatter
