import pickle

import pytest

from olvane.datastructures.logic import Or
from pelorin.conf.base.config import CliConfig
from pelorin.conf.base.exceptions import LoopbackConnectionTypeError, SingleLoopbackConnectionError
from pelorin.conf.base.utils import QDict, R, organize


def test_qdict_is_a_dict_that_keeps_its_type():
    q = QDict({"a": {"b": 1}})
    assert isinstance(q, dict) and q == {"a": {"b": 1}}
    assert type(q.copy()) is QDict and type(pickle.loads(pickle.dumps(q))) is QDict


class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def test_requirement_filters_callables_and_chains():
    dev = Obj(name="R1", os="moraine")
    intf = Obj(name="Gi1", device=dev)
    assert R(name="Gi1", device__os="moraine")(intf)
    assert R(name=Or("Gi", "Te"))(intf)
    assert not R(device__os="linux")(intf)
    assert not R(device__missing=1)(intf)
    assert R(lambda o: o.name.startswith("G"))(intf)


def test_organize_sorts_when_it_can():
    assert organize({3, 1, 2}) == [1, 2, 3]
    mixed = [1, "a"]
    assert organize(mixed) == mixed


def test_cli_config_text_form():
    cfg = CliConfig(cli_config=["interface Gi1", " shutdown"])
    assert str(cfg) == "interface Gi1\n shutdown" and cfg.splitlines() == ["interface Gi1", " shutdown"]
    assert cfg == "interface Gi1\n shutdown" and not CliConfig()
    with pytest.raises(ValueError, match="no device"):
        cfg.apply()


def test_loopback_errors_have_texts_without_arguments():
    assert "loopback" in str(LoopbackConnectionTypeError()).lower()
    assert "loopback" in str(SingleLoopbackConnectionError()).lower()
