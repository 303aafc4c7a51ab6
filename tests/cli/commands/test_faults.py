"""The commands under faults users' devices and machines produce: a worker that dies, many devices run
in-process, links planted in the output directory, a quiet run, a connection that fails."""
import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from pelorin.cli.commands.learn import LearnCommand

from cmdtexts import END, box, read, summary_lines
from procs import wait_until_ended


# ---------------------------------------------------------------------------------------------
# a worker that dies

def test_a_killed_learn_worker_fails_its_device_alone(run, routers, tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    retrieve = LearnCommand._retrieve_ops

    def dies_on_r2(self, device, feature, directory):
        if device.name == "R2" and feature == "interface":
            os.kill(os.getpid(), signal.SIGKILL)
        return retrieve(self, device, feature, directory)
    monkeypatch.setattr(LearnCommand, "_retrieve_ops", dies_on_r2)
    assert run("learn", "interface", "config", "--testbed-file", routers(3), "--output", "out") == 0

    lines = summary_lines(caplog)
    for name in ("R1", "R2", "R3"):
        assert box("Pelorin Learn Summary for device %s" % name) in lines
    r2 = lines[lines.index(box("Pelorin Learn Summary for device R2")):]
    assert r2[5:10] == [box(" Could not learn feature 'interface'"),
                       box(" -  Exception:      out/interface_moraine_R2_exception.txt"),
                       box(" -  Cause:          worker ended by signal 9"),
                       "|" + "-" * 78 + "|",
                       box(" Learnt feature 'config'")]
    text = read("out/interface_moraine_R2_exception.txt")
    assert text.startswith("The worker for 'interface' on R2 ended without a result\n\n")
    assert text.rstrip().endswith("worker ended by signal 9")
    # the other devices, and the later feature on every device, were learnt
    for name in ("interface_moraine_R1_ops.txt", "interface_moraine_R3_ops.txt", "config_moraine_R1_ops.txt",
                 "config_moraine_R2_ops.txt", "config_moraine_R3_ops.txt"):
        assert os.path.isfile(os.path.join("out", name)), name
    assert not os.path.exists("out/interface_moraine_R2_ops.txt")


FEATURES = ["interface", "routing", "config"]


@pytest.mark.parametrize("dies_on", FEATURES)
def test_a_learn_worker_killed_on_any_feature_fails_that_feature_alone(run, routers, tmp_path, caplog,
                                                                       monkeypatch, dies_on):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    retrieve = LearnCommand._retrieve_ops

    def dies_on_r2(self, device, feature, directory):
        if device.name == "R2" and feature == dies_on:
            os.kill(os.getpid(), signal.SIGKILL)
        return retrieve(self, device, feature, directory)
    monkeypatch.setattr(LearnCommand, "_retrieve_ops", dies_on_r2)
    assert run("learn", *FEATURES, "--testbed-file", routers(3), "--output", "out") == 0

    lines = summary_lines(caplog)
    r2 = lines[lines.index(box("Pelorin Learn Summary for device R2")):]
    r2 = r2[:r2.index(END) + 1]
    rows = [line for line in r2 if "feature '" in line or "Cause:" in line]
    expected = []
    for feature in FEATURES:
        if feature == dies_on:
            expected += [box(" Could not learn feature '%s'" % feature),
                         box(" -  Cause:          worker ended by signal 9")]
        else:
            expected.append(box(" Learnt feature '%s'" % feature))
    assert rows == expected
    for device in ("R1", "R2", "R3"):
        for feature in FEATURES:
            learnt = os.path.isfile("out/%s_moraine_%s_ops.txt" % (feature, device))
            assert learnt == ((device, feature) != ("R2", dies_on)), (device, feature)
    assert read("out/%s_moraine_R2_exception.txt" % dies_on).startswith(
        "The worker for '%s' on R2 ended without a result\n\n" % dies_on)


def executed(path):
    return [line.split("executing command", 1)[1] for line in read(path).splitlines()
            if "executing command" in line]


def test_learn_workers_send_each_features_commands_as_a_single_process_does(run, routers, tmp_path):
    path = routers(3)
    for out, extra in (("workers", []), ("single", ["--single-process"])):
        assert run("learn", *FEATURES, "--testbed-file", path, "--output", tmp_path / out, "-q", *extra) == 0
    names = sorted(os.listdir(tmp_path / "workers"))
    assert names == sorted(os.listdir(tmp_path / "single"))
    consoles = [name for name in names if name.endswith("_console.txt")]
    assert len(consoles) == 9
    for name in consoles:
        ours = executed(tmp_path / "workers" / name)
        assert ours and ours == executed(tmp_path / "single" / name), name


LEARN_UNTIL_RELEASED = """
import os
import sys

from olvane.cli.core import CLI
from pelorin.cli.commands.learn import LearnCommand

go, testbed, out, marks = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
retrieve = LearnCommand._retrieve_ops


def waits(self, device, feature, directory):
    with open(marks, "a") as handle:
        handle.write("%d\\n" % os.getpid())
    os.read(go, 1)
    return retrieve(self, device, feature, directory)


LearnCommand._retrieve_ops = waits
sys.exit(CLI(prog="pelorin", commands=[LearnCommand]).main(
    ["learn", "interface", "--testbed-file", testbed, "--output", out, "-q"]))
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_learn_ended_by_a_signal_leaves_no_worker_writing(routers, tmp_path, signum):
    script = tmp_path / "learn_until_released.py"
    script.write_text(LEARN_UNTIL_RELEASED)
    out = tmp_path / "out"
    go, release = os.pipe()
    marks = tmp_path / "learning"
    proc = subprocess.Popen([sys.executable, str(script), str(go), routers(3), str(out), str(marks)],
                            pass_fds=(go,), stdout=subprocess.DEVNULL)
    os.close(go)
    try:
        for _ in range(1200):  # until every worker is learning
            if marks.exists() and len(marks.read_text().split()) == 3:
                break
            assert proc.poll() is None
            time.sleep(0.05)
        workers = [int(pid) for pid in marks.read_text().split()]
        before = sorted((name, os.path.getsize(out / name)) for name in os.listdir(out))
        os.kill(proc.pid, signum)  # the program alone, not its workers
        assert proc.wait(60) == -signum
        try:
            os.write(release, b"xxx")  # a worker still running would go on now
        except BrokenPipeError:  # none is
            pass
        wait_until_ended(workers)
    finally:
        os.close(release)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    assert sorted((name, os.path.getsize(out / name)) for name in os.listdir(out)) == before


# ---------------------------------------------------------------------------------------------
# a device that hangs

def test_a_hanging_command_shows_in_its_console_file_while_it_hangs(run, routers, tmp_path, monkeypatch):
    from wirelet.kinds.replay import ReplayKind
    answer = ReplayKind.run
    release = threading.Event()

    def hangs_on_route(self, command, timeout, dialog=None):
        if command == "show ip route":
            release.wait(30)
        return answer(self, command, timeout, dialog)
    monkeypatch.setattr(ReplayKind, "run", hangs_on_route)
    out = tmp_path / "out"
    status = []
    worker = threading.Thread(target=lambda: status.append(
        run("parse", "show version", "show ip route", "--testbed-file", routers(1), "--output", out, "-q")))
    worker.start()
    console = out / "R1_show-ip-route_console.txt"
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if console.exists() and "executing command 'show ip route'" in read(console):
                break
            time.sleep(0.01)
        # the command is still hanging, and the one before it is complete on disk
        assert worker.is_alive() and "executing command 'show ip route'" in read(console)
        assert "Moraine Network OS" in read(out / "R1_show-version_console.txt")
        assert (out / "R1_show-version_parsed.txt").exists()
    finally:
        release.set()
        worker.join(30)
    assert status == [0] and (out / "R1_show-ip-route_parsed.txt").exists()


# ---------------------------------------------------------------------------------------------
# a device whose command prints without end

# The program, in a process whose address space may grow by 512 MiB from its start: far more than a
# run whose answers are bounded at 1 MiB needs, far less than an unbounded answer reaches before the
# command's time-out (ten minutes).
MEMORY_LIMITED = """
import resource, sys
from olvane.cli.core import CLI
from pelorin.cli.commands.parser import ParserCommand
with open("/proc/self/status") as status:
    size = [int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:")][0]
resource.setrlimit(resource.RLIMIT_AS, (size + 512 * 1024 * 1024,) * 2)
sys.exit(CLI(prog="pelorin", commands=[ParserCommand]).main(sys.argv[1:]))
"""


@pytest.mark.local
def test_a_command_that_floods_fails_alone_and_the_run_goes_on(testbed, tmp_path):
    # `uname` on these devices prints without end
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "uname").write_text("#!/bin/sh\nexec yes flood\n")
    (fake / "uname").chmod(0o755)
    devices = {name: {"os": "linux", "type": "server", "connections": {
        "local": {"protocol": "local", "settings": {"MAX_ANSWER_SIZE": size}}}}
        for name, size in (("linux1", "1M"), ("linux2", 1024 * 1024))}
    out = tmp_path / "out"
    env = dict(os.environ, PATH=str(fake) + os.pathsep + os.environ["PATH"])
    proc = subprocess.run([sys.executable, "-c", MEMORY_LIMITED, "parse", "uname -a", "ip -o link",
                           "--testbed-file", testbed(devices), "--output", str(out), "--timeout", "600"],
                          capture_output=True, text=True, env=env, timeout=900)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "MemoryError" not in proc.stderr
    for name in ("linux1", "linux2"):
        error = "AnswerTooLargeError: the answer to 'uname -a' on %s passed 1 MiB" % name
        assert error in read(out / ("%s_uname--a_exception.txt" % name))
        # the device's next command ran
        assert "lo" in json.loads(read(out / ("%s_ip--o-link_parsed.txt" % name)))["interfaces"]
        # what came is in the logs, up to the bound
        log = read(out / ("connection_%s.txt" % name))
        assert "flood\nflood\n" in log and "ERROR: the answer to 'uname -a'" in log
        assert os.path.getsize(out / ("connection_%s.txt" % name)) < 1024 * 1024 + 64 * 1024


# ---------------------------------------------------------------------------------------------
# console records as logging formats them

def test_console_lines_are_what_the_console_format_makes_of_each_record(run, routers, tmp_path, monkeypatch):
    from wirelet.kinds.replay import ReplayKind
    from wirelet.logs import WireletFileHandler
    answer = ReplayKind.run
    seen = []

    def keep(record):
        seen.append(record)
        return True

    def notes(self, command, timeout, dialog=None):
        device_log = logging.getLogger("wirelet.device.R1")
        # records that reach the console handler twice (the device's logger and then the root's) are
        # written once; odd messages, arguments and exceptions are written as logging writes them
        device_log.propagate = True
        device_log.addFilter(keep)
        logging.getLogger("elsewhere").addFilter(keep)
        try:
            device_log.info("note %d of %s", 1, "é\u2603")
            device_log.info("%s", "x" * 3000)
            device_log.warning({"a": 1})
            logging.getLogger("elsewhere").info("from %r", ("a", 1))
            try:
                1 / 0
            except ZeroDivisionError:
                device_log.exception("with a trace")
            device_log.info("stack", stack_info=True)
        finally:
            device_log.propagate = False
            device_log.removeFilter(keep)
            logging.getLogger("elsewhere").removeFilter(keep)
        return answer(self, command, timeout, dialog)
    monkeypatch.setattr(ReplayKind, "run", notes)
    out = tmp_path / "out"
    assert run("parse", "show version", "--testbed-file", routers(1), "--output", out, "-q") == 0
    formatter = WireletFileHandler(str(tmp_path / "unused.txt"), delay=True).formatter
    lines = [formatter.format(record) + "\n" for record in dict.fromkeys(seen)]
    console = read(out / "R1_show-version_console.txt")
    start = console.index(lines[0])
    assert console[start:start + len("".join(lines))] == "".join(lines)


@pytest.mark.parametrize("replaced", ["getMessage", "formatTime", "format", "emit"])
def test_console_lines_go_through_logging_methods_a_user_replaced(run, routers, tmp_path, monkeypatch,
                                                                  replaced):
    if replaced == "getMessage":
        made = logging.LogRecord.getMessage
        monkeypatch.setattr(logging.LogRecord, "getMessage",
                            lambda self: made(self).replace("Moraine", "XXX"))
    elif replaced == "formatTime":
        monkeypatch.setattr(logging.Formatter, "formatTime", lambda self, record, datefmt=None: "XXX")
    elif replaced == "format":
        made = logging.Formatter.format
        monkeypatch.setattr(logging.Formatter, "format", lambda self, record: "XXX " + made(self, record))
    else:
        made = logging.StreamHandler.emit
        monkeypatch.setattr(logging.StreamHandler, "emit", lambda self, record: (
            self.stream.write("XXX\n"), made(self, record)))
    out = tmp_path / "out"
    assert run("parse", "show version", "--testbed-file", routers(1), "--output", out, "-q") == 0
    console = read(out / "R1_show-version_console.txt")
    assert "XXX" in console
    if replaced == "getMessage":
        assert "Moraine" not in console


# ---------------------------------------------------------------------------------------------
# in-process runs give back what they opened

def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def device_file_handlers():
    return [h for name, lg in logging.root.manager.loggerDict.items()
            if name.startswith("wirelet.device.") and isinstance(lg, logging.Logger)
            for h in lg.handlers if isinstance(h, logging.FileHandler)]


@pytest.mark.parametrize("argv", [
    ["parse", "show version"],
    ["learn", "interface"],
    ["learn", "interface", "--single-process"],
], ids=["parse", "learn", "learn-single-process"])
def test_in_process_runs_leave_descriptors_where_they_were(run, routers, tmp_path, argv):
    path = routers(12)
    assert run(*argv, "--testbed-file", path, "--output", tmp_path / "warm", "-q") == 0
    before = open_descriptors()
    for n in range(2):
        assert run(*argv, "--testbed-file", path, "--output", tmp_path / ("out%d" % n), "-q") == 0
    assert open_descriptors() == before
    assert device_file_handlers() == []


# ---------------------------------------------------------------------------------------------
# links planted in the output directory

PLANTED = {
    "parse": (["parse", "show version"],
              ["connection_R1.txt", "R1_show-version_console.txt", "R1_show-version_parsed.txt"]),
    "learn": (["learn", "interface", "bgp"],
              ["connection_R1.txt", "interface_moraine_R1_console.txt", "interface_moraine_R1_ops.txt",
               "bgp_moraine_R1_exception.txt"]),
}


@pytest.mark.parametrize("target_exists", [True, False], ids=["to-a-file", "to-nothing"])
@pytest.mark.parametrize("command", sorted(PLANTED))
def test_links_planted_in_the_output_are_never_followed(run, routers, tmp_path, command, target_exists):
    argv, names = PLANTED[command]
    out = tmp_path / "out"
    outside = tmp_path / "outside"
    out.mkdir()
    outside.mkdir()
    for name in names:
        target = outside / name
        if target_exists:
            target.write_text("keep")
        (out / name).symlink_to(target)
    assert run(*argv, "--testbed-file", routers(1), "--output", out, "-q") == 0
    for name in names:
        assert not (out / name).is_symlink() and (out / name).is_file(), name
    if target_exists:
        assert all((outside / name).read_text() == "keep" for name in names)
    else:
        assert os.listdir(outside) == []
    assert os.stat(out / "connection_R1.txt").st_mode & 0o777 == 0o600


@pytest.mark.parametrize("blocked", [False, True], ids=["written", "a-directory-in-the-way"])
@pytest.mark.parametrize("command", sorted(PLANTED))
def test_an_output_directory_whose_name_is_not_utf8(run, routers, tmp_path, capsys, caplog, monkeypatch, command,
                                                    blocked):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    argv, names = PLANTED[command]
    out = os.fsdecode(b"out\xff")
    if blocked:
        os.makedirs(os.path.join(out, names[-1]))
    status = run(*argv, "--testbed-file", routers(1), "--output", out)
    if blocked:
        assert status == 1
        assert "Is a directory: %r" % os.path.join(out, names[-1]) in capsys.readouterr().err
    else:
        assert status == 0
        assert sorted(os.listdir(out)) == sorted(names)
        lines = "\n".join(summary_lines(caplog))
        assert all(os.path.join(out, name) in lines for name in names[1:])


# ---------------------------------------------------------------------------------------------
# quiet runs, progress bars and failed connections

def test_quiet_keeps_the_whole_session_in_the_connection_log(run, routers, tmp_path, capsys):
    out = tmp_path / "out"
    assert run("parse", "show version", "show interfaces", "--testbed-file", routers(1), "--output", out, "-q") == 0
    log = read(out / "connection_R1.txt")
    assert "executing command 'show version'" in log and "executing command 'show interfaces'" in log
    assert "+++ disconnecting from R1" in log
    assert "executing command" not in capsys.readouterr().err


@pytest.mark.parametrize("argv", [["parse", "show version"], ["learn", "interface"]], ids=["parse", "learn"])
def test_no_progress_bar_when_stderr_is_no_terminal(run, routers, tmp_path, capsys, argv):
    assert not sys.stderr.isatty()
    assert run(*argv, "--testbed-file", routers(1), "--output", tmp_path / "out") == 0
    assert "it/s]" not in capsys.readouterr().err


@pytest.mark.parametrize("argv, cause", [
    (["parse", "show version"], " -  Cause: Device 'R2' has no connection 'nowhere'"),
    (["learn", "interface"], " -   Cause: Device 'R2' has no connection 'nowhere'"),
], ids=["parse", "learn"])
def test_a_failed_connection_shows_its_cause(run, routers, tmp_path, caplog, argv, cause):
    caplog.set_level(logging.INFO)
    out = tmp_path / "out"
    assert run(*argv, "--testbed-file", routers(2), "--output", out, "--via", "R2:nowhere") == 0
    assert [line for line in summary_lines(caplog) if line.startswith("| " + cause)]
    assert "Could not connect to R2: Device 'R2' has no connection 'nowhere'" in read(out / "connection_R2.txt")


# ---------------------------------------------------------------------------------------------
# misspelt options

@pytest.mark.parametrize("argv, word, option", [
    pytest.param(["parse", "show version", "--devcies", "R1"], "--devcies", "--devices", id="parse"),
    pytest.param(["parse", "show version", "--output", "o", "--archive-dri=a"], "--archive-dri", "--archive-dir",
                 id="parse-with-value"),
    pytest.param(["learn", "interface", "--ouput", "lx"], "--ouput", "--output", id="learn"),
    pytest.param(["kelmo", "interface", "--devcies", "R1"], "--devcies", "--devices", id="kelmo"),
])
def test_a_misspelt_option_is_a_usage_error_and_nothing_is_connected(run, routers, tmp_path, capsys, monkeypatch,
                                                                     argv, word, option):
    monkeypatch.chdir(tmp_path)
    assert run(*argv, "--testbed-file", routers(2)) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("usage: pelorin %s " % argv[0])
    assert err.splitlines()[-1] == "pelorin %s: error: unknown option '%s'; did you mean '%s'?" % (argv[0], word,
                                                                                                  option)
    assert os.listdir(tmp_path) == ["testbed.yaml"]


# ---------------------------------------------------------------------------------------------
# files that cannot grow: a file-size limit

FILE_SIZE_LIMITED = """
import resource, signal, sys
from olvane.cli.core import CLI
from pelorin.cli.commands.kelmo import KelmoCommand
from pelorin.cli.commands.learn import LearnCommand
from pelorin.cli.commands.parser import ParserCommand
import json, pelorin.conf, pelorin.libs.parser.utils, pelorin.utils.summary, tqdm, wirelet.logs
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
sys.exit(CLI(prog="pelorin", commands=[ParserCommand, LearnCommand, KelmoCommand]).main(sys.argv[2:]))
"""


@pytest.mark.parametrize("limit, argv, failed, kept, never_started", [
    pytest.param(1024, ["show version", "show interfaces"], None, ["R1_show-version_parsed.txt"], None,
                 id="parse"),
    pytest.param(1300, ["show version", "show interfaces", "show ip route", "--raw"], "connection_R1.txt",
                 ["R1_show-version_console.txt", "R1_show-interfaces_console.txt"], "R1_show-ip-route_console.txt",
                 id="raw-connection-log"),
])
def test_a_log_that_cannot_grow_ends_the_command_with_one_line(routers, tmp_path, limit, argv, failed, kept,
                                                              never_started):
    out = tmp_path / "out"
    proc = subprocess.run([sys.executable, "-c", FILE_SIZE_LIMITED, str(limit), "parse"] + argv
                          + ["--testbed-file", routers(1), "--output", str(out)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1, proc.stderr
    # the summary boxes aside, one line: the error, naming the file
    errors = [line for line in proc.stderr.splitlines() if ": INFO: " not in line]
    assert len(errors) == 1, proc.stderr
    assert errors[0].startswith("pelorin parse: error: [Errno 27] File too large: '%s/" % out)
    if failed:
        assert errors[0].endswith("/%s'" % failed)
    # no logging tracebacks, no device output on the screen
    assert "Logging error" not in proc.stderr and "Ethernet1/1" not in proc.stderr
    for name in kept:
        assert (out / name).stat().st_size > 0, name
    if "--raw" not in argv:
        assert json.loads(read(out / "R1_show-version_parsed.txt"))["version"]["hostname"] == "R1"
    if never_started:
        assert not (out / never_started).exists()


# ---------------------------------------------------------------------------------------------
# a recording that is not text

def test_a_recording_that_is_not_utf8_names_the_file_in_the_cause(run, testbed, replay_device, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    recording = tmp_path / "rec.yaml"
    recording.write_bytes(b"hostname: R1\nos: moraine\nprompt: 'R1#'\ncommands:\n  show x: caf\xe9\n")
    out = tmp_path / "out"
    # its one device not connected, the run failed
    assert run("parse", "show version", "--testbed-file", testbed({"R1": replay_device(str(recording))}),
               "--output", out) == 1
    assert "Recording %s is not UTF-8 text (byte 63)" % recording in read(out / "connection_R1.txt")
    assert any(line.startswith("|  -  Cause: Recording ") for line in summary_lines(caplog))


@pytest.mark.parametrize("mode", [[], ["--single-process"]], ids=["workers", "single-process"])
@pytest.mark.parametrize("argv, limit, failed", [
    pytest.param(["learn", "interface"], 3000, "interface_moraine_R1_console.txt", id="learn-console"),
    pytest.param(["learn", "interface"], 1024, "interface_moraine_R1_ops.txt", id="learn-ops"),
    # the log of an earlier run, appended to, has room for the connection's first line only
    pytest.param(["learn", "config"], 3000, "connection_R1.txt", id="learn-connection-log"),
    pytest.param(["kelmo", "/api/interfaces"], 16, "api-interfaces_vexlo_R1_feature.txt", id="kelmo-feature"),
])
def test_a_feature_file_that_cannot_grow_ends_the_command_with_one_line(routers, testbed, rest_server, tmp_path,
                                                                        mode, argv, limit, failed):
    if argv[0] == "kelmo":
        rest = {"class": "tidewire.Rest", "protocol": "http", "host": "127.0.0.1", "port": rest_server[0]}
        path = testbed({"R1": {"os": "vexlo", "type": "router", "connections": {"rest": rest}}})
    else:
        path = routers(1)
    out = tmp_path / "out"
    if failed == "connection_R1.txt":
        out.mkdir()
        (out / failed).write_text("x" * (limit - 150) + "\n")
        os.chmod(out / failed, 0o600)
    proc = subprocess.run([sys.executable, "-c", FILE_SIZE_LIMITED, str(limit)] + argv + mode
                          + ["--testbed-file", path, "--output", str(out), "-q"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1, proc.stderr
    # one line: the error, naming the file (no logging tracebacks, no device output on the screen)
    assert proc.stderr.splitlines() == ["pelorin %s: error: [Errno 27] File too large: '%s/%s'" % (argv[0], out,
                                                                                                   failed)]
