"""Stand-in: olvane.async_, the parallel call `pcall` (a bounded pool of forked worker processes, results in order)."""

import atexit
import collections
import gc
import os
import pickle
import select
import signal
import struct
import sys
import traceback

try:  # learned objects often need more than plain pickling
    import dill as _ser
except ImportError:  # pragma: no cover - dill is a declared dependency
    _ser = pickle

__all__ = ["pcall", "report", "PcallError", "RemoteTraceback", "WorkerLost", "worker_bound"]

# How many workers at most wait on devices per CPU: such work holds a process, not a CPU.
WAITING_FACTOR = 4

# A message from a worker travels as its length (8 bytes) and its kind (1 byte), then its bytes: the
# outcome of a call, or a value the call reported on the way. A call to run travels as its index (4 bytes).
_HEADER = struct.Struct("<QB")
_OUTCOME = 0
_REPORT = 1
_INDEX = struct.Struct("<I")

# In a worker: the descriptor its messages go back through (None in any other process).
_channel = None


class PcallError(RuntimeError):
    """A worker failed in a way that could not be handed back as its own exception."""


class WorkerLost(PcallError):
    """A worker process ended before it handed back the result of its call.

    `index` is the call's position, `pid` the worker's process id and `cause` how the worker ended
    ("worker ended by signal 9", "worker ended with exit status 3")."""

    def __init__(self, message, index=None, pid=None, cause=None):
        super().__init__(message)
        self.index = index
        self.pid = pid
        self.cause = cause

    def __reduce__(self):
        return (type(self), (self.args[0] if self.args else "", self.index, self.pid, self.cause))


class RemoteTraceback(Exception):
    """The traceback of a worker, attached as the cause of the exception re-raised in the caller."""

    def __str__(self):
        return "\n" + (self.args[0] if self.args else "")


def worker_bound(waits=False):
    """The default number of workers at once: one per CPU this process may run on, or
    WAITING_FACTOR per CPU for calls that mostly wait (on devices)."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # pragma: no cover - every Linux has it
        cpus = os.cpu_count() or 1
    return max(1, cpus) * (WAITING_FACTOR if waits else 1)


def _as_list(value, name):
    if value is None:
        return None
    if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
        raise TypeError("pcall: %s must be an iterable with one entry per call" % name)
    return list(value)


def _build_calls(targets, ckwargs, iargs, ikwargs, kwargs):
    per_call = {}
    iargs = _as_list(iargs, "iargs")
    ikwargs = _as_list(ikwargs, "ikwargs")
    for key, value in kwargs.items():
        per_call[key] = _as_list(value, key)
    lengths = {len(v) for v in per_call.values()}
    if iargs is not None:
        lengths.add(len(iargs))
    if ikwargs is not None:
        lengths.add(len(ikwargs))
    if isinstance(targets, (list, tuple)):
        lengths.add(len(targets))
    if len(lengths) > 1:
        raise ValueError("pcall: the per-call arguments differ in length: %s" % sorted(lengths))
    if not lengths:
        raise ValueError("pcall: no per-call argument tells how many calls to make")
    count = lengths.pop()
    calls = []
    for i in range(count):
        func = targets[i] if isinstance(targets, (list, tuple)) else targets
        if not callable(func):
            raise TypeError("pcall: target %r is not callable" % (func,))
        args = ()
        if iargs is not None:
            item = iargs[i]
            args = tuple(item) if isinstance(item, (list, tuple)) else (item,)
        kw = dict(ckwargs or {})
        if ikwargs is not None:
            kw.update(ikwargs[i])
        for key, values in per_call.items():
            kw[key] = values[i]
        calls.append((func, args, kw))
    return calls


def _dumps(outcome):
    """The outcome as pieces of bytes: a byte that tells how it was serialised, then the pickle
    (plain pickling where it will do, which is much faster, dill otherwise). Kept apart, so that a
    large outcome is never copied on its way."""
    try:
        return (b"P", pickle.dumps(outcome, pickle.HIGHEST_PROTOCOL))
    except Exception:
        return (b"D", _ser.dumps(outcome))


def _loads(data):
    """The value of a message's bytes (any bytes-like object)."""
    view = memoryview(data)
    return (pickle if view[:1] == b"P" else _ser).loads(view[1:])


def _write_all(fd, pieces):
    views = [memoryview(p) for p in pieces if len(p)]
    while views:
        written = os.writev(fd, views)
        while written:
            if written >= len(views[0]):
                written -= len(views[0])
                del views[0]
            else:
                views[0] = views[0][written:]
                written = 0


def _send(fd, kind, pieces):
    # one write for the header and the bytes: the caller wakes once a message
    _write_all(fd, (_HEADER.pack(sum(len(p) for p in pieces), kind),) + tuple(pieces))


def report(value):
    """In a worker of `pcall`: hands `value` to the caller at once, while the call goes on. The
    caller's `on_report(index, value)` receives it with the call's index, in the order the worker
    reported; what a call reported before its worker was lost has reached the caller all the same.
    Returns True; False outside a worker (nobody to tell: the value goes nowhere)."""
    if _channel is None:
        return False
    try:
        data = _dumps(value)
    except Exception as e:
        raise PcallError("pcall: the reported value cannot be serialised: %s: %s" % (type(e).__name__, e))
    _send(_channel, _REPORT, data)
    return True


def _outcome(func, args, kwargs):
    """The bytes of one call's outcome: ("ok", result) or ("err", exception, traceback text)."""
    try:
        outcome = ("ok", func(*args, **kwargs))
    except BaseException as e:  # noqa: B902 - everything goes back to the caller
        outcome = ("err", e, traceback.format_exc())
    try:
        data = _dumps(outcome)
        if outcome[0] == "err":
            # an exception whose constructor does not take its own args back cannot be rebuilt in
            # the caller: find out here, while its type and text are known
            _loads(b"".join(data))
    except Exception as e:
        if outcome[0] == "ok":
            err = PcallError("the worker's result cannot be serialised: %s: %s" % (type(e).__name__, e))
            data = _dumps(("err", err, traceback.format_exc()))
        else:
            err = PcallError("%s: %s" % (type(outcome[1]).__name__, outcome[1]))
            data = _dumps(("err", err, outcome[2]))
    return data


def _read_index(fd):
    """The next call a worker is given, or None when the caller has no more for it."""
    data = b""
    while len(data) < _INDEX.size:
        chunk = os.read(fd, _INDEX.size - len(data))
        if not chunk:
            return None
        data += chunk
    return _INDEX.unpack(data)[0]


def _worker(calls, index, task_fd, result_fd):
    """A worker's life: run the call `index`, hand its outcome back, and run the next call the caller
    gives it, until the caller has none left (a worker with no task pipe runs its one call only)."""
    global _channel
    _channel = result_fd
    try:
        while index is not None:
            _send(result_fd, _OUTCOME, _outcome(*calls[index]))
            index = _read_index(task_fd) if task_fd is not None else None
        # the caller reads to the end of the pipe: end it now, not after the process has torn down
        # its copy of the caller's memory
        _channel = None
        os.close(result_fd)
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(0)


def _how_it_ended(status):
    if os.WIFSIGNALED(status):
        return "worker ended by signal %d" % os.WTERMSIG(status)
    if os.WIFEXITED(status):
        return "worker ended with exit status %d" % os.WEXITSTATUS(status)
    return "worker ended with status %d" % status  # pragma: no cover - waitpid reports one of the two


class _Worker(object):
    """The caller's side of one worker: its pipes, the call it runs and the bytes read so far."""

    __slots__ = ("pid", "task_fd", "result_fd", "index", "buffer", "body", "body_kind", "got", "status")

    def __init__(self, pid, task_fd, result_fd, index):
        self.pid = pid
        self.task_fd = task_fd  # None for a worker that runs one call only
        self.result_fd = result_fd
        self.index = index
        self.buffer = bytearray()  # what was read while no message had begun: its header, and more
        # the message being read: its bytes (a buffer of its size), its kind, how many are in
        self.body = None
        self.body_kind = None
        self.got = 0
        self.status = None

    def give(self, index):
        """Hands the worker its next call; False when the worker is gone."""
        try:
            _write_all(self.task_fd, (_INDEX.pack(index),))
        except BrokenPipeError:
            return False
        self.index = index
        return True

    def stop_giving(self):
        if self.task_fd is not None:
            os.close(self.task_fd)
            self.task_fd = None

    def feed(self):
        """Reads what the worker has written; False once its end of the pipe is closed."""
        if self.body is not None:
            got = os.readv(self.result_fd, [memoryview(self.body)[self.got:]])
            self.got += got
            return got > 0
        chunk = os.read(self.result_fd, 1 << 16)
        self.buffer += chunk
        return bool(chunk)

    def take_messages(self):
        """The (kind, index, bytes) of every whole message read so far."""
        done = []
        while True:
            if self.body is None:
                # a header read: the message's bytes go to a buffer of their size (what is left
                # of them is read straight into it)
                if len(self.buffer) < _HEADER.size:
                    break
                size, self.body_kind = _HEADER.unpack_from(self.buffer)
                end = min(_HEADER.size + size, len(self.buffer))
                self.body = bytearray(size)
                self.got = end - _HEADER.size
                self.body[:self.got] = memoryview(self.buffer)[_HEADER.size:end]
                del self.buffer[:end]
            if self.got < len(self.body):
                break
            done.append((self.body_kind, self.index, self.body))
            if self.body_kind == _OUTCOME:
                self.index = None
            self.body = None
        return done

    def reap(self, block=True):
        if self.status is None:
            try:
                pid, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
            except ChildProcessError:
                pid, status = self.pid, 0
            if pid:
                self.status = status
        return self.status


def _reported(index, data):
    try:
        return _loads(data)
    except Exception as e:
        raise PcallError("pcall: a value reported by call %d cannot be read back: %s" % (index, e))


# Threads of the process that the interpreter does not know of and that stay (a library's own): learnt
# by _settle_threads, so that it waits only for threads on their way out.
_staying_threads = 0


def _settle_threads():
    """Waits a moment for threads that have ended in the interpreter but not yet in the system.

    After the interpreter lets a thread go, its last steps (the C runtime's clean-up, or an
    instrumented build's allocator draining the thread's cache) can hold a lock of the runtime; a
    fork at that moment leaves the lock held in the worker for ever, and the worker hangs at its
    first allocation. The threads are counted in /proc/self/task."""
    global _staying_threads
    import threading
    import time
    deadline = None
    while True:
        try:
            extra = len(os.listdir("/proc/self/task")) - threading.active_count()
        except OSError:
            return
        if extra < _staying_threads:
            _staying_threads = extra
        if extra <= _staying_threads:
            return
        now = time.monotonic()
        if deadline is None:
            deadline = now + 0.05
        elif now >= deadline:
            _staying_threads = extra  # they stay: not waited for again
            return
        time.sleep(0.0002)


# Workers that had handed back their result and were still ending (tearing down their copy of the
# caller's memory, which takes a few milliseconds for a large caller) when their pcall returned. The
# caller does not wait for that: each next pcall, and the interpreter's exit, waits for those that
# have ended since, so that no worker stays a zombie for longer than that.
_ending_workers = []


def _reap_ended(block=False):
    """Waits for the workers in `_ending_workers` that have ended (all of them when `block`)."""
    still = []
    for pid in _ending_workers:
        try:
            done, _ = os.waitpid(pid, 0 if block else os.WNOHANG)
        except ChildProcessError:  # waited for by someone else
            continue
        if not done:
            still.append(pid)
    _ending_workers[:] = still


def _reap_at_exit():
    _reap_ended(block=True)


atexit.register(_reap_at_exit)


def _run(calls, bound, on_report):
    """The outcome bytes of every call (None for a call whose worker ended without one), and the
    workers lost on the way as {index: WorkerLost}."""
    pending = collections.deque(range(len(calls)))
    outcomes = [None] * len(calls)
    lost = {}
    running = {}  # result_fd -> _Worker, while its result pipe is open
    ending = []  # workers whose pipe has closed and whose process has not been waited for yet
    # With no more calls than workers, each worker runs its one call and ends at once: it needs no
    # task pipe, and the caller need not tell it that nothing else is coming.
    one_each = len(calls) <= bound
    # A worker's collector would walk every object it inherited, writing to each and so copying the
    # caller's whole heap page by page: the inherited objects are kept out of its sight (unless the
    # caller manages that itself).
    freeze = gc.get_freeze_count() == 0

    def start(index):
        if one_each:
            task_r = task_w = None
        else:
            task_r, task_w = os.pipe()
        result_r, result_w = os.pipe()
        if freeze:
            gc.freeze()
        try:
            _settle_threads()
            pid = os.fork()
            if pid == 0:  # worker
                try:
                    # the other workers' pipes are not this worker's: a worker that kept another's
                    # task pipe open would keep that one waiting for work forever
                    for w in running.values():
                        os.close(w.result_fd)
                        if w.task_fd is not None:
                            os.close(w.task_fd)
                    if task_w is not None:
                        os.close(task_w)
                    os.close(result_r)
                finally:
                    _worker(calls, index, task_r, result_w)
        finally:
            if freeze:
                gc.unfreeze()
        if task_r is not None:
            os.close(task_r)
        os.close(result_w)
        running[result_r] = _Worker(pid, task_w, result_r, index)

    def next_for(worker):
        while pending and worker.task_fd is not None:
            index = pending.popleft()
            if worker.give(index):
                return
            pending.appendleft(index)
            break
        worker.stop_giving()

    try:
        while True:
            # keep `bound` workers busy while calls wait: at first, and for a worker lost on the way
            giving = sum(1 for w in running.values() if w.task_fd is not None or w.index is not None)
            while pending and giving < bound:
                start(pending.popleft())
                giving += 1
            if not running:
                break
            ready, _, _ = select.select(list(running), [], [])
            for fd in ready:
                worker = running[fd]
                if worker.feed():
                    for kind, index, data in worker.take_messages():
                        if kind == _REPORT:
                            if on_report is not None:
                                on_report(index, _reported(index, data))
                            continue
                        outcomes[index] = data
                        next_for(worker)
                    continue
                # the worker's end of the pipe is closed: it has ended, or is ending
                del running[fd]
                os.close(fd)
                worker.stop_giving()
                if worker.index is not None:
                    cause = _how_it_ended(worker.reap())
                    lost[worker.index] = WorkerLost(
                        "pcall: worker %d (pid %d) ended without a result: %s" % (worker.index, worker.pid, cause),
                        worker.index, worker.pid, cause)
                elif worker.reap(block=False) is None:
                    # still tearing down its copy of the caller's memory: waited for later, while
                    # the others run and the caller goes on
                    ending.append(worker)
    finally:
        # on the way out for an error of the caller's own (an interrupt), the workers go too, and
        # are waited for here
        killed = list(running.values())
        for worker in killed:
            try:
                os.kill(worker.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            for fd in (worker.result_fd, worker.task_fd):
                if fd is not None:
                    os.close(fd)
            worker.reap()
        # a worker that handed back its result and is still ending is waited for later (see
        # _ending_workers): the caller goes on meanwhile
        for worker in ending:
            if worker.reap(block=False) is None:
                _ending_workers.append(worker.pid)
    return outcomes, lost


def pcall(targets, *, ckwargs=None, iargs=None, ikwargs=None, max_workers=None, waits=False, on_lost=None,
          on_report=None, **kwargs):
    """Call `targets` once per entry of the per-call arguments, in worker processes.

    - `targets`: one callable, or a list with one callable per call;
    - `ckwargs`: keyword arguments common to every call;
    - `iargs`: one entry per call, a tuple of positional arguments (or a single argument);
    - `ikwargs`: one dictionary of keyword arguments per call;
    - `max_workers`: how many worker processes run at once (by default `worker_bound(waits)`): with
      no more calls than that, each call runs in a worker of its own; otherwise a worker that has
      handed back a result runs the next waiting call;
    - `waits`: the calls mostly wait (on devices), so the default bound is a multiple of the CPUs;
    - `on_lost`: when a worker ends without handing back a result (killed, or its process exited),
      `on_lost(index, error)` is called in the caller with the call's index and a `WorkerLost`, and
      its return value stands as that call's result; without it the `WorkerLost` is raised, after
      every other call has run;
    - `on_report`: `on_report(index, value)` is called in the caller for every value a call hands
      back with `report(value)` while it runs, as it arrives (before the call's result);
    - any other keyword `name=<iterable>`: call i gets `name=<entry i>`.

    Every worker is a fork of the caller as it is when the call starts. Returns the list of the
    return values in call order. When a worker raises, its exception is raised in the caller (the
    first failing call in call order), with the worker's traceback as its cause."""
    calls = _build_calls(targets, ckwargs, iargs, ikwargs, kwargs)
    if max_workers is None:
        bound = worker_bound(waits)
    elif isinstance(max_workers, bool) or not isinstance(max_workers, int) or max_workers < 1:
        raise ValueError("pcall: max_workers must be a whole number of at least 1, not %r" % (max_workers,))
    else:
        bound = max_workers
    if on_lost is not None and not callable(on_lost):
        raise TypeError("pcall: on_lost must be callable, not %r" % (on_lost,))
    if on_report is not None and not callable(on_report):
        raise TypeError("pcall: on_report must be callable, not %r" % (on_report,))
    sys.stdout.flush()
    sys.stderr.flush()
    if _ending_workers:
        _reap_ended()
    outcomes, lost = _run(calls, bound, on_report)
    results = []
    failure = None
    for index, data in enumerate(outcomes):
        if data is None:
            error = lost.get(index) or WorkerLost("pcall: worker %d ended without a result" % index, index)
            if on_lost is not None:
                results.append(on_lost(index, error))
                continue
            outcome = ("err", error, "")
        else:
            try:
                outcome = _loads(data)
            except Exception as e:
                outcome = ("err", PcallError("pcall: result of worker %d cannot be read back: %s" % (index, e)), "")
        if outcome[0] == "ok":
            results.append(outcome[1])
        else:
            results.append(None)
            if failure is None:
                failure = outcome
    if failure is not None:
        _, exc, tb_text = failure
        if tb_text:
            raise exc from RemoteTraceback(tb_text)
        raise exc
    return results
