"""A whole harness job: pelorinRun on the example testbed with the example harness datafiles."""

import os

import pytest

from pelorin.harness import main as hmain

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))


def example(*parts):
    return os.path.join(ROOT, "examples", *parts)


@pytest.fixture
def job_dir(tmp_path, monkeypatch):
    from olvane import taskwell
    monkeypatch.setattr(taskwell.runtime, "args", [])
    monkeypatch.setattr(taskwell.runtime, "tasks", [])
    monkeypatch.setattr(taskwell.runtime, "_directory", str(tmp_path))
    return tmp_path


def test_example_job_on_the_recording_and_this_machine(job_dir, capfd):
    result = hmain.pelorinRun(testbed=example("testbed.yaml"), max_runtime=180,
                              trigger_datafile=example("harness", "trigger_datafile.yaml"),
                              verification_datafile=example("harness", "verification_datafile.yaml"),
                              subsection_datafile=example("harness", "subsection_datafile.yaml"),
                              trigger_uids="TriggerShutNoShutEthernet",
                              verification_uids="VerifyInterfacesUp VerifyInterfaceOps")
    out = capfd.readouterr().out
    assert result == "passed", out
    report = out[out.index("Results report: pelorin_testscript"):].splitlines()[1:]
    rows = [line.split() for line in report if line and not line.startswith((" ", "=", "-"))]
    # the trigger between two sweeps of the global verifications, the report at the end
    assert [row[0] for row in rows[:9]] == [
        "common_setup", "VerifyInterfacesUp.R1.1", "VerifyInterfaceOps.R1.1", "VerifyInterfaceOps.localhost.1",
        "TriggerShutNoShutEthernet.R1", "VerifyInterfacesUp.R1.2", "VerifyInterfaceOps.R1.2",
        "VerifyInterfaceOps.localhost.2", "common_cleanup"]
    assert all(row[-1] == "PASSED" for row in rows[:9]), out
    for section in ("pre_VerifyInterfacesUp.R1", "shut", "restore", "post_VerifyInterfacesUp.R1"):
        assert section in out


@pytest.fixture
def runner(tmp_path, monkeypatch):
    """The job runner as `pelorin run` drives it, its shared runtime restored afterwards."""
    from olvane import taskwell
    for name in ("args", "tasks", "job", "_directory"):
        monkeypatch.setattr(taskwell.runtime, name, getattr(taskwell.runtime, name))

    def run(*argv):
        return taskwell.main([example("harness", "job.py"), "--runinfo-dir", str(tmp_path / "runs")]
                             + list(argv))
    return run


def report_rows(out):
    """(section, result) of every top-level row of the harness results report."""
    report = out[out.index("Results report: pelorin_testscript"):].splitlines()[1:]
    report = report[:next(i for i, line in enumerate(report) if line.startswith("-"))]
    return [(line.split()[0], line.split()[-1]) for line in report
            if line.strip() and not line.startswith((" ", "="))]


def test_example_job_file_runs_the_whole_job(runner, capfd):
    code = runner()
    out = capfd.readouterr().out
    assert code == 0, out
    rows = report_rows(out)
    assert [name for name, _ in rows] == [
        "common_setup", "VerifyInterfacesUp.R1.1", "VerifyInterfaceOps.R1.1", "VerifyInterfaceOps.localhost.1",
        "TriggerShutNoShutEthernet.R1", "VerifyInterfacesUp.R1.2", "VerifyInterfaceOps.R1.2",
        "VerifyInterfaceOps.localhost.2", "common_cleanup"]
    assert all(result == "PASSED" for _, result in rows), out
    assert "Task-" in out and "pelorin_testscript.py  PASSED" in out
