"""Stand-in: pelorin.libs.sdk.pelorin_yamls, the paths of the default harness datafiles."""

import os

_HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pelorin_yamls_data")

#: the default pts datafile
pts_datafile = os.path.join(_HERE, "pts_datafile.yaml")


def datafile(name):
    """The path of the default datafile of the kind `name` (for example "pts", "trigger")."""
    name = os.path.basename(str(name))
    for candidate in ("%s_datafile.yaml" % name, "%s.yaml" % name, name):
        path = os.path.join(_HERE, candidate)
        if os.path.isfile(path):
            return path
    raise FileNotFoundError("No default datafile named '%s'" % name)
