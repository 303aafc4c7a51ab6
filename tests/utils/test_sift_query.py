"""Sift: queries written as text."""

import pytest

from pelorin.utils import Sift

D = {
    "intf": {
        "Ethernet1/1": {"status": "up", "mtu": 1500, "ip": "10.1.1.1"},
        "Ethernet1/2": {"status": "down", "mtu": 9000, "ip": "10.1.1.2"},
    },
    "a;b": {"x": 1},
}


def run(query, output=D):
    return Sift.str_to_sift_query(output, query)


# --- cutting --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "query, calls",
    [
        ("contains('a').get_values('b')", ["contains('a')", "get_values('b')"]),
        ("contains('a');get_values('b')", ["contains('a')", "get_values('b')"]),
        ("", [""]),
        ("contains('a');", ["contains('a')", ""]),
        ("contains('10.1.1.1')", ["contains('10.1.1.1')"]),
        ("contains('a')._contains('b')", ["contains('a')._contains('b')"]),
        ("contains('a').1", ["contains('a').1"]),
        (".contains('a')", [".contains('a')"]),
        ("contains('a;b')", ["contains('a;b')"]),
        ('contains("a;b").raw("x")', ['contains("a;b")', 'raw("x")']),
        ("contains('(eth|lo).x', regex=True)", ["contains('(eth|lo).x', regex=True)"]),
        ("contains('it\\'s;x')", ["contains('it\\'s;x')"]),
        ("contains('''a;b''')", ["contains('''a;b''')"]),
        (5, ["5"]),
        (["contains('a')"], []),
        (("contains('a')",), []),
    ],
    ids=["dot", "semicolon", "empty", "trailing-semicolon", "dots-in-argument", "dot-underscore",
         "dot-digit", "leading-dot", "quoted-semicolon", "double-quoted-semicolon", "quoted-dot",
         "escaped-quote", "triple-quoted", "number", "list", "tuple"],
)
def test_splitted_query_list(query, calls):
    assert Sift._splitted_query_list(query) == calls


# --- checking -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "query, valid",
    [
        ("contains('Ethernet1/1')", True),
        ("contains('a').get_values('b')", True),
        ("contains('a', regex=True).not_contains('b').contains_key_value('k', 'v')", True),
        ("not_contains_key_value('k', 'v').value_operator('mtu', '>', 1).raw('x')", True),
        ("reconstruct( )", True),
        ("count( )", True),
        ("", False),
        ("count()", False),
        ("contains('a'", False),
        ("contains(('a')", True),
        ("select('a')", False),
        ("var('a')", False),
        ("paths('a')", False),
        ("_contains('a')", False),
        ("__init__('a')", False),
        ("_escape_special_chars('a', 'b')", False),
        ("contains('a')._contains('b')", False),
        ("contains('a').__class__('b')", False),
        ("contains('a;b')", True),
        ("contains('a');", False),
        (["contains('a')"], False),
        ("contains('a'); get_values('b')", False),
    ],
    ids=["one-call", "chain", "long-chain", "other-operations", "blank-arguments", "count", "empty",
         "no-arguments", "unclosed", "unbalanced-but-matching", "unknown", "object-attribute", "store",
         "private", "special", "private-helper", "chained-private", "chained-special",
         "quoted-semicolon", "trailing-semicolon", "list", "blank-after-semicolon"],
)
def test_query_validator(query, valid):
    assert Sift.query_validator(query) is valid


# --- applying -------------------------------------------------------------------------------


def test_single_call_returns_the_reconstructed_rows():
    assert run("contains('Ethernet1/1')") == {"intf": {"Ethernet1/1": D["intf"]["Ethernet1/1"]}}


@pytest.mark.parametrize(
    "query, expected",
    [
        ("contains('up', level=2).get_values('mtu')", [1500]),
        ("contains('up', level=2);get_values('mtu')", [1500]),
        ("contains('down', level=-1).get_values('ip', 0)", "10.1.1.2"),
        ("contains('10.1.1.1').get_values('ip')", ["10.1.1.1"]),
        ("contains('.*', regex=True).count( )", 7),
        ("value_operator('mtu', '>', 2000).get_values('[1]')", ["Ethernet1/2"]),
        ("contains('a;b').get_values('x')", [1]),
        ("contains_key_value('status', 'up').reconstruct( )", {"intf": {"Ethernet1/1": {"status": "up"}}}),
        ("not_contains('intf').get_values('[0]')", ["a;b"]),
        ("contains('a')xyz", {}),
        ("contains('status').", {"intf": {"Ethernet1/1": {"status": "up"}, "Ethernet1/2": {"status": "down"}}}),
        ("contains(\n'up'\n)", {"intf": {"Ethernet1/1": {"status": "up"}}}),
        ("contains('up')\nget_values('mtu')", {"intf": {"Ethernet1/1": {"status": "up"}}}),
        ("contains(-1).count( )", 0),
    ],
    ids=["chain", "semicolon", "index", "dots-in-argument", "blank-arguments", "operator",
         "quoted-semicolon", "key-value", "position", "text-after-call", "trailing-dot", "multi-line",
         "second-line-ignored", "signed-number"],
)
def test_apply(query, expected):
    assert run(query) == expected


def test_list_of_calls_returns_the_whole_dictionary():
    assert run(["contains('up')"]) == D


def test_quoted_dot_is_one_argument():
    data = {"eth0.x": 1, "lo.x": 2, "ethx": 3}
    assert run("contains('(eth0|lo).x', regex=True).count( )", data) == 2


def test_does_not_change_the_output():
    before = repr(D)
    run("contains('up').get_values('mtu')")
    assert repr(D) == before


@pytest.mark.parametrize(
    "query, error",
    [
        ("", AttributeError),
        ("count()", AttributeError),
        ("contains('a'", AttributeError),
        ("contains(('a')", SyntaxError),
        ("contains('a'))", SyntaxError),
        ("select('a')", AttributeError),
        ("contains('a');", AttributeError),
        ("contains('a', regex=true)", ValueError),
        ("contains(open('/etc/hostname'))", ValueError),
        ("contains(*['a'])", ValueError),
        ("contains(**{'regex': True})", TypeError),
        ("contains(x for x in 'a')", ValueError),
        ("var('a')", AttributeError),
        ("_contains('a', 'b')", AttributeError),
        ("__init__({'a': 1})", AttributeError),
        ("contains('a')._contains('b')", AttributeError),
        ("contains('a').__class__('b')", AttributeError),
        ("contains('a') + get_values('b')", AttributeError),
        ("contains('up', level='x')", TypeError),
    ],
    ids=["empty", "no-arguments", "unclosed", "extra-open", "extra-close", "unknown", "trailing-semicolon",
         "lower-case-true", "code-call", "unpacked-positional", "unpacked-keywords", "generator", "object-attribute",
         "private", "special", "chained-private", "chained-special", "binary-expression",
         "operation-error"],
)
def test_apply_refuses(query, error):
    with pytest.raises(error):
        run(query)


def test_refused_private_call_runs_nothing(monkeypatch):
    calls = []
    original = Sift.contains

    def spy(self, *args, **kwargs):
        calls.append(args)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(Sift, "contains", spy)
    with pytest.raises(AttributeError):
        run("contains('a')._contains('b')")
    assert calls == []


def test_unknown_call_fails_after_earlier_calls_ran():
    with pytest.raises(AttributeError):
        run("contains('up').select('a')")


def test_non_query_result_cannot_be_chained():
    with pytest.raises(Exception, match=r"^The output of the previous function does not provide the appropriate "
                                        r"input for the next function ==> get_values$"):
        run("get_values('mtu').contains('b')")


def test_non_query_result_is_returned_unchanged():
    assert run("contains('up').get_values('status')") == ["up"]
    assert run("contains('up').count( )") == 1


def test_bad_output():
    with pytest.raises(Exception, match="^Issue creating filtering object, as the output is not as expected, ") as info:
        run("contains('a')", output=5)
    assert isinstance(info.value.__context__, TypeError)
    with pytest.raises(Exception, match="^Issue creating filtering object"):
        run("", output=[1])


def test_empty_output_gives_an_empty_result():
    assert run("contains('a')", output={}) == {}
    assert run("get_values('a')", output=None) == []


def test_query_validator_answers_for_arguments_too_deep_for_the_parser():
    query = "contains(%s)" % "+".join(["1"] * 200000)
    assert Sift.query_validator(query) is True
    with pytest.raises((RecursionError, MemoryError)):
        Sift.str_to_sift_query({"a": 1}, query)


def test_output_nested_too_deep_lets_the_recursion_error_through():
    deep = {}
    for _ in range(100000):
        deep = {"k": deep}
    with pytest.raises(RecursionError) as info:
        run("contains('k')", output=deep)
    assert type(info.value) is RecursionError
