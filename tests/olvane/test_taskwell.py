import os
import sys

import pytest

from olvane import taskwell
from olvane.caseloom import results
from olvane.taskwell.tasks import Task, TaskTimeoutError

SCRIPT = '''
import time
from olvane import caseloom

class Case(caseloom.Testcase):
    @caseloom.test
    def check(self, expected, delay=0):
        time.sleep(delay)
        if expected != "yes":
            self.failed("expected %r" % expected)
'''


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "task_script.py"
    path.write_text(SCRIPT)
    return str(path)


@pytest.fixture(autouse=True)
def job_runtime(monkeypatch, tmp_path):
    monkeypatch.setattr(taskwell.runtime, "args", [])
    monkeypatch.setattr(taskwell.runtime, "tasks", [])
    monkeypatch.setattr(taskwell.runtime, "_directory", str(tmp_path))


@pytest.mark.parametrize("expected, result", [("yes", results.Passed), ("no", results.Failed)])
def test_a_task_runs_its_testscript_in_a_child_and_hands_back_the_result(script, expected, result, capfd):
    task = Task(testscript=script, expected=expected)
    task.start()
    assert task.wait() is result and task.result is result
    assert "Results report: task_script" in capfd.readouterr().out
    assert taskwell.runtime.tasks == [task]


def test_a_task_past_its_time_is_ended(script):
    task = Task(testscript=script, expected="yes", delay=30)
    task.start()
    with pytest.raises(TaskTimeoutError):
        task.wait(0.5)
    assert not task.is_alive()


def test_a_harness_error_makes_the_task_errored(script):
    task = Task(testscript=script, test_harness="no_such_harness_pkg")
    task.start()
    assert task.wait() is results.Errored
    assert "No module named" in task.error


def test_main_runs_a_job_in_a_new_run_directory(script, tmp_path, capfd):
    job = tmp_path / "myjob.py"
    job.write_text(
        "import os\nfrom olvane.taskwell.tasks import Task\n"
        "def main(runtime):\n"
        "    open(os.path.join(runtime.directory, 'marker'), 'w').close()\n"
        "    for value in ('yes', 'no'):\n"
        "        t = Task(testscript=%r, expected=value)\n"
        "        t.start()\n"
        "        t.wait()\n" % script)
    code = taskwell.main([str(job), "--runinfo-dir", str(tmp_path / "runs")])
    assert code == 1
    (run_dir,) = os.listdir(tmp_path / "runs")
    assert run_dir.startswith("myjob.")
    assert os.path.exists(tmp_path / "runs" / run_dir / "marker")
    out = capfd.readouterr().out
    assert "PASSED" in out and "FAILED" in out
