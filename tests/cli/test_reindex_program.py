"""`python -m pelorin.libs.reindex`, the developers' program that rebuilds the sample libraries'
index files, says which files it wrote."""

import os
import subprocess
import sys

NAMES = ["parsers.json", "apis.json", "ops.json", "clean.json", "models.json", "triggers.json",
         "verifications.json"]


def test_reindex_names_every_file_it_writes(tmp_path):
    out = tmp_path / "indexes"
    out.mkdir()
    proc = subprocess.run([sys.executable, "-m", "pelorin.libs.reindex", str(out)], cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    lines = [line for line in proc.stdout.splitlines() if line.startswith("Wrote the ")]
    assert [line.rsplit(": ", 1)[1] for line in lines] == [str(out / name) for name in NAMES]
    assert [line.split()[2] for line in lines] == [name[:-len(".json")] for name in NAMES]
    assert sorted(os.listdir(out)) == sorted(NAMES)
    # an output directory was given: no word about the installed package's own files
    assert "installed package" not in proc.stdout
