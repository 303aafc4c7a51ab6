"""The index builders' directory walk given a path as bytes: an ordinary error, never an internal one."""

import os

import pytest
import yaml

from pelorin.json import indexwrite


@pytest.mark.parametrize("cls", [indexwrite.MakeApis, indexwrite.MakeOps, indexwrite.MakeParsers,
                                 indexwrite.MakeClean])
def test_a_directory_given_as_bytes_gives_an_ordinary_error(tmp_path, cls):
    # The walk once read each entry's name as text without a check. With a bytes path the names
    # are bytes: the suffix test fails with an error that is left pending, and the next entry's
    # call then ends in SystemError ("returned a result with an exception set").
    datafile = tmp_path / "build_datafile.yaml"
    datafile.write_text(yaml.safe_dump({"root_directories": {
        "lib": {"root": "json", "url": {"link": "https://example.invalid", "branch": "main"}}}}))
    walked = tmp_path / "lib"
    walked.mkdir()
    (walked / "abcd.py").write_text("")
    (walked / "zz.py").write_text("")
    builder = cls(str(datafile))
    with pytest.raises(TypeError, match="^a file name of the directory listing must be str, not bytes$"):
        builder._recursive_find(os.fsencode(walked), [])
