"""The ops and clean-stage index builders on small fixture libraries."""

import logging
import os

import pytest

from pelorin.json.indexwrite import MakeClean, MakeOps
from indexhelp import TOKEN

FEAT = '''\
    from collections import OrderedDict


    class Feat:
        """Feat of %s."""


    class FeatHelper(Feat):
        pass


    Zz = Feat
'''


@pytest.fixture
def ops_library(library):
    return library({
        "__init__.py": "",
        "feat/__init__.py": "",
        "feat/feat.py": FEAT % "nothing",
        "feat/os1/__init__.py": TOKEN,
        "feat/os1/feat.py": "class Feat:\n    'Feat of os1.'\n",
        "feat/os1/plat2/__init__.py": TOKEN,
        "feat/os1/plat2/feat.py": "class Feat:\n    'Feat of plat2.'\n",
        "feat/os1/extra/__init__.py": "",
        "feat/os1/extra/plat3/__init__.py": TOKEN,
        "feat/os1/extra/plat3/feat.py": FEAT % "plat3",
        "only/__init__.py": "",
        "only/os2/__init__.py": TOKEN,
        "only/os2/helpers.py": "from collections import OrderedDict\ndef f():\n    pass\nclass _Hidden:\n    pass\n",
        "utils/__init__.py": "raise RuntimeError('never imported')\n",
        "feat/os1/base.py": "class Base:\n    pass\n",
    })


def test_ops_index(datafile, ops_library, caplog):
    made = MakeOps(datafile(ops_library, style="bitbucket", link="L/"))
    with caplog.at_level(logging.INFO, logger="pelorin.json.indexwrite"):
        made.make()
    assert caplog.messages == ["Learning '%s'" % ops_library]

    def record(path, doc, name, line, module="feat.feat"):
        return {"module_name": module, "doc": doc, "uid": name.lower(), "class_name": name,
                "url": "L/%s/feat/%s#%d" % (ops_library, path, line)}

    plat2 = record("os1/plat2/feat.py", "Feat of plat2.", "Feat", 1)
    # The last class by member name fills the record: the alias Zz, linked to Feat's statement.
    plat3 = record("os1/extra/plat3/feat.py", "Feat of plat3.", "Zz", 4, "feat.extra.feat")
    assert made.output == {
        "tokens": ["os1", "plat3", "plat2"],
        # Every level of the token path holds the record last written through it: os1/feat.py's
        # record was overwritten by plat2's, walked after it.
        "feat": {"os1": {**plat2, "plat3": plat3, "plat2": plat2}},
    }


def test_ops_module_outside_token_packages_leaves_an_empty_stem(datafile, library):
    root = library({"feat/__init__.py": "", "feat/feat.py": "class Feat:\n    pass\n"})
    made = MakeOps(datafile(root))
    made.make()
    assert made.output == {"tokens": [], "feat": {}}


@pytest.mark.parametrize("files, match", [
    ({"os1/__init__.py": TOKEN, "os1/tokens.py": "class T:\n    pass\n"}, "'tokens'"),
    ({"os1/__init__.py": TOKEN, "os1/uid/__init__.py": TOKEN, "os1/f.py": "class F:\n    pass\n",
      "os1/uid/f.py": "class F:\n    pass\n"}, "'uid'"),
], ids=["stem-tokens", "token-named-like-a-field"])
def test_ops_names_the_index_keeps_for_itself(datafile, library, files, match):
    made = MakeOps(datafile(library(files)))
    with pytest.raises(ValueError, match=match):
        made.make()


def test_ops_clash_in_a_token_directory_whose_name_is_not_utf8_names_it(datafile, library):
    # the directory's bytes are not UTF-8: Python names it with a lone surrogate ("os\udcff")
    token = os.fsdecode(b"os\xff")
    root = library({token + "/__init__.py": TOKEN, token + "/tokens.py": "class T:\n    pass\n"})
    made = MakeOps(datafile(root))
    with pytest.raises(ValueError) as err:
        made.make()
    assert str(err.value) == ("cannot record 'T' of module %s.%s.tokens under the tokens [%r]: the index keeps "
                              "its own 'tokens' under the module's stem" % (root, token, token))


def test_ops_unsupported_style_keeps_the_fields_before_the_link(datafile, library):
    root = library({"os1/__init__.py": TOKEN, "os1/f.py": "class F:\n    'Doc.'\n"})
    made = MakeOps(datafile(root, style="GitHub"))
    with pytest.raises(ValueError, match="'GitHub'"):
        made.make()
    assert made.output["f"]["os1"] == {"module_name": "f", "doc": "Doc.", "uid": "f", "class_name": "F"}


def test_clean_index_takes_only_stages_stages(datafile, library):
    root = library({
        "stages.py": "def top(device):\n    pass\n",
        "stages/__init__.py": "",
        "stages/stages.py": "def connect(device):\n    'Connect.'\n",
        "stages/extra.py": "def extra(device):\n    pass\n",
        "stages/os1/__init__.py": TOKEN,
        "stages/os1/stages.py": "def connect(device):\n    'Connect os1.'\n",
    })
    made = MakeClean(datafile(root, style="bitbucket", link="L/"))
    made.output["extend_info"] = []
    made.make()
    assert made.output == {
        "tokens": ["os1", "com"],
        "extend_info": [],
        "connect": {
            "com": {"module_name": "stages.stages", "doc": "Connect.", "uid": "connect",
                    "url": "L/%s/stages/stages.py#1" % root},
            "os1": {"module_name": "stages.stages", "doc": "Connect os1.", "uid": "connect",
                    "url": "L/%s/stages/os1/stages.py#1" % root},
        },
    }


def test_clean_builder_is_the_api_builder_with_its_own_records(tmp_path):
    path = tmp_path / "d.yaml"
    path.write_text("other: 1\n")
    made = MakeClean(datafile=str(path))
    assert (made.datafile, made.output) == ({"other": 1}, {"tokens": []})
    assert MakeClean.__mro__[1].__name__ == "MakeApis"
    assert MakeOps.IGNORE_DIR == [".git", "__pycache__", "template", "tests", "utils"]


def test_failing_module_is_named_and_ends_the_build(datafile, library, tmp_path):
    from pelorin.json.indexwrite import _worker
    root = library({"os1/__init__.py": TOKEN, "os1/a.py": "class A:\n    pass\n",
                    "os1/broken.py": "raise RuntimeError('broken module')\n"})
    index = tmp_path / "ops.json"
    index.write_text("previous")
    with pytest.raises(RuntimeError, match="broken module") as caught:
        _worker((MakeOps(datafile(root)), str(index)))
    assert caught.value.__notes__ == ["while importing the plug-in module '%s.os1.broken' for the index" % root]
    assert index.read_text() == "previous"
