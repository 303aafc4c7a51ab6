"""pelorin.lexica: the parser framework (the parser base class Lexica and its helpers)."""

from pelorin.lexica._lexica import (  # noqa: F401
    Lexica,
    enable_key_usage_trace,
    log_key_usage_trace,
    tclparser,
)

__all__ = ["Lexica", "enable_key_usage_trace", "log_key_usage_trace", "tclparser"]
