"""Reading a device's recording: `load_recording` reads it as every YAML file is read (within the
limits of size, nesting and aliases, composed from libyaml's events), against the plain libyaml load
it used before (`yaml.load(text, Loader=yaml.CSafeLoader)`, no limits) of the same text.

A connect reads its device's recording each time, and a job may connect thousands of devices.
Three recordings: the example R1 (4 KB, mostly block texts), the same commands 200 times over
(700 KB), and one of 5,000 small structured entries (many items, few texts). Both sides return the
same document (checked before timing); ours also checks the recording's keys, which costs little.
The peer reads the text from memory, ours from the file: the file is in the page cache.
Goal: at most 1.5x the plain load.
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
GOAL = 1.5


def recordings(tmp):
    with open(EXAMPLE) as fh:
        small = fh.read()
    data = yaml.safe_load(small)
    data["commands"] = {"%s %d" % (command, i): entry for i in range(200)
                        for command, entry in data["commands"].items()}
    big = yaml.safe_dump(data)
    structured = yaml.safe_dump({"hostname": "R9", "commands": {
        "show item %d" % i: {"output": "item %d" % i, "delay": 0, "rejected": False,
                             "dialog": [{"expect": "sure?", "send": "y"}]} for i in range(5000)}})
    out = []
    for name, text in (("example R1 (4 KB)", small), ("R1's commands x200 (700 KB)", big),
                       ("5,000 structured entries", structured)):
        path = os.path.join(tmp, "%d.yaml" % len(out))
        with open(path, "w") as fh:
            fh.write(text)
        out.append((name, path, text))
    return out


def main():
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for name, path, text in recordings(tmp):
            plain = yaml.load(text, Loader=yaml.CSafeLoader)
            assert load_file(path) == plain, name
            load_recording(path)
            number = 20 if len(text) < 100000 else 1
            ours, theirs = measure_pair(lambda: load_file(path), lambda: yaml.load(text, Loader=yaml.CSafeLoader),
                                        repeat=REPEAT, number=number)
            compare(name, ours, theirs, "libyaml")
            ours_all, _ = measure_pair(lambda: load_recording(path), lambda: None, repeat=REPEAT, number=number)
            compare(name + ", checked", ours_all, theirs, "libyaml")
            worst = max(worst, ours_all.median / theirs.median)
    print("worst: %.2fx the plain load (goal: at most %.1fx)" % (worst, GOAL))
    return 0 if worst <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
