"""Verifications that the example configuration datafile names (`verify` entries)."""

import re

_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def shell_variable_is(device, name, value):
    """True once the shell of a linux device has the variable `name` set to `value`."""
    if not _NAME.match(name):
        raise ValueError("'%s' is not a shell variable name" % name)
    return device.execute("printf '%%s\\n' \"${%s}\"" % name).strip() == value
