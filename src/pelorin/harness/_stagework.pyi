# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import logging

log: logging.Logger
EXCLUDED_DEVICE_TYPES: list
VALID_FILE_TRANSFER_PROTOCOL: list
WIRELET_ERROR_PATTERNS: list

def connect(self, testbed, steps, parallel=...): ...

def disconnect(self, testbed, steps): ...

def _error_patterns(device, worker=...): ...
