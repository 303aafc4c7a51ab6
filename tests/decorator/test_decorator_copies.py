"""Derived descriptors: copy, the accessor decorators, abstract detection and _inherit."""
import abc
import copy
import pickle

import pytest

from pelorin.decorator import managedattribute as M, mixedmethod


def holder(descr):
    return type('Holder', (object,), {descr.__name__: descr})()


def test_copy_keeps_or_replaces_default():
    d = M(name='x', default=5)
    assert holder(d.copy()).x == 5
    c = d.copy(init=7)
    h = holder(c)
    assert h.x == 7 and h._x == 7
    assert c._managedattribute__def_action is M.DefaultActions.value_set_init


def test_copy_without_default_source():
    d = M(name='x', finit=list)
    h = holder(d.copy(fdef=None))
    with pytest.raises(AttributeError):
        h.x
    assert holder(M(name='x').copy()).__class__.x._managedattribute__def_action is None


@pytest.mark.parametrize('kwargs, message', [
    pytest.param({'default': 1, 'init': 2}, 'mutually exclusive', id='two-sources'),
    pytest.param({'fdef': len, 'default': 1}, 'mutually exclusive', id='fdef-and-default'),
    pytest.param({'bogus': 1}, 'bogus', id='unknown-keyword'),
])
def test_copy_errors(kwargs, message):
    with pytest.raises(TypeError, match=message):
        M(name='x').copy(**kwargs)


def test_copy_read_only_rules():
    ro = M(name='x', read_only=True)
    h = holder(ro.copy())
    with pytest.raises(AttributeError, match="can't set attribute"):
        h.x = 1
    typed = M(name='x', type=int)
    with pytest.raises(TypeError, match='^read-only attributes cannot have a type$'):
        typed.copy(read_only=True)
    assert typed.copy(read_only=True, type=None)._managedattribute__set is None

    def f(self, v=None):
        pass

    with pytest.raises(TypeError, match='^read-only attributes cannot have a setter$'):
        M(name='x', fset=f, fdel=f).copy(read_only=True)
    assert M(name='x').copy(read_only=True)._managedattribute__del is None


def test_copy_carries_name_storage_and_docs():
    def first(self):
        """first doc"""
        return 1

    def second(self):
        """second doc"""
        return 2

    d = M(first, name='x')
    assert d.getter(second).__doc__ == 'second doc'
    assert M(first, name='x', doc='fixed').getter(second).__doc__ == 'fixed'
    assert d.getter(second).__name__ == 'x'
    renamed = M(name='x').copy(name='y')
    h = holder(renamed)
    h.y = 3
    assert vars(h) == {'_y': 3}


def test_subclass_copies_stay_subclass():
    class Mine(M):
        pass

    d = Mine(name='x')
    assert type(d.copy()) is Mine and type(copy.copy(d)) is Mine and type(d.setter(None)) is Mine


@pytest.mark.parametrize('decorator, message', [
    ('getter', 'getter argument not callable'),
    ('setter', 'setter argument not callable'),
    ('deleter', 'deleter argument not callable'),
    ('defaulter', 'defaulter argument not callable'),
    ('initter', 'initter argument not callable'),
])
def test_decorator_refuses_non_callable(decorator, message):
    with pytest.raises(TypeError) as exc:
        getattr(M(name='x'), decorator)('text')
    assert str(exc.value) == message


def test_none_decorators():
    h = holder(M(name='x', default=1).getter(None))
    with pytest.raises(AttributeError, match='unreadable attribute'):
        h.x
    h = holder(M(name='x').setter(None))
    with pytest.raises(AttributeError, match="can't set attribute"):
        h.x = 1
    assert M(name='x', default=1).defaulter(None)._managedattribute__def_action is None


def test_class_body_refinement():
    class Feature(object):
        vlans = M(name='vlans', init=[])

        @vlans.defaulter
        def vlans(self):
            return ['computed']

        mtu = M(name='mtu', type=int)

        @mtu.initter
        def mtu(self):
            return 1500

    f = Feature()
    assert f.vlans == ['computed'] and '_vlans' not in vars(f)
    assert f.mtu == 1500 and f._mtu == 1500


def test_shallow_copy_is_equivalent():
    d = M(name='x', default=3, type=int, gettype=str)
    c = copy.copy(d)
    assert c is not d
    for field in ('__name__', '_managedattribute__def', '_managedattribute__type', '_managedattribute__gettype',
                  '_managedattribute__get'):
        assert getattr(c, field) == getattr(d, field)


FIELDS = ('_managedattribute__get', '_managedattribute__set', '_managedattribute__del', '_managedattribute__def',
          '_managedattribute__def_action', '__name__', '_managedattribute__attr',
          '_managedattribute__getter_doc', '__doc__', '_managedattribute__type', '_managedattribute__gettype')


class SubManaged(M):
    pass


@pytest.mark.parametrize('duplicate', [
    pytest.param(copy.deepcopy, id='deepcopy'),
    pytest.param(lambda d: pickle.loads(pickle.dumps(d)), id='pickle'),
    pytest.param(lambda d: pickle.loads(pickle.dumps(d, protocol=0)), id='pickle-protocol-0'),
])
@pytest.mark.parametrize('cls', [M, SubManaged], ids=['managedattribute', 'subclass'])
def test_deep_copies_and_pickles_keep_the_state(duplicate, cls):
    d = cls(name='speed', attr='_spd', finit=list, type=(None, int), gettype=str, doc='The speed')
    d.extra = 'kept'
    e = duplicate(d)
    assert type(e) is cls and e is not d and e.extra == 'kept'
    for field in FIELDS:
        assert getattr(e, field) == getattr(d, field), field
    assert e._managedattribute__def_action is M.DefaultActions.function_set_init
    h = holder(e)
    assert h.speed == '[]' and h._spd == []
    h.speed = '7'
    assert h._spd == 7 and h.speed == '7'
    with pytest.raises(ValueError, match='x: Not None'):
        h.speed = 'x'


def test_isabstractmethod():
    class Base(abc.ABC):
        @M
        @abc.abstractmethod
        def x(self):
            pass

        y = M(name='y')

        @y.defaulter
        @abc.abstractmethod
        def y(self):
            pass

    class Flagged(object):
        __isabstractmethod__ = True

    assert Base.__dict__['x'].__isabstractmethod__ is True
    assert Base.__dict__['y'].__isabstractmethod__ is True
    assert M(name='z', default=Flagged()).__isabstractmethod__ is False
    assert M(name='z').__isabstractmethod__ is False
    with pytest.raises(TypeError):
        Base()


class Node(object):
    x = M(name='x', type=str)


def test_inherit_from_parent_value():
    parent, child = Node(), Node()
    parent.x = 'p'
    d = Node.__dict__['x']._inherit(parent)
    assert d.__get__(child) == 'p'
    child._x = 'own'
    assert d.__get__(child) == 'own'


def test_inherit_without_parent_value_has_no_default():
    with pytest.raises(AttributeError):
        M(name='x')._inherit(Node()).__get__(Node())
    # A parent that cannot hold the initial value has no value: the initialiser is dropped too.
    d = M(name='x', finit=lambda: 'init')._inherit(object())
    assert d._managedattribute__def_action is None
    with pytest.raises(AttributeError):
        d.__get__(Node())


def test_inherit_unreadable_returns_self():
    d = M(name='x', fget=None)
    assert d._inherit(object()) is d


def test_inherit_two_levels():
    top, middle, bottom = Node(), Node(), Node()
    top.x = 'p'
    d = Node.__dict__['x']._inherit(top)._inherit(middle)
    assert d.__get__(bottom) == 'p'
    middle.x = 'i1'
    d = Node.__dict__['x']._inherit(top)._inherit(middle)
    assert d.__get__(bottom) == 'i1'


def test_inherit_of_subclass_goes_through_copy():
    calls = []

    class Traced(M):
        def copy(self, **kwargs):
            calls.append(kwargs)
            return super().copy(**kwargs)

    holder_obj = type('H', (object,), {})()
    holder_obj._x = 1
    Traced(name='x')._inherit(holder_obj)
    assert calls == [{'default': 1}]


class Spam(object):
    @mixedmethod
    def egg(self, cls, *args, **kwargs):
        """Egg doc"""
        return self, cls, args, kwargs


class SubSpam(Spam):
    pass


def test_mixedmethod_binding():
    s = Spam()
    assert s.egg(1, k=2) == (s, Spam, (1,), {'k': 2})
    assert Spam.egg(1) == (None, Spam, (1,), {})
    assert SubSpam.egg() == (None, SubSpam, (), {})
    t = SubSpam()
    assert t.egg()[:2] == (t, SubSpam)
    raw = Spam.__dict__['egg']
    assert raw.__get__(5, None)(7) == (5, None, (7,), {})
    assert raw.__doc__ == 'Egg doc' and raw.__isabstractmethod__ is False
    assert s.egg is not s.egg
    s.egg = 'shadow'
    assert s.egg == 'shadow'


def test_mixedmethod_abstract_and_errors():
    def f(self, cls):
        pass

    f.__isabstractmethod__ = 1
    assert mixedmethod(f).__isabstractmethod__ is True
    assert mixedmethod(lambda s, c: None).__doc__ is None

    class Abstract(abc.ABC):
        @mixedmethod
        @abc.abstractmethod
        def g(self, cls):
            pass

    with pytest.raises(TypeError):
        Abstract()
    with pytest.raises(TypeError):
        mixedmethod(f).__get__(1)

    class Bad(object):
        h = mixedmethod(5)

    with pytest.raises(TypeError):
        Bad.h
