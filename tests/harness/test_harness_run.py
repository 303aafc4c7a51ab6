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


def test_example_job_file_runs_the_whole_job(runner, job_report, capfd, monkeypatch, run_log, tmp_path):
    password = "job-" + "pw-9f3a61c2"
    monkeypatch.setenv("PELORIN_FILESERVER_PASSWORD", password)
    code = runner()
    captured = capfd.readouterr()
    out = captured.out
    assert code == 0, out
    log = run_log()
    rows = job_report(out)
    assert [row.name for row in rows if not row.name.startswith(" ")] == [
        "common_setup", "VerifyInterfacesUp.R1.1", "VerifyInterfaceOps.R1.1", "VerifyInterfaceOps.localhost.1",
        "TriggerShutNoShutEthernet.R1", "VerifyInterfacesUp.R1.2", "VerifyInterfaceOps.R1.2",
        "VerifyInterfaceOps.localhost.2", "common_cleanup"]
    assert all(row.result == "PASSED" for row in rows), out
    names = [row.name for row in rows]
    # the common setup's and cleanup's own sections, in the order they ran
    setup = [name.strip() for name in names[1:names.index("VerifyInterfacesUp.R1.1")]
             if name.startswith("  ") and not name.startswith("    ")]
    cleanup = [name.strip() for name in names[names.index("common_cleanup") + 1:]
               if not name.startswith("    ")]
    assert setup == ["connect", "configure", "check_config", "profile_show_version_pre",
                     "initialize_traffic", "profile_traffic"]
    assert cleanup == ["stop_traffic", "profile_show_version_post", "check_post_config", "configure",
                       "disconnect"]
    # every stage of the traffic sections ran as a step of its own, on the simulated generator
    assert len([name for name in names if name.strip().startswith("STEP")]) == 10 + 3 + 3
    assert "pelorin_testscript.py  PASSED" in out
    # the template went to the router; the copy ran through the linux device's own shell and was
    # verified there; the cleanup entries ran in the cleanup
    assert "configure 'interface Loopback7'" in log
    assert "configure 'banner motd ^Example harness job in progress^'" in log
    assert "curl -K - -fsS" in log and "configure 'export PELORIN_EXAMPLE_SITE=lab-1'" in log
    assert "examplechecks.shell_variable_is has been provided to verify the configuration" in log
    assert log.index("configure 'unset PELORIN_EXAMPLE_SITE'") > log.index("shutdown")
    assert log.count("Configuration applied on the following devices: R1, localhost") == 2
    # the configuration snapshot, the system profile and the traffic profile
    assert "Check config Summary" in log and "Check Post configuration Summary" in log
    assert "show version PTS Summary" in log
    assert "Successfully created snapshot profile of traffic streams configured on traffic generator device 'tg1'" in log
    # the generator is left to the traffic sections: the device sections pass it over
    assert "This subsection is not supported for TGN device 'tg1'" in log
    assert "Disconnected with alias 'cli'" in log and log.count("Disconnected with alias") == 2
    # the file server's password is a setting of the run and shows nowhere
    assert password not in out + captured.err + log
    written = [path for path in (tmp_path / "runs").rglob("*") if path.is_file()]
    assert written and not [path for path in written if password.encode() in path.read_bytes()]
