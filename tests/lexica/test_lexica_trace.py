"""Key-usage tracing through Lexica.parse, the tracer property and the two processors."""
import collections
import logging
import pprint

import pytest

from olvane.log.utils import banner
from pelorin.lexica import Lexica, enable_key_usage_trace, log_key_usage_trace
from pelorin.lexica._lexica import classproperty
from pelorin.lexica.util.keyledger import KeyLedger


class ShowTraced(Lexica):
    schema = {"a": {"aa": str}, "b": list, "d": int}

    def cli(self, **kwargs):
        return {"a": {"aa": "xxx"}, "b": [{"c": 1}], "d": 5}


class ShowNothing(Lexica):
    def cli(self, **kwargs):
        return self.value


NAME = __name__ + ".ShowTraced"


@pytest.fixture
def tracing():
    before = Lexica.key_traceable
    enable_key_usage_trace(None)
    yield
    Lexica.key_traceable = before


def test_switch_off_returns_plain_dict():
    assert type(ShowTraced(None).parse()) is dict


def test_switch_on_returns_a_ledger_and_records_reads(tracing):
    p = ShowTraced(None)
    out = p.parse()
    assert isinstance(out, KeyLedger) and type(p.parsed_output) is dict
    assert out.dictname == NAME
    out["a"]["aa"]
    assert ("a", "aa") in Lexica.tracer[NAME]
    p.parse()["d"]
    assert {("a", "aa"), ("d",)} <= Lexica.tracer[NAME]


def test_selected_output_is_traced(tracing):
    out = ShowTraced(None).parse(selected_keys=[["d"]])
    assert isinstance(out, KeyLedger) and out == {"d": 5}


def test_switch_on_a_subclass_does_nothing():
    class Local(ShowTraced):
        key_traceable = True

    assert type(Local(None).parse()) is dict


@pytest.mark.parametrize("value", [None, []], ids=["none", "empty-list"])
def test_non_dict_output_is_not_converted(tracing, value):
    assert ShowNothing(None, value=value).parse() is value


def test_empty_mapping_output_is_converted(tracing):
    # Anything with `items` converts, as a dictionary does; only output that cannot is left alone.
    out = ShowNothing(None, value=collections.UserDict()).parse()
    assert type(out) is KeyLedger and out == {} and out.dictname == __name__ + ".ShowNothing"


def test_same_class_name_in_two_modules_gets_two_entries(tracing):
    Other = type("ShowTraced", (ShowTraced,), {"__module__": "elsewhere.show"})
    Other(None).parse()
    ShowTraced(None).parse()
    assert "elsewhere.show.ShowTraced" in Lexica.tracer and NAME in Lexica.tracer


def test_tracer_is_the_ledger_record_itself():
    assert Lexica.tracer is KeyLedger.tracer
    assert ShowTraced(None).tracer is KeyLedger.tracer
    with pytest.raises(AttributeError):
        ShowTraced(None).tracer = {}


def test_classproperty_reads_on_the_class():
    class Thing:
        @classproperty
        @classmethod
        def kind(cls):
            return cls.__name__

    class Sub(Thing):
        pass

    assert Thing.kind == "Thing" and Sub().kind == "Sub"
    assert classproperty.__doc__ == " decorator class to access the class property"
    assert issubclass(classproperty, property)


def test_processors(caplog):
    before = Lexica.key_traceable
    try:
        assert enable_key_usage_trace(section="s") is None
        assert Lexica.key_traceable is True
    finally:
        Lexica.key_traceable = before
    with caplog.at_level(logging.INFO, logger="pelorin.lexica._lexica"):
        assert log_key_usage_trace("s") is None
    messages = [r.getMessage() for r in caplog.records if r.name == "pelorin.lexica._lexica"]
    assert messages == [banner("Lexica Key Usage"), pprint.pformat(Lexica.tracer)]
    with pytest.raises(TypeError):
        enable_key_usage_trace()
