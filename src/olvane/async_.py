"""Stand-in: olvane.async_, the parallel call `pcall` (one forked worker process per call, results in order)."""

import atexit
import gc
import os
import pickle
import select
import signal
import sys
import traceback

try:  # learned objects often need more than plain pickling
    import dill as _ser
except ImportError:  # pragma: no cover - dill is a declared dependency
    _ser = pickle

__all__ = ["pcall", "PcallError", "RemoteTraceback"]


class PcallError(RuntimeError):
    """A worker failed in a way that could not be handed back as its own exception."""


class RemoteTraceback(Exception):
    """The traceback of a worker, attached as the cause of the exception re-raised in the caller."""

    def __str__(self):
        return "\n" + (self.args[0] if self.args else "")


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
    """The outcome as bytes: plain pickling where it will do (much faster), dill otherwise; the first
    byte tells which."""
    try:
        return b"P" + pickle.dumps(outcome, pickle.HIGHEST_PROTOCOL)
    except Exception:
        return b"D" + _ser.dumps(outcome)


def _loads(data):
    return (pickle if data[:1] == b"P" else _ser).loads(data[1:])


def _child(func, args, kwargs, wfd):
    try:
        try:
            outcome = ("ok", func(*args, **kwargs))
        except BaseException as e:  # noqa: B902 - everything goes back to the caller
            outcome = ("err", e, traceback.format_exc())
        try:
            data = _dumps(outcome)
            if outcome[0] == "err":
                # an exception whose constructor does not take its own args back cannot be
                # rebuilt in the caller: find out here, while its type and text are known
                _loads(data)
        except Exception as e:
            if outcome[0] == "ok":
                err = PcallError("the worker's result cannot be serialised: %s: %s" % (type(e).__name__, e))
                data = _dumps(("err", err, traceback.format_exc()))
            else:
                err = PcallError("%s: %s" % (type(outcome[1]).__name__, outcome[1]))
                data = _dumps(("err", err, outcome[2]))
        view = memoryview(data)
        while view:
            n = os.write(wfd, view)
            view = view[n:]
        # the caller reads to the end of the pipe: end it now, not after the process has torn
        # down its copy of the caller's memory
        os.close(wfd)
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(0)


# Workers that handed back their whole result but had not yet finished exiting (tearing down a
# copy of the caller's memory takes a while): reaped later, without making the caller wait.
_exiting = []


def _reap(block=False):
    for pid in list(_exiting):
        try:
            done, _ = os.waitpid(pid, 0 if block else os.WNOHANG)
        except ChildProcessError:
            done = pid
        if done:
            _exiting.remove(pid)


atexit.register(_reap, True)


def pcall(targets, *, ckwargs=None, iargs=None, ikwargs=None, **kwargs):
    """Call `targets` once per entry of the per-call arguments, each call in a worker process of its own.

    - `targets`: one callable, or a list with one callable per call;
    - `ckwargs`: keyword arguments common to every call;
    - `iargs`: one entry per call, a tuple of positional arguments (or a single argument);
    - `ikwargs`: one dictionary of keyword arguments per call;
    - any other keyword `name=<iterable>`: call i gets `name=<entry i>`.

    Returns the list of the return values in call order. When a worker raises, its exception is
    raised in the caller (the first failing call in call order), with the worker's traceback as
    its cause."""
    calls = _build_calls(targets, ckwargs, iargs, ikwargs, kwargs)
    _reap()
    sys.stdout.flush()
    sys.stderr.flush()
    workers = []
    # A worker's collector would walk every object it inherited, writing to each and so copying the
    # caller's whole heap page by page: the inherited objects are kept out of its sight (unless the
    # caller manages that itself).
    freeze = gc.get_freeze_count() == 0
    try:
        if freeze:
            gc.freeze()
        try:
            for func, args, kw in calls:
                rfd, wfd = os.pipe()
                pid = os.fork()
                if pid == 0:  # worker
                    os.close(rfd)
                    for w in workers:  # the other workers' pipes are not this worker's
                        os.close(w[1])
                    _child(func, args, kw, wfd)
                os.close(wfd)
                workers.append([pid, rfd, bytearray(), False])
        finally:
            if freeze:
                gc.unfreeze()
        open_fds = {w[1]: w for w in workers}
        while open_fds:
            ready, _, _ = select.select(list(open_fds), [], [])
            for fd in ready:
                chunk = os.read(fd, 1 << 16)
                if chunk:
                    open_fds[fd][2].extend(chunk)
                else:
                    open_fds.pop(fd)[3] = True
    finally:
        for w in workers:
            if not w[3]:
                try:
                    os.kill(w[0], signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                os.close(w[1])
            except OSError:
                pass
            try:
                # a worker that ended its pipe has nothing more to give: no need to wait for its exit
                if not os.waitpid(w[0], os.WNOHANG if w[3] else 0)[0]:
                    _exiting.append(w[0])
            except ChildProcessError:
                pass
    results = []
    failure = None
    for index, (pid, _, data, _) in enumerate(workers):
        if not data:
            outcome = ("err", PcallError("pcall: worker %d (pid %d) ended without a result" % (index, pid)), "")
        else:
            try:
                outcome = _loads(bytes(data))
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
