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
