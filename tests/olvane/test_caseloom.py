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
            step.failed("broken")
            seen.append("not reached")
        seen.append("after the failed step")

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
        ("testbed", "TB"), "after the failed step",
        "pre:check", ("check", "tc_one", 1), ("cleanup", "tc_one"),
        ("cleanup", "tc_two")]
    got = [(r["uid"], r["result"].name, [(s["uid"], s["result"].name) for s in r["sections"]])
           for r in reporter.records]
    assert got == [
        ("common_setup", "failed", [("connect", "failed")]),
        ("tc_one", "passed", [("setup", "passed"), ("check", "passed"), ("cleanup", "passed")]),
        ("tc_two", "failed", [("setup", "failed"), ("cleanup", "passed")]),
        ("Broken", "errored", [("boom", "errored"), ("leave", "skipped")]),
        ("NeverRuns", "blocked", []),
        ("common_cleanup", "passx", [("done", "passx")]),
    ]
    out = capsys.readouterr().out
    assert "Results report: engine_script" in out
    assert "STEP 2: second" in out and "reason: broken" in out
    assert out.rstrip().splitlines()[-2].split()[-1] == "33.3%"


def test_uid_selection_and_max_failures(script, monkeypatch):
    monkeypatch.delenv("OLVANE_CLI_STYLE", raising=False)
    from olvane.caseloom.reporter import StandaloneReporter
    from olvane.datastructures.logic import logic_str
    reporter = StandaloneReporter()
    Caseloom(argv=["-uids", "Or('tc_one', 'common')"]).run(script, reporter=reporter, testbed=None)
    assert [r["uid"] for r in reporter.records] == ["common_setup", "tc_one", "common_cleanup"]
    assert callable(executer.uids) and executer.uids == executer.uids
    reporter = StandaloneReporter()
    Caseloom(argv=["-max_failures", "1"]).run(script, reporter=reporter, testbed=None)
    assert [r["result"].name for r in reporter.records] == [
        "failed", "blocked", "blocked", "blocked", "blocked", "passx"]
    assert logic_str  # the selection is a logic test


def test_result_roll_up_and_pickling():
    import pickle
    assert results.roll_up(results.Passed, results.Skipped) is results.Passed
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


@pytest.mark.parametrize("value", ["{'pattern': '('}", "not a mapping", "{'timeout': 1}"])
def test_pause_on_phrase_rejects_bad_settings(value):
    with pytest.raises(Exception):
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
