"""The guides run: every ```python block of README.md and docs/*.md, checked against what it says it prints.

Each file's blocks run in order in one namespace, in a fresh interpreter whose working directory is
the repository root (as a reader who pastes them into one session would). A ```text block that
directly follows a ```python block (only blank lines between) is what that block prints, standard
output and standard error together (log records included, once the block has set up logging; not
what a process the block starts prints itself); `...` in it stands for any text, as in a doctest. A python block without one must run, and what it prints
is not checked.
"""

import doctest
import glob
import json
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDES = ["README.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))
FENCE = re.compile(r"^(\s*)```\s*([\w+-]*)\s*$")
MARK = "\x00-- end of guide block %d --\x00"

# Runs in the fresh interpreter: the blocks arrive as JSON on standard input.
DRIVER = r"""
import io, json, sys, traceback
path, blocks = json.load(sys.stdin)
real = sys.stdout
# What the blocks print, through Python's own streams (log handlers a block sets up write there too);
# what a process a block starts prints on its own is not the block's output.
sys.stdout = sys.stderr = captured = io.StringIO()
namespace = {"__name__": "__main__"}
status = 0
for i, (line, source) in enumerate(blocks):
    try:
        # Leading newlines make a traceback name the guide's own line numbers.
        exec(compile("\n" * (line - 1) + source, path, "exec"), namespace)
    except BaseException:
        traceback.print_exc()
        status = 3
        break
    captured.write(%r %% i)
real.write(captured.getvalue())
real.flush()
sys.exit(status)
""" % (MARK + "\n")


def blocks(path):
    """(language, first line of the code, code, following_text_or_None) for each fenced block."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []  # (lang, first_line, code, end_line)
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:  # closing fences are consumed with their block below, so a match opens one
            i += 1
            continue
        indent, lang = m.group(1), m.group(2)
        body, j = [], i + 1
        while j < len(lines) and lines[j].strip() != "```":
            body.append(lines[j][len(indent):] if lines[j].startswith(indent) else lines[j].lstrip())
            j += 1
        found.append((lang, i + 2, "\n".join(body) + "\n", j))
        i = j + 1
    out = []
    for k, (lang, first, code, end) in enumerate(found):
        shown = None
        if lang == "python" and k + 1 < len(found):
            nlang, nfirst, ncode, _ = found[k + 1]
            if nlang == "text" and all(not line.strip() for line in lines[end + 1:nfirst - 2]):
                shown = ncode
        out.append((lang, first, code, shown))
    return out


def run_guide(path):
    """Run the guide's python blocks; (exit status, [output of each block that ran], all output)."""
    python = [(first, code) for lang, first, code, _ in blocks(path) if lang == "python"]
    env = dict(os.environ, PYTHONUNBUFFERED="1", SKBUILD_EDITABLE_VERBOSE="0")
    proc = subprocess.run(
        [sys.executable, "-c", DRIVER], input=json.dumps([path, python]), cwd=ROOT, env=env,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600,
    )
    outputs = []
    rest = proc.stdout
    for i in range(len(python)):
        mark = MARK % i + "\n"
        if mark not in rest:
            break
        text, rest = rest.split(mark, 1)
        outputs.append(text)
    return proc.returncode, outputs, proc.stdout


def _normal(text):
    return "\n".join(line.rstrip() for line in text.strip("\n").split("\n")) + "\n"


@pytest.mark.parametrize("path", GUIDES)
def test_guide_blocks_run_and_print_what_the_guide_shows(path):
    shown = [(first, want) for lang, first, _, want in blocks(path) if lang == "python"]
    if not shown:
        pytest.skip("%s has no python blocks" % path)
    status, outputs, everything = run_guide(path)
    if status != 0:
        first = shown[len(outputs)][0]
        pytest.fail("%s: the python block at line %d failed:\n%s" % (path, first, everything.split(
            MARK % (len(outputs) - 1) + "\n")[-1] if outputs else everything), pytrace=False)
    checker = doctest.OutputChecker()
    for (first, want), got in zip(shown, outputs):
        if want is None:
            continue
        want, got = _normal(want), _normal(got)
        if not checker.check_output(want, got, doctest.ELLIPSIS):
            pytest.fail("%s: the python block at line %d prints\n%s\nbut the guide shows\n%s"
                        % (path, first, got, want), pytrace=False)


def test_block_extraction(tmp_path):
    # The convention the guides follow, on a small sample.
    sample = str(tmp_path / "guide.md")
    with open(sample, "w", encoding="utf-8") as f:
        f.write("Intro\n\n```python\nprint(1)\n```\n\n```text\n1\n```\n\nProse.\n\n```python\nx = 2\n```\n"
                "Then:\n\n```text\nnot output\n```\n\n- item\n  ```python\n  print(x)\n  ```\n")
    got = blocks(sample)
    assert got == [
        ("python", 4, "print(1)\n", "1\n"),
        ("text", 8, "1\n", None),
        ("python", 14, "x = 2\n", None),
        ("text", 19, "not output\n", None),
        ("python", 24, "print(x)\n", None),
    ]
