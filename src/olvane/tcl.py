"""Stand-in: olvane.tcl, the framework's embedded Tcl interpreter (eval), backed by tkinter's Tcl."""

import threading

import tkinter  # no tkinter, no Tcl bridge: importing this module then fails

_lock = threading.Lock()
_interp = None


def _interpreter():
    global _interp
    with _lock:
        if _interp is None:
            _interp = tkinter.Tcl()
        return _interp


def eval(text):  # noqa: A001 - the bridge's own name
    """Evaluate the Tcl command `text` in the framework's interpreter and return its result (text)."""
    return _interpreter().eval(text)
