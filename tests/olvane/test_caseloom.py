import re
import textwrap

import pytest

from olvane import caseloom
from olvane.caseloom import results
from olvane.caseloom.main import Caseloom
from olvane.caseloom.runtime import executer
from olvane.caseloom.steps import Steps
from olvane.caseloom.utils.pause import PauseOnPhrase

SCRIPT = '''
from olvane import caseloom
from olvane.caseloom import loop, processors

seen = []

def mark(section):
    seen.append("pre:" + section.uid)

class Common(caseloom.CommonSetup):
    @caseloom.subsection
    def connect(self, testbed, steps):
        seen.append(("testbed", testbed))
        with steps.start("first") as step:
            step.passed("fine")
        with steps.start("second") as step:
            step.skipped("broken")
            seen.append("not reached")
        seen.append("after the skipped step")

@loop(uids=["tc_one", "tc_two"], value=[1, 2])
class Looped(caseloom.Testcase):
    @caseloom.setup
    def setup(self, value):
        if value == 2:
            self.failed("two is wrong", goto=["cleanup"])

    @processors.pre(mark)
    @caseloom.test
    def check(self, value):
        seen.append(("check", self.uid, value))

    @caseloom.cleanup
    def cleanup(self):
        seen.append(("cleanup", self.uid))

class Broken(caseloom.Testcase):
    @caseloom.test
    def boom(self):
        raise RuntimeError("boom")

    @caseloom.test
    def leave(self):
        self.skipped("no more", goto=["common_cleanup"])

class NeverRuns(caseloom.Testcase):
    @caseloom.test
    def never(self):
        seen.append("never")

class Clean(caseloom.CommonCleanup):
    @caseloom.subsection
    def done(self):
        self.passx("known issue")
'''


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "engine_script.py"
    path.write_text(SCRIPT)
    return str(path)


def run(script, **kwargs):
    return Caseloom(argv=[]).run(script, **kwargs)


def test_a_run_records_every_result_honours_goto_and_loops(script, capsys):
    from olvane.caseloom.reporter import StandaloneReporter
    reporter = StandaloneReporter()
    result = run(script, reporter=reporter, testbed="TB")
    assert result == results.Errored
    import engine_script
    assert engine_script.seen == [
        ("testbed", "TB"), "after the skipped step",
        "pre:check", ("check", "tc_one", 1), ("cleanup", "tc_one"),
        ("cleanup", "tc_two")]
    got = [(r["uid"], r["result"].name, [(s["uid"], s["result"].name) for s in r["sections"]])
           for r in reporter.records]
    assert got == [
        ("common_setup", "passed", [("connect", "passed")]),
        ("tc_one", "passed", [("setup", "passed"), ("check", "passed"), ("cleanup", "passed")]),
        ("tc_two", "failed", [("setup", "failed"), ("cleanup", "passed")]),
        ("Broken", "errored", [("boom", "errored"), ("leave", "skipped")]),
        ("NeverRuns", "blocked", []),
        ("common_cleanup", "passx", [("done", "passx")]),
    ]
    out = capsys.readouterr().out
    assert "Results report: engine_script" in out
    assert "STEP 2: second" in out and "reason: broken" in out
    assert out.rstrip().splitlines()[-3].split()[-1] == "50.0%"
    assert out.rstrip().splitlines()[-2].split()[-1] == "ERRORED"


def test_uid_selection_and_max_failures(script, monkeypatch):
    monkeypatch.delenv("OLVANE_CLI_STYLE", raising=False)
    from olvane.caseloom.reporter import StandaloneReporter
    reporter = StandaloneReporter()
    Caseloom(argv=["-uids", "Or('tc_one', 'common')"]).run(script, reporter=reporter, testbed=None)
    assert [r["uid"] for r in reporter.records] == ["common_setup", "tc_one", "common_cleanup"]
    # the selection is the logic test the text spells: any of its patterns found in the uid
    assert [executer.uids(uid) for uid in ("tc_one", "tc_two", "common_setup", "Broken")] == [
        True, False, True, False]
    import engine_script
    assert ("check", "tc_two", 2) not in engine_script.seen
    reporter = StandaloneReporter()
    Caseloom(argv=["-max_failures", "1"]).run(script, reporter=reporter, testbed=None)
    assert [(r["uid"], r["result"].name) for r in reporter.records] == [
        ("common_setup", "passed"), ("tc_one", "passed"), ("tc_two", "failed"), ("Broken", "blocked"),
        ("NeverRuns", "blocked"), ("common_cleanup", "passx")]
    assert reporter.records[3]["reason"] == "max_failures reached"


def test_result_roll_up_and_pickling():
    import pickle
    assert results.roll_up(results.Passed, results.Skipped) is results.Passed
    assert results.roll_up(results.Passx, results.Passed) is results.roll_up(results.Passed, results.Passx) \
        is results.Passx
    assert results.roll_up(results.Passed, results.Failed, results.Passx) is results.Failed
    assert results.roll_up() is results.Null
    assert pickle.loads(pickle.dumps(results.Errored)) is results.Errored
    assert results.Passed == "PASSED" and bool(results.Passed) and not results.Failed


def test_a_step_error_ends_the_section_as_errored():
    steps = Steps()
    with pytest.raises(ZeroDivisionError):
        with steps.start("divide") as step:
            1 / 0
    assert step.result is results.Errored
    with steps.start("outer") as outer:
        with outer.steps.start("inner") as inner:
            inner.skipped("later")
    assert outer.result is results.Skipped and [s.index for s in outer.steps] == ["2.1"]


def test_engine_options_in_both_spellings(monkeypatch):
    monkeypatch.setenv("OLVANE_CLI_STYLE", "modern")
    parsed = Caseloom(argv=["--random-seed", "7", "--pdb", "--unknown", "x"]).parse_args()
    assert parsed == {"random_seed": 7, "pdb": True}
    monkeypatch.delenv("OLVANE_CLI_STYLE")
    assert Caseloom(argv=["-random_seed", "7"]).parse_args() == {"random_seed": 7}


@pytest.mark.parametrize("value, error, text", [
    ("{'pattern': '('}", re.error, "^missing \\), unterminated subpattern at position 0$"),
    ("not a mapping", ValueError, "^pause_on is neither a file nor a mapping: 'not a mapping'$"),
    ("{'timeout': 1}", ValueError, "^pause_on must give a mapping with a 'pattern' list$"),
], ids=["bad-expression", "not-a-mapping", "no-pattern"])
def test_pause_on_phrase_rejects_bad_settings(value, error, text):
    with pytest.raises(error, match=text):
        PauseOnPhrase.init(pause_on=value)
    PauseOnPhrase.init(pause_on=None)


def test_pause_on_phrase_sees_the_phrase(tmp_path):
    import logging
    path = tmp_path / "pause.yaml"
    path.write_text("pattern: ['link down']\ntimeout: 0\n")
    PauseOnPhrase.init(pause_on=str(path))
    try:
        logging.getLogger("some.device").warning("Interface Gi1 link down")
        assert PauseOnPhrase.handler.hits == ["Interface Gi1 link down"]
    finally:
        PauseOnPhrase.init(pause_on=None)


def test_step_debug_file_must_exist(tmp_path):
    with pytest.raises(FileNotFoundError):
        Steps.init(stepDebugFile=str(tmp_path / "missing.yaml"))
    Steps.init(stepDebugFile=None)


def test_discovery_bases_and_loops():
    class Case(caseloom.Testcase):
        @caseloom.setup
        def a(self):
            pass

        @caseloom.loop(uids=["b1", "b2"], n=[1, 2])
        @caseloom.test
        def b(self, n):
            pass

        @caseloom.cleanup
        def c(self):
            pass

    case = Case(uid="x")
    sections = list(caseloom.TestcaseDiscovery(case))
    assert [(s.uid, type(s).__name__, dict(s.parameters)) for s in sections] == [
        ("a", "SetupSection", {}), ("b1", "TestSection", {"n": 1}),
        ("b2", "TestSection", {"n": 2}), ("c", "CleanupSection", {})]
    assert caseloom.loopable(Case.b) and [i.uid for i in caseloom.get_iterations(Case.b)] == ["b1", "b2"]
    assert isinstance(case, caseloom.container.TestContainer)
    assert isinstance(type(case), caseloom.TestableMeta)


def test_processors_on_a_section_of_one_object_stay_with_it():
    calls = []

    class Case(caseloom.Testcase):
        @caseloom.processors.pre(lambda section: calls.append(("class", section.parent.uid)))
        @caseloom.test
        def check(self):
            pass

    one, two = Case(uid="one"), Case(uid="two")
    caseloom.processors.add(one.check, post=[lambda section: calls.append(("post", section.parent.uid))])
    assert one.run() is results.Passed and two.run() is results.Passed
    assert calls == [("class", "one"), ("post", "one"), ("class", "two")]


def test_a_discovery_failure_still_runs_the_common_cleanup(tmp_path):
    from olvane.caseloom.reporter import StandaloneReporter
    path = tmp_path / "failing_discovery.py"
    path.write_text(
        "from olvane import caseloom\n"
        "released = []\n"
        "class Setup(caseloom.CommonSetup):\n"
        "    @caseloom.subsection\n"
        "    def connect(self):\n"
        "        pass\n"
        "class Cleanup(caseloom.CommonCleanup):\n"
        "    @caseloom.subsection\n"
        "    def disconnect(self):\n"
        "        released.append(True)\n"
        "class Discover(caseloom.ScriptDiscovery):\n"
        "    def __iter__(self):\n"
        "        yield Setup(parent=self.target)\n"
        "        raise Exception('Issue while loading Trigger')\n"
        "discoverer = Discover\n")
    reporter = StandaloneReporter()
    assert run(str(path), reporter=reporter) is results.Errored
    import failing_discovery
    assert failing_discovery.released == [True]
    assert [(r["uid"], r["result"].name) for r in reporter.records] == [
        ("common_setup", "passed"), ("discovery", "errored"), ("common_cleanup", "passed")]
    assert reporter.records[1]["reason"] == "Exception: Issue while loading Trigger"


GUARDED = '''
from olvane import caseloom

ran = []

class Guarded(caseloom.Testcase):
    @caseloom.setup
    def check(self):
        ran.append("check")
        OUTCOME(self)

    @caseloom.test
    def change(self):
        ran.append("change")

    @caseloom.test
    def restore(self):
        ran.append("restore")

    @caseloom.cleanup
    def ensure_restored(self):
        ran.append("ensure_restored")
'''


def _raise(section):
    raise RuntimeError("the device did not answer")


@pytest.mark.parametrize("outcome, ran, sections, result", [
    (lambda s: None, ["check", "change", "restore", "ensure_restored"],
     ["passed", "passed", "passed", "passed"], "passed"),
    (lambda s: s.skipped("not up"), ["check"], ["skipped", "skipped", "skipped", "skipped"], "skipped"),
    (lambda s: s.failed("not up"), ["check", "ensure_restored"],
     ["failed", "blocked", "blocked", "passed"], "failed"),
    (_raise, ["check", "ensure_restored"], ["errored", "blocked", "blocked", "passed"], "errored"),
    (lambda s: s.aborted("stop"), ["check", "ensure_restored"],
     ["aborted", "blocked", "blocked", "passed"], "aborted"),
], ids=["passed", "skipped", "failed", "raises", "aborted"])
def test_a_setup_that_does_not_pass_guards_the_rest_of_its_testcase(tmp_path, outcome, ran, sections,
                                                                     result):
    import builtins
    import sys
    from olvane.caseloom.reporter import StandaloneReporter
    name = "guarded_%s" % tmp_path.name.replace("-", "_")
    path = tmp_path / (name + ".py")
    path.write_text(GUARDED)
    reporter = StandaloneReporter()
    builtins.OUTCOME = outcome
    try:
        run(str(path), reporter=reporter)
    finally:
        del builtins.OUTCOME
    assert sys.modules.pop(name).ran == ran
    (record,) = reporter.records
    assert [s["uid"] for s in record["sections"]] == ["check", "change", "restore", "ensure_restored"]
    assert [s["result"].name for s in record["sections"]] == sections
    assert record["result"].name == result
    if result in ("failed", "errored", "aborted"):
        assert record["sections"][1]["reason"] == "setup section 'check' is %s" % result.upper()


@pytest.mark.parametrize("connect_body", ['raise OSError("no route")', 'self.failed("unreachable")'],
                         ids=["errored", "failed"])
def test_a_common_setup_that_fails_blocks_every_testcase_and_cleanup_still_runs(tmp_path, connect_body):
    from olvane.caseloom.reporter import StandaloneReporter
    path = tmp_path / "failed_setup_script.py"
    path.write_text(textwrap.dedent('''
        from olvane import caseloom
        ran = []
        class Setup(caseloom.CommonSetup):
            @caseloom.subsection
            def connect(self):
                %s
        class First(caseloom.Testcase):
            @caseloom.test
            def act(self):
                ran.append("First")
        class Second(caseloom.Testcase):
            @caseloom.test
            def act(self):
                ran.append("Second")
        class Cleanup(caseloom.CommonCleanup):
            @caseloom.subsection
            def disconnect(self):
                ran.append("disconnect")
        ''' % connect_body))
    reporter = StandaloneReporter()
    result = run(str(path), reporter=reporter)
    import failed_setup_script
    assert failed_setup_script.ran == ["disconnect"]
    assert [(r["uid"], r["result"].name) for r in reporter.records] == [
        ("common_setup", connect_body.startswith("raise") and "errored" or "failed"),
        ("First", "blocked"), ("Second", "blocked"), ("common_cleanup", "passed")]
    assert reporter.records[1]["reason"].startswith("common setup ")
    assert result in (results.Errored, results.Failed)


# a body of None is a testcase with no sections at all
@pytest.mark.parametrize("bodies, result", [
    (['self.skipped("Device \'uut\' is not in the testbed")'], "skipped"),
    (['self.skipped("later")', 'pass'], "passed"),
    ([], "passed"),
    ([None], "skipped"),
    ([None, 'pass'], "passed"),
    (['self.passx("known issue")'], "passx"),
    (['pass', 'self.passx("known issue")'], "passx"),
], ids=["only-testcase-skipped", "one-passed", "common-sections-only", "only-testcase-empty",
        "empty-and-passed", "only-testcase-passx", "passed-and-passx"])
def test_a_run_in_which_no_testcase_passed_has_not_passed(tmp_path, capsys, bodies, result):
    from olvane.caseloom.reporter import StandaloneReporter
    text = "from olvane import caseloom\n\nclass Setup(caseloom.CommonSetup):\n" \
           "    @caseloom.subsection\n    def connect(self):\n        pass\n"
    for index, body in enumerate(bodies):
        if body is None:
            text += "\nclass Case%d(caseloom.Testcase):\n    pass\n" % index
        else:
            text += "\nclass Case%d(caseloom.Testcase):\n    @caseloom.test\n    def act(self):\n" \
                    "        %s\n" % (index, body)
    path = tmp_path / ("nothing_passed_%d.py" % abs(hash(tuple(bodies))))
    path.write_text(text)
    reporter = StandaloneReporter()
    assert run(str(path), reporter=reporter).name == result
    for record, body in zip(reporter.records[1:], bodies):
        if body is None:
            assert (record["result"], record["reason"]) == (results.Skipped, "no section to run")
    last = capsys.readouterr().out.rstrip().splitlines()[-2].split()
    assert last[:4] == ["Result", "of", "the", "run"] and last[-1] == result.upper()


def test_the_report_names_the_random_seed_and_is_written_to_the_report_file(tmp_path, monkeypatch):
    from olvane.caseloom import script as engine_script
    from olvane.caseloom.runtime import runtime
    path = tmp_path / "seeded_script.py"
    path.write_text("from olvane import caseloom\n\nclass Case(caseloom.Testcase):\n"
                    "    @caseloom.test\n    def act(self):\n        pass\n")
    report = tmp_path / "out" / "report.txt"
    report.parent.mkdir()
    monkeypatch.setattr(runtime, "report_file", str(report))
    script = engine_script.TestScript(__import__("olvane.caseloom.loader", fromlist=["x"]).load_module(str(path)))
    script.random, script.random_seed = True, 1279002517
    assert script() is results.Passed
    text = report.read_text()
    assert text.splitlines()[1] == "Random order with seed 1279002517"
    assert "Result of the run" in text and oct(report.stat().st_mode & 0o777) == "0o600"
    # an existing file (or a link planted there) is never written through
    second = engine_script.TestScript(script.module)
    assert second() is results.Passed
    assert report.read_text() == text


def test_a_switch_takes_the_next_word_only_when_it_is_a_value(monkeypatch):
    import argparse
    monkeypatch.delenv("OLVANE_CLI_STYLE", raising=False)

    def truth(text):
        if text.lower() not in ("true", "false"):
            raise ValueError(text)
        return text.lower() == "true"
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("-switch", nargs="?", const=True, type=truth, default=argparse.SUPPRESS)
    parser.add_argument("-count", type=int, default=argparse.SUPPRESS)
    main = Caseloom(parser=parser)
    assert main.parse_args(["-switch", "myscriptarg"]) == {"switch": True}
    assert main.parse_args(["-switch", "false", "myscriptarg"]) == {"switch": False}
    assert main.parse_args(["-switch", "-count", "3"]) == {"switch": True, "count": 3}


@pytest.mark.parametrize("argv, warned", [
    (["-max_failurs", "2"], "'-max_failurs' is passed on to the testscript; did you mean '-max_failures'?"),
    (["--max-failures", "2"], "did you mean '-max_failures'?"),
    (["-uids=Or('x')", "-max_faliures=2"], "'-max_faliures' is passed on to the testscript"),
    (["--my-own", "x"], None),
], ids=["misspelt", "other-spelling", "with-value", "script-argument"])
def test_a_word_close_to_an_option_is_warned_of_and_passed_on(monkeypatch, caplog, argv, warned):
    monkeypatch.delenv("OLVANE_CLI_STYLE", raising=False)
    with caplog.at_level("WARNING", logger="olvane.caseloom.main"):
        Caseloom(argv=argv).parse_args()
    messages = [r.getMessage() for r in caplog.records if r.name == "olvane.caseloom.main"]
    if warned is None:
        assert messages == []
    else:
        assert len(messages) == 1 and warned in messages[0]


def test_source_records_of_a_large_module_and_of_classes_made_at_run_time(tmp_path, monkeypatch):
    from olvane.caseloom.base import Source
    lines = ["class Filler%d(object):\n    pass\n" % i for i in range(500)]
    lines.insert(250, "class Wanted(object):\n    class Inner(object):\n        pass\n")
    path = tmp_path / "large_source_module.py"
    path.write_text("".join(lines))
    monkeypatch.syspath_prepend(str(tmp_path))
    module = __import__("large_source_module")
    assert Source(module.Wanted).location == "%s:501" % path
    assert Source(module.Wanted.Inner).location == "%s:502" % path
    assert Source(module.Filler499).location == "%s:1002" % path
    made = type("MadeAtRunTime", (module.Wanted,), {"__module__": module.__name__})
    assert Source(made).location == "unknown" and Source(made).name == "MadeAtRunTime"
    assert Source({"method": "x"}).name == "unknown"


def test_the_report_gives_the_cause_of_an_error(tmp_path):
    from olvane.caseloom.reporter import StandaloneReporter
    path = tmp_path / "chained_discovery.py"
    path.write_text(
        "from olvane import caseloom\n"
        "class Discover(caseloom.ScriptDiscovery):\n"
        "    def __iter__(self):\n"
        "        try:\n"
        "            import no_such_trigger_module\n"
        "        except ImportError as exc:\n"
        "            raise Exception('Issue while loading TriggerX') from exc\n"
        "        yield\n"
        "discoverer = Discover\n")
    reporter = StandaloneReporter()
    run(str(path), reporter=reporter)
    assert reporter.records[-1]["reason"] == (
        "Exception: Issue while loading TriggerX (caused by ModuleNotFoundError: "
        "No module named 'no_such_trigger_module')")


INTERRUPTED_SCRIPT = '''
from olvane import caseloom

seen = []


def body(name):
    seen.append(name)
    if name in {where!r}:
        raise KeyboardInterrupt


class Setup(caseloom.CommonSetup):
    @caseloom.subsection
    def connect(self):
        body("connect")


class First(caseloom.Testcase):
    @caseloom.test
    def act(self):
        body("act")


class Second(caseloom.Testcase):
    @caseloom.test
    def act(self):
        body("second")


class Clean(caseloom.CommonCleanup):
    @caseloom.subsection
    def release(self):
        body("release")

    @caseloom.subsection
    def release_more(self):
        body("release_more")
'''


# an interrupt (Ctrl-C) raised where the table says: the tests stop, the common cleanup runs, a
# second interrupt (or the first in the cleanup) stops the cleanup too; the run reports and then
# hands the interrupt on
@pytest.mark.parametrize("where, seen, got", [
    (["connect"], ["connect", "release", "release_more"],
     [("common_setup", "aborted"), ("First", "blocked"), ("Second", "blocked"), ("common_cleanup", "passed")]),
    (["act"], ["connect", "act", "release", "release_more"],
     [("common_setup", "passed"), ("First", "aborted"), ("Second", "blocked"), ("common_cleanup", "passed")]),
    (["act", "release"], ["connect", "act", "release"],
     [("common_setup", "passed"), ("First", "aborted"), ("Second", "blocked"), ("common_cleanup", "aborted")]),
    (["release"], ["connect", "act", "second", "release"],
     [("common_setup", "passed"), ("First", "passed"), ("Second", "passed"), ("common_cleanup", "aborted")]),
], ids=["in-setup", "in-a-testcase", "twice", "in-the-cleanup"])
def test_an_interrupt_stops_the_tests_and_the_cleanup_still_runs(tmp_path, capsys, where, seen, got):
    from olvane.caseloom.reporter import StandaloneReporter
    path = tmp_path / ("interrupted_%s.py" % "_".join(where))
    path.write_text(INTERRUPTED_SCRIPT.format(where=set(where)))
    reporter = StandaloneReporter()
    with pytest.raises(KeyboardInterrupt):
        run(str(path), reporter=reporter)
    import importlib
    assert importlib.import_module(path.stem).seen == seen
    assert [(r["uid"], r["result"].name) for r in reporter.records] == got
    interrupted = [s for r in reporter.records for s in r["sections"] if s["result"] == results.Aborted]
    assert len(interrupted) == len(where) and all(s["reason"] == "interrupted" for s in interrupted)
    assert capsys.readouterr().out.rstrip().splitlines()[-2].split()[-1] == "ABORTED"


# the steps a section opens, each a result call (None: the step ends without one)
@pytest.mark.parametrize("steps, section", [
    (["skipped"], "skipped"),
    (["skipped", "skipped"], "skipped"),
    (["skipped", None], "passed"),
    (["skipped", "passx"], "passx"),
    (["skipped", "failed"], "failed"),
    ([], "passed"),
], ids=["one-skipped", "all-skipped", "skipped-and-passed", "skipped-and-passx", "skipped-and-failed",
        "no-steps"])
def test_a_section_whose_steps_all_went_without_passing_has_not_passed(tmp_path, capsys, steps, section):
    from olvane.caseloom.reporter import StandaloneReporter
    text = "from olvane import caseloom\n\nclass Case(caseloom.Testcase):\n" \
           "    @caseloom.test\n    def act(self, steps):\n        pass\n"
    for index, call in enumerate(steps):
        text += "        with steps.start('step %d') as step:\n            %s\n" % (
            index, "pass" if call is None else "step.%s('why')" % call)
    path = tmp_path / ("section_steps_%d.py" % abs(hash(tuple(steps))))
    path.write_text(text)
    reporter = StandaloneReporter()
    result = run(str(path), reporter=reporter)
    (case,) = reporter.records
    (record,) = case["sections"]
    assert (record["result"].name, case["result"].name, result.name) == (section, section, section)
