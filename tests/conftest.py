import os

import pytest

# Python processes the tests start would otherwise print the editable install's rebuild report into
# the output the tests compare; the build itself is shown by `make dev`.
os.environ.setdefault("SKBUILD_EDITABLE_VERBOSE", "0")

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def _import_program_core():
    """pelorin.cli.core announces the program's deprecation when it is first imported in a process
    (and shows that category for the package from then on): import it once here, the notice recorded,
    so that no test meets it by chance of order. tests/cli/test_program.py checks it in new processes."""
    import warnings
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        import pelorin.cli.core  # noqa: F401


_import_program_core()


# A test past its time-out fails alone: its main thread is sent SIGUSR2, whose handler fails the test
# there (a blocking wait is interrupted for it), and the run goes on. A test still running a grace
# period later (stuck in C code, or deaf to the failure) is named, what it started is killed, and the
# run stops, with every thread's stack (pytest-timeout's thread method: several tests arm SIGALRM
# themselves, so the time-out cannot take it).
_overdue = {}


def _fail_overdue(signum, frame):
    text = _overdue.pop("text", None)
    if text is not None:
        pytest.fail(text)


def pytest_configure(config):
    import signal
    signal.signal(signal.SIGUSR2, _fail_overdue)


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    if settings.method != "thread":
        return None
    import signal
    import threading

    import pytest_timeout

    text = "%s ran past its time-out of %s s" % (item.nodeid, settings.timeout)
    ended = threading.Event()
    main = threading.main_thread().ident

    def expired():
        if ended.is_set():
            return
        _overdue["text"] = text
        signal.pthread_kill(main, signal.SIGUSR2)
        if ended.wait(min(60.0, settings.timeout)):
            return
        capture = item.config.pluginmanager.getplugin("capturemanager")
        if capture:
            capture.suspend_global_capture(item)
        item.config.get_terminal_writer().line("\n%s, and did not stop when failed" % text, red=True)
        # what the test started must not outlive the run and hold its output open
        from procs import kill_descendants
        kill_descendants(os.getpid())
        pytest_timeout.timeout_timer(item, settings)

    timer = threading.Timer(settings.timeout, expired)
    timer.name = "time-out of %s" % item.nodeid
    timer.daemon = True

    def cancel():
        ended.set()
        _overdue.pop("text", None)
        timer.cancel()
        timer.join()

    item.cancel_timeout = cancel
    timer.start()
    return True


@pytest.fixture(autouse=True)
def root_log_level():
    """Runs of the engine and the harness set the root logger's level; every test finds it as it
    was before the test ran."""
    import logging
    root = logging.getLogger()
    level = root.level
    yield
    root.setLevel(level)


@pytest.fixture(scope="session")
def moraine_recording():
    """The path of the recorded moraine router R1 (tests/data/recordings/r1-moraine.yaml)."""
    return os.path.join(DATA, "recordings", "r1-moraine.yaml")


def _free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for_port(port, proc, seconds=15):
    import socket
    import time
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


@pytest.fixture(scope="session")
def sshd(tmp_path_factory):
    """A throw-away sshd on a loopback port of this machine, stopped at the end of the session.

    It takes key logins for the user running the tests (with a throw-away key in an authorised-keys
    file of its own) and, when the tests run as root, password logins for a throw-away user that
    exists for the session only. Yields a namespace: host, port, user, key, known_hosts and, for the
    password user, password_user and password (None when the tests do not run as root)."""
    import getpass
    import secrets
    import shutil
    import subprocess
    import types

    daemon = shutil.which("sshd") or "/usr/sbin/sshd"
    if not os.path.exists(daemon) or not shutil.which("ssh"):
        pytest.skip("openssh-server and openssh-client are not installed")
    daemon = os.path.abspath(daemon)  # sshd re-executes itself by its absolute path
    d = tmp_path_factory.mktemp("sshd")
    for name in ("host_key", "user_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "pelorin-test",
                        "-f", str(d / name)], check=True)
    (d / "authorized_keys").write_text((d / "user_key.pub").read_text())
    os.chmod(d / "authorized_keys", 0o600)
    port = _free_port()
    user = getpass.getuser()
    allowed = ["%s@127.0.0.1" % user]
    password_user = password = None
    if os.geteuid() == 0:
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        password_user = "pelorin%s" % secrets.token_hex(3)
        password = secrets.token_urlsafe(12)
        subprocess.run(["useradd", "-M", "-d", str(d), "-s", "/bin/sh", password_user], check=True)
        subprocess.run(["chpasswd"], input="%s:%s\n" % (password_user, password), text=True, check=True)
        allowed.append("%s@127.0.0.1" % password_user)
    config = d / "sshd_config"
    config.write_text("\n".join([
        "Port %d" % port,
        "ListenAddress 127.0.0.1",
        "HostKey %s" % (d / "host_key"),
        "PidFile %s" % (d / "sshd.pid"),
        "AuthorizedKeysFile %s" % (d / "authorized_keys"),
        "StrictModes no",
        "UsePAM no",
        "PasswordAuthentication %s" % ("yes" if password_user else "no"),
        "KbdInteractiveAuthentication no",
        "PermitRootLogin prohibit-password",
        "AllowUsers %s" % " ".join(allowed),
        "PrintMotd no",
        "PrintLastLog no",
        "",
    ]))
    log = open(d / "sshd.log", "w")
    proc = subprocess.Popen([daemon, "-D", "-e", "-f", str(config)], stdout=log, stderr=subprocess.STDOUT)
    try:
        if not _wait_for_port(port, proc):
            raise RuntimeError("the test sshd did not start: %s" % (d / "sshd.log").read_text())
        host_key = (d / "host_key.pub").read_text().split()
        (d / "known_hosts").write_text("[127.0.0.1]:%d %s %s\n" % (port, host_key[0], host_key[1]))
        yield types.SimpleNamespace(host="127.0.0.1", port=port, user=user, key=str(d / "user_key"),
                                    known_hosts=str(d / "known_hosts"), password_user=password_user,
                                    password=password, log=str(d / "sshd.log"))
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        if password_user:
            subprocess.run(["userdel", password_user], check=False)


@pytest.fixture
def ssh_connection(sshd):
    """The description of a key-login ssh connection to the test sshd."""
    return {"protocol": "ssh", "host": sshd.host, "port": sshd.port, "username": sshd.user,
            "key": sshd.key, "known_hosts": sshd.known_hosts}


# The sanitizer gate (.ci/sanitize) asks for the id of each test as it starts, so that a report
# which ends the process can be tied to the test that caused it.
_TRACE = os.environ.get("PELORIN_TEST_TRACE")
if _TRACE:

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_logstart(nodeid, location):
        with open(_TRACE, "w", encoding="utf-8") as f:
            f.write(nodeid + "\n")


@pytest.fixture
def isolated():
    """Run Python code in a fresh interpreter and return what it prints.

    For checks whose failure mode is a crash of the interpreter: the crash fails the one test
    (with the child's exit status and error output) instead of ending the whole run. The child
    uses the debug memory allocator (unless the run names another, as a sanitizer run does), so
    that a read of freed memory crashes rather than passes."""
    import subprocess
    import sys
    import textwrap

    def run(code):
        env = dict(os.environ)
        env.setdefault("PYTHONMALLOC", "debug")
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              env=env)
        assert proc.returncode == 0, "exit status %d\n%s" % (proc.returncode, proc.stderr[-4000:])
        return proc.stdout

    return run


@pytest.fixture
def high_recursion_limit():
    """The recursion limit raised to 100,000 for the test, so that only the native guards' own
    bound of the C stack can end a deep walk; put back afterwards."""
    import sys

    old = sys.getrecursionlimit()
    sys.setrecursionlimit(100000)
    yield
    sys.setrecursionlimit(old)


@pytest.fixture
def deep_walk():
    """Run a walk of deep data in a fresh interpreter and return the last line it prints.

    `setup` is Python code that defines `run`, a callable doing the walk, from data `DEPTH` levels
    deep (`depth`); it runs first, then the recursion limit is set to `limit` and `run()` is
    called, in the main thread or, `in_thread`, in a thread with a 4 MiB stack. The line is
    "RecursionError: <message>" or "done". A crash fails the one test with the child's exit status
    and error output instead of ending the whole run; `debug_memory` runs the child with the debug memory allocator (unless the run names another)."""
    import subprocess
    import sys
    import textwrap

    def walk(setup, depth, limit, in_thread=False, debug_memory=False):
        code = "DEPTH = %d\n" % depth + textwrap.dedent(setup) + textwrap.dedent(f"""
            import sys, threading
            sys.setrecursionlimit({limit})
            def attempt():
                try:
                    run()
                except RecursionError as e:
                    print("RecursionError:", e)
                else:
                    print("done")
            if {bool(in_thread)}:
                threading.stack_size(4 * 1024 * 1024)
                t = threading.Thread(target=attempt)
                t.start()
                t.join()
            else:
                attempt()
        """)
        env = dict(os.environ)
        if debug_memory:
            env.setdefault("PYTHONMALLOC", "debug")
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
        assert proc.returncode == 0, "exit status %d\n%s" % (proc.returncode, proc.stderr[-4000:])
        # the walk's own line is the last (a rebuild on import may print before it)
        lines = proc.stdout.splitlines()
        return lines[-1] if lines else ""

    return walk


@pytest.fixture(scope="session")
def reference():
    """bench/reference.py: the plain forms, written with the host's own tools, that the benchmarks
    time pelorin against and the tests check pelorin's answers against."""
    import importlib.util

    path = os.path.join(os.path.dirname(DATA), "..", "bench", "reference.py")
    spec = importlib.util.spec_from_file_location("pelorin_bench_reference", os.path.normpath(path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
