"""Checks shared by the SDK helper libraries that name files on a device."""

import re

# letters, digits and ". _ + -", not starting with "-": a name that cannot leave its directory,
# carry a second command or read as a command option
_PLAIN = re.compile(r"[A-Za-z0-9._+][A-Za-z0-9._+-]*\Z")


def plain_file_name(name):
    """`name` when it is one plain file name; ValueError otherwise."""
    if not isinstance(name, str) or name in (".", "..") or not _PLAIN.match(name):
        raise ValueError("%r is not a plain file name" % (name,))
    return name
