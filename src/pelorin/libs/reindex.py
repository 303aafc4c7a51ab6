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


def in_source_checkout():
    """Whether this module lies in a source checkout (src/pelorin/libs beside pyproject.toml), as an
    editable install has it, rather than in an installed copy of the package."""
    return os.path.isfile(os.path.join(HERE, "..", "..", "..", "pyproject.toml"))


def main(argv=None):
    """Build all seven indexes, each in a worker process of its own, and say which files were written."""
    argv = sys.argv[1:] if argv is None else argv
    out_dir = os.path.abspath(argv[0]) if argv else None
    table = datafiles(out_dir)
    saved = indexwrite.DATAFILES
    indexwrite.DATAFILES = table
    try:
        indexwrite.make_all()
    finally:
        indexwrite.DATAFILES = saved
    for kind in OUTPUTS:
        for output in table[kind].values():
            print("Wrote the %s index: %s" % (kind, output))
    if out_dir is None and not in_source_checkout():
        print("These are the files of the installed package. To rebuild those of a source checkout, run "
              "this from its editable install (`make dev`).")


if __name__ == "__main__":
    main()
