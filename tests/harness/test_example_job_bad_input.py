"""The example job on bad input: the run goes on to its common cleanup, which still disconnects
every device, and the results name the device or the section at fault with the cause."""

import os

import pytest
import yaml

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples"))


def blocked_until_cleanup(rows):
    """Every trigger and verification between the common setup and cleanup is blocked."""
    tops = [row for row in rows if not row.name.startswith(" ")]
    assert tops[0].name == "common_setup" and tops[-1].name == "common_cleanup"
    assert tops[1:-1] and all(row.result == "BLOCKED" and row.reason == "goto common_cleanup"
                              for row in tops[1:-1])


def sections(rows, container):
    """{section: row} of one container of the report."""
    names = [row.name for row in rows]
    start = names.index(container) + 1
    end = next((i for i in range(start, len(rows)) if not names[i].startswith(" ")), len(rows))
    return {row.name.strip(): row for row in rows[start:end] if row.name.startswith("  ")
            and not row.name.startswith("    ")}


def test_a_device_that_cannot_connect(runner, job_report, capfd, run_log, tmp_path):
    with open(os.path.join(EXAMPLES, "testbed.yaml")) as handle:
        testbed = yaml.safe_load(handle)
    testbed["devices"]["localhost"]["connections"]["local"]["shell"] = str(tmp_path / "no-such-shell")
    replay = testbed["devices"]["R1"]["connections"]["replay"]
    replay["recording"] = os.path.join(EXAMPLES, replay["recording"])
    (tmp_path / "testbed.yaml").write_text(yaml.safe_dump(testbed))
    runner.testbed = str(tmp_path / "testbed.yaml")
    assert runner() == 1
    out = capfd.readouterr().out
    rows = job_report(out)
    setup, cleanup = sections(rows, "common_setup"), sections(rows, "common_cleanup")
    assert setup["connect"].result == "ERRORED"
    assert setup["connect"].reason == ("Failed to establish connection to localhost. "
                                       "Please check summary table for details")
    blocked_until_cleanup(rows)
    log = run_log()
    # the cause, in the box; the other device connected and is reported
    assert "Failed to establish connection, Could not start a shell" in log
    assert "Connected with alias 'cli' using connection 'replay'" in log
    # the cleanup configuration could not reach the device that never connected ...
    assert cleanup["configure"].result == "FAILED"
    assert "Device 'localhost' is not connected" in log
    # ... and the cleanup still disconnects every device that has a connection
    assert cleanup["disconnect"].result == "PASSED"
    assert "+++ disconnecting from R1 (alias 'cli') +++" in log
    assert "Not connected with alias 'cli' - nothing to disconnect" in log


@pytest.fixture
def bad_template_datafile(tmp_path):
    """The example configuration with a router template that does not render."""
    (tmp_path / "broken.j2").write_text("interface {{ name }\n")
    with open(os.path.join(EXAMPLES, "harness", "config_datafile.yaml")) as handle:
        configs = yaml.safe_load(handle)
    # the datafile names its local files relative to its own directory
    harness = os.path.join(EXAMPLES, "harness")
    for entry in configs["devices"]["R1"].values():
        if "jinja2_config" in entry:
            entry["jinja2_config"] = os.path.join(harness, entry["jinja2_config"])
    traffic = configs["devices"]["tg1"]["traffic"]
    traffic["config"] = os.path.join(harness, traffic["config"])
    configs["devices"]["R1"][1]["jinja2_config"] = str(tmp_path / "broken.j2")
    path = tmp_path / "config_datafile.yaml"
    path.write_text(yaml.safe_dump(configs))
    return str(path)


def test_a_template_that_does_not_render(runner, job_report, capfd, run_log, monkeypatch,
                                         bad_template_datafile):
    monkeypatch.setenv("OLVANE_CLI_STYLE", "modern")
    assert runner("--config-datafile", bad_template_datafile) == 1
    out = capfd.readouterr().out
    rows = job_report(out)
    setup, cleanup = sections(rows, "common_setup"), sections(rows, "common_cleanup")
    assert setup["connect"].result == "PASSED"
    # the section fails with the template error itself as its reason
    assert setup["configure"].result == "FAILED"
    assert "unexpected '}'" in setup["configure"].reason
    blocked_until_cleanup(rows)
    log = run_log()
    assert "Provided Jinja2 file is not valid" in log
    # nothing of the setup was applied; the cleanup entries still run on both devices
    assert "PELORIN_EXAMPLE_SITE=lab-1" not in log
    assert cleanup["configure"].result == "PASSED"
    assert "configure 'no interface Loopback7'" in log and "configure 'unset PELORIN_EXAMPLE_SITE'" in log
    assert cleanup["disconnect"].result == "PASSED"
    assert log.count("Disconnected with alias 'cli'") == 2
