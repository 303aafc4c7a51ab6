"""Stand-in: pelorin.cli.commands.diff, the `diff` command (`DiffCommand`), which compares two output
folders of the parse or learn command file by file with the system's `Diff`."""

import os
import sys

from olvane.cli.base import Command

__all__ = ("DiffCommand",)

# the JSON files that the parse and learn commands write
_COMPARED = ("_parsed.txt", "_ops.txt", "_feature.txt")

# the exit status, as diff(1) gives it: the folders hold the same data, they differ, trouble (a usage
# error, a folder or file that cannot be read)
SAME, DIFFERENT, TROUBLE = 0, 1, 2


class DiffCommand(Command):
    """`pelorin diff FOLDER1 FOLDER2`: for each parsed or ops file found in both folders, the
    differences between the two files' JSON as a "+"/"-" listing ("+" is what only the second has).
    Exits 0 when the folders hold the same data, 1 when they differ and 2 on trouble."""

    name = "diff"
    help = "Command to diff two Pelorin outputs"
    description = ("\nCompares the parsed and ops files (JSON) of two output folders of 'parse' or "
                   "'learn',\nfile by file, ignoring the keys each file lists under '_exclude'.\n"
                   "Exit status: 0 when the folders hold the same data, 1 when they differ, 2 on trouble\n"
                   "(a usage error, or a folder or file that cannot be read).\n")
    usage = ("{prog} FOLDER1 FOLDER2 [options]\n\nExample\n-------\n"
             "  {prog} learn_before learn_after\n"
             "  {prog} learn_before learn_after --exclude counters in_pkts\n")

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.parser.add_argument("folders", nargs=2, metavar="FOLDER",
                                 help="the two output folders to compare")
        self.parser.add_argument("--exclude", nargs="*", default=[],
                                 help="further keys to ignore (plain keys, or '(' regular expressions)")

    def run(self, args):
        from pelorin.utils.diff import Diff
        first, second = args.folders
        for folder in (first, second):
            if not os.path.isdir(folder):
                self.parser.error("Output folder '%s' %s" % (
                    folder, "is not a directory" if os.path.exists(folder) else "does not exist"))
        try:
            Diff({}, {}, exclude=list(args.exclude))
        except ValueError as exc:
            self.parser.error("argument --exclude: %s" % exc)
        try:
            names_1 = {n for n in os.listdir(first) if n.endswith(_COMPARED)}
            names_2 = {n for n in os.listdir(second) if n.endswith(_COMPARED)}
        except OSError as exc:
            self._trouble(exc)
            return TROUBLE
        if not names_1 and not names_2:
            self.parser.error("Neither '%s' nor '%s' holds a parsed or ops file" % (first, second))
        same, trouble = True, False
        for name in sorted(names_1 | names_2):
            if name not in names_2 or name not in names_1:
                _say("Only in %s: %s" % (first if name in names_1 else second, name))
                same = False
                continue
            try:
                one, two = _load(os.path.join(first, name)), _load(os.path.join(second, name))
                listing = _changes(Diff, one, two, list(args.exclude))
            except (OSError, ValueError) as exc:
                # the other files are still compared; the exit status tells of the trouble
                self._trouble(exc)
                trouble = True
                continue
            if listing:
                same = False
                _say("|------ %s\n%s" % (name, listing))
            else:
                _say("Identical: %s" % name)
        print("The two folders hold the same data." if same else "The two folders differ.")
        if trouble:
            return TROUBLE
        return SAME if same else DIFFERENT

    def _trouble(self, exc):
        sys.stdout.flush()
        sys.stderr.write("%s: error: %s\n" % (self.prog, exc))


def _say(text):
    """Print `text`; a name that is not text in the output's encoding (a file name whose bytes are
    not UTF-8) is shown with backslash escapes."""
    try:
        print(text)
    except UnicodeEncodeError:
        encoding = sys.stdout.encoding or "utf-8"
        print(text.encode(encoding, "backslashreplace").decode(encoding))


def _changes(Diff, one, two, exclude):
    """The listing of what changed from `one` to `two` (the JSON of one file each), "" when nothing
    did. Two dictionaries or two lists are compared key by key with `Diff`; any other pair (plain
    values, or a value whose type changed) is shown whole, each side as its JSON text."""
    if type(one) is type(two) and isinstance(one, (dict, list)):
        exclude = exclude + _excluded(one) + _excluded(two) + ["_exclude"]
        diff = Diff(one, two, exclude=exclude)
        diff.findDiff()
        return str(diff) if diff.diffs else ""
    if type(one) is type(two) and one == two:
        return ""
    import json
    return "-%s\n+%s" % (json.dumps(one), json.dumps(two))


def _load(path):
    import json
    with open(path) as fh:
        try:
            return json.load(fh)
        except ValueError as exc:
            raise ValueError("'%s' is not a JSON file: %s" % (path, exc)) from None


def _excluded(data):
    keys = data.get("_exclude") if isinstance(data, dict) else None
    return [k for k in keys if isinstance(k, str)] if isinstance(keys, list) else []
