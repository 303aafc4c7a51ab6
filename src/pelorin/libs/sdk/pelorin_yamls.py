"""Stand-in: pelorin.libs.sdk.pelorin_yamls, the paths of the SDK library's default harness datafiles."""

import os

#: the directory of the default datafiles: pts_datafile.yaml, and one directory per mode
#: ("trigger", "verification") holding that mode's harness datafiles
DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pelorin_yamls_data")

#: the default pts datafile
pts_datafile = os.path.join(DATA_DIR, "pts_datafile.yaml")

MODES = ("trigger", "verification")


def datafile(mode, name):
    """The path of the harness datafile `name` of `mode` ("trigger" or "verification").

    Only the file name of `name` is used, so the path stays inside the library's datafiles.
    """
    if mode not in MODES:
        raise ValueError("mode must be one of %s, not %r" % (", ".join(MODES), mode))
    return os.path.join(DATA_DIR, mode, os.path.basename(str(name)))
