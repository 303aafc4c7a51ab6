"""Stand-in: pelorin.cli.commands.diff, the `diff` command (`DiffCommand`), which compares two output
folders of the parse or learn command file by file with the system's `Diff`."""

import os

from olvane.cli.base import Command

__all__ = ("DiffCommand",)

# the JSON files that the parse and learn commands write
_COMPARED = ("_parsed.txt", "_ops.txt", "_feature.txt")


class DiffCommand(Command):
    """`pelorin diff FOLDER1 FOLDER2`: for each parsed or ops file found in both folders, the
    differences between the two files' JSON as a "+"/"-" listing ("+" is what only the second has)."""

    name = "diff"
    help = "Command to diff two Pelorin outputs"
    description = ("\nCompares the parsed and ops files (JSON) of two output folders of 'parse' or "
                   "'learn',\nfile by file, ignoring the keys each file lists under '_exclude'.\n")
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
                raise FileNotFoundError("Output folder '%s' does not exist" % folder)
        names_1 = {n for n in os.listdir(first) if n.endswith(_COMPARED)}
        names_2 = {n for n in os.listdir(second) if n.endswith(_COMPARED)}
        if not names_1 and not names_2:
            raise ValueError("Neither '%s' nor '%s' holds a parsed or ops file" % (first, second))
        same = True
        for name in sorted(names_1 | names_2):
            if name not in names_2:
                print("Only in %s: %s" % (first, name))
                same = False
                continue
            if name not in names_1:
                print("Only in %s: %s" % (second, name))
                same = False
                continue
            one, two = _load(os.path.join(first, name)), _load(os.path.join(second, name))
            exclude = list(args.exclude) + _excluded(one) + _excluded(two) + ["_exclude"]
            diff = Diff(one, two, exclude=exclude)
            diff.findDiff()
            if diff.diffs:
                same = False
                print("|------ %s" % name)
                print(str(diff))
            else:
                print("Identical: %s" % name)
        print("The two folders hold the same data." if same else "The two folders differ.")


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
