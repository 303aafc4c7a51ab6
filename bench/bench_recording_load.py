"""Reading a device's recording as `load_recording` reads it, through `olvane.utils.yaml.load_file`
(within the limits of size, nesting and aliases: composed from libyaml's events, lists, mappings and
texts built without recursion), against how it read it before: the file's bytes, decoded, given to
`yaml.load(text, Loader=yaml.CSafeLoader)` (libyaml's composer, the safe constructor, no limits).

A connect reads its device's recording each time, and a job may connect thousands of devices.
Three recordings: the example R1 (4 KB, mostly block texts), the same commands 200 times over
(700 KB), and one of 5,000 small structured entries (many items, few texts). Both sides read the
same file (in the page cache) and return the same document (checked before timing).
Goal: no slower than before (at most 1.1x, for the machine's noise).
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import yaml  # noqa: E402

from data import compare, measure_pair  # noqa: E402
from olvane.utils.yaml import load_file  # noqa: E402
from wirelet.kinds.replay import load_recording  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "examples", "recordings", "r1-moraine.yaml")
REPEAT = 15
GOAL = 1.1


def recordings(tmp):
    with open(EXAMPLE) as fh:
        small = fh.read()
    data = yaml.safe_load(small)
    data["commands"] = {"%s %d" % (command, i): entry for i in range(200)
                        for command, entry in data["commands"].items()}
    big = yaml.safe_dump(data)
    structured = yaml.safe_dump({"hostname": "R9", "commands": {
        "show item %d" % i: {"output": "item %d" % i, "delay": 0, "rejected": False,
                             "dialog": [{"prompt": "sure?", "answer": "y"}]} for i in range(5000)}})
    out = []
    for name, text in (("example R1 (4 KB)", small), ("R1's commands x200 (700 KB)", big),
                       ("5,000 structured entries", structured)):
        path = os.path.join(tmp, "%d.yaml" % len(out))
        with open(path, "w") as fh:
            fh.write(text)
        out.append((name, path, text))
    return out


def plain_load(path):
    with open(path, "rb") as fh:
        return yaml.load(fh.read().decode("utf-8"), Loader=yaml.CSafeLoader)


def main():
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for name, path, text in recordings(tmp):
            assert load_file(path) == plain_load(path), name
            load_recording(path)
            number = 20 if len(text) < 100000 else 1
            ours, theirs = measure_pair(lambda: load_file(path), lambda: plain_load(path), repeat=REPEAT,
                                        number=number)
            compare(name, ours, theirs, "before")
            worst = max(worst, ours.median / theirs.median)
    print("worst: %.2fx the load before (goal: at most %.1fx)" % (worst, GOAL))
    return 0 if worst <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
