"""pelorin package.

Its modules are built: a checkout's source folder (src/) holds their sources, not the modules. When
that folder comes first on the module path (PYTHONPATH=src) it hides an installed pelorin, and
nothing of the package could be imported: the import then stops at once with one line that says
what happened and what to do (a SystemExit in the programs `pelorin` and `pelorin-opsshape`, an
ImportError elsewhere). An installed package, and a checkout whose modules an editable install
maps, are never checked beyond one look for a source file.
"""


def _source_without_modules():
    """The error text when this package is a source folder whose built modules cannot be found, else
    None."""
    import os

    here = os.path.dirname(os.path.abspath(__file__))
    if not os.path.exists(os.path.join(here, "cli", "launcher.cpp")):
        return None  # installed: the built modules are beside this file
    from importlib.machinery import EXTENSION_SUFFIXES

    # built in place, or mapped by an editable install (its build folder is on the package's path)
    for folder in __path__:
        for suffix in EXTENSION_SUFFIXES:
            if os.path.exists(os.path.join(folder, "cli", "launcher" + suffix)):
                return None
    return ("pelorin: error: %s is pelorin's source folder, which holds none of its built modules, and it "
            "comes first on the module path (PYTHONPATH?), hiding any installed pelorin: take it off "
            "PYTHONPATH, or work from the checkout with the editable install 'make dev' makes in its .venv"
            % os.path.dirname(here))


def _stop(text):
    import os
    import sys

    program = sys.modules.get("__main__")
    if getattr(program, "__spec__", None) is None and \
            os.path.basename(getattr(program, "__file__", None) or "") in ("pelorin", "pelorin-opsshape"):
        raise SystemExit(text)  # one line from the program, without a traceback
    raise ImportError(text, name=__name__)


_missing = _source_without_modules()
if _missing is not None:
    _stop(_missing)
del _missing, _source_without_modules, _stop
