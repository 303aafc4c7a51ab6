"""pelorin.utils package: Sift is importable from here (loaded on first use)."""

__all__ = ["Sift"]


def __getattr__(name):
    if name == "Sift":
        from pelorin.utils.sift import Sift

        globals()["Sift"] = Sift
        return Sift
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__():
    return sorted(set(globals()) | {"Sift"})
