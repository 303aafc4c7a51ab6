"""A whole harness job: pelorinRun on the example testbed with the example harness datafiles."""

import logging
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
    """(section, result) of every row of the harness results report, sub-sections indented by
    two blanks per level; reason lines left out."""
    report = out[out.index("Results report: pelorin_testscript"):].splitlines()[1:]
    report = report[:next(i for i, line in enumerate(report) if line.startswith("-"))]
    rows = []
    for line in report:
        if not line.strip() or line.strip().startswith("reason:"):
            continue
        depth = (len(line) - len(line.lstrip())) // 2
        rows.append(("  " * depth + line.split()[0], line.split()[-1]))
    return rows


@pytest.fixture
def run_log(tmp_path, monkeypatch):
    """What the job logs, in this process and in the processes it forks, as one text. The devices'
    loggers are as a fresh job process has them (earlier tests may have quietened them)."""
    for name in ("wirelet.device.R1", "wirelet.device.localhost"):
        logger = logging.getLogger(name)
        monkeypatch.setattr(logger, "propagate", True)
        monkeypatch.setattr(logger, "disabled", False)
        monkeypatch.setattr(logger, "level", logging.NOTSET)
    path = tmp_path / "job.log"
    handler = logging.FileHandler(str(path))
    handler.setFormatter(logging.Formatter("%(name)s: %(message)s"))
    root = logging.getLogger()
    root.addHandler(handler)
    yield lambda: (handler.flush(), path.read_text())[1]
    root.removeHandler(handler)
    handler.close()


def test_example_job_file_runs_the_whole_job(runner, capfd, monkeypatch, run_log):
    password = "job-" + "pw-9f3a61c2"
    monkeypatch.setenv("PELORIN_FILESERVER_PASSWORD", password)
    code = runner()
    captured = capfd.readouterr()
    out = captured.out
    assert code == 0, out
    log = run_log()
    rows = report_rows(out)
    assert [name for name, _ in rows if not name.startswith(" ")] == [
        "common_setup", "VerifyInterfacesUp.R1.1", "VerifyInterfaceOps.R1.1", "VerifyInterfaceOps.localhost.1",
        "TriggerShutNoShutEthernet.R1", "VerifyInterfacesUp.R1.2", "VerifyInterfaceOps.R1.2",
        "VerifyInterfaceOps.localhost.2", "common_cleanup"]
    assert all(result == "PASSED" for _, result in rows), out
    setup = [name.strip() for name, _ in rows[1:rows.index(("VerifyInterfacesUp.R1.1", "PASSED"))]]
    cleanup = [name.strip() for name, _ in rows[rows.index(("common_cleanup", "PASSED")) + 1:]]
    assert setup == ["connect", "configure"]
    assert cleanup == ["configure", "disconnect"]
    assert "pelorin_testscript.py  PASSED" in out
    # the template went to the router; the copy ran through the linux device's own shell and was
    # verified there; the cleanup entries ran in the cleanup
    assert "configure 'interface Loopback7'" in log
    assert "configure 'banner motd ^Example harness job in progress^'" in log
    assert "curl -K - -fsS" in log and "configure 'export PELORIN_EXAMPLE_SITE=lab-1'" in log
    assert "examplechecks.shell_variable_is has been provided to verify the configuration" in log
    assert log.index("configure 'unset PELORIN_EXAMPLE_SITE'") > log.index("shutdown")
    assert log.count("Configuration applied on the following devices: R1, localhost") == 2
    # the file server's password is a setting of the run and shows nowhere
    assert password not in out + captured.err + log
