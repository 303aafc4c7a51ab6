"""pelorin.json package: the trigger and verification indexes (triggers.json, verifications.json) and the index builders."""

import os as _os

# The index files lie beside this file, and readers look for them in the package's first directory.
# A development install lists the directory of the compiled modules first: put this one first.
_here = _os.path.dirname(_os.path.abspath(__file__))
if _here in __path__ and __path__[0] != _here:
    __path__.remove(_here)
    __path__.insert(0, _here)
del _here
