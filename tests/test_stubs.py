"""The checked-in type stubs (.pyi) say what the built C++ modules hold."""

import ast
import json
import os
import subprocess
import sys

import pytest

import stubgen

HOW = ("Regenerate the stubs with\n    %s\nand commit the .pyi files it writes (next to each module under src/)."
       % stubgen.REGENERATE)


@pytest.fixture(scope="module")
def generated():
    # A fresh interpreter: the modules as they load, not as earlier tests may have patched them.
    out = subprocess.run([sys.executable, stubgen.__file__, "--dump"], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


@pytest.mark.parametrize("name", stubgen.module_names())
def test_stub_matches_the_built_module(name, generated):
    path = stubgen.stub_path(name)
    rel = os.path.relpath(path, stubgen.ROOT)
    wanted = generated[name]
    ast.parse(wanted, rel)  # a stub an editor can read
    if not os.path.exists(path):
        pytest.fail("%s has no type stub %s.\n%s" % (name, rel, HOW), pytrace=False)
    with open(path, encoding="utf-8") as f:
        current = f.read()
    if current != wanted:
        pytest.fail("%s does not match the built module %s.\n%s" % (rel, name, HOW), pytrace=False)


def test_no_orphan_stubs_and_the_packages_are_marked_typed():
    # Only the files' presence: the contents are compared above.
    problems = [why for path, text, why in stubgen.differences() if text is None or text == ""]
    if problems:
        pytest.fail("\n".join(problems) + "\n" + HOW, pytrace=False)


def test_a_new_module_without_a_stub_is_reported(tmp_path, capsys):
    # What a helper adding a C++ module meets: the check names the module and the one command to run.
    (tmp_path / "pelorin").mkdir()
    (tmp_path / "pelorin" / "decorator.cpp").write_text("")
    whys = sorted(why for _, _, why in stubgen.differences(str(tmp_path)))
    assert whys == ["module pelorin.decorator has no stub", "the package has no py.typed marker"]
    assert stubgen.main(["--src", str(tmp_path)]) == 1
    assert stubgen.REGENERATE in capsys.readouterr().out
    assert stubgen.main(["--src", str(tmp_path), "--write"]) == 0
    assert stubgen.differences(str(tmp_path)) == []
    assert (tmp_path / "pelorin" / "decorator.pyi").read_text() == stubgen.render("pelorin.decorator")
