"""Stand-in: olvane.cli.core, the command-line core `CLI` that selects a command by its word and runs it."""

import os
import sys
import warnings

__all__ = ("CLI",)

# the logging levels that the failure report reads (logging itself is imported only when needed:
# the program's help and its commands' help start without it)
_INFO, _DEBUG = 20, 10


class CLI(object):
    """A program made of commands: `CLI(prog=..., usage=..., epilog=..., commands=[...]).main(argv)`.

    The first argument names the command (its class's `name`); the rest goes to that command's
    `main`. Command classes registered under the entry-point group `COMMANDS_ENTRYPOINT` (a group's
    name, or several in a tuple, the first taking a word that two of them register) are offered
    beside the given ones (a given command keeps its word). `main` returns the exit status: 0 for
    a command that returned nothing, 1 for a command that failed (its error on the standard error
    stream, with the traceback at debug level), 2 for a command line that could not be used."""

    COMMANDS_ENTRYPOINT = "olvane.cli.commands"
    PROG = "olvane"
    USAGE = "{prog} <command> [options]"
    EPILOG = None

    def __init__(self, prog=None, usage=None, epilog=None, commands=()):
        self.prog = prog or self.PROG
        self.usage = usage or self.USAGE.format(prog=self.prog)
        self.epilog = self.EPILOG if epilog is None else epilog
        self.commands = {}
        for cls in list(commands) + self._addon_commands():
            name = getattr(cls, "name", None)
            if not name:
                warnings.warn("command class %r has no name: left out" % (cls,))
                continue
            self.commands.setdefault(name, cls)

    def _addon_commands(self):
        found = []
        failed = {}  # the error's text -> the add-ons it kept out: one warning each
        groups = self.COMMANDS_ENTRYPOINT
        for name, value in _entry_points(*((groups,) if isinstance(groups, str) else groups)):
            try:
                found.append(_load(value))
            except Exception as e:
                failed.setdefault(str(e), []).append("%r (%s)" % (name, value))
        for text, names in failed.items():
            warnings.warn("add-on command%s %s cannot be loaded: %s"
                          % ("s" if len(names) > 1 else "", ", ".join(names), text))
        return found

    def help_text(self):
        lines = ["usage: %s" % self.usage, "", "Commands:"]
        width = max([len(n) for n in self.commands] + [8])
        for name, cls in self.commands.items():
            lines.append("    %-*s  %s" % (width, name, getattr(cls, "help", None) or ""))
        if self.epilog:
            lines.append(self.epilog)
        return "\n".join(lines) + "\n"

    def main(self, argv=None):
        argv = list(sys.argv[1:] if argv is None else argv)
        if not argv or argv[0] in ("-h", "--help"):
            sys.stdout.write(self.help_text())
            return 0 if argv else 2
        word, rest = argv[0], argv[1:]
        cls = self.commands.get(word)
        if cls is None:
            sys.stderr.write("usage: %s\n%s: error: unknown command %r (commands: %s)\n"
                             % (self.usage, self.prog, word, ", ".join(self.commands)))
            return 2
        command = None
        try:
            command = cls(prog="%s %s" % (self.prog, word))
            result = command.main(rest)
        except SystemExit as e:
            # the command's argument parser rejected the line (it printed why) or asked for help
            return e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
        except KeyboardInterrupt:
            sys.stderr.write("%s %s: interrupted\n" % (self.prog, word))
            return 130
        except Exception as e:
            if getattr(command, "loglevel", _INFO) <= _DEBUG:
                import traceback
                traceback.print_exc()
            # a failure while running is one line; only a usage error (SystemExit above) shows the usage
            # the error's own text (its kind when it has none), without the traceback
            sys.stderr.write("%s %s: error: %s\n" % (self.prog, word, str(e) or type(e).__name__))
            return 1
        return 0 if result is None else result


def _entry_points(*groups):
    """(name, "module:attribute") of the entry points of the installed distributions in `groups`,
    group by group in the order given, the first distribution of each name on sys.path only. Read
    straight from their entry_points.txt, in one pass however many groups: the standard library's
    metadata package costs the program a noticeable part of its start-up."""
    seen = set()
    by_group = {group: [] for group in groups}
    for base in sys.path:
        try:
            names = sorted(os.listdir(base or "."))
        except OSError:
            continue
        for entry in names:
            if not entry.endswith((".dist-info", ".egg-info")):
                continue
            # "name-version.dist-info", "name-version-pyX.Y.egg-info" or "name.egg-info"
            dist = entry.rsplit(".", 1)[0].split("-", 1)[0].lower().replace("_", "-")
            if dist in seen:
                continue
            seen.add(dist)
            try:
                with open(os.path.join(base or ".", entry, "entry_points.txt"), encoding="utf-8") as fh:
                    text = fh.read()
            except OSError:
                continue
            section = None
            for line in text.splitlines():
                line = line.strip()
                if not line or line.startswith(("#", ";")):
                    continue
                if line.startswith("[") and line.endswith("]"):
                    section = line[1:-1].strip()
                elif section in by_group and "=" in line:
                    name, _, value = line.partition("=")
                    by_group[section].append((name.strip(), value.strip()))
    return [entry for group in by_group for entry in by_group[group]]


def _load(value):
    import importlib
    module, _, attribute = value.partition(":")
    obj = importlib.import_module(module.strip())
    for part in attribute.split("[")[0].strip().split(".") if attribute else ():
        obj = getattr(obj, part)
    return obj
