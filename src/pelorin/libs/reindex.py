"""Rebuilds the packaged index files of the sample plug-in libraries with the index builders.

Run ``python -m pelorin.libs.reindex`` (optionally with an output directory, which then receives
the seven files instead of their packaged places).
"""

import os
import sys

from pelorin.json import indexwrite

HERE = os.path.dirname(os.path.abspath(__file__))
DATAFILES_DIR = os.path.join(HERE, "_indexes")

#: kind -> packaged index file, relative to this directory
OUTPUTS = {
    "parsers": "parser/parsers.json",
    "apis": "sdk/apis/apis.json",
    "ops": "ops/ops.json",
    "clean": "clean/clean.json",
    "models": "../json/models.json",
    "triggers": "../json/triggers.json",
    "verifications": "../json/verifications.json",
}


def datafiles(out_dir=None):
    """The DATAFILES table of the sample libraries; index files go to `out_dir` when given."""
    table = {}
    for kind, packaged in OUTPUTS.items():
        if out_dir is None:
            output = os.path.normpath(os.path.join(HERE, packaged))
        else:
            output = os.path.join(out_dir, os.path.basename(packaged))
        table[kind] = {os.path.join(DATAFILES_DIR, kind + ".yaml"): output}
    return table


def main(argv=None):
    """Build all seven indexes, each in a worker process of its own."""
    argv = sys.argv[1:] if argv is None else argv
    out_dir = os.path.abspath(argv[0]) if argv else None
    saved = indexwrite.DATAFILES
    indexwrite.DATAFILES = datafiles(out_dir)
    try:
        indexwrite.make_all()
    finally:
        indexwrite.DATAFILES = saved


if __name__ == "__main__":
    main()
