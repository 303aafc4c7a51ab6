"""Stand-in: olvane.async_, the parallel call `pcall` (a bounded pool of forked worker processes, results in order)."""

import _signal
import collections
import gc
import math
import os
import pickle
import select
import signal
import struct
import sys
import threading
import time
import traceback

# The serialiser for what plain pickling refuses (learned objects often need more), imported when
# first needed: most outcomes pickle plainly, and its import costs more than a whole small pcall.
_ser = None


def _serialiser():
    global _ser
    if _ser is None:
        try:
            import dill
        except ImportError:  # pragma: no cover - dill is a declared dependency
            dill = pickle
        _ser = dill
    return _ser

__all__ = ["pcall", "report", "PcallError", "RemoteTraceback", "WorkerLost", "worker_bound"]

# How many workers at most wait on devices per CPU: such work holds a process, not a CPU.
WAITING_FACTOR = 4

# A message from a worker travels as its length (8 bytes) and its kind (1 byte), then its bytes: the
# outcome of a call, or a value the call reported on the way. A call to run travels as its index (4 bytes).
_HEADER = struct.Struct("<QB")
_OUTCOME = 0
_REPORT = 1
_INDEX = struct.Struct("<I")

# In a worker: the descriptor its messages go back through (None in any other process, and in a
# worker between two calls), and the lock that lets one thread at a time write a whole message.
_channel = None
_channel_lock = None
# In a worker: the threads whose call has ended (they outlived it), by their system thread id, with
# the moment each started (a thread id can be used again once its thread has ended).
_outlived = {}

# Every descriptor that the pcalls of this process hold (of any thread), and the lock under which
# one is made and recorded, closed and forgotten, and under which a worker is forked: a worker
# closes every one that is not its own, so that no worker keeps another pcall's pipe open (its
# caller would wait for that worker's end). Each is close-on-exec as well (os.pipe makes them so).
_fds = set()
_fds_lock = threading.Lock()

# Every signal a thread can hold back (all of them held back from a fork until the worker has taken
# charge of itself).
_ALL_SIGNALS = signal.valid_signals()
# The signal mask set and read as plain numbers: signal.pthread_sigmask turns each of the mask's
# signals into its enum member, which cost more than the fork itself, twice a worker.
_sigmask = getattr(_signal, "pthread_sigmask", signal.pthread_sigmask)
# How long the caller waits for its workers at most before it looks again for a signal whose
# handler is due (one that came just before the wait began).
_WAKE_MS = 1000
# A pcall given `first_workers`: how long its calls wait before the workers allowed at once double
# (the first time twice as long: a worker's start takes most of a step).
RAMP_SECONDS = 0.02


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
        return (b"D", _serialiser().dumps(outcome))


def _loads(data):
    """The value of a message's bytes (any bytes-like object)."""
    view = memoryview(data)
    return (pickle if view[:1] == b"P" else _serialiser()).loads(view[1:])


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


def _thread_start(tid):
    """When the thread `tid` of this process started (None once it has ended)."""
    try:
        with open("/proc/self/task/%d/stat" % tid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def _has_outlived_its_call():
    """Whether the thread running is one that a call of this worker started and that has outlived
    that call."""
    tid = threading.get_native_id()
    if tid not in _outlived:
        return False
    if _thread_start(tid) == _outlived[tid]:
        return True
    del _outlived[tid]  # the id of an ended thread, now another's
    return False


def _call_ended():
    """At the end of a call (its lock held): every thread but the worker's own has outlived it."""
    me = threading.get_native_id()
    try:
        tids = [int(t) for t in os.listdir("/proc/self/task")]
    except OSError:  # pragma: no cover - Linux has it
        tids = []
    for tid in list(_outlived):
        if tid not in tids:
            del _outlived[tid]  # ended
    for tid in tids:
        if tid != me and tid not in _outlived:
            started = _thread_start(tid)
            if started is not None:
                _outlived[tid] = started


def _send(kind, pieces, more=False):
    """Writes one whole message to the caller: one thread at a time, so that the messages of several
    threads never interleave (a write larger than a pipe takes at once goes in several parts).
    False when the worker runs no call (nobody is listening for it), or for a report of a thread
    that has outlived its call. The outcome of a call ends the call (`more`: the worker may run
    another)."""
    global _channel
    header = _HEADER.pack(sum(len(p) for p in pieces), kind)
    with _channel_lock:
        if _channel is None or (kind == _REPORT and _has_outlived_its_call()):
            return False
        # one write for the header and the bytes: the caller wakes once a message
        _write_all(_channel, (header,) + tuple(pieces))
        if kind == _OUTCOME:
            # the call has ended: from here, nothing a thread reports goes anywhere (until the next
            # call, and then not from a thread of this one)
            _channel = None
            if more:
                _call_ended()
    return True


def report(value):
    """In a worker of `pcall`: hands `value` to the caller at once, while the call goes on. The
    caller's `on_report(index, value)` receives it with the call's index, in the order the worker
    reported; what a call reported before its worker was lost has reached the caller all the same.
    Any thread of the call may report. Returns True; False outside a call of a worker, and in a
    thread that has outlived the call that started it (nobody to tell: the value goes nowhere)."""
    if _channel is None:
        return False
    try:
        data = _dumps(value)
    except Exception as e:
        raise PcallError("pcall: the reported value cannot be serialised: %s: %s" % (type(e).__name__, e))
    return _send(_REPORT, data)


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


class _SignalGuard(object):
    """Holds back the caller's signal handlers while pcall's books are mid-change.

    Python runs a signal's handler between two steps of whatever code runs, and a handler may raise
    (an interrupt raises KeyboardInterrupt). Between a fork and the record of its worker, or between
    the making of a pipe and the record of its ends, such an exception would lose a process or a
    descriptor; in the middle of ending the workers, it would leave the rest running. So for the
    length of a pcall every handler written in Python is stood in for by the guard's: while the
    guard is shut, a signal is noted and handed to its handler when the guard next opens (while the
    caller waits for its workers, and around the caller's own callbacks) or when the pcall ends;
    while it is open, the handler runs at once. A handler that raises shuts the guard, so that the
    way out runs to its end. Python runs handlers in the main thread only: in any other thread the
    guard has nothing to do."""

    __slots__ = ("saved", "installed", "pending", "open", "done", "raised")

    def __init__(self):
        self.saved = {}  # signal -> the handler stood in for
        self.installed = []  # the signals whose handler is the guard's (or about to be)
        self.pending = []  # the signals held back, in the order they came
        self.open = False
        self.raised = None  # what a handler raised since the guard last opened
        self.done = True
        if threading.current_thread() is not threading.main_thread():
            return
        for signum in _ALL_SIGNALS:
            handler = signal.getsignal(signum)
            owner = getattr(handler, "__self__", None)
            if isinstance(owner, _SignalGuard) and owner.done:
                # left in place by a pcall that a second signal cut short on its way out: what it
                # stood in for is the handler
                handler = owner.saved.get(signum, handler)
            if callable(handler):
                self.saved[signum] = handler
        self.done = False
        try:
            for signum in self.saved:
                self.installed.append(signum)  # first: the guard's handler is never left unrecorded
                signal.signal(signum, self._handle)
        except BaseException:
            self.release()
            raise

    @property
    def active(self):
        return not self.done

    def _handle(self, signum, frame):
        if self.done:
            self._restore()  # the way out was cut short: what is left goes back first
            return self.saved[signum](signum, frame)
        if not self.open:
            self.pending.append(signum)
            return None
        return self._hand_on(signum, frame)

    def _hand_on(self, signum, frame):
        """Runs the handler; one that raises shuts the guard, and its exception is kept in `raised`
        (so that code of pcall's own that the exception passes through knows it for what it is)."""
        self.open = False
        try:
            result = self.saved[signum](signum, frame)
        except BaseException as e:  # noqa: B902 - whatever the handler raises ends the pcall
            self.raised = e
            raise
        self.open = True  # the handler did not raise: the wait goes on
        return result

    def opening(self):
        """Opens the guard, first handing on the signals held back (whose handlers may raise)."""
        self.raised = None
        self.open = True
        while self.pending and self.open:
            self._hand_on(self.pending.pop(0), None)

    def release(self):
        """The handlers back in place; the signals held back are handed on (which may raise)."""
        if self.done:
            return
        self.done = True  # from here the guard's handler, wherever it still is, hands every signal on
        pending, self.pending = self.pending, []
        self._restore()
        for signum in pending:
            self.saved[signum](signum, None)

    def _restore(self):
        # a handler put back may run (and raise) at once: each step leaves the list true, so that
        # the guard's handler, should it run meanwhile, can finish the work
        while self.installed:
            signum = self.installed[-1]
            signal.signal(signum, self.saved[signum])
            if self.installed and self.installed[-1] == signum:
                self.installed.pop()

    def forget(self):
        """In a worker: the handlers back in place, and what the caller held back is not the worker's."""
        self.pending = []
        self.release()


def _worker(guard, calls, index, task_fd, result_fd, closing, mask, caller):
    """A worker's life: die with its caller (the process `caller`), close the descriptors of
    pcall's it inherited (`closing`), run the call
    `index`, hand its outcome back, and run the next call the caller gives it, until the caller has
    none left (a worker with no task pipe runs its one call only).

    It starts with every signal held back (`mask` is the mask to go back to) and the caller's guard
    in place, so that nothing can interrupt it before it is inside the `try` that ends it: whatever
    happens, the worker ends here and never returns into the caller's code."""
    global _channel, _channel_lock, _outlived
    try:
        # the objects inherited from the caller are kept out of the collector's sight: it would
        # write to each of them, and so copy the caller's whole heap page by page (in the worker
        # alone: the caller's collector is left as it was)
        gc.freeze()
        # a worker does not outlive its caller: once the caller's process has ended (killed, or
        # ended by a signal), it is ended at once, and writes nothing more
        _die_with(caller)
        # the pipes of the caller's other workers, and of its other pcalls, are not this worker's:
        # a worker that kept another's task pipe open would keep that one waiting for work forever,
        # one that kept another's result pipe open would keep its caller waiting for its end
        for fd in closing:
            os.close(fd)
        guard.forget()
        _fds.update(fd for fd in (task_fd, result_fd) if fd is not None)  # for pcalls of its own
        _channel_lock = threading.Lock()
        _outlived = {}
        _sigmask(signal.SIG_SETMASK, mask)
        _channel = result_fd
        while index is not None:
            _send(_OUTCOME, _outcome(*calls[index]), more=task_fd is not None)
            index = _read_index(task_fd) if task_fd is not None else None
            if index is not None:
                with _channel_lock:
                    _channel = result_fd
        # the caller reads to the end of the pipe: end it now, not after the process has torn down
        # its copy of the caller's memory
        with _channel_lock:
            os.close(result_fd)
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(0)


# PR_SET_PDEATHSIG of prctl(2): the signal a process gets when the thread that forked it ends.
_PR_SET_PDEATHSIG = 1
_prctl = []  # the C library's prctl, once looked up (in the caller, before the first fork)


def _look_up_prctl():
    if not _prctl:
        try:
            import ctypes
            _prctl.append(ctypes.CDLL(None, use_errno=True).prctl)
        except (ImportError, OSError, AttributeError):  # pragma: no cover - every Linux C library has it
            _prctl.append(None)
    return _prctl[0]


def _die_with(caller):
    """Has the kernel kill this worker when the caller's thread that forked it ends (the caller
    waits in pcall until its workers have ended, so that is when the caller's process ends); one
    whose caller has ended already ends now."""
    prctl = _prctl[0] if _prctl else None
    if prctl is not None:
        prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != caller:
        os.kill(os.getpid(), signal.SIGKILL)


def _pipe():
    """A new pipe (read end, write end), close-on-exec, recorded among pcall's descriptors."""
    with _fds_lock:
        r, w = os.pipe()
        _fds.update((r, w))
    return r, w


def _close(fd):
    """Closes one of pcall's descriptors (forgotten first, under the lock: no worker forked
    meanwhile closes a descriptor of the same number that is no longer pcall's)."""
    with _fds_lock:
        _fds.discard(fd)
        os.close(fd)


def _after_fork_in_child():
    # a child has its own pcalls: the lock may have been held by another thread at the fork, and
    # the descriptors recorded are the parent's (a worker closes them before it runs)
    global _fds_lock
    _fds_lock = threading.Lock()
    _fds.clear()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _how_it_ended(status):
    if os.WIFSIGNALED(status):
        return "worker ended by signal %d" % os.WTERMSIG(status)
    if os.WIFEXITED(status):
        return "worker ended with exit status %d" % os.WEXITSTATUS(status)
    return "worker ended with status %d" % status  # pragma: no cover - waitpid reports one of the two


class _Worker(object):
    """The caller's side of one worker: its process, its pipes (the caller's ends, and the worker's
    ends until the fork has handed them over), the call it runs and the bytes read so far."""

    __slots__ = ("pid", "task_fd", "task_r", "result_fd", "result_w", "index", "since", "buffer", "body",
                 "body_kind", "got", "status")

    def __init__(self, index):
        self.pid = None
        self.task_fd = self.task_r = None  # no task pipe for a worker that runs one call only
        self.result_fd = self.result_w = None
        self.index = index
        self.since = time.monotonic()  # when its call was handed to it
        self.buffer = bytearray()  # what was read while no message had begun: its header, and more
        # the message being read: its bytes (a buffer of its size), its kind, how many are in
        self.body = None
        self.body_kind = None
        self.got = 0
        self.status = None

    def caller_fds(self):
        return [fd for fd in (self.result_fd, self.task_fd) if fd is not None]

    def close(self, *names):
        """Closes the named descriptors that are open; the first failure is raised once all are closed."""
        failure = None
        for name in names:
            fd = getattr(self, name)
            if fd is None:
                continue
            setattr(self, name, None)
            try:
                _close(fd)
            except OSError as e:
                failure = failure or e
        if failure is not None:
            raise failure

    def give(self, index):
        """Hands the worker its next call; False when the worker is gone."""
        try:
            _write_all(self.task_fd, (_INDEX.pack(index),))
        except BrokenPipeError:
            return False
        self.index = index
        self.since = time.monotonic()
        return True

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
        """The worker's wait status once it has ended (None while it runs, when not `block`)."""
        if self.status is None and self.pid is not None:
            try:
                pid, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
            except ChildProcessError:  # waited for by someone else
                pid, status = self.pid, 0
            if pid:
                self.status = status
        return self.status


def _reported(index, data):
    try:
        return _loads(data)
    except Exception as e:
        raise PcallError("pcall: a value reported by call %d cannot be read back: %s" % (index, e))


def _decoded(index, data, guard):
    try:
        return _loads(data)
    except Exception as e:
        if guard.raised is not None:
            # a signal's handler raised while the result was read: its exception, not the worker's fault
            raise guard.raised
        return ("err", PcallError("pcall: result of worker %d cannot be read back: %s" % (index, e)), "")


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


def _end_workers(workers, kill):
    """Closes the caller's descriptors of every worker and waits for each process, killing those
    still running first when `kill`. Goes on past a step that fails; the first failure is raised
    once every worker is done with."""
    failure = None
    if kill:
        for worker in workers:
            if worker.pid is not None and worker.status is None:
                try:
                    os.kill(worker.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                except OSError as e:
                    failure = failure or e
    for worker in workers:
        try:
            worker.close("result_fd", "task_fd", "result_w", "task_r")
        except OSError as e:
            failure = failure or e
    for worker in workers:
        try:
            worker.reap()
        except OSError as e:
            failure = failure or e
    if failure is not None:
        raise failure


def _run(calls, bound, on_report, guard, first=None):
    """The decoded outcome of every call (None for a call whose worker ended without one), and the
    workers lost on the way as {index: WorkerLost}. Every worker has ended and been waited for, and
    every descriptor of theirs is closed, when it returns or raises. With `first`, only that many
    workers start at once; each RAMP_SECONDS that calls are still waiting (the first time, twice
    that), the number allowed doubles (up to `bound`) unless the workers allowed would, at the pace
    of the calls done so far (a worker's start included), finish the waiting calls within two such
    steps."""
    pending = collections.deque(range(len(calls)))
    outcomes = [None] * len(calls)
    lost = {}
    workers = []  # every worker not yet done with: started (or being started), open or unwaited
    running = {}  # result_fd -> _Worker, while its result pipe is open
    poller = select.poll()
    wake = _WAKE_MS if guard.active else None
    allowed = bound if first is None else min(first, bound)  # the workers that may run now
    done, took = 0, 0.0  # the calls done so far, and their time from hand-over to outcome
    # when the workers allowed next double (None once they are all allowed, or all the calls have one)
    ramp_at = time.monotonic() + 2 * RAMP_SECONDS if allowed < min(bound, len(calls)) else None
    # With no more calls than workers, each worker runs its one call and ends at once: it needs no
    # task pipe, and the caller need not tell it that nothing else is coming.
    one_each = len(calls) <= allowed
    caller = os.getpid()
    _look_up_prctl()

    def start(index):
        worker = _Worker(index)
        workers.append(worker)  # recorded before it holds anything
        if not one_each:
            worker.task_r, worker.task_fd = _pipe()
        worker.result_fd, worker.result_w = _pipe()
        _settle_threads()
        # the worker starts with every signal held back, until it is inside the code that ends it
        # whatever happens (see _worker)
        mask = _sigmask(signal.SIG_BLOCK, _ALL_SIGNALS)
        try:
            with _fds_lock:
                closing = sorted(_fds - {worker.task_r, worker.result_w})
                pid = os.fork()
                if pid == 0:
                    _worker(guard, calls, index, worker.task_r, worker.result_w, closing, mask, caller)
                worker.pid = pid
        finally:
            _sigmask(signal.SIG_SETMASK, mask)
        worker.close("task_r", "result_w")
        running[worker.result_fd] = worker
        poller.register(worker.result_fd, select.POLLIN)

    def next_for(worker):
        while pending and worker.task_fd is not None:
            index = pending.popleft()
            if worker.give(index):
                return
            pending.appendleft(index)
            break
        worker.close("task_fd")

    def ended(worker):
        """The worker's pipe is closed: it has ended, or is ending."""
        del running[worker.result_fd]
        poller.unregister(worker.result_fd)
        worker.close("result_fd", "task_fd")
        if worker.index is not None:
            cause = _how_it_ended(worker.reap())
            lost[worker.index] = WorkerLost(
                "pcall: worker %d (pid %d) ended without a result: %s" % (worker.index, worker.pid, cause),
                worker.index, worker.pid, cause)
        # one that handed back its result may still be tearing down its copy of the caller's
        # memory: waited for once the caller has read the results
        if worker.reap(block=False) is not None:
            workers.remove(worker)

    finished = False
    try:
        while True:
            if ramp_at is not None and pending and time.monotonic() >= ramp_at:
                if not done or len(pending) * (took / done) / allowed > 2 * RAMP_SECONDS:
                    allowed = min(bound, allowed * 2)
                ramp_at = time.monotonic() + RAMP_SECONDS if allowed < bound else None
            # keep the workers allowed busy while calls wait: at first, as more are allowed, and for
            # a worker lost on the way
            giving = sum(1 for w in running.values() if w.task_fd is not None or w.index is not None)
            while pending and giving < allowed:
                start(pending.popleft())
                giving += 1
            if not running:
                break
            timeout = wake
            if ramp_at is not None and pending:
                due = max(0, math.ceil((ramp_at - time.monotonic()) * 1000))
                timeout = due if timeout is None else min(timeout, due)
            guard.opening()
            try:
                events = poller.poll(timeout)
            finally:
                guard.open = False
            for fd, _ in events:
                worker = running[fd]
                if not worker.feed():
                    ended(worker)
                    continue
                for kind, index, data in worker.take_messages():
                    if kind == _OUTCOME:
                        outcomes[index] = data
                        done += 1
                        took += time.monotonic() - worker.since
                        next_for(worker)
                    elif on_report is not None and index is not None:
                        value = _reported(index, data)
                        guard.opening()
                        try:
                            on_report(index, value)
                        finally:
                            guard.open = False
        # the results are read while the last workers end
        guard.opening()
        try:
            outcomes = [None if data is None else _decoded(index, data, guard)
                        for index, data in enumerate(outcomes)]
        finally:
            guard.open = False
        finished = True
    finally:
        guard.open = False
        # on the way out for an error of the caller's own (an interrupt), the workers go too
        _end_workers(workers, kill=not finished)
    return outcomes, lost


def pcall(targets, *, ckwargs=None, iargs=None, ikwargs=None, max_workers=None, waits=False, on_lost=None,
          on_report=None, first_workers=None, **kwargs):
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
    - `first_workers`: for calls of unknown length, how many workers start at once; while calls
      are still waiting, the number of workers allowed doubles every RAMP_SECONDS (after twice that
      the first time) up to the bound, unless those allowed would soon finish the waiting calls.
      Short calls are then run one after another by a few workers instead of each paying for a
      process of its own, and long ones soon have every worker. A worker may then run several
      calls, one after the other, whatever their number;
    - any other keyword `name=<iterable>`: call i gets `name=<entry i>`.

    Every worker is a fork of the caller as it is when the call starts. Returns the list of the
    return values in call order. When a worker raises, its exception is raised in the caller (the
    first failing call in call order), with the worker's traceback as its cause.

    Every worker has ended and been waited for, and every descriptor of theirs is closed, when
    pcall returns or raises; a signal whose handler raises (an interrupt) ends the pcall with that
    handler's exception, whenever it comes."""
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
    if first_workers is not None and (isinstance(first_workers, bool) or not isinstance(first_workers, int)
                                      or first_workers < 1):
        raise ValueError("pcall: first_workers must be a whole number of at least 1, not %r" % (first_workers,))
    sys.stdout.flush()
    sys.stderr.flush()
    guard = _SignalGuard()
    try:
        outcomes, lost = _run(calls, bound, on_report, guard, first_workers)
    finally:
        guard.release()
    results = []
    failure = None
    for index, outcome in enumerate(outcomes):
        if outcome is None:
            error = lost.get(index) or WorkerLost("pcall: worker %d ended without a result" % index, index)
            if on_lost is not None:
                results.append(on_lost(index, error))
                continue
            outcome = ("err", error, "")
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
