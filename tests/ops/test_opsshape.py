"""The ops schema generator: documentation pages to ops_schema.py, checked before it is written."""

import os
import subprocess
import sys

import pytest

from pelorin.ops import opsshape

HEADER = "from pelorin.lexica.util.schemaengine import Any\n\nclass Ops_structure:\n\n    ops_schema = {"

BLOCK = """self.info =
{
    'vrf': {   # one entry per VRF
        [vrf_name]: {
            neighbor_id: {
                'state': str,
                'up_time': int
            }
        }
    }
}"""

CONVERTED = """            'info': {
                'vrf': {
                    Any(): {
                        Any(): {
                            'state': Any(),
                            'up_time': Any(),
                        },
                    },
                },
            },"""


def page(*blocks):
    pres = "".join('<pre class="syntaxhighlighter-pre">%s</pre>' % b for b in blocks)
    return "<html><body><h1>Model</h1>%s</body></html>" % pres


@pytest.fixture
def run(tmp_path, monkeypatch):
    """Write the pages into a folder and run main() on it in another folder: the output's text."""
    pages, work = tmp_path / "pages", tmp_path / "work"
    pages.mkdir()
    work.mkdir()
    monkeypatch.chdir(work)

    def run_on(files):
        for name, text in files.items():
            if text is None:
                (pages / name).mkdir()
            else:
                (pages / name).write_bytes(text if isinstance(text, bytes) else text.encode())
        monkeypatch.setattr(sys, "argv", ["opsshape", "--html_path", str(pages)])
        opsshape.main()
        return (work / "ops_schema.py").read_text()

    run_on.output = work / "ops_schema.py"
    return run_on


def test_worked_example(run):
    text = run({"Ospf.htm": page(BLOCK, "not self: skipped")})
    assert text == HEADER + "\n        'ospf': {\n" + CONVERTED + "\n        },\n    }"
    namespace = {}
    exec(compile(text, "ops_schema.py", "exec"), namespace)
    schema = namespace["Ops_structure"].ops_schema
    assert list(schema) == ["ospf"] and list(schema["ospf"]["info"]["vrf"].values())[0]


@pytest.mark.parametrize("files", [{}, {"AAA.htm": page(BLOCK), "Template.htm": page(BLOCK)}],
                         ids=["empty-folder", "ignored-pages"])
def test_no_feature(run, files):
    assert run(files) == HEADER + "\n    }"


@pytest.mark.parametrize("name,key", [("aaa.htm", "aaa"), ("Bgp.saved.htm", "bgp"), ("VLAN", "vlan")])
def test_feature_keys(run, name, key):
    assert run({name: page()}) == HEADER + "\n        '%s': {\n        },\n    }" % key


@pytest.mark.parametrize("block,line", [
    ("self.a = {\n    'x': str,  #\n}", "'x': Any(),  #"),
    ("self.a = {\n    ab: {\n        'y': int\n    }\n}", "Any(): {"),
    ("\n\n  self.a = {\n\t'x': str\n}", "    'x': Any(),"),
], ids=["bare-hash-stays", "unquoted-key", "leading-blank-lines-and-tabs"])
def test_rewriting(run, block, line):
    assert line in run({"F.htm": page(block)})


@pytest.mark.parametrize("block,why", [
    ("self.info = {\n    __import__('os').system('touch pwned') or 'k': {\n        'x': str\n    }\n}",
     "it holds"),
    ("self.info = {\n    'x': list of str,\n}", "its text is not Python source"),
], ids=["code-in-a-key", "not-source"])
def test_a_page_that_is_no_literal_schema_is_refused(run, block, why):
    old = run({"Good.htm": page(BLOCK)})
    with pytest.raises(ValueError) as err:
        run({"Evil.htm": page(block)})
    assert "Evil.htm' does not give an ops schema of literal dictionaries: " + why in str(err.value)
    assert run.output.read_text() == old
    assert not os.path.exists("pwned")


@pytest.mark.parametrize("files,kind,words", [
    ({"Bad.htm": b"<pre class='syntaxhighlighter-pre'>self.\xff\xfe</pre>"}, ValueError,
     "Cannot read the documentation page '"),
    ({"Dir.htm": None}, IsADirectoryError, "Dir.htm"),
], ids=["not-text", "a-directory"])
def test_an_unreadable_page_names_the_file_and_keeps_the_old_output(run, files, kind, words):
    old = run({"Good.htm": page(BLOCK)})
    with pytest.raises(kind) as err:
        run(files)
    assert words in str(err.value)
    assert run.output.read_text() == old


def test_the_console_command(tmp_path):
    pages = tmp_path / "pages"
    pages.mkdir()
    (pages / "Ospf.htm").write_text(page(BLOCK))
    program = os.path.join(os.path.dirname(sys.executable), "pelorin-opsshape")
    done = subprocess.run([program, "--html_path", str(pages)], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "ops_schema.py").read_text().startswith(HEADER + "\n        'ospf': {")
    missing = subprocess.run([program], cwd=tmp_path, capture_output=True, text=True)
    assert missing.returncode == 2 and "--html_path" in missing.stderr


def nested(levels, indent):
    """A code block whose dictionaries nest `levels` deep, each level indented `indent` further."""
    opening = ["%s'k%d': {" % (" " * indent * (i + 1), i) for i in range(levels)]
    closing = [" " * indent * i + "}" for i in range(levels, 0, -1)]
    return "\n".join(["self.info = {"] + opening + ["%s'leaf': str" % (" " * indent * (levels + 1))] + closing
                     + ["}"])


@pytest.mark.parametrize("block,limits,words", [
    (nested(3000, 0), {}, "its code nests braces deeper than 100 levels (MAX_DEPTH)"),
    (nested(150, 4), {}, "a line of its code is longer than 400 characters (MAX_LINE)"),
    ("self.info = {\n    'x': str,  # " + "=" * 1000 + "\n}", {},
     "a line of its code is longer than 400 characters (MAX_LINE)"),
    (nested(40, 0), {"MAX_CODE": 300}, "its code blocks are longer than 300 characters (MAX_CODE)"),
    ("not code: " + "x" * 2000, {"MAX_PAGE": 1000}, "the page is longer than 1000 characters (MAX_PAGE)"),
], ids=["deep", "deep-and-indented", "long-line", "much-code", "large-page"])
def test_a_hostile_page_is_refused_before_it_is_rewritten(run, monkeypatch, block, limits, words):
    old = run({"Good.htm": page(BLOCK)})
    for name, value in limits.items():
        monkeypatch.setattr(opsshape, name, value)
    with pytest.raises(ValueError) as err:
        run({"Deep.htm": page(block)})
    assert "Deep.htm' is refused: " + words in str(err.value)
    assert run.output.read_text() == old


# a page saved under a name that is not UTF-8 (the byte 0xff): Python shows it as "x\udcff.htm"
ODD_NAME = os.fsdecode(b"x\xff.htm")


@pytest.mark.parametrize("text,limits,words", [
    (page("not code: " + "x" * 2000), {"MAX_PAGE": 1000},
     "' is refused: the page is longer than 1000 characters (MAX_PAGE)"),
    (page(nested(3000, 0)), {}, "' is refused: its code nests braces deeper than 100 levels (MAX_DEPTH)"),
    (page(BLOCK), {}, "' does not give an ops schema of literal dictionaries: its file name is not UTF-8 text"),
    (b"<pre class='syntaxhighlighter-pre'>self.\xff\xfe</pre>", {}, "Cannot read the documentation page '"),
], ids=["large-page", "deep", "good-page", "not-text"])
def test_a_refused_page_whose_name_is_not_utf8_is_named_in_the_error(run, monkeypatch, text, limits, words):
    for name, value in limits.items():
        monkeypatch.setattr(opsshape, name, value)
    with pytest.raises(ValueError) as err:
        run({ODD_NAME: text})
    assert ODD_NAME in str(err.value) and words in str(err.value)
    assert not run.output.exists()


def test_the_console_command_names_a_refused_page_whose_name_is_not_utf8(tmp_path):
    pages = tmp_path / "pages"
    pages.mkdir()
    (pages / ODD_NAME).write_text(page(nested(3000, 0)))
    program = os.path.join(os.path.dirname(sys.executable), "pelorin-opsshape")
    done = subprocess.run([program, "--html_path", str(pages)], cwd=tmp_path, capture_output=True)
    assert done.returncode == 1
    assert b"ValueError: '" in done.stderr and b"x\\udcff.htm' is refused: its code nests braces" in done.stderr
    assert b"UnicodeEncodeError" not in done.stderr


def test_a_page_within_the_bounds_is_converted(run):
    text = run({"Deep.htm": page(nested(60, 2))})
    namespace = {}
    exec(compile(text, "ops_schema.py", "exec"), namespace)
    level = namespace["Ops_structure"].ops_schema["deep"]["info"]
    for i in range(60):
        level = level["k%d" % i]
    assert list(level) == ["leaf"]
