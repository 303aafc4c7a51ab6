"""Peers that misbehave on purpose, on loopback, and a way to run the program under a memory bound.

`hostile_server(mode)` serves HTTP on 127.0.0.1 the way a broken or hostile peer would:

- "drip": the reply, from its status line on, one byte at a time, a few each second, for hours;
- "endless": a chunked body that never ends, as fast as the reader takes it;
- "gzip-bomb": about 1 MiB of gzip that inflates past 1 GiB;
- "slow-connect": a port whose connection queue is full: connecting never completes;
- "endless-redirect": a redirection (302 to /next) whose own body never ends.

With `paths_only=True` the path "/" answers {"up": true} at once (a connect check passes) and every
other path misbehaves. Every loop of the server ends when the client goes, when the block ends, or
after `lifetime` seconds, whichever comes first.

`hostile_process(mode)` is the same server in a process of its own, for a test that counts the
threads or descriptors of its own process.

`run_bounded(args)` runs `python -m <module> <args>` in a subprocess whose address space may grow
by `headroom` bytes past what it holds once its modules are imported (resource.RLIMIT_AS): a run
that reads a peer's reply without bound fails there (MemoryError) instead of taking the machine."""

import contextlib
import gzip
import os
import socket
import subprocess
import sys
import textwrap
import threading

from loopback import answer_up, raw_server, request_path

MODES = ("drip", "endless", "gzip-bomb", "slow-connect")
_ALL_MODES = MODES + ("endless-redirect",)

GIB = 1024 ** 3
_BOMB_PART = 16 * 1024 * 1024  # the inflated size of one gzip member
_bomb = []


def gzip_bomb():
    """A gzip body of many members, each of 16 MiB of zeros: about 1 MiB that inflates to 1 GiB."""
    if not _bomb:
        member = gzip.compress(b"\0" * _BOMB_PART, compresslevel=9)
        _bomb.append(member * (GIB // _BOMB_PART))
    return _bomb[0]


def _misbehave(conn, mode, stop):
    if mode == "drip":
        # a header that takes hours to end: a reader that bounds each read, not the reply, waits on
        reply = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Drip: " + b"." * 60000
        for byte in reply:
            if stop.wait(0.2):
                return
            conn.sendall(bytes([byte]))
    elif mode in ("endless", "endless-redirect"):
        status = b"302 Found\r\nLocation: /next" if mode == "endless-redirect" else b"200 OK"
        conn.sendall(b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                     % status)
        piece = b"[" + b"1," * 32767
        chunk = b"%x\r\n%s\r\n" % (len(piece), piece)
        while not stop.is_set():
            conn.sendall(chunk)
    elif mode == "gzip-bomb":
        body = gzip_bomb()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
        conn.sendall(body)
        stop.wait()  # the client reads what it will, and goes


@contextlib.contextmanager
def hostile_server(mode, paths_only=False, lifetime=120):
    """A loopback server misbehaving in `mode` (one of MODES); yields its port."""
    if mode not in _ALL_MODES:
        raise ValueError("unknown mode %r (known: %s)" % (mode, ", ".join(_ALL_MODES)))
    stop = threading.Event()
    ends = threading.Timer(lifetime, stop.set)
    ends.daemon = True
    ends.start()
    if mode == "slow-connect":
        # a queue of one, filled, and no accept: a new connection is never taken in
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        listener.listen(0)
        fillers = []
        for _ in range(2):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
            fillers.append(filler)
        try:
            yield port
        finally:
            stop.set()
            ends.cancel()
            for filler in fillers:
                filler.close()
            listener.close()
        return

    def serve(conn):
        conn.settimeout(30)
        path = request_path(conn)
        if path is None:
            return
        if paths_only and path == "/":
            answer_up(conn)
        else:
            _misbehave(conn, mode, stop)

    try:
        with raw_server(serve, stop=stop, join=30) as port:
            yield port
    finally:
        ends.cancel()


def run_bounded(args, module="pelorin", headroom=int(1.5 * GIB), timeout=300, cwd=None, env=None):
    """`python -m <module> <args>` in a subprocess, its address space limited to what it holds
    once its modules are imported plus `headroom` bytes. Returns the CompletedProcess (text
    output captured); a run past `timeout` seconds is killed and raises subprocess.TimeoutExpired."""
    code = textwrap.dedent("""
        import resource, runpy, sys
        import requests, urllib3, yaml
        import pelorin.cli.launcher, pelorin.cli.commands.parser, pelorin.cli.commands.kelmo
        import tidewire, wirelet
        with open("/proc/self/status") as fh:
            size = [int(line.split()[1]) * 1024 for line in fh if line.startswith("VmSize:")][0]
        limit = size + int(sys.argv[1])
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        module = sys.argv[2]
        sys.argv = [module] + sys.argv[3:]
        runpy.run_module(module, run_name="__main__", alter_sys=True)
    """)
    return subprocess.run([sys.executable, "-c", code, str(headroom), module] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout, cwd=cwd,
                          env=dict(os.environ, **(env or {})), stdin=subprocess.DEVNULL)


@contextlib.contextmanager
def hostile_process(mode, paths_only=False, lifetime=120):
    """`hostile_server` in a child process; yields its port. The child ends with the block."""
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), mode, "1" if paths_only else "",
                              str(lifetime)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield int(child.stdout.readline())
    finally:
        child.stdin.close()  # the child's signal to stop
        try:
            child.wait(30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        child.stdout.close()


if __name__ == "__main__":
    with hostile_server(sys.argv[1], paths_only=bool(sys.argv[2]), lifetime=float(sys.argv[3])) as port:
        print(port, flush=True)
        sys.stdin.read()
