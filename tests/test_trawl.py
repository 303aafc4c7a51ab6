import re as standard
import subprocess
import sys
import threading

import pytest

RED, GREEN, BLUE, ENDC = "\x1b[91m", "\x1b[92m", "\x1b[94m", "\x1b[0m"


@pytest.fixture
def recorder():
    """The recorder, with the standard module put back in the module table (importing it puts the
    recorder there, and modules imported meanwhile would compile through it)."""
    import pelorin.trawl
    recorder = pelorin.trawl.recorder
    with recorder.capture():
        pass
    return recorder


@pytest.fixture
def rec(recorder):
    """The recorder, recording this thread's attempts; the standard module is back afterwards."""
    with recorder.capture():
        recorder.reset()
        yield recorder
    recorder.reset()
    assert sys.modules["re"] is standard


def shown(rec):
    """The record as texts: ("M", subject) for a match entry, the text for a text entry."""
    return [e if isinstance(e, str) else ("M", e.string) for e in rec.lines], rec._current_line


# P matches the line A and nothing else; Q matches nothing
@pytest.mark.parametrize("attempts, lines, pending", [
    pytest.param([("P", "X"), ("Q", "X"), ("P", "Y")], ["X"], "Y", id="unmatched-line-once"),
    pytest.param([("Q", "A"), ("P", "A")], [("M", "A")], None, id="match-drops-pending-copy"),
    pytest.param([("Q", "X"), ("Q", "X"), ("Q", "Z")], ["X"], "Z", id="equal-texts-one-line"),
    pytest.param([("P", "A"), ("P2", "A")], [("M", "A"), ("M", "A")], None, id="two-matches-two-entries"),
    pytest.param([("P", "A"), ("Q", "A"), ("Q", "B")], [("M", "A"), "A"], "B", id="matched-then-unmatched"),
    pytest.param([("Q", ""), ("Q", "B")], [""], "B", id="empty-text"),
])
def test_recording_rule(rec, attempts, lines, pending):
    patterns = {"P": rec.compile(r"A\Z"), "P2": rec.compile(r"(A)"), "Q": rec.compile(r"\Zx")}
    for name, text in attempts:
        patterns[name].match(text)
    assert shown(rec) == (lines, pending)


def test_keyword_and_positional_attempts_are_recorded_alike(rec):
    p = rec.compile(r"(?P<w>\w+)")
    q = rec.compile(r"\Zx")
    q.match(string="X")
    assert p.match(string="abc").group("w") == "abc"
    q.match("Y", 0)
    q.match(string="Z")
    assert shown(rec) == (["X", ("M", "abc"), "Y"], "Z")


def test_only_match_records(rec):
    p = rec.compile(r"a(b)")
    assert rec.sub("b", "c", "ab") == standard.sub("b", "c", "ab")
    assert rec.IGNORECASE is standard.IGNORECASE and rec.error is standard.error
    assert p.search("xab") and p.sub("z", "ab") == "z" and p.pattern == "a(b)" and p.groups == 1
    assert shown(rec) == ([], None)
    first, second = p.match, p.match
    assert first is not second
    first("ab")
    second("ab")
    assert len(rec.lines) == 2
    with pytest.raises(standard.error):
        rec.compile("(")
    with pytest.raises(AttributeError):
        rec.no_such_name
    assert len(rec.lines) == 2


def test_reset_forgets_the_record_and_the_pending_line(rec):
    q = rec.compile(r"\Zx")
    q.match("X")
    kept = rec.lines
    rec.compile("X").match("X")
    rec.reset()
    q.match("Y")
    assert shown(rec) == ([], "Y")
    assert len(kept) == 1  # the old list is replaced, not emptied


@pytest.mark.parametrize("pattern, subject, line, share", [
    pytest.param(r"ab(cd)", "abcd", RED + "ab" + GREEN + "cd", 0.0, id="unnamed-group"),
    pytest.param(r"ab(?P<x>cd)", "abcd", RED + "ab" + GREEN + "cd", 0.5, id="named-group"),
    pytest.param(r"(?P<x>a)bcd", "abcd", RED + GREEN + "a" + RED + "bcd", 0.25, id="group-first"),
    pytest.param(r"(?P<o>a(?P<i>bc))d", "abcd", RED + GREEN + "abc" + RED + "d", 0.75, id="nested-union"),
    pytest.param(r"(?P<a>ab)(?P<b>cd)", "abcd", RED + GREEN + "abcd", 1.0, id="all-captured"),
    pytest.param(r"(?P<a>x)?", "", RED, 0.0, id="empty-subject"),
])
def test_coverage_of_one_match(rec, pattern, subject, line, share):
    assert rec.compile(pattern).match(subject) is not None
    assert rec.colour_output() == line + "\n" + ENDC
    assert rec.percentage() == share


def test_coverage_of_unmatched_lines(rec):
    assert rec.colour_output() == ENDC and rec.percentage() == 0.0
    q = rec.compile(r"\Zx")
    q.match("")
    q.match("ab")
    q.match("cd")
    assert rec.colour_output() == "\n".join([RED + ENDC, RED + "ab " + BLUE + "<<<<" + ENDC, ENDC])
    assert rec.percentage() == 0.0
    assert rec._current_line == "cd"


def test_other_threads_are_not_recorded(rec):
    p = rec.compile(r"(?P<x>a)")
    worker = threading.Thread(target=p.match, args=("a",))
    worker.start()
    worker.join()
    assert rec.lines == []
    p.match("a")
    assert len(rec.lines) == 1


def test_nothing_is_recorded_outside_a_window(recorder):
    with recorder.capture():
        p = recorder.compile("a")
        recorder.reset()
    assert sys.modules["re"] is standard
    p.match("a")
    assert recorder.lines == []


IMPORT_RUN = r"""
import re as standard, sys
import pelorin.trawl
import re
import json
assert re is sys.modules["re"] and type(re).__name__ == "trawl" and re is pelorin.trawl.recorder
import textwrap  # a module imported afterwards compiles through the recorder
p = re.compile(r"(?P<w>\w+)")
p.match("hello")
print(len(re.lines), re.percentage())
"""


def test_import_stands_in_for_the_regular_expression_module():
    proc = subprocess.run([sys.executable, "-c", IMPORT_RUN], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["1", "1.0"]


def test_bytes_patterns_are_recorded_and_rendered(rec):
    p = rec.compile(rb"(?P<w>by)tes")
    q = rec.compile(rb"\Zx")
    assert p.match(b"bytes") is not None
    q.match(b"caf\xc3\xa9 \xff")
    q.match(b"next")
    assert rec.colour_output() == "\n".join([
        RED + GREEN + "by" + RED + "tes",
        RED + "café \\xff " + BLUE + "<<<<" + ENDC,
        ENDC,
    ])
    assert rec.percentage() == 2 / (5 + 7)


def test_a_record_line_that_is_no_text_is_a_type_error(rec):
    rec.lines.append(5)
    with pytest.raises(TypeError, match="recorded line must be a str or bytes-like object, not int"):
        rec.colour_output()
    with pytest.raises(TypeError, match="recorded line"):
        rec.percentage()


def test_two_threads_recording_at_once_each_keep_their_own_record(recorder):
    """Two windows open at the same time on two threads: each thread's report holds its own lines
    only, and the standard module comes back only when the last window closes."""
    both_open = threading.Barrier(2)
    first_closed = threading.Event()
    reports, modules_after = {}, {}

    def worker(name, subject, closes_first):
        with recorder.capture():
            recorder.reset()
            p = recorder.compile(r"(?P<w>\w+) (?P<n>\d+)")
            both_open.wait(timeout=30)
            for _ in range(3):
                p.match(subject)
                recorder.compile(r"\Zx").match(subject + " unmatched")
            p.match(subject)
            both_open.wait(timeout=30)  # both have recorded everything
            if not closes_first:
                first_closed.wait(timeout=30)
            reports[name] = (recorder.colour_output(), recorder.percentage(), len(recorder.lines))
        modules_after[name] = sys.modules["re"] is standard
        if closes_first:
            first_closed.set()

    threads = [threading.Thread(target=worker, args=("a", "alpha 1", True)),
               threading.Thread(target=worker, args=("b", "beta 22", False))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert "beta" not in reports["a"][0] and "alpha" in reports["a"][0]
    assert "alpha" not in reports["b"][0] and "beta" in reports["b"][0]
    assert reports["a"][2] == reports["b"][2] == 7
    assert modules_after == {"a": False, "b": True}
    assert sys.modules["re"] is standard
