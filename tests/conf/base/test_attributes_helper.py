"""Attribute selection: requested selections, value and namespace access, sequence and mapping walks."""
import collections
import logging
import re

import pytest

from test_attributes_fakes import FakeFeature, make_testbed
from pelorin.conf.base import attributes
from pelorin.conf.base.attributes import (AttributesHelper, AttributesHelper2, AttributesInheriter,
                                          DeviceSubAttributes, SubAttributes, SubAttributesDict)


class Obj(object):
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def __repr__(self):
        return 'Obj'


def source():
    return Obj(a1=1, a2=2, aN=None, b=Obj(b1=1, b2=2, bN=None))


@pytest.mark.parametrize('requested, selection', [
    pytest.param(None, None, id='wildcard'),
    pytest.param('a1', {'a1': None}, id='text'),
    pytest.param('b__b1', {'b': 'b1'}, id='text-path'),
    pytest.param('b__c__d', {'b': 'c__d'}, id='splits-once'),
    pytest.param('b__', {'b': ''}, id='trailing-split'),
    pytest.param([], {}, id='empty-sequence'),
    pytest.param([[]], {}, id='empty-first-level'),
    pytest.param(['a'], {'a': None}, id='one-level'),
    pytest.param([['a', 'b'], 'c', 'd'], {'a': ['c', 'd'], 'b': ['c', 'd']}, id='levels-list'),
    pytest.param((('a', 'a'), 'c'), {'a': ('c',)}, id='levels-tuple'),
    pytest.param(['x__y'], {'x__y': None}, id='sequence-text-not-split'),
    pytest.param({'k__j': 1}, {'k__j': 1}, id='mapping-key-not-split'),
    pytest.param(5, {5: None}, id='other-object'),
])
def test_normalisation(requested, selection):
    h = AttributesHelper(None, requested)
    assert h.attributes == selection
    assert h.iswildcard is (selection is None)


def test_star_default():
    requested = {'a': 1, '*': 'dflt'}
    h = AttributesHelper(None, requested)
    assert isinstance(h.attributes, collections.defaultdict) and '*' not in h.attributes
    assert h.attributes['zz'] == 'dflt' and '*' in requested
    star = AttributesHelper(None, '*')
    assert dict(star.attributes) == {} and star.attributes['q'] is None and not star.iswildcard
    assert AttributesHelper(None, ['*']).attributes.default_factory() is None


def test_mapping_copied_values_shared():
    sub = ['shared']
    requested = collections.OrderedDict([('a', sub)])
    h = AttributesHelper(None, requested)
    requested['b'] = 1
    assert type(h.attributes) is collections.OrderedDict and list(h.attributes) == ['a']
    assert h.attributes['a'] is sub


def test_helper_form():
    o, other = Obj(), Obj()
    base = AttributesHelper(o, 'a')
    assert AttributesHelper(o, base).attributes == {'a': None}
    assert AttributesHelper(o, AttributesHelper(None, 'x')).attributes == {'x': None}
    assert AttributesHelper(o, AttributesHelper(o)).iswildcard
    with pytest.raises(ValueError) as exc:
        AttributesHelper(other, base)
    assert str(exc.value) == 'Instantiating AttributesHelper for a different object!'
    assert AttributesHelper2(other, base).attributes == {'a': None}
    with pytest.raises(TypeError):
        AttributesHelper(o, {1, 2})


def test_equality_repr_hash():
    o = Obj()
    assert AttributesHelper(o, 'a') == AttributesHelper2(o, ['a'])
    assert AttributesHelper(o, 'a') != AttributesHelper(Obj(), 'a')
    assert AttributesHelper(o, {'a': None, '*': 1}) == AttributesHelper(o, 'a')
    assert (AttributesHelper(o) == 5) is False
    with pytest.raises(TypeError):
        hash(AttributesHelper(o))
    assert repr(AttributesHelper(o)) == 'AttributesHelper(obj=Obj, attributes=None)'


@pytest.mark.parametrize('requested, name, kwargs, expected', [
    pytest.param(None, 'a1', {}, 1, id='wildcard'),
    pytest.param(None, 'aN', {}, None, id='none-value'),
    pytest.param(None, 'zz', {}, None, id='missing'),
    pytest.param('a1', 'a2', {}, None, id='not-allowed'),
    pytest.param('a1', 'a2', {'force': True}, 2, id='forced'),
    pytest.param('a1', 'a2', {'force': 1}, 2, id='forced-truthy'),
    pytest.param('a1', 'a2', {'force': None}, None, id='force-none'),
    pytest.param(None, 'aN', {'default': 0}, 0, id='default-for-none'),
    pytest.param(None, 'zz', {'default': 0}, 0, id='default-for-missing'),
    pytest.param('a1', 'a2', {'default': 5}, None, id='default-no-bypass'),
    pytest.param({'*': None}, 'a1', {}, None, id='star-no-pass'),
])
def test_value(requested, name, kwargs, expected):
    assert AttributesHelper(source(), requested).value(name, **kwargs) == expected


def test_value_generator_default_none_yields_once():
    assert list(AttributesHelper(source()).value_generator('aN', default=None)) == [None]
    assert list(AttributesHelper(source()).value_generator('aN')) == []


def inherit_pair():
    parent = Obj(x='inherited', n=None)
    child = AttributesInheriter(parent=parent)
    child.own = 'own'
    return child


@pytest.mark.parametrize('name, inherited, kwargs, expected', [
    pytest.param('x', None, {}, ['inherited'], id='inherited-no-filter'),
    pytest.param('x', True, {}, ['inherited'], id='inherited-true'),
    pytest.param('x', False, {}, [], id='inherited-false'),
    pytest.param('own', False, {}, ['own'], id='own-false'),
    pytest.param('own', True, {}, [], id='own-true'),
    pytest.param('x', 1, {}, [], id='non-bool-filter'),
    pytest.param('zz', False, {'default': 0}, [0], id='missing-not-filtered'),
    pytest.param('n', False, {'default': 0}, [], id='inherited-none'),
])
def test_inherited_filter(name, inherited, kwargs, expected):
    h = AttributesHelper(inherit_pair())
    assert list(h.value_generator(name, inherited=inherited, **kwargs)) == expected


def test_inherited_filter_needs_isinherited():
    h = AttributesHelper(source())
    with pytest.raises(AttributeError):
        h.value('a1', inherited=True)
    assert h.value('zz', inherited=True, default=3) == 3


def test_properties_evaluated_only_when_allowed():
    calls = []

    class P(object):
        @property
        def p(self):
            calls.append(1)
            return 1

        @property
        def gone(self):
            raise AttributeError('gone')

        @property
        def bad(self):
            raise KeyError('bad')

    h = AttributesHelper(P(), [['gone', 'bad']])
    assert h.value('p') is None and calls == []
    assert h.value('gone') is None
    with pytest.raises(KeyError):
        h.value('bad')


def test_namespace():
    s = source()
    ns, child = AttributesHelper(s).namespace('b')
    assert ns is s.b and child.iswildcard and child.value('b1') == 1
    assert AttributesHelper(s, 'a1').namespace('b') == (None, None)
    ns, child = AttributesHelper(s, 'a1').namespace('b', force=True)
    assert ns is s.b and child.iswildcard
    ns, child = AttributesHelper(s, 'b__b1').namespace('b')
    assert child.value('b1') == 1 and child.value('b2') is None
    assert type(child) is AttributesHelper
    ns, child = AttributesHelper2(s, 'b').namespace('b')
    assert type(child) is AttributesHelper


class Yielding(AttributesHelper):
    """A helper whose generators yield what it is given, whatever its shape."""

    given = None

    def namespace_generator(self, *args, **kwargs):
        yield self.given

    def mapping_items(self, *args, **kwargs):
        yield self.given


@pytest.mark.parametrize('given, error, text', [
    pytest.param((1, 2, 3), ValueError, 'too many values to unpack (expected 2)', id='too-many'),
    pytest.param([1], ValueError, 'not enough values to unpack (expected 2, got 1)', id='not-enough'),
    pytest.param(7, TypeError, 'cannot unpack non-iterable int object', id='not-iterable'),
])
def test_namespace_unpacks_what_its_generator_yields_as_python_does(given, error, text):
    h = Yielding(source())
    h.given = given
    with pytest.raises(error) as raised:
        h.namespace('b')
    assert str(raised.value) == text


@pytest.mark.parametrize('projection', ['mapping_keys', 'mapping_values'])
@pytest.mark.parametrize('given, error, text', [
    pytest.param((1, 2), ValueError, 'not enough values to unpack (expected 3, got 2)', id='not-enough'),
    pytest.param('abcd', ValueError, 'too many values to unpack (expected 3)', id='too-many'),
    pytest.param(None, TypeError, 'cannot unpack non-iterable NoneType object', id='not-iterable'),
])
def test_mapping_projections_unpack_each_item_as_python_does(projection, given, error, text):
    h = Yielding(source())
    h.given = given
    with pytest.raises(error) as raised:
        next(getattr(h, projection)('m'))
    assert str(raised.value) == text
    h.given = ('k', 'v', None)
    assert next(getattr(h, projection)('m')) == (('k' if projection == 'mapping_keys' else 'v'), None)


def test_generators_are_lazy_and_log(caplog):
    h = AttributesHelper(source(), 'a1')
    with caplog.at_level(logging.DEBUG, logger='pelorin.conf.base.attributes'):
        h.value_generator('a1')
        h.namespace_generator('b')
        assert caplog.records == []
        h.namespace('b')
    assert [r.getMessage() for r in caplog.records] == [
        "namespace(name='b', force=False, inherited=None)",
        "namespace_generator(name='b', force=False, inherited=None)",
        "value_generator(name='b', force=False, default=%r,                   inherited=None)"
        % attributes._marker,
    ]
    assert all(r.levelno == logging.DEBUG for r in caplog.records)


def seq_obj(values):
    return Obj(evis=values)


def walk(helper, *args, **kwargs):
    return [(item, child.attributes) for item, child in helper.sequence_values(*args, **kwargs)]


@pytest.mark.parametrize('requested, kwargs, expected', [
    pytest.param(None, {}, [(3, None), (1, None), (2, None), (1, None)], id='wildcard'),
    pytest.param('evis', {}, [(3, None), (1, None), (2, None), (1, None)], id='attr-wildcard'),
    pytest.param(None, {'values': [1, 2, 9]}, [(1, None), (2, None), (1, None)], id='values'),
    pytest.param(None, {'values': [1, 2, 9], 'sort': True}, [(1, None), (1, None), (2, None)], id='values-sorted'),
    pytest.param(None, {'values': []}, [], id='values-empty'),
    pytest.param(None, {'sort': None}, [(1, None), (1, None), (2, None), (3, None)], id='sort-none'),
    pytest.param(None, {'sort': 0}, [(3, None), (1, None), (2, None), (1, None)], id='sort-zero'),
    pytest.param(None, {'sort': lambda v: -v}, [(3, None), (2, None), (1, None), (1, None)], id='sort-key'),
    pytest.param({'evis': {1: 'one'}}, {}, [(1, {'one': None}), (1, {'one': None})], id='item-selected'),
    pytest.param({'evis': {1: 'one', '*': 'rest'}}, {},
                 [(3, {'rest': None}), (1, {'one': None}), (2, {'rest': None}), (1, {'one': None})], id='star'),
    pytest.param('evis__1', {}, [], id='text-keys-no-cmp'),
    pytest.param('evis__1', {'cmp': lambda i, k: str(i) == k}, [(1, None), (1, None)], id='cmp'),
    pytest.param('a1', {}, [], id='container-not-allowed'),
    pytest.param('a1', {'force': True}, [(3, None), (1, None), (2, None), (1, None)], id='container-forced'),
])
def test_sequence_values(requested, kwargs, expected):
    assert walk(AttributesHelper(seq_obj([3, 1, 2, 1]), requested), 'evis', **kwargs) == expected


def test_sequence_values_edges():
    assert walk(AttributesHelper(seq_obj([1, 'a'])), 'evis', sort=True) == [(1, None), ('a', None)]
    assert [i for i, _ in AttributesHelper(seq_obj('ab')).sequence_values('evis')] == ['a', 'b']
    assert [i for i, _ in AttributesHelper(seq_obj({'k': 1})).sequence_values('evis')] == ['k']
    assert [i for i, _ in AttributesHelper(seq_obj(iter([1, 2]))).sequence_values('evis')] == [1, 2]
    with pytest.raises(ValueError) as exc:
        list(AttributesHelper(seq_obj(5)).sequence_values('evis'))
    assert str(exc.value) == 'attribute evis is not iterable: 5'
    with pytest.raises(TypeError):
        list(AttributesHelper(seq_obj([[1]]), {'evis': {1: None}}).sequence_values('evis'))
    container = [1, 2, 3]
    gen = AttributesHelper(seq_obj(container)).sequence_values('evis')
    next(gen)
    container.clear()
    assert [i for i, _ in gen] == [2, 3]

    def picky(item, key):
        if item == 2:
            raise RuntimeError('no')
        return True

    h = AttributesHelper(seq_obj([1, 2, 3]), {'evis': {'k': 'sub'}})
    assert walk(h, 'evis', cmp=picky) == [(1, {'sub': None}), (3, {'sub': None})]
    called = []
    h = AttributesHelper(seq_obj([1]), {'evis': {'*': None}})
    walk(h, 'evis', cmp=lambda i, k: called.append(1))
    assert called == []


def items(helper, *args, **kwargs):
    return [(k, v, c.attributes) for k, v, c in helper.mapping_items(*args, **kwargs)]


def test_mapping_items_basic():
    o = Obj(m={'b': 2, 'a': 1}, l=[1])
    assert items(AttributesHelper(o), 'm', sort=True) == [('a', 1, None), ('b', 2, None)]
    assert items(AttributesHelper(o), 'm', sort=None) == [('a', 1, None), ('b', 2, None)]
    assert sorted(items(AttributesHelper(o), 'm', sort=5)) == [('a', 1, None), ('b', 2, None)]
    assert items(AttributesHelper(o, 'x'), 'm') == []
    assert sorted(items(AttributesHelper(o, 'x'), 'm', force=True)) == [('a', 1, None), ('b', 2, None)]
    assert items(AttributesHelper(o), 'm', keys=['a', 'zz']) == [('a', 1, None)]
    assert items(AttributesHelper(o, {'m': {'a': 'sub'}}), 'm') == [('a', 1, {'sub': None})]
    assert sorted(items(AttributesHelper(o, {'m': {'a': 'sub', '*': 'rest'}}), 'm')) == [
        ('a', 1, {'sub': None}), ('b', 2, {'rest': None})]
    assert items(AttributesHelper(Obj(m={'k': None})), 'm') == [('k', None, None)]
    assert items(AttributesHelper(Obj(m={})), 'm') == []
    gen = AttributesHelper(o).mapping_items('l')
    with pytest.raises(ValueError) as exc:
        next(gen)
    assert str(exc.value) == 'attribute l is not a mapping: [1]'
    assert sorted(items(AttributesHelper(Obj(m={'a': 1, 'b': 2, 'c': 3})), 'm', keys='ab')) == [
        ('a', 1, None), ('b', 2, None)]


def test_mapping_projections_and_argument_errors():
    o = Obj(m={'a': 1})
    h = AttributesHelper(o)
    assert [(k, c.attributes) for k, c in h.mapping_keys('m')] == [('a', None)]
    assert [(v, c.attributes) for v, c in h.mapping_values('m')] == [(1, None)]
    with pytest.raises(TypeError):
        h.mapping_items('m', bogus=1)
    gen = h.mapping_keys('m', bogus=1)
    with pytest.raises(TypeError):
        next(gen)


class Dev(SubAttributes):
    pass


def feature_with_devices(*names):
    tb = make_testbed(*names)
    f = FakeFeature(testbed=tb)
    f.device_attr = SubAttributesDict(DeviceSubAttributes, f)
    return f, tb


def test_mapping_items_creates_requested_children():
    f, tb = feature_with_devices('R1', 'R2')
    h = AttributesHelper(f)
    out = items(h, 'device_attr', keys=[tb.devices['R1'], 'R1'])
    assert [k for k, _, _ in out] == ['R1'] and isinstance(out[0][1], DeviceSubAttributes)


def test_mapping_items_selection_by_object():
    f, tb = feature_with_devices('R1', 'R2')
    r1 = tb.devices['R1']
    h = AttributesHelper(f, {'device_attr': {r1: 'vrf'}})
    out = items(h, 'device_attr', keys=['R1', 'R2'], sort=True)
    assert [(k, sel) for k, _, sel in out] == [('R1', {'vrf': None})]


# A key that the selection does not name creates no child entry.
def test_mapping_items_refused_keys_create_nothing():
    f, tb = feature_with_devices('R1', 'R2')
    h = AttributesHelper(f, {'device_attr': {'R1': None}})
    assert [k for k, _, _ in h.mapping_items('device_attr', keys=['R1', 'R2'])] == ['R1']
    assert set(f.device_attr.data) == {'R1'}


# `cmp` pairs mapping keys with selection keys, as the sequence walk does.
def test_mapping_items_honours_cmp():
    o = Obj(m={1: 'one', 2: 'two'})
    h = AttributesHelper(o, 'm__1')
    assert items(h, 'm') == []
    assert items(h, 'm', cmp=lambda key, sel_key: str(key) == sel_key) == [(1, 'one', None)]

    def boom(key, sel_key):
        raise RuntimeError('x')

    assert items(h, 'm', cmp=boom) == []


def test_mapping_items_log_lines(caplog):
    o = Obj(m={'a': 1})
    with caplog.at_level(logging.DEBUG, logger='pelorin.conf.base.attributes'):
        list(AttributesHelper(o).mapping_items('m'))
    lines = [re.match(r'^\w+\s+\S+:\d+ (.*)$', line).group(1) for line in caplog.text.splitlines()]
    assert lines[0] == ("mapping_items(name='m', keys=None, force=False,                   "
                        "inherited=None, sort=False)")
    assert lines[-3:] == ["  keys = {'a'}",
                          "  allowed_sub_attributes = defaultdict(<class 'NoneType'>, {})",
                          "  yield: 'a', 1, AttributesHelper(obj=1, attributes=None)"]


class Holder(object):
    """A weakly referable source object that can keep a walk of itself."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


@pytest.mark.parametrize('start', [
    pytest.param(lambda h: h.value_generator('a'), id='value_generator'),
    pytest.param(lambda h: h.namespace_generator('seq'), id='namespace_generator'),
    pytest.param(lambda h: h.sequence_values('seq'), id='sequence_values'),
    pytest.param(lambda h: h.mapping_items('map'), id='mapping_items'),
    pytest.param(lambda h: h.mapping_keys('map'), id='mapping_keys'),
    pytest.param(lambda h: h.mapping_values('map'), id='mapping_values'),
])
@pytest.mark.parametrize('advanced', [False, True], ids=['fresh', 'half-walked'])
def test_walk_kept_by_its_source_is_collected(start, advanced):
    import gc
    import weakref
    obj = Holder(a=1, seq=[Holder(), Holder()], map={'k1': Holder(), 'k2': Holder()})
    walk = start(AttributesHelper(obj))
    if advanced:
        next(walk)
    obj.walk = walk  # source -> walk -> helper -> source
    ref = weakref.ref(obj)
    del obj, walk
    gc.collect()
    assert ref() is None


def test_sequence_walk_reads_its_list_afresh_after_python_code(isolated):
    # A comparison that empties every other list holding the items (the walk's own among them):
    # the walk must stop where its list now ends, never read past it.
    out = isolated("""
        import gc
        from pelorin.conf.base.attributes import AttributesHelper

        class Obj:
            pass

        class Item:
            def __init__(self, n):
                self.n = n
            def __hash__(self):
                return self.n
            def __eq__(self, other):
                return isinstance(other, Item) and other.n == self.n

        items = [Item(n) for n in range(50)]
        obj = Obj()
        obj.evis = items

        def emptying(item, key):
            for ref in gc.get_referrers(item):
                if isinstance(ref, list) and ref is not items:
                    del ref[:]
            return True

        helper = AttributesHelper(obj, {"evis": {"k": "sub"}})
        print([item.n for item, _ in helper.sequence_values("evis", cmp=emptying)])
    """)
    assert out.split() == ["[0]"]


class _UpperKeys(dict):
    """A mapping whose keys are sanitized to upper case."""

    def _sanitize_key(self, key):
        return key.upper()


class _ListPairs(dict):
    """A selection whose items() gives [key, value] lists."""

    def items(self):
        return [list(pair) for pair in dict.items(self)]


def test_mapping_selection_of_any_pairs_is_sanitized():
    h = AttributesHelper(Obj(m=_UpperKeys(A=1)), {'m': _ListPairs(a='sub')})
    assert items(h, 'm') == [('A', 1, {'sub': None})]


@pytest.mark.parametrize('walk, expected', [
    (lambda h: [k for k, _, _ in items(h, 'm', sort=True)], ['b', 'a']),
    (lambda h: [v for v, _ in h.sequence_values('l', sort=True)], [2, 1]),
])
def test_walks_follow_a_replaced_sorted_that_gives_a_tuple(monkeypatch, walk, expected):
    import builtins
    plain_sorted = builtins.sorted
    h = AttributesHelper(Obj(m={'a': 1, 'b': 2}, l=[1, 2]))
    with monkeypatch.context() as patch:
        patch.setattr(builtins, 'sorted', lambda entries, key=None: tuple(plain_sorted(entries, reverse=True)))
        assert walk(h) == expected
