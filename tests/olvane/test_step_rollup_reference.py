"""How results roll up from nested steps to their section, testcase and run, checked against a
reference written from the rules as users read them, on generated testscripts whose steps nest and
call result methods after their sub-steps ran:

- a step, a section or a testcase ends with its own result call, or errored by an exception, or,
  ending on its own, with the worst of what ran inside it (passed when nothing did); what was all
  skipped inside has not passed;
- a result call (or an exception) never hides a step inside that ended worse without passing
  (blocked, failed, errored, aborted);
- a section's result call made inside steps ends each of them with that result, and the section;
- a step that may not be continued past (continue_=False) and ends failed or errored ends its
  section with that result;
- the run is the worst of its testcases.
"""
import os
import sys
import tempfile

from hypothesis import example, given, settings
from hypothesis import strategies as st

from olvane.caseloom.main import Caseloom
from olvane.caseloom.reporter import StandaloneReporter

KINDS = ["passed", "failed", "errored", "skipped", "passx", "blocked", "aborted"]
SEVERITY = {"skipped": 1, "passed": 2, "passx": 3, "blocked": 4, "failed": 5, "errored": 6, "aborted": 7}
# how a block ends: on its own (None), a result call of its own step, a result call of the section,
# or an exception
ENDS = [None] + KINDS + ["section:" + kind for kind in KINDS] + ["raise"]
BUDGET = settings(max_examples=300, deadline=None, derandomize=True, database=None)


# ------------------------------------------------------------------------------------------------
# A generated case: testcases of sections, each (steps, how its body ends); a step is (how its
# block ends, whether the section may go on past its failure, its sub-steps). Every step and every
# section end gets a number, in the order of the testscript's text, which its reason and its
# description carry.

def numbered(cases):
    numbers = iter(range(1, 10 ** 6))

    def step(node):
        end, go_on, children = node
        number = next(numbers)
        return number, end, go_on, tuple(step(child) for child in children)

    out = []
    for sections in cases:
        out.append([(tuple(step(node) for node in steps), end, next(numbers)) for steps, end in sections])
    return out


# ------------------------------------------------------------------------------------------------
# The reference

def worst(found):
    return max(found, key=SEVERITY.__getitem__) if found else None


def not_hidden(called, inside):
    """What a result call (or an exception) leaves when something inside ended worse without
    passing."""
    if inside is not None and SEVERITY[inside] >= SEVERITY["blocked"] and SEVERITY[inside] > SEVERITY[called]:
        return inside
    return called


class Reference(object):
    """Walks a generated testscript as the engine should run it; `records` are (uid, result,
    reason) of every step that started, in the order they started."""

    def step(self, node, uid, records):
        """(result, what leaves the section: None, ("signal", result, reason) or ("raise", text))."""
        number, end, go_on, children = node
        place = len(records)
        records.append(None)
        inside, leaving = [], None
        for index, child in enumerate(children, 1):
            result, leaving = self.step(child, "%s.%d" % (uid, index), records)
            inside.append(result)
            if leaving is not None:
                break
        below = worst(inside)
        reason = None
        if leaving is not None:
            # what left a sub-step leaves this one too
            if leaving[0] == "raise":
                result, reason = not_hidden("errored", below), leaving[1]
            else:
                result, reason = not_hidden(leaving[1], below), leaving[2]
        elif end is None:
            result = below or "passed"
        elif end == "raise":
            reason = "ValueError: boom %d" % number
            result, leaving = not_hidden("errored", below), ("raise", reason)
        elif end.startswith("section:"):
            reason = "r%d" % number
            called = end.split(":")[1]
            result, leaving = not_hidden(called, below), ("signal", called, reason)
        else:
            reason = "r%d" % number
            result = not_hidden(end, below)
        if leaving is None and not go_on and result in ("failed", "errored"):
            leaving = ("signal", result, reason)
        records[place] = ("STEP %s" % uid, result, reason)
        return result, leaving

    def section(self, section):
        steps, end, number = section
        records, results, leaving = [], [], None
        for index, node in enumerate(steps, 1):
            result, leaving = self.step(node, str(index), records)
            results.append(result)
            if leaving is not None:
                break
        if leaving is None and end == "raise":
            leaving = ("raise", "ValueError: boom %d" % number)
        elif leaving is None and end is not None:
            leaving = ("signal", end.split(":")[1], "r%d" % number)
        below = worst(results)
        if leaving is None:
            result, reason = ("skipped" if below == "skipped" else worst(["passed"] + results)), None
        elif leaving[0] == "raise":
            result, reason = not_hidden("errored", below), leaving[1]
        else:
            result, reason = not_hidden(leaving[1], below), leaving[2]
        return result, reason, records


# ------------------------------------------------------------------------------------------------
# The testscript a generated case stands for

class Writer(object):
    def __init__(self):
        self.lines = ["from olvane import caseloom", ""]

    def step(self, node, parent, depth):
        number, end, go_on, children = node
        name = "s%d" % number
        pad = "    " * depth
        self.lines.append("%swith %s.start('step %d'%s) as %s:" % (
            pad, parent, number, "" if go_on else ", continue_=False", name))
        for child in children:
            self.step(child, name, depth + 1)
        self.lines.append(pad + "    " + self.statement(end, name, number))

    @staticmethod
    def statement(end, name, number):
        if end is None:
            return "pass"
        if end == "raise":
            return "raise ValueError('boom %d')" % number
        if end.startswith("section:"):
            return "self.%s('r%d')" % (end.split(":")[1], number)
        return "%s.%s('r%d')" % (name, end, number)

    def script(self, cases):
        for case, sections in enumerate(cases):
            self.lines.append("class Case%d(caseloom.Testcase):" % case)
            for index, (steps, end, number) in enumerate(sections):
                self.lines += ["    @caseloom.test", "    def section%d(self, steps):" % index]
                for node in steps:
                    self.step(node, "steps", 2)
                self.lines.append("        " + self.statement(end, "section", number))
            self.lines.append("")
        return "\n".join(self.lines) + "\n"


# ------------------------------------------------------------------------------------------------

STEP = st.recursive(
    st.tuples(st.sampled_from(ENDS), st.booleans(), st.just(())),
    lambda inner: st.tuples(st.sampled_from(ENDS), st.booleans(), st.lists(inner, max_size=3).map(tuple)),
    max_leaves=8)
SECTION = st.tuples(st.lists(STEP, max_size=3),
                    st.sampled_from([None, "raise"] + ["section:" + kind for kind in KINDS]))
CASES = st.lists(st.lists(SECTION, min_size=1, max_size=3), min_size=1, max_size=2)

# a failed inner step under an outer step that then calls passed, in a section that passes too
NESTED_PASSED = [[([("passed", True, (("failed", True, ()),))], "section:passed")]]


@BUDGET
@example(cases=NESTED_PASSED)
@example(cases=[[([("passx", True, (("skipped", True, ()), ("blocked", True, ())))], None)]])
@example(cases=[[([("passed", False, (("errored", True, ()),)), (None, True, ())], None)]])
@example(cases=[[([(None, True, ((("section:skipped", True, ()),)))], None)]])
@example(cases=[[([("aborted", True, ())], "raise")]])
@example(cases=[[([(None, True, (("skipped", True, ()),)), ("skipped", True, ())], None)]])
@given(cases=CASES)
def test_results_roll_up_from_nested_steps_as_the_reference_says(cases):
    cases = numbered(cases)
    expected = []
    reference = Reference()
    for sections in cases:
        expected.append([reference.section(section) for section in sections])
    expected_run = worst([worst([result for result, _, _ in sections]) for sections in expected])

    with tempfile.TemporaryDirectory() as tmp:
        name = "rollup_reference_script"
        path = os.path.join(tmp, name + ".py")
        with open(path, "w") as handle:
            handle.write(Writer().script(cases))
        reporter = StandaloneReporter()
        try:
            got_run = Caseloom(argv=[]).run(path, reporter=reporter)
        finally:
            sys.modules.pop(name, None)

    def flatten(steps):
        for step in steps:
            yield step["uid"], step["result"].name, step["reason"]
            yield from flatten(step["steps"])

    got = [[(s["result"].name, s["reason"], list(flatten(s["steps"]))) for s in record["sections"]]
           for record in reporter.records]
    assert got == expected
    assert [record["result"].name for record in reporter.records] == [
        worst([result for result, _, _ in sections]) for sections in expected]
    assert got_run.name == expected_run
