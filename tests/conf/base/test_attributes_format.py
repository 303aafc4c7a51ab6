"""Restricted formatting of configuration lines."""
import warnings

import pytest

import test_attributes_fakes  # noqa: F401
from pelorin.conf.base.attributes import AttributesHelper, UnsupportedAttributeWarning


class Vrf(object):
    def __init__(self):
        self.name = 'blue'
        self.description = 'a vrf'
        self.mtu = 1500
        self.shutdown = True


def helper(selection='description'):
    return AttributesHelper(Vrf(), selection)


@pytest.mark.parametrize('fmt, kwargs, expected', [
    pytest.param('vrf context {name}', {}, '', id='not-allowed'),
    pytest.param('vrf context {name}', {'force': True}, 'vrf context blue', id='forced'),
    pytest.param('description {description}', {}, 'description a vrf', id='allowed'),
    pytest.param('my arg {my_arg}', {'my_arg': 123}, 'my arg 123', id='keyword'),
    pytest.param('my arg 0x{my_arg:08x}', {'my_arg': 123}, 'my arg 0x0000007b', id='keyword-format'),
    pytest.param('{name}', {'name': None}, 'None', id='keyword-none'),
    pytest.param('{0} {description}', None, 'x a vrf', id='positional'),
    pytest.param('{name} {description}', {'force': True, 'force_name': False}, '', id='per-field-wins'),
    pytest.param('{description} {mtu}', {'force': True, 'transform': str.upper, 'transform_mtu': None},
                 'A VRF 1500', id='transform-per-field-none'),
    pytest.param('{description}', {'transform': str.upper, 'description': 'kw'}, 'kw', id='keywords-untransformed'),
    pytest.param('{zz}', {'default': 'dflt'}, '', id='default-no-bypass'),
    pytest.param('{zz}', {'default_zz': 'dflt', 'force': True}, 'dflt', id='per-field-default'),
    pytest.param('{description:>{mtu}}', {}, '', id='nested-field-refused'),
    pytest.param('{description.upper}', {}, '', id='attribute-part-unchecked'),
    pytest.param('no fields {{}}', {}, 'no fields {}', id='no-fields'),
    pytest.param('', {}, '', id='empty'),
])
def test_format(fmt, kwargs, expected):
    if kwargs is None:
        assert helper().format(fmt, 'x') == expected
    else:
        result = helper().format(fmt, **kwargs)
        if fmt == '{description.upper}':
            assert result.startswith('<built-in method upper')
        else:
            assert result == expected


def test_value_none_after_change():
    h = helper()
    h.obj.description = None
    assert h.format('description {description}') == ''


def test_mapping_transform():
    h = helper(['shutdown'])
    assert h.format('{shutdown}', transform={True: 'shutdown'}) == 'shutdown'
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        assert h.format('{shutdown}', transform={False: 'no shutdown'}) == ''
        assert h.format('{shutdown}', transform={True: None}) == ''
    assert len(caught) == 1
    assert caught[0].category is UnsupportedAttributeWarning
    assert str(caught[0].message) == 'shutdown = True: True'


def test_failing_transforms():
    h = helper(['mtu'])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        assert h.format('mtu {mtu}', transform='text') == ''
        assert h.format('mtu {x}', x=1, transform='text') == 'mtu 1'

        def bad(v):
            raise ValueError('too big')

        assert h.format('mtu {mtu}', transform=bad) == ''
    assert [str(w.message) for w in caught] == ["mtu = 1500: 'str' object is not callable", 'mtu = 1500: too big']
    with pytest.raises(KeyError):
        h.format('mtu {mtu}', transform=lambda v: {}[v])


def test_errors_propagate():
    with pytest.raises(IndexError):
        helper().format('{0}')
    with pytest.raises(ValueError):
        helper().format('{description')
    with pytest.raises(ValueError):
        helper(['mtu']).format('{mtu:q}')


def test_format_dict_and_list():
    h = helper([['name', 'description']])
    assert h.format_dict({'{name}': '{description}', 'k': 'v'}) == {'blue': 'a vrf', 'k': 'v'}
    assert h.format_dict({'{name}': '{mtu}'}) == {}
    assert h.format_dict({}) == {}
    assert h.format_dict({'a': 'x', 'b': 'y'}) == {'a': 'x', 'b': 'y'}
    assert h.format_list(['{name}', 'static']) == ['blue', 'static']
    assert h.format_list(['{name}', '{mtu}']) == []
    assert h.format_list(iter([])) == []


def test_format_dict_key_before_item():
    h = helper(['mtu'])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        h.format_dict({'{mtu}': '{mtu}'}, transform_mtu={})
    assert len(caught) == 1


def test_warning_filters_see_category():
    h = helper(['mtu'])
    with warnings.catch_warnings():
        warnings.simplefilter('error', UserWarning)
        with pytest.raises(UnsupportedAttributeWarning):
            h.format('{mtu}', transform={})


def test_subclass_formatter_is_used():
    class Loud(AttributesHelper):
        class Formatter(AttributesHelper.Formatter):
            def get_value(self, key, args, kwargs):
                return str(super().get_value(key, args, kwargs)).upper()

    assert Loud(Vrf()).format('{name}') == 'BLUE'


class _ListPairs(dict):
    """A mapping whose items() gives [key, value] lists."""

    def items(self):
        return [list(pair) for pair in dict.items(self)]


@pytest.mark.parametrize('given, expected', [
    (_ListPairs({'{name}': '{description}'}), {'blue': 'a vrf'}),
    (_ListPairs({'{name}': '{mtu}'}), {}),
])
def test_format_dict_takes_any_pairs(given, expected):
    assert helper([['name', 'description']]).format_dict(given) == expected


def test_format_dict_refuses_entries_that_are_not_pairs():
    class Triples(dict):
        def items(self):
            return [(1, 2, 3)]

    with pytest.raises(ValueError, match='too many values to unpack'):
        helper().format_dict(Triples())
