import pickle

import pytest

from olvane.datastructures.logic import Or
from pelorin.conf.base.config import CliConfig
from pelorin.conf.base.exceptions import LoopbackConnectionTypeError, SingleLoopbackConnectionError
from pelorin.conf.base.utils import IPv4InterfaceCache, IPv6InterfaceCache, MACCache, QDict, R, organize


def test_qdict_is_a_dict_that_keeps_its_type():
    q = QDict({"a": {"b": 1}})
    assert isinstance(q, dict) and q == {"a": {"b": 1}}
    assert type(q.copy()) is QDict and type(pickle.loads(pickle.dumps(q))) is QDict


@pytest.mark.parametrize("cache,address,same", [
    (IPv4InterfaceCache(), "10.0.0.1/24", "10.0.0.1/24"),
    (IPv6InterfaceCache(), "2001:db8::1/64", "2001:DB8:0::1/64"),
    (MACCache(), "aabb.cc00.0102", "AA:BB:CC:00:01:02"),
], ids=["ipv4", "ipv6", "mac"])
def test_address_caches(cache, address, same):
    owner, other = object(), object()
    cache.reserve(address, owner)
    assert same in cache and cache.owner(same) is owner and len(cache) == 1
    with pytest.raises(ValueError, match="already used"):
        cache.reserve(same, other)
    cache.release(same)
    assert address not in cache


def test_caches_reject_bad_addresses():
    with pytest.raises(ValueError):
        IPv4InterfaceCache().reserve("10.0.0.300/24")
    with pytest.raises(ValueError):
        MACCache().reserve("aa:bb")
    assert "nonsense" not in IPv4InterfaceCache()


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
