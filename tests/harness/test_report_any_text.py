"""A reason of any text (a file name that is not UTF-8, a lone surrogate, NUL, control characters,
a very long text) keeps its result and its reason, and breaks nothing outside the engine: the
printed report, the report file, the job's summary and its log. Checked on generated reasons in a
testscript run on its own, in triggers run by name, and in a job run with `pelorin run`.

The output is UTF-8 whatever the reason holds: what UTF-8 cannot hold (a lone surrogate) is shown
with a backslash escape, and so is a control character (no reason can overwrite or forge a line of
the report); a reason of several lines stays indented under its item. Reading the escapes back
gives the reason as it was given."""

import os
import re
import subprocess
import sys
import tempfile
import textwrap

from hypothesis import example, given, settings
from hypothesis import strategies as st

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")

SEVERITY = {"skipped": 1, "passed": 2, "passx": 3, "blocked": 4, "failed": 5, "errored": 6, "aborted": 7}
KINDS = ["failed", "errored", "skipped", "passx", "blocked", "aborted"]
# a backslash is left out: the check reads the report's escapes back
REASON = st.lists(st.one_of(st.characters(exclude_characters="\\"),
                            st.integers(0xD800, 0xDFFF).map(chr),
                            st.sampled_from(["\x00", "\r", "\n", "\t", "\x1b", "\x85", "\x7f", "\x08", " "])),
                  min_size=1, max_size=40).map("".join)
ITEMS = st.lists(st.tuples(st.sampled_from(KINDS), REASON), min_size=1, max_size=4)
BUDGET = settings(max_examples=6, deadline=None, derandomize=True, database=None)
# what a user met: a low and a high lone surrogate, NUL and a carriage return that would rewrite the
# line on a terminal, a forged result line, a very long reason
MET = [("failed", "file x\udcff.txt is missing"), ("failed", "\ud800 is no character"),
       ("errored", "NUL\x00 and a return\rPASSED\x1b[2K"),
       ("skipped", "two lines\nResult of the run                     PASSED"),
       ("passx", "long \udcfe " * 20000)]


def environment():
    env = dict(os.environ, SKBUILD_EDITABLE_VERBOSE="0", PYTHONIOENCODING="utf-8")
    env.pop("OLVANE_CLI_STYLE", None)
    env.pop("PYTHONWARNINGS", None)
    return env


def run(argv, cwd):
    proc = subprocess.run(argv, cwd=cwd, env=environment(), capture_output=True, timeout=300)
    # whatever the reasons hold, what the program writes is UTF-8
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def worst(kinds):
    return max(kinds, key=SEVERITY.__getitem__)


def report_of(out):
    """The results report in a program's output: from its title line to its closing line."""
    start = out.rfind("\n", 0, out.index(" Results report: ")) + 1
    end = out.index("\n" + "=" * 80 + "\n", start) + 81
    return out[start:end]


def read_back(shown):
    return shown.encode("latin-1", "backslashreplace").decode("unicode_escape")


def items_of(report):
    """[(item, result, reason read back)] of every item of a report, in order. Lines are split at
    new lines only (a reason may hold other line separators)."""
    lines = report.split("\n")[1:]
    found, index = [], 0
    while not lines[index].startswith("-" * 80):
        line = lines[index]
        head = re.match(r"( *)reason: ", line)
        if head:
            width = head.end()
            parts = [line[width:]]
            while lines[index + 1].startswith(" " * width):
                index += 1
                parts.append(lines[index][width:])
            found[-1] = found[-1][:2] + (read_back("\n".join(parts)),)
        else:
            name, result = line.rsplit(None, 1)
            found.append((name.strip(), result, None))
        index += 1
    return found


def quiet(err):
    assert "Traceback" not in err and "Logging error" not in err and "UnicodeEncodeError" not in err, \
        err[-3000:]


def cases_expected(items):
    """The report's items of a testscript of one testcase per item, its section ending with the
    item's result call."""
    out = []
    for index, (kind, reason) in enumerate(items):
        out += [("Case%d" % index, kind.upper(), None), ("check", kind.upper(), reason)]
    return out


CASES = '''
from olvane import caseloom
from olvane.caseloom.main import main
{cases}

if __name__ == "__main__":
    print("main returned", main())
'''

CASE = '''
class Case{index}(caseloom.Testcase):
    @caseloom.test
    def check(self):
        self.{kind}({reason!r})
'''


def cases_script(items):
    return CASES.format(cases="".join(CASE.format(index=i, kind=kind, reason=reason)
                                      for i, (kind, reason) in enumerate(items)))


@BUDGET
@example(items=MET)
@given(items=ITEMS)
def test_a_testscript_run_on_its_own_reports_any_reason(items):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "any_reason.py")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(cases_script(items))
        status, out, err = run([sys.executable, path], tmp)
    quiet(err)
    assert status == 0
    report = report_of(out)
    assert items_of(report) == cases_expected(items)
    result = worst([kind for kind, _ in items])
    assert re.search(r"^Result of the run +%s$" % result.upper(), report, re.M)
    assert out.rstrip().splitlines()[-1] == "main returned %s" % result


TRIGGERS = '''
from olvane.caseloom import test
from pelorin.harness.base import Trigger
{triggers}
'''

TRIGGER = '''
class Said{index}(Trigger):
    @test
    def act(self, uut):
        self.{kind}({reason!r})
'''

BY_NAME = '''
from olvane.caseloom import Testcase, test
from olvane.caseloom.main import main
from pelorin.conf import Pelorin
from pelorin.harness.standalone import run_pelorin_sdk


class Runner(Testcase):
    @test
    def by_name(self, steps):
        run_pelorin_sdk(self, steps, {names!r}, uut="R1")


if __name__ == "__main__":
    print("main returned", main(testbed=Pelorin.init({testbed!r})))
'''


@BUDGET
@example(items=MET)
@given(items=ITEMS)
def test_triggers_run_by_name_report_any_reason(items):
    names = ["Said%d" % i for i in range(len(items))]
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "said_triggers.py"), "w", encoding="utf-8") as handle:
            handle.write(TRIGGERS.format(triggers="".join(TRIGGER.format(index=i, kind=kind, reason=reason)
                                                          for i, (kind, reason) in enumerate(items))))
        with open(os.path.join(tmp, "trigger_datafile.yaml"), "w") as handle:
            for name in names:
                handle.write("%s:\n  source:\n    class: said_triggers.%s\n  devices: [R1]\n" % (name, name))
        path = os.path.join(tmp, "by_name.py")
        with open(path, "w") as handle:
            handle.write(BY_NAME.format(names=names, testbed=os.path.join(EXAMPLES, "testbed.yaml")))
        status, out, err = run([sys.executable, path, "-trigger_datafile",
                                os.path.join(tmp, "trigger_datafile.yaml")], tmp)
    quiet(err)
    assert status == 0
    # each trigger is one step of the section, with its own result and reason; the section rolls
    # its steps up (all skipped: not passed)
    kinds = [kind for kind, _ in items]
    section = "skipped" if set(kinds) == {"skipped"} else worst(["passed"] + kinds)
    report = report_of(out)
    assert items_of(report) == [("Runner", section.upper(), None), ("by_name", section.upper(), None)] + [
        ("STEP %d: Said%d.R1" % (i + 1, i), kind.upper(), reason) for i, (kind, reason) in enumerate(items)]
    assert re.search(r"^Result of the run +%s$" % section.upper(), report, re.M)
    assert out.rstrip().splitlines()[-1] == "main returned %s" % section


JOB = '''
import os

from olvane.taskwell.tasks import Task

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    task = Task(testscript=os.path.join(HERE, "any_reason.py"), taskid="one")
    task.start()
    task.wait(max_runtime=240)
'''


@BUDGET
@example(items=MET)
@given(items=ITEMS)
def test_a_job_run_by_the_program_reports_any_reason(items):
    result = worst([kind for kind, _ in items])
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "any_reason.py"), "w", encoding="utf-8") as handle:
            handle.write(cases_script(items))
        with open(os.path.join(tmp, "job.py"), "w") as handle:
            handle.write(textwrap.dedent(JOB))
        status, out, err = run([PELORIN, "run", "job.py", "--runinfo-dir", "runs"], tmp)
        (run_directory,) = os.listdir(os.path.join(tmp, "runs"))
        run_directory = os.path.join(tmp, "runs", run_directory)
        with open(os.path.join(run_directory, "one.report.txt"), "rb") as handle:
            written = handle.read().decode("utf-8")
        with open(os.path.join(run_directory, "job.log"), "rb") as handle:
            job_log = handle.read().decode("utf-8")
    quiet(err)
    assert status == (0 if result in ("passed", "passx") else 1)
    report = report_of(out)
    # the report file is the printed report
    assert written == report + "\n"
    assert items_of(report) == cases_expected(items)
    assert re.search(r"^Result of the run +%s$" % result.upper(), report, re.M)
    # the job's summary and its log name the task's result
    assert re.search(r"^  one  any_reason\.py  %s$" % result.upper(), out, re.M)
    assert re.search(r"^  one  any_reason\.py  %s$" % result.upper(), job_log, re.M)
    assert "Logging error" not in job_log
