"""Ops plug-in library: one sub-package per feature, one token package per operating system, and ops.json."""
