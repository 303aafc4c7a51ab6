"""What the commands write, and where, when the output and archive directories hold what another user
or program put there: links, FIFOs, hard links, other users' files, links swapped in while the run
writes; and files of device output that must stay their owner's."""
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

import pytest

from cmdtexts import read

PELORIN = os.path.join(os.path.dirname(sys.executable), "pelorin")
OTHER_UID = 4242  # a user the tests run beside (they run as root, who can give files away)


def mode(path):
    return os.stat(path).st_mode & 0o777


@pytest.fixture
def secret(tmp_path):
    path = tmp_path / "secret.txt"
    path.write_text("the secret")
    return path


@pytest.fixture
def wide_umask():
    old = os.umask(0)
    yield
    os.umask(old)


def archive_names(path):
    with zipfile.ZipFile(path) as zf:
        assert zf.testzip() is None
        return sorted(zf.namelist())


# ---------------------------------------------------------------------------------------------
# the archive

ARCHIVING = {"parse": ["parse", "show version"], "learn": ["learn", "interface"]}


@pytest.mark.parametrize("command", sorted(ARCHIVING))
def test_a_link_planted_at_the_archive_name_is_replaced_not_written(run, routers, tmp_path, secret, monkeypatch,
                                                                   command):
    out, arc = tmp_path / "out", tmp_path / "arc"
    real = zipfile.ZipFile

    def planting(*args, **kwargs):
        # another user swaps a link in at the archive's name once it has been made
        if os.path.lexists(arc / "snapshot.zip"):
            os.unlink(arc / "snapshot.zip")
        os.symlink(secret, arc / "snapshot.zip")
        return real(*args, **kwargs)

    monkeypatch.setattr(zipfile, "ZipFile", planting)
    assert run(*ARCHIVING[command], "--testbed-file", routers(1), "--output", out, "--archive-dir", arc, "-q") == 0
    monkeypatch.undo()
    assert secret.read_text() == "the secret"
    assert not os.path.islink(arc / "snapshot.zip") and mode(arc / "snapshot.zip") == 0o600
    assert archive_names(arc / "snapshot.zip") == sorted(os.listdir(out))
    assert os.listdir(arc) == ["snapshot.zip"]


SWAPPER = """
import os, sys, time
link, target, stop = sys.argv[1:]
while not os.path.exists(stop):
    try:
        os.unlink(link)
    except FileNotFoundError:
        pass
    try:
        os.symlink(target, link)
    except FileExistsError:
        pass
"""


def test_a_process_swapping_links_at_the_archive_name_never_gets_it_written(run, routers, tmp_path, secret):
    out, arc = tmp_path / "out", tmp_path / "arc"
    arc.mkdir()
    stop = tmp_path / "stop"
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(arc / "snapshot.zip"), str(secret), str(stop)])
    try:
        for _ in range(5):
            assert run("parse", "show version", "--testbed-file", routers(1), "--output", out, "--archive-dir", arc,
                       "-q") == 0
    finally:
        stop.touch()
        swapper.wait(timeout=30)
    assert secret.read_text() == "the secret"


def test_links_and_fifos_in_the_output_stay_out_of_the_archive(tmp_path, routers, secret):
    out, arc, elsewhere = tmp_path / "out", tmp_path / "arc", tmp_path / "elsewhere"
    (out / "sub").mkdir(parents=True)
    (out / "sub" / "kept.txt").write_text("kept")
    elsewhere.mkdir()
    (elsewhere / "inner.txt").write_text("the secret")
    (out / "leak.txt").symlink_to(secret)
    (out / "leakdir").symlink_to(elsewhere)
    os.mkfifo(out / "pipe")
    # in a process of its own: a FIFO that is read blocks for ever
    done = subprocess.run([PELORIN, "parse", "show version", "--testbed-file", routers(1), "--output", str(out),
                           "--archive-dir", str(arc), "-q"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    names = archive_names(arc / "snapshot.zip")
    assert names == sorted(["sub/", "sub/kept.txt", "connection_R1.txt", "R1_show-version_console.txt",
                            "R1_show-version_parsed.txt"])
    with zipfile.ZipFile(arc / "snapshot.zip") as zf:
        assert zf.read("sub/kept.txt") == b"kept"
        assert all(b"the secret" not in zf.read(name) for name in names if not name.endswith("/"))


@pytest.mark.parametrize("archive_dir", ["out", "out/arc"], ids=["the-output", "inside-the-output"])
def test_an_archive_inside_the_output_leaves_itself_out(run, routers, tmp_path, monkeypatch, archive_dir):
    monkeypatch.chdir(tmp_path)
    for _ in range(2):  # the second run finds the first one's archive in the directory
        assert run("parse", "show version", "--testbed-file", routers(1), "--output", "out",
                   "--archive-dir", archive_dir, "-q") == 0
    names = archive_names(os.path.join(archive_dir, "snapshot.zip"))
    assert not [name for name in names if "snapshot.zip" in name]
    assert "R1_show-version_parsed.txt" in names
    assert not [name for name in os.listdir(archive_dir) if name.startswith(".snapshot")]


ARCHIVING_LIMITED = """
import os, resource, shutil, sys, tempfile
from olvane.cli.core import CLI
from pelorin.cli.commands.learn import LearnCommand
from pelorin.cli.commands.parser import ParserCommand
how, testbed, out, arc = sys.argv[1:5]
argv = sys.argv[5:]

def run(out, arc):
    sys.argv = ["pelorin"]
    return CLI(prog="pelorin", commands=[ParserCommand, LearnCommand]).main(
        argv + ["--testbed-file", testbed, "--output", out, "--archive-dir", arc, "-q"])

warm = tempfile.mkdtemp()  # what a run imports is imported while the files can still be read
assert run(os.path.join(warm, "out"), os.path.join(warm, "arc")) == 0
shutil.rmtree(warm)
if how == "unreadable":
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
else:
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
sys.exit(run(out, arc))
"""


def archive_in(shared_dir, routers, how, command):
    """Run `command` with an archive, `how` limited (ARCHIVING_LIMITED), over an output directory
    that holds top.txt; returns the finished process."""
    testbed = shutil.copy(routers(1), shared_dir / "testbed.yaml")
    os.chmod(testbed, 0o644)
    out, arc = shared_dir / "out", shared_dir / "arc"
    return subprocess.run([sys.executable, "-c", ARCHIVING_LIMITED, how, testbed, str(out), str(arc)]
                          + ARCHIVING[command], capture_output=True, text=True, timeout=120)


@pytest.fixture
def shared_out(shared_dir):
    out = shared_dir / "out"
    out.mkdir()
    os.chmod(out, 0o777)
    (out / "top.txt").write_text("top")
    return out


@pytest.mark.parametrize("command", sorted(ARCHIVING))
def test_a_file_the_archive_cannot_read_is_named_and_the_run_fails(routers, shared_dir, shared_out, command):
    missed = shared_out / "secret.txt"
    missed.write_text("the secret")
    os.chmod(missed, 0o600)  # the run is another user's
    done = archive_in(shared_dir, routers, "unreadable", command)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1] == (
        "pelorin %s: error: The archive '%s' is incomplete: '%s' could not be read: Permission denied"
        % (command, shared_dir / "arc" / "snapshot.zip", missed))
    assert "Could not archive '%s': Permission denied" % missed in done.stderr
    # everything else that could be read is in the archive
    names = archive_names(shared_dir / "arc" / "snapshot.zip")
    assert "top.txt" in names and "connection_R1.txt" in names and "secret.txt" not in names


@pytest.mark.parametrize("command", sorted(ARCHIVING))
def test_a_tree_deeper_than_the_limit_of_open_files_is_archived_whole(routers, shared_dir, shared_out, command):
    deep = shared_out.joinpath(*["d"] * 100)  # deeper than the 64 descriptors the run may hold
    deep.mkdir(parents=True)
    (deep / "bottom.txt").write_text("bottom")
    done = archive_in(shared_dir, routers, "past-the-descriptor-limit", command)
    assert done.returncode == 0, done.stderr
    with zipfile.ZipFile(shared_dir / "arc" / "snapshot.zip") as zf:
        assert zf.read("d/" * 100 + "bottom.txt") == b"bottom"
        assert "top.txt" in zf.namelist()


# ---------------------------------------------------------------------------------------------
# what is found at a file's name

PLANTS = ["fifo", "hard-link", "other-users", "wide-open"]


def plant(path, kind, outside):
    """Put at `path` what another user or an earlier run left; returns a descriptor on the file that
    must not be written (or None)."""
    if kind == "fifo":
        os.mkfifo(path)
        return None
    outside.write_text("keep\n")
    if kind == "hard-link":
        os.link(outside, path)
        return os.open(outside, os.O_RDONLY)
    path.write_text("keep\n")
    if kind == "other-users":
        os.chown(path, OTHER_UID, OTHER_UID)
        os.chmod(path, 0o666)
        return os.open(path, os.O_RDONLY)
    os.chmod(path, 0o644)  # wide-open: the user's own log, from an earlier run
    return None


def assert_own_log(path, kept_fd, *texts):
    st = os.lstat(path)
    assert stat.S_ISREG(st.st_mode) and st.st_nlink == 1 and st.st_uid == os.geteuid()
    assert st.st_mode & 0o777 == 0o600
    assert all(text in read(path) for text in texts)
    if kept_fd is not None:
        assert os.pread(kept_fd, 100, 0) == b"keep\n"
        os.close(kept_fd)


FAILED_CONNECTION = {
    "parse": (["parse", "show version", "--via", "R1:nowhere"], "connection_R1.txt"),
    "learn": (["learn", "interface", "--via", "R1:nowhere"], "connection_R1.txt"),
    "parse-console": (["parse", "show version"], "R1_show-version_console.txt"),
}


@pytest.mark.parametrize("kind", PLANTS)
@pytest.mark.parametrize("case", sorted(FAILED_CONNECTION))
def test_what_is_found_at_a_log_name_is_replaced_unless_it_is_the_users_own_file(tmp_path, routers, case, kind):
    argv, name = FAILED_CONNECTION[case]
    out = tmp_path / "out"
    out.mkdir()
    kept = plant(out / name, kind, tmp_path / "outside.txt")
    # in a process of its own: a FIFO that is opened for writing blocks for ever
    done = subprocess.run([PELORIN, *argv, "--testbed-file", routers(1), "--output", str(out), "-q"],
                          capture_output=True, text=True, timeout=120)
    # a run whose one device could not be connected has failed
    assert done.returncode == (1 if "via" in argv[-2] else 0), done.stderr
    expected = "Could not connect to R1" if "via" in argv[-2] else "executing command 'show version'"
    assert_own_log(out / name, kept, expected)


@pytest.mark.parametrize("kind", ["hard-link", "other-users", "wide-open"])
def test_the_rest_connection_log_is_replaced_unless_it_is_the_users_own_file(run, rest_server, testbed, tmp_path,
                                                                             kind):
    path = testbed({"ctl": {"os": "moraine", "type": "controller", "connections": {
        "rest": {"class": "tidewire.Rest", "protocol": "http", "host": "127.0.0.1", "port": rest_server[0]}}}})
    out = tmp_path / "out"
    out.mkdir()
    kept = plant(out / "connection_ctl.txt", kind, tmp_path / "outside.txt")
    assert run("parse", "/api/interfaces", "--rest", "--testbed-file", path, "--output", out) == 0
    assert_own_log(out / "connection_ctl.txt", kept, "connecting to http://127.0.0.1")
    if kind == "wide-open":
        assert read(out / "connection_ctl.txt").startswith("keep\n")  # the user's own log is appended to


AS_ANOTHER_USER = """
import os, shutil, sys, tempfile
from olvane.cli.core import CLI
from pelorin.cli.commands.parser import ParserCommand
testbed, shared = sys.argv[1:]

def run(out):
    sys.argv = ["pelorin"]
    return CLI(prog="pelorin", commands=[ParserCommand]).main(
        ["parse", "show version", "--testbed-file", testbed, "--output", out, "-q"])

warm = tempfile.mkdtemp()  # what a run imports is imported while the files can still be read
assert run(warm) == 0
shutil.rmtree(warm)
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
sys.exit(run(shared))
"""


@pytest.fixture
def shared_dir():
    """A directory every user may write to, as /tmp is (sticky: a user removes only their own files),
    outside the test's own private directory so that another user can reach it."""
    path = tempfile.mkdtemp()
    os.chmod(path, 0o1777)
    yield pathlib.Path(path)
    shutil.rmtree(path)


def test_another_users_file_in_a_shared_sticky_directory_is_refused_not_written(routers, shared_dir):
    testbed = shutil.copy(routers(1), shared_dir / "testbed.yaml")
    os.chmod(testbed, 0o644)
    theirs = shared_dir / "R1_show-version_console.txt"
    theirs.write_text("keep\n")
    os.chown(theirs, OTHER_UID, OTHER_UID)
    os.chmod(theirs, 0o666)
    done = subprocess.run([sys.executable, "-c", AS_ANOTHER_USER, str(testbed), str(shared_dir)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert "Operation not permitted: '%s'" % theirs in done.stderr
    assert theirs.read_text() == "keep\n"


# ---------------------------------------------------------------------------------------------
# output and archive directories another user may have planted

PLANTER = 12345  # another user, not root
THEIR_LINK = "a symbolic link owned by another user (uid 12345)"
THEIR_OPEN_DIRECTORY = "a directory owned by another user (uid 12345) that others can write to"


def link(base, victim, owner=None):
    (base / "dir").symlink_to(victim)
    if owner is not None:
        os.lchown(base / "dir", owner, owner)
    return base / "dir"


def their_directory(base, mode):
    (base / "shared").mkdir()
    os.chown(base / "shared", PLANTER, PLANTER)
    os.chmod(base / "shared", mode)
    return base / "shared"


# (the path given, the part of it that is blamed, why) for a refused path; (the path given,) for one taken
PLANTED = {
    "their-link": lambda base, victim: (link(base, victim, PLANTER), base / "dir", THEIR_LINK),
    "inside-their-open-directory":
        lambda base, victim: (their_directory(base, 0o777) / "dir", base / "shared", THEIR_OPEN_DIRECTORY),
    "inside-their-sticky-directory":
        lambda base, victim: (their_directory(base, 0o1777) / "dir", base / "shared", THEIR_OPEN_DIRECTORY),
    "their-group-writable-directory":
        lambda base, victim: (their_directory(base, 0o775), base / "shared", THEIR_OPEN_DIRECTORY),
    "inside-their-closed-directory": lambda base, victim: (their_directory(base, 0o755) / "dir",),
    "own-link": lambda base, victim: (link(base, victim),),
    "inside-a-shared-root-directory": lambda base, victim: (os.chmod(base, 0o1777), base / "dir")[1:],
}


@pytest.mark.parametrize("option, command", [
    ("--output", "parse"), ("--output", "learn"), ("--output", "kelmo"), ("--archive-dir", "parse"),
    ("--archive-dir", "learn")])
@pytest.mark.parametrize("plant", list(PLANTED))
def test_a_directory_another_user_may_have_planted_is_refused(run, routers, tmp_path, capsys, option, command,
                                                              plant):
    base, victim = tmp_path / "base", tmp_path / "victim"
    base.mkdir()
    victim.mkdir()
    planted = PLANTED[plant](base, victim)
    given = planted[0]
    argv = {"parse": ["parse", "show version"], "learn": ["learn", "interface"],
            "kelmo": ["kelmo", "interface"]}[command]
    options = ["--output", given] if option == "--output" else ["--output", tmp_path / "out", "--archive-dir", given]
    status = run(*argv, "--testbed-file", routers(1), *options, "-q")
    err = capsys.readouterr().err
    if len(planted) == 1:
        if command == "kelmo":
            # the directory is used; the recorded routers have no REST connection to read over
            assert status == 1
            assert err.splitlines()[-1] == "pelorin kelmo: error: Could not connect to the device 'R1'"
        else:
            assert status == 0, err
        return
    what = "output" if option == "--output" else "archive"
    assert status == 1
    assert err.splitlines()[-1] == (
        "pelorin %s: error: The %s directory '%s' is not used: '%s' is %s; give a directory of your own"
        % (command, what, given, planted[1], planted[2]))
    # nothing was written where the planted path leads, and no device was connected
    assert os.listdir(victim) == []
    assert not os.path.exists(tmp_path / "out" / "connection_R1.txt")


# ---------------------------------------------------------------------------------------------
# files of device output are their owner's

@pytest.mark.parametrize("argv, names", [
    (["parse", "show version", "show ip route vrf nowhere", "--developer"],
     ["R1_show-version_parsed.txt", "R1_show-version_console_dev.txt", "R1_show-ip-route-vrf-nowhere_exception.txt",
      "R1_show-version_console.txt", "connection_R1.txt"]),
    (["learn", "interface", "bgp"],
     ["interface_moraine_R1_ops.txt", "bgp_moraine_R1_exception.txt", "interface_moraine_R1_console.txt"]),
], ids=["parse", "learn"])
def test_files_of_device_output_are_owner_only(run, routers, tmp_path, wide_umask, argv, names):
    out = tmp_path / "out"
    assert run(*argv, "--testbed-file", routers(1), "--output", out, "-q") == 0
    assert {name: mode(out / name) for name in names} == {name: 0o600 for name in names}


def test_kelmo_feature_files_are_owner_only(run, rest_server, testbed, tmp_path, wide_umask):
    path = testbed({"ctl": {"os": "vexlo", "type": "router", "connections": {
        "rest": {"class": "tidewire.Rest", "protocol": "http", "host": "127.0.0.1", "port": rest_server[0]}}}})
    out = tmp_path / "out"
    assert run("kelmo", "/api/interfaces", "/api/missing", "--testbed-file", path, "--output", out, "-q") == 0
    names = ["api-interfaces_vexlo_ctl_feature.txt", "api-missing_vexlo_ctl_exception.txt"]
    assert {name: mode(out / name) for name in names} == {name: 0o600 for name in names}


# ---------------------------------------------------------------------------------------------
# a command line that is not UTF-8

def test_a_command_that_is_not_utf8_is_written_with_escapes_and_the_run_goes_on(tmp_path, routers):
    out = tmp_path / "out"
    bad = b"show interfaces E\xe9X"
    done = subprocess.run([PELORIN.encode(), b"parse", bad, b"show version", b"--testbed-file",
                           routers(1).encode(), b"--output", bytes(out), b"-q"], capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert b"Logging error" not in done.stderr
    stem = os.fsdecode(b"R1_show-interfaces-E\xe9X")
    assert "executing command 'show interfaces E\\udce9X'" in read(out / (stem + "_console.txt"))
    assert read(out / (stem + "_exception.txt")).startswith("Issue with the parser show interfaces E\\udce9X\n")
    assert "executing command 'show version'" in read(out / "R1_show-version_console.txt")
    assert os.path.exists(out / "R1_show-version_parsed.txt")
    assert "E\\udce9X" in read(out / "connection_R1.txt")


# ---------------------------------------------------------------------------------------------
# two writers, one file name

RUN_APART = "apart, in two runs with different --output directories"


@pytest.mark.parametrize("argv, devices, clash", [
    (["parse", "show version"], ["a/b", "a-b"], "the device 'a-b' and the device 'a/b' would write the same file "
                                                "'{out}/connection_a-b.txt': rename one of them in the testbed"),
    (["parse", "show interfaces Ethernet1/1", "show interfaces Ethernet1-1"], ["R1"],
     "the command 'show interfaces Ethernet1/1' on the device 'R1' and the command 'show interfaces Ethernet1-1' "
     "on the device 'R1' would write the same file '{out}/R1_show-interfaces-Ethernet1-1_console.txt': run "
     "'show interfaces Ethernet1/1' and 'show interfaces Ethernet1-1' " + RUN_APART),
    # a device's connection log and another device's command file
    (["parse", "x"], ["connection", "x_console"],
     "the command 'x' on the device 'connection' and the device 'x_console' would write the same file "
     "'{out}/connection_x_console.txt': rename the device in the testbed, or run them " + RUN_APART),
    (["learn", "interface"], ["a/b", "a-b"], "the device 'a-b' and the device 'a/b' would write the same file "
                                             "'{out}/connection_a-b.txt': rename one of them in the testbed"),
    (["learn", "a/b", "a-b"], ["R1"],
     "the feature 'a/b' on the device 'R1' and the feature 'a-b' on the device 'R1' would write the same file "
     "'{out}/a-b_moraine_R1_console.txt': run 'a/b' and 'a-b' " + RUN_APART),
    (["learn", "interface"], ["a_b", "a-b", "a"], None),
], ids=["parse-devices", "parse-commands", "parse-device-and-command", "learn-devices", "learn-features",
        "learn-distinct"])
def test_two_devices_or_commands_that_would_share_a_file_end_the_run_before_it_writes(
        run, testbed, replay_device, moraine_recording, tmp_path, capsys, argv, devices, clash):
    path = testbed({name: replay_device(moraine_recording) for name in devices})
    out = tmp_path / "out"
    status = run(*argv, "--testbed-file", path, "--output", out, "-q")
    if clash is None:
        assert status == 0 and len(os.listdir(out)) == 3 * len(devices)
        return
    assert status == 1
    assert capsys.readouterr().err == "pelorin %s: error: %s\n" % (argv[0], clash.format(out=out))
    assert not out.exists() or os.listdir(out) == []


@pytest.mark.parametrize("how", ["fuzzy", "all"])
def test_commands_found_on_a_device_that_would_share_a_file_end_the_run_before_it_writes(
        run, routers, tmp_path, capsys, monkeypatch, how):
    typed = ["show interfaces Ethernet1/1", "show interfaces Ethernet1-1"]
    if how == "all":
        from pelorin.cli.commands.parser import ParserCommand
        monkeypatch.setattr(ParserCommand, "_filter_all_commands", lambda self, data, device: typed)
        argv = ["all"]
    else:
        argv = typed + ["--fuzzy"]
    out = tmp_path / "out"
    assert run("parse", *argv, "--testbed-file", routers(1), "--output", out, "-q") == 1
    assert capsys.readouterr().err == (
        "pelorin parse: error: the command 'show interfaces Ethernet1/1' on the device 'R1' and the command "
        "'show interfaces Ethernet1-1' on the device 'R1' would write the same file "
        "'%s/R1_show-interfaces-Ethernet1-1_console.txt': run 'show interfaces Ethernet1/1' and "
        "'show interfaces Ethernet1-1' %s\n" % (out, RUN_APART))
    if how == "all":
        # the commands of `all` are known before any device is visited: nothing was connected or written
        assert not out.exists()
        return
    # the first command's files are its own: the second was never answered
    assert "Ethernet1/1" in read(out / "R1_show-interfaces-Ethernet1-1_console.txt")
    assert "show interfaces Ethernet1-1" not in read(out / "connection_R1.txt")


def test_kelmo_refuses_two_devices_that_would_share_a_file(run, rest_server, testbed, tmp_path, capsys):
    rest = {"class": "tidewire.Rest", "protocol": "http", "host": "127.0.0.1", "port": rest_server[0]}
    path = testbed({name: {"os": "vexlo", "type": "router", "connections": {"rest": rest}} for name in ("a/b", "a-b")})
    out = tmp_path / "out"
    assert run("kelmo", "/api/interfaces", "--testbed-file", path, "--output", out, "-q") == 1
    assert ("the feature '/api/interfaces' on the device 'a-b' and the feature '/api/interfaces' on the device 'a/b' "
            "would write the same file '%s/api-interfaces_vexlo_a-b_feature.txt': rename one of the devices in the "
            "testbed, or run them " % out + RUN_APART
            in capsys.readouterr().err)
    assert os.listdir(out) == []
