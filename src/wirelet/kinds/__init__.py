"""Stand-in: wirelet.kinds, the ways a connection reaches its device (`replay`, `local`, `ssh`)."""

from .replay import ReplayKind
from .local import LocalKind
from .ssh import SshKind

KINDS = {"replay": ReplayKind, "local": LocalKind, "ssh": SshKind}

__all__ = ["KINDS", "ReplayKind", "LocalKind", "SshKind"]
