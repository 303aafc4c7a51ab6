"""Stand-in: olvane.cli.main, the framework's own program `olvane`: the commands that installed packages
register under the entry-point group "olvane.cli.commands" and, since it takes the place of the
`pelorin` program, those registered for that program under "pelorin.cli.commands", and `olvane run
<kind>`, which runs a job with the job-runner command a package registers under "olvane.cli.run"."""

import os
import sys

from .base import Command
from .core import CLI, _entry_points, _load

__all__ = ("RunCommand", "OlvaneCLI", "main")

RUN_ENTRYPOINT = "olvane.cli.run"
# the groups of the program's commands: its own first (a word registered in both is its own), then
# the add-on commands of the pelorin program, whose commands it offers
COMMANDS_ENTRYPOINTS = ("olvane.cli.commands", "pelorin.cli.commands")


class RunCommand(Command):
    """`run <kind> [arguments]`: the arguments go to the job-runner command registered as `kind`."""

    name = "run"
    help = "Run a job with the job runner of an installed package"
    standard_logging = False

    def main(self, argv):
        kinds = dict(_entry_points(RUN_ENTRYPOINT))
        usage = "usage: %s <kind> [arguments]\n" % self.prog
        if not argv or argv[0] in ("-h", "--help"):
            lines = [usage, "Kinds of job:"]
            lines += ["    %s" % name for name in kinds] or ["    (none installed)"]
            text = "\n".join(lines) + "\n"
            if argv:
                sys.stdout.write(text)
                return 0
            sys.stderr.write(text)
            return 2
        word, rest = argv[0], argv[1:]
        if word not in kinds:
            sys.stderr.write("%s%s: error: unknown kind of job %r (installed: %s)\n"
                             % (usage, self.prog, word, ", ".join(kinds) or "none"))
            return 2
        command = _load(kinds[word])(prog="%s %s" % (self.prog, word))
        return command.main(rest)


class OlvaneCLI(CLI):
    """The program `olvane`: the command-line core with the commands of both entry-point groups."""

    COMMANDS_ENTRYPOINT = COMMANDS_ENTRYPOINTS


def main(argv=None):
    """The program `olvane`: its own `run` command and every command registered for it. Its command
    lines take the modern option style unless OLVANE_CLI_STYLE says otherwise."""
    os.environ.setdefault("OLVANE_CLI_STYLE", "modern")
    return OlvaneCLI(prog="olvane", commands=[RunCommand]).main(argv)

