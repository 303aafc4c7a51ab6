"""Whole harness jobs through the job runner whose results a user must be able to trust: a trigger
whose setup finds nothing to do leaves the device untouched and the job does not pass; a misspelt
cleanup method is found before any device is touched and the cleanup still disconnects; the run
directory keeps the log, the results report and the random seed."""

import os
import re
import pytest

from olvane import taskwell

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples"))

JOB = '''
import os
import sys

from pelorin.harness.main import pelorinRun

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = {examples!r}
sys.path.insert(0, HERE)


def main(runtime):
    pelorinRun(testbed=os.path.join(EXAMPLES, "testbed.yaml"),
               mapping_datafile=os.path.join(EXAMPLES, "harness", "mapping_datafile.yaml"),
               subsection_datafile=os.path.join(HERE, "subsections.yaml"),
               trigger_datafile=os.path.join(HERE, "triggers.yaml"),
               verification_datafile=os.path.join(EXAMPLES, "harness", "verification_datafile.yaml"),
               trigger_uids="TriggerGuarded", verification_uids=[], max_runtime=300)
'''

TRIGGERS = '''
TriggerGuarded:
  source:
    pkg: pelorin.libs.sdk.triggers.shutnoshut.interface
    class: TriggerShutNoShutInterface
  devices: [R1]
  interface: {interface}
'''

SUBSECTIONS = '''
setup:
  sections:
    connect:
      method: pelorin.harness.commons.connect
cleanup:
  sections:
    mark_cleanup:
      method: {cleanup_method}
    disconnect:
      method: pelorin.harness.commons.disconnect
  order: [mark_cleanup, disconnect]
'''

MYLIB = '''
from olvane.caseloom import subsection


@subsection
def mark_cleanup(self):
    pass
'''


@pytest.fixture
def job(tmp_path, monkeypatch, run_log):
    """Runs a small harness job (R1 of the example testbed, one trigger) through the job runner with
    further command-line words; gives back the exit status, the run directory and the report's
    rows."""
    for name in ("args", "tasks", "job", "_directory"):
        monkeypatch.setattr(taskwell.runtime, name, getattr(taskwell.runtime, name))
    monkeypatch.setenv("OLVANE_CLI_STYLE", "modern")
    folder = tmp_path / "job"
    folder.mkdir()
    (folder / "mylib.py").write_text(MYLIB)

    def run(interface="Ethernet1/2", cleanup_method="mylib.mark_cleanup", argv=()):
        (folder / "results_job.py").write_text(JOB.format(examples=EXAMPLES))
        (folder / "triggers.yaml").write_text(TRIGGERS.format(interface=interface))
        (folder / "subsections.yaml").write_text(SUBSECTIONS.format(cleanup_method=cleanup_method))
        runs = tmp_path / "runs"
        code = taskwell.main([str(folder / "results_job.py"), "--runinfo-dir", str(runs)] + list(argv))
        (run_dir,) = runs.iterdir()
        return code, run_dir
    return run


def report_rows(text):
    """(indented name, result, reason) of each line of a results report."""
    rows = []
    lines = text[text.index("Results report:"):].splitlines()[1:]
    for line in lines:
        if line.startswith("-"):
            break
        if line.strip().startswith("reason:"):
            rows[-1] = rows[-1][:2] + (line.split("reason:", 1)[1].strip(),)
        elif line.strip() and not line.startswith("Random order"):
            depth = (len(line) - len(line.lstrip())) // 2
            rows.append(("  " * depth + line.split()[0], line.split()[-1], None))
    return rows


def test_a_guarded_trigger_leaves_the_device_untouched_and_the_run_directory_keeps_the_run(job, capfd):
    code, run_dir = job(argv=["--random"])
    out = capfd.readouterr().out
    # the only trigger found nothing to do: nothing passed, so neither did the job
    assert code == 1, out
    assert "pelorin_testscript.py  SKIPPED" in out
    names = sorted(path.name for path in run_dir.iterdir())
    assert len(names) == 2 and names[1] == "results_job.log" and names[0].endswith(".report.txt")
    log = (run_dir / "results_job.log").read_text()
    report = (run_dir / names[0]).read_text()
    rows = report_rows(report)
    assert ("TriggerGuarded.R1", "SKIPPED", None) in rows
    assert ("  check_interface", "SKIPPED", "Interface 'Ethernet1/2' is not up on 'R1'") in rows
    for section in ("shut", "restore", "ensure_restored"):
        assert ("  " + section, "SKIPPED", "setup section 'check_interface' was skipped") in rows
    # the device was reached, but no configuration was sent to it
    assert "Connected with alias 'cli' using connection 'replay'" in log
    assert "shutdown" not in log and "configure '" not in log
    # the seed of the random order: in the log and on the report's second line
    (seed,) = re.findall(r"Random order with seed (\d+)", log)
    assert report.splitlines()[1] == "Random order with seed %s" % seed
    assert report.rstrip().splitlines()[-2].split()[-1] == "SKIPPED"
    assert report.strip() in out


def test_a_misspelt_cleanup_method_is_found_before_any_device_is_touched(job, capfd):
    code, run_dir = job(interface="Ethernet1/1", cleanup_method="mylib.mark_cleanp")
    out = capfd.readouterr().out
    assert code == 1, out
    log = (run_dir / "results_job.log").read_text()
    rows = report_rows(out)
    tops = [row for row in rows if not row[0].startswith(" ")]
    assert [(name, result) for name, result, _ in tops] == [
        ("common_setup", "ERRORED"), ("TriggerGuarded.R1", "BLOCKED"), ("common_cleanup", "ERRORED")]
    assert "cleanup section 'mark_cleanup' ('mylib.mark_cleanp')" in tops[0][2]
    assert "'mark_cleanp' not found in module 'mylib'" in tops[0][2]
    assert tops[1][2] == "common setup ERRORED"
    cleanup = rows[rows.index(tops[2]) + 1:]
    assert [(name.strip(), result) for name, result, _ in cleanup if not name.startswith("    ")] == [
        ("mark_cleanup", "ERRORED"), ("disconnect", "PASSED")]
    # nothing was connected, let alone configured; the cleanup's disconnect still ran
    assert "Connected with alias" not in log and "configure '" not in log
    assert "Not connected with alias 'cli' - nothing to disconnect" in log


def test_a_misspelt_option_is_warned_of_and_a_switch_leaves_a_script_argument(job, capfd):
    code, run_dir = job(interface="Ethernet1/1",
                        argv=["--trigger-uidz", "Or('Nothing')", "--tgn-remove-configuration", "myscriptarg"])
    out = capfd.readouterr().out
    assert code == 0, out
    log = (run_dir / "results_job.log").read_text()
    assert ("Unknown option '--trigger-uidz' is passed on to the testscript; did you mean "
            "'--trigger-uids'?") in log
    assert "TriggerGuarded.R1" in out and "pelorin_testscript.py  PASSED" in out
