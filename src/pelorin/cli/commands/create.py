"""Stand-in: pelorin.cli.commands.create, the `create` command (`CreateCommand`), which offers the
subcommands trigger, parser and testbed, and `checkCookiecutterStatus`."""

import sys

from olvane.cli.base import Command

__all__ = ("CreateCommand", "checkCookiecutterStatus")

# module and class of each subcommand, in the order they are listed; imported only when `create`
# runs, since the template library they load is slow to import
SUBCOMMANDS = (
    ("pelorin.cli.commands.mintact", "Mintact"),
    ("pelorin.cli.commands.mintread", "Mintread"),
    ("pelorin.cli.commands.mintlab", "Mintlab"),
)

# subcommands whose unknown arguments are left in sys.argv for the code they run (a loader plug-in)
PASS_THROUGH = ("testbed",)


def checkCookiecutterStatus():
    """Raise when the template library cookiecutter cannot be imported."""
    try:
        import cookiecutter.main  # noqa: F401
    except ImportError:
        raise RuntimeError("The template library cookiecutter is not installed: "
                           "pip install cookiecutter") from None


def _subcommand_classes():
    import importlib
    return [getattr(importlib.import_module(module), name) for module, name in SUBCOMMANDS]


class CreateCommand(Command):
    """`pelorin create <subcommand> [options]`: the subcommand's parser reads the rest."""

    name = "create"
    help = "Create Testbed, new parsers or triggers"
    usage = "{prog} <subcommand> [options]"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.subcommands = {cls.name: cls for cls in _subcommand_classes()}
        lines = ["Subcommands:"]
        for name, cls in self.subcommands.items():
            lines.append("    %-8s  %s" % (name, cls.help or ""))
        lines.append("\nRun '%s <subcommand> --help' for the subcommand's options." % self.prog)
        self.parser.description = "\n".join(lines)
        self.subcommand = None

    def parse_args(self, argv):
        argv = list(argv)
        if argv and argv[0] in ("-h", "--help"):
            self.parser.print_help()
            raise SystemExit(0)
        if not argv:
            self.parser.error("a subcommand is required: %s" % ", ".join(self.subcommands))
        word, rest = argv[0], argv[1:]
        cls = self.subcommands.get(word)
        if cls is None:
            self.parser.error("unknown subcommand '%s' (choose from %s)" % (word, ", ".join(self.subcommands)))
        self.subcommand = cls(prog="%s %s" % (self.prog, word))
        self.subcommand.add_general_opts(self.subcommand.parser)
        if word in PASS_THROUGH:
            args, unknown = self.subcommand.parser.parse_known_args(rest)
            sys.argv = sys.argv[:1] + unknown
        else:
            args = self.subcommand.parser.parse_args(rest)
        return args

    def run(self, args):
        return self.subcommand.run(args)
