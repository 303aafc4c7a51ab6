"""`pelorin run` as a user starts it: what an error and an interrupt (Ctrl-C) leave on the screen, in
the run directory and in the exit status."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest
import yaml

from procs import interruptible

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")


def environment(**extra):
    env = dict(os.environ, SKBUILD_EDITABLE_VERBOSE="0", **extra)
    env.pop("OLVANE_CLI_STYLE", None)
    env.pop("PYTHONWARNINGS", None)
    return env


@pytest.fixture
def bad_trigger_datafile(tmp_path):
    """The example trigger datafile with a repetition count that is no number."""
    with open(os.path.join(EXAMPLES, "harness", "trigger_datafile.yaml")) as handle:
        data = yaml.safe_load(handle)
    data["TriggerShutNoShutEthernet"]["count"] = "two"
    path = tmp_path / "trigger_datafile.yaml"
    path.write_text(yaml.safe_dump(data))
    return str(path)


@pytest.mark.parametrize("verbose", [False, True], ids=["plain", "verbose"])
def test_a_datafile_schema_error_is_one_line(tmp_path, bad_trigger_datafile, verbose):
    args = [PELORIN, "run", "--testbed-file", os.path.join(EXAMPLES, "testbed.yaml"),
            "--trigger-datafile", bad_trigger_datafile, "--runinfo-dir", str(tmp_path / "runs")]
    proc = subprocess.run(args + (["-v"] if verbose else []), cwd=str(tmp_path), env=environment(),
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    errors = [line for line in proc.stderr.splitlines() if ": ERROR: " in line]
    assert len(errors) == 1
    assert errors[0].endswith("ended with an error: DatafileError: Datafile '%s' does not match its schema "
                              "at 'TriggerShutNoShutEthernet/count': expected int, got str 'two'"
                              % bad_trigger_datafile)
    assert ("Traceback (most recent call last)" in proc.stderr) is verbose
    assert "ERRORED" in proc.stdout.splitlines()[-1]


TESTBED = os.path.join(EXAMPLES, "testbed.yaml")
JOB = os.path.join(EXAMPLES, "harness", "job.py")


def screen(proc):
    """What the program printed on the standard error stream, without its deprecation notice."""
    return [line for line in proc.stderr.splitlines() if "DeprecationWarning" not in line]


@pytest.mark.parametrize("argv, error", [
    (["--testbed-file", TESTBED, "--trigger-uids"], "argument --trigger-uids: expected one argument"),
    (["--testbed-file", TESTBED, "--max-failures", "two"],
     "argument --max-failures: invalid int value: 'two'"),
    ([JOB, "--testbed-file", TESTBED, "--verification-uids"],
     "argument --verification-uids: expected one argument"),
    ([], "No job file and no --testbed-file given: the harness needs a testbed"),
], ids=["harness-option-without-value", "harness-option-bad-value", "with-a-job-file", "no-testbed"])
def test_a_command_line_that_cannot_be_used_is_a_usage_error_before_the_job(tmp_path, argv, error):
    proc = subprocess.run([PELORIN, "run"] + argv, cwd=str(tmp_path), env=environment(),
                          capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert screen(proc) == ["usage: pelorin run [jobfile] [options]", "pelorin run: error: " + error]
    assert proc.stdout == ""
    # the job never started: no run directory, no task
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("make", [
    lambda tmp: "nope.yaml",
    lambda tmp: str(tmp),
    lambda tmp: (tmp / "broken.yaml").write_text("devices: [\n") and "broken.yaml",
], ids=["missing", "directory", "broken-yaml"])
def test_a_testbed_that_cannot_be_loaded_fails_run_as_it_fails_parse(tmp_path, make):
    work = tmp_path / "work"
    work.mkdir()
    testbed = make(work)
    before = sorted(os.listdir(work))
    said = {}
    for command in (["run"], ["parse", "show version"]):
        proc = subprocess.run([PELORIN] + command + ["--testbed-file", testbed], cwd=str(work),
                              env=environment(), capture_output=True, text=True, timeout=300,
                              stdin=subprocess.DEVNULL)
        assert proc.returncode == 1, proc.stdout + proc.stderr
        assert proc.stdout == ""
        lines = screen(proc)
        assert len(lines) == 1 and lines[0].startswith("pelorin %s: error: Testbed file " % command[0])
        said[command[0]] = lines[0].split(": error: ", 1)[1]
    assert said["run"] == said["parse"]
    # no run directory was made
    assert sorted(os.listdir(work)) == before


def _trigger_bomb(levels=12, width=12):
    """A trigger datafile of a dozen lines whose aliases stand for width**levels (here about 9e12)
    items, one of them given where a number belongs (its schema error would quote it)."""
    lines = ["data:", "  l0: &l0 [%s]" % ", ".join(["lol"] * width)]
    for i in range(1, levels):
        lines.append("  l%d: &l%d [%s]" % (i, i, ", ".join(["*l%d" % (i - 1)] * width)))
    lines += ["TriggerBomb:", "  count: *l%d" % (levels - 1)]
    return "\n".join(lines) + "\n"


def _address_space_cap():
    """A cap on the program's address space (2 GiB), far below what an expanded bomb takes; the
    sanitizer's runtime reserves more than that for itself and runs without one."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return None
    import resource
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (2 * 1024 ** 3, 2 * 1024 ** 3))


def _run_bounded(tmp_path, option, path):
    """`pelorin run` on the example testbed with `option path`, in a process whose address space is
    capped (a file that expands without bound fails there instead of taking the machine)."""
    args = [PELORIN, "run", "--testbed-file", os.path.join(EXAMPLES, "testbed.yaml"), option, path,
            "--runinfo-dir", str(tmp_path / "runs")]
    return subprocess.run(args, cwd=str(tmp_path), env=environment(), capture_output=True, text=True,
                          timeout=300, preexec_fn=_address_space_cap())


@pytest.mark.parametrize("option, content, limit", [
    ("--trigger-datafile", _trigger_bomb(),
     "': its aliases of the anchor 'l11' (line 13, column 8) expand it to more than 1000000 items, far "
     "beyond the 42 items it is written with"),
    ("--trigger-datafile", "[" * 100000 + "]" * 100000,
     "' nests its items too deeply to be loaded: more than 100 levels at line 1, column "),
    ("--mapping-datafile", None, "' is not a regular file (a FIFO)"),
], ids=["trigger-billion-laughs", "trigger-too-deep", "mapping-fifo"])
def test_a_hostile_datafile_ends_the_run_at_once_naming_the_file_and_the_limit(tmp_path, option, content,
                                                                               limit):
    path = str(tmp_path / "datafile.yaml")
    if content is None:
        os.mkfifo(path)
    else:
        with open(path, "w") as fh:
            fh.write(content)
    proc = _run_bounded(tmp_path, option, path)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    errors = [line for line in proc.stderr.splitlines() if ": ERROR: " in line]
    assert len(errors) == 1, proc.stderr
    assert ("ended with an error: DatafileError: Datafile '%s%s" % (path, limit)) in errors[0]


@pytest.mark.parametrize("content, limit", [
    (_trigger_bomb().replace("TriggerBomb:\n  count:", "pattern:"),
     "': its aliases of the anchor 'l11' (line 13, column 8) expand it to more than 1000000 items"),
    ("pattern: " + "[" * 100000 + "]" * 100000 + "\n",
     "' nests its items too deeply to be loaded: more than 100 levels at line 1, column "),
], ids=["billion-laughs", "too-deep"])
@pytest.mark.parametrize("option, prefix, what", [
    ("--pause-on", "Caught error while loading pause on phrase input ", "pause_on file"),
    ("--step-debug", "Caught error while loading step debug file ", "Step debug file"),
], ids=["pause-on", "step-debug"])
def test_a_hostile_settings_file_is_one_line_naming_the_file_and_the_limit(tmp_path, option, prefix, what,
                                                                           content, limit):
    path = str(tmp_path / "settings.yaml")
    with open(path, "w") as fh:
        fh.write(content)
    proc = _run_bounded(tmp_path, option, path)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr
    errors = [line for line in proc.stderr.splitlines() if ": ERROR: " in line]
    assert len(errors) == 1, proc.stderr
    assert errors[0].split(": ERROR: ", 1)[1].startswith(
        "%s%s: YamlFileError: %s '%s%s" % (prefix, path, what, path, limit)), errors[0]
    # nothing ran
    assert "Results report" not in proc.stdout


@pytest.mark.parametrize("verifications, result, status", [
    (["VerifyRoutes"], "PASSED", 0),
    ([], "SKIPPED", 1),
], ids=["beside-a-passing-verification", "alone"])
def test_a_trigger_whose_device_is_not_in_the_testbed_is_skipped_and_spoils_nothing(tmp_path, verifications,
                                                                                   result, status):
    path = tmp_path / "trigger_datafile.yaml"
    source = {"pkg": "pelorin.libs.sdk.triggers.shutnoshut.interface", "class": "TriggerShutNoShutInterface"}
    path.write_text(yaml.safe_dump({"TriggerShutNoShutEthernet": {
        "source": source, "devices": ["R9"], "interface": "Ethernet1/1"}}))
    args = [PELORIN, "run", "--testbed-file", os.path.join(EXAMPLES, "testbed.yaml"),
            "--trigger-datafile", str(path), "--trigger-uids", "TriggerShutNoShutEthernet",
            "--subsection-datafile", os.path.join(EXAMPLES, "harness", "subsection_datafile.yaml"),
            "--runinfo-dir", str(tmp_path / "runs")]
    if verifications:
        args += ["--verification-datafile", os.path.join(EXAMPLES, "harness", "verification_datafile.yaml"),
                 "--verification-uids", " ".join(verifications)]
    proc = subprocess.run(args, cwd=str(tmp_path), env=environment(), capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == status, proc.stdout + proc.stderr
    assert re.search(r"^TriggerShutNoShutEthernet\.R9 +SKIPPED\n  device_not_found +SKIPPED\n"
                     r"    reason: Device 'R9' is not in the testbed$", proc.stdout, re.M), proc.stdout
    assert re.search(r"^Result of the run +%s$" % result, proc.stdout, re.M)
    assert re.search(r"^  Task-1  pelorin_testscript\.py  %s$" % result, proc.stdout, re.M)


SLOW_SCRIPT = '''
import os
import time

from olvane import caseloom


def mark(text):
    with open(os.environ["MARKS"], "a") as handle:
        handle.write(text + "\\n")


class Setup(caseloom.CommonSetup):
    @caseloom.subsection
    def connect(self):
        mark("setup")


class Slow(caseloom.Testcase):
    @caseloom.test
    def wait(self, steps):
        with steps.start("sleep"):
            mark("testing")
            time.sleep(120)


class After(caseloom.Testcase):
    @caseloom.test
    def never(self):
        mark("after")


if os.environ.get("INTERRUPT_AT_REPORT"):
    # the second interrupt lands once the common cleanup is over, as the report is being made
    import signal
    from olvane.caseloom.reporter import StandaloneReporter

    make_report = StandaloneReporter.report_text

    def report_text(self):
        if not getattr(StandaloneReporter, "interrupted", False):
            StandaloneReporter.interrupted = True
            mark("reporting")
            os.killpg(0, signal.SIGINT)
        return make_report(self)

    StandaloneReporter.report_text = report_text


class Clean(caseloom.CommonCleanup):
    @caseloom.subsection
    def release(self):
        mark("cleanup")
        if os.environ.get("SLOW_CLEANUP"):
            time.sleep(120)

    @caseloom.subsection
    def release_more(self):
        mark("cleanup more")
'''

SLOW_JOB = '''
import os

from olvane.taskwell.tasks import Task


def main(runtime):
    here = os.path.dirname(os.path.abspath(__file__))
    task = Task(testscript=os.path.join(here, "slow_script.py"), test_harness="olvane.caseloom",
                taskid="Slow")
    task.start()
    task.wait()
    open(os.path.join(here, "job went on"), "w").close()
'''

INTERRUPTED = [("common_setup", "PASSED"), ("  connect", "PASSED"), ("Slow", "ABORTED"),
               ("  wait", "ABORTED"), ("    STEP 1: sleep", "ABORTED"), ("After", "BLOCKED")]


# how the interrupt comes: from the terminal (to the whole process group, as Ctrl-C does), to the
# program alone (the task hears of it from the program), or twice from the terminal, the second
# while the common cleanup runs or once it is over, while the report is made
@pytest.mark.parametrize("how, cleanup, marks", [
    ("terminal", [("common_cleanup", "PASSED"), ("  release", "PASSED"), ("  release_more", "PASSED")],
     ["setup", "testing", "cleanup", "cleanup more"]),
    ("program", [("common_cleanup", "PASSED"), ("  release", "PASSED"), ("  release_more", "PASSED")],
     ["setup", "testing", "cleanup", "cleanup more"]),
    ("twice", [("common_cleanup", "ABORTED"), ("  release", "ABORTED")], ["setup", "testing", "cleanup"]),
    ("twice, after the cleanup",
     [("common_cleanup", "PASSED"), ("  release", "PASSED"), ("  release_more", "PASSED")],
     ["setup", "testing", "cleanup", "cleanup more", "reporting"]),
])
def test_an_interrupt_stops_the_tests_cleans_up_and_reports(tmp_path, how, cleanup, marks):
    (tmp_path / "slow_script.py").write_text(SLOW_SCRIPT)
    (tmp_path / "job.py").write_text(SLOW_JOB)
    marks_file = tmp_path / "marks.txt"
    extra = {"MARKS": str(marks_file)}
    if how == "twice":
        extra["SLOW_CLEANUP"] = "1"
    if how == "twice, after the cleanup":
        extra["INTERRUPT_AT_REPORT"] = "1"
    proc = subprocess.Popen(interruptible([PELORIN, "run", "job.py", "--runinfo-dir", "runs"]),
                            cwd=str(tmp_path),
                            env=environment(**extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        def reached(mark):
            for _ in range(1200):
                if marks_file.exists() and mark in marks_file.read_text().splitlines():
                    return
                if proc.poll() is not None:
                    break
                time.sleep(0.05)
            pytest.fail("the run never reached %r" % mark)

        reached("testing")
        if how == "program":
            os.kill(proc.pid, signal.SIGINT)
        else:
            os.killpg(proc.pid, signal.SIGINT)
        if how == "twice":
            reached("cleanup")
            os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    assert proc.returncode == 130, out + err
    assert "Traceback" not in err and err.rstrip().endswith("pelorin run: interrupted")
    assert marks_file.read_text().splitlines() == marks
    (run_dir,) = (tmp_path / "runs").iterdir()
    report = (run_dir / "Slow.report.txt").read_text()
    for text in (out, report):
        rows = [(line[:71].rstrip(), line[71:].strip()) for line in text.splitlines()
                if len(line) == 80 and line[71:].strip().isupper() and not line.startswith("Number")]
        assert rows == INTERRUPTED + cleanup + [("Result of the run", "ABORTED")]
        assert "reason: interrupted" in text
    assert "Slow  slow_script.py  ABORTED" in out
    # the job itself stops too
    assert not (tmp_path / "job went on").exists()
