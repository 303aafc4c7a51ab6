import sys
import types

import pytest

from pelorin.abstract.token import AbstractToken, TokenChain


def token_module(name):
    module = types.ModuleType(name)
    module.__abstract_token = AbstractToken(name)
    return module


@pytest.mark.parametrize("modulename", ["pkg.lib.moraine", "moraine"], ids=["dotted", "bare"])
def test_token_name_is_last_part(modulename):
    token = AbstractToken(modulename)
    assert token.name == "moraine"
    assert token.modulename == modulename


def test_token_module_is_read_from_module_table(monkeypatch):
    module = types.ModuleType("tok_mod_x")
    monkeypatch.setitem(sys.modules, "tok_mod_x", module)
    token = AbstractToken(modulename="tok_mod_x")
    assert token.module is module
    monkeypatch.setitem(sys.modules, "tok_mod_x", types.ModuleType("tok_mod_x"))
    assert token.module is not module  # worked out on every read


def test_token_module_not_loaded_raises_key_error():
    with pytest.raises(KeyError, match="no_such_token_module"):
        AbstractToken("no_such_token_module").module


def test_token_needs_text():
    with pytest.raises(AttributeError):
        AbstractToken(types.ModuleType("x"))


def test_tokens_compare_by_identity():
    assert AbstractToken("a.b") != AbstractToken("a.b")


def test_nested_tracking_pushes_and_pops():
    chain = TokenChain()
    moraine, edge = token_module("lib.moraine"), token_module("lib.moraine.edge")
    with chain.track(moraine) as bound:
        assert bound is chain
        with chain.track(edge):
            assert str(chain) == "('moraine', 'edge')"
            assert chain.to_tuple() == ("moraine", "edge")
        assert str(chain) == "('moraine',)"
    assert str(chain) == repr(chain) == "()"
    assert chain.to_tuple() == ()


@pytest.mark.parametrize("value", ["absent", None], ids=["no-variable", "none"])
def test_tracking_module_without_token_changes_nothing(value):
    module = types.ModuleType("plain")
    if value is None:
        module.__abstract_token = None
    chain = TokenChain()
    with chain.track(token_module("lib.moraine")):
        with chain.track(module) as bound:
            assert bound is chain
            assert chain.to_tuple() == ("moraine",)
        assert chain.to_tuple() == ("moraine",)


def test_exception_in_block_keeps_token_and_passes_unchanged():
    chain = TokenChain()
    error = RuntimeError("boom")
    with pytest.raises(RuntimeError) as caught:
        with chain.track(token_module("lib.moraine")):
            raise error
    assert caught.value is error
    assert chain.to_tuple() == ("moraine",)


def test_error_reading_token_propagates_at_entry():
    class Odd:
        @property
        def __abstract_token(self):
            raise ValueError("bad")

    Odd.__abstract_token = Odd._Odd__abstract_token
    chain = TokenChain()
    with pytest.raises(ValueError, match="bad"):
        with chain.track(Odd()):
            pass
    assert chain.to_tuple() == ()


def test_membership_by_name_and_by_object():
    chain = TokenChain()
    module = token_module("lib.moraine")
    with chain.track(module):
        assert "moraine" in chain
        assert module.__abstract_token in chain
        assert AbstractToken("other.moraine") not in chain
        assert "edge" not in chain
    assert list(chain) == []


def test_iteration_yields_tokens_in_order():
    first, second = AbstractToken("a.x"), AbstractToken("a.x.y")
    assert list(TokenChain([first, second])) == [first, second]


def test_chain_keeps_callers_non_empty_list():
    base = [AbstractToken("a.x")]
    chain = TokenChain(base)
    with chain.track(token_module("a.x.y")):
        assert [t.name for t in base] == ["x", "y"]
    empty = []
    chain = TokenChain(chain=empty)
    with chain.track(token_module("a.z")):
        assert empty == []
        assert chain.to_tuple() == ("z",)


def test_copy_is_independent_and_shares_tokens():
    class MyChain(TokenChain):
        pass

    chain = MyChain([AbstractToken("a.x")])
    copied = chain.copy()
    assert type(copied) is MyChain
    assert list(copied)[0] is list(chain)[0]
    with copied.track(token_module("a.x.y")):
        assert chain.to_tuple() == ("x",)
        assert copied.to_tuple() == ("x", "y")
    empty = TokenChain()
    assert empty.copy()._chain is not empty._chain


def test_empty_chain_is_true():
    assert TokenChain()


def test_names_read_from_elements():
    chain = TokenChain([object()])
    with pytest.raises(AttributeError):
        chain.to_tuple()
    with pytest.raises(AttributeError):
        "x" in chain
