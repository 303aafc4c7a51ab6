"""Stand-in: wirelet.kinds, the ways a connection reaches its device (`replay`, `local`)."""

from .replay import ReplayKind
from .local import LocalKind

KINDS = {"replay": ReplayKind, "local": LocalKind}

__all__ = ["KINDS", "ReplayKind", "LocalKind"]
