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


def test_the_run_directory_keeps_the_jobs_log_and_each_tasks_report(script, tmp_path, capfd):
    job = tmp_path / "logged_job.py"
    job.write_text(
        "import logging\nfrom olvane.taskwell.tasks import Task\n"
        "def main(runtime):\n"
        "    logging.getLogger('logged_job').info('the job starts its task')\n"
        "    t = Task(testscript=%r, expected='yes', taskid='Task-checked')\n"
        "    t.start()\n"
        "    t.wait()\n" % script)
    code = taskwell.main([str(job), "--runinfo-dir", str(tmp_path / "runs")])
    assert code == 0
    (run_dir,) = (tmp_path / "runs").iterdir()
    assert sorted(p.name for p in run_dir.iterdir()) == ["Task-checked.report.txt", "logged_job.log"]
    log = (run_dir / "logged_job.log").read_text()
    assert "logged_job: INFO: the job starts its task" in log
    assert "Task-checked  task_script.py  PASSED" in log
    report = (run_dir / "Task-checked.report.txt").read_text()
    assert "Results report: task_script" in report and report.rstrip().endswith("=" * 80)
    assert "Result of the run" in report and report in capfd.readouterr().out + "\n"
    for path in run_dir.iterdir():
        assert path.stat().st_mode & 0o077 == 0, path


@pytest.mark.parametrize("expected, code", [("skip", 1), ("yes", 0)], ids=["skipped", "passed"])
def test_a_task_whose_testcases_were_all_skipped_fails_the_job(tmp_path, capfd, expected, code):
    script = tmp_path / "skipping_script.py"
    script.write_text("from olvane import caseloom\n\nclass Case(caseloom.Testcase):\n"
                      "    @caseloom.test\n    def check(self, expected):\n"
                      "        if expected == 'skip':\n"
                      "            self.skipped(\"Device 'uut' is not in the testbed\")\n")
    job = tmp_path / "skipping_job.py"
    job.write_text("from olvane.taskwell.tasks import Task\ndef main(runtime):\n"
                   "    t = Task(testscript=%r, expected=%r)\n    t.start()\n    t.wait()\n"
                   % (str(script), expected))
    assert taskwell.main([str(job), "--runinfo-dir", str(tmp_path / "runs")]) == code
    assert "skipping_script.py  %s" % ("SKIPPED" if code else "PASSED") in capfd.readouterr().out


def test_a_task_outside_a_job_writes_no_report_into_the_working_directory(script, tmp_path, monkeypatch):
    monkeypatch.setattr(taskwell.runtime, "_directory", None)
    monkeypatch.delenv("OLVANE_RUN_DIRECTORY", raising=False)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    task = Task(testscript=script, expected="yes")
    task.start()
    assert task.wait() is results.Passed
    assert task.report_file is None and list(work.iterdir()) == []
