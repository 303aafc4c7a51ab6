"""Objects that inherit attributes from their parent."""
import logging
import sys

import pytest

import test_attributes_fakes  # noqa: F401  (object-model stand-ins)
from pelorin.conf.base import attributes
from pelorin.conf.base.attributes import AttributesInheriter, UnsupportedAttributeWarning, _PyType_Lookup
from pelorin.decorator import managedattribute


class Parent(object):
    a = 1
    none_attr = 'parent-value'
    typed = managedattribute(name='typed', type=int)
    ro = managedattribute(name='ro', read_only=True)

    def method(self):
        return 'parent method'


class Child(AttributesInheriter):
    none_attr = None
    shadow = 'class value'

    def own_method(self):
        return 'own'


def test_module_frame():
    assert attributes.log.name == 'pelorin.conf.base.attributes'
    assert attributes._marker is not None
    assert issubclass(UnsupportedAttributeWarning, UserWarning)
    assert UnsupportedAttributeWarning.__doc__.startswith('Warning class for Unsupported Attributes')
    assert not hasattr(attributes, '__all__')
    for name in ('AttributesInheriter', 'SubAttributes', 'KeyedSubAttributes', 'DeviceSubAttributes',
                 'InterfaceSubAttributes', 'SanitizedDict', 'SubAttributesDict', 'AttributesHelper',
                 'AttributesHelper2', 'UnsupportedAttributeWarning'):
        assert getattr(attributes, name).__module__ == 'pelorin.conf.base.attributes'
    assert attributes.AttributesHelper.Formatter.__qualname__ == 'AttributesHelper.Formatter'
    assert (attributes.AttributesHelper.Formatter.ValueNotAllowed.__qualname__
            == 'AttributesHelper.Formatter.ValueNotAllowed')


def test_pytype_lookup():
    assert _PyType_Lookup(Child, 'shadow') == 'class value'
    assert _PyType_Lookup(Child, 'none_attr') is None
    assert _PyType_Lookup(Child, 'isinherited') is AttributesInheriter.__dict__['isinherited']
    assert _PyType_Lookup(5, 'x') is None


def test_promised_sequence():
    a = Parent()
    b = Child(parent=a)
    assert b.a == 1
    a.a = 2
    assert b.a == 2
    b.a = 3
    assert (b.a, a.a) == (3, 2)
    assert vars(b) == {'parent': a, 'a': 3}


def test_no_parent():
    b = Child(parent=None)
    assert b.parent is None and 'parent' not in vars(b)
    with pytest.raises(AttributeError) as exc:
        b.missing
    assert str(exc.value) == "'Child' object has no attribute 'missing'"
    assert repr(b).endswith(' w/ parent None>')


def test_class_none_does_not_shadow_but_other_values_do():
    a = Parent()
    b = Child(parent=a)
    assert b.none_attr == 'parent-value'
    a.shadow = 'parent shadow'
    assert b.shadow == 'class value' and b.isinherited('shadow') is False
    lone = Child(parent=object())
    with pytest.raises(AttributeError):
        lone.none_attr


def test_methods_are_not_inherited_but_functions_are():
    a = Parent()
    a.func = len
    a.plain = lambda: 'plain'
    b = Child(parent=a)
    with pytest.raises(AttributeError):
        b.method
    assert b.isinherited('method') is False
    assert b.func is len and b.plain() == 'plain'
    assert b.own_method() == 'own'


def test_private_names_are_not_inherited():
    a = Parent()
    a._secret = 1
    b = Child(parent=a)
    with pytest.raises(AttributeError):
        b._secret
    assert b.isinherited('_secret') is False


@pytest.mark.parametrize('name, expected', [
    pytest.param('a', True, id='parent-value'),
    pytest.param('shadow', False, id='class-value'),
    pytest.param('own', False, id='instance-dict'),
    pytest.param('own_method', False, id='own-method'),
    pytest.param('missing', False, id='missing'),
    pytest.param('parent', False, id='parent-name'),
    pytest.param('typed', True, id='inherited-managed'),
])
def test_isinherited_table(name, expected):
    a = Parent()
    a.typed = 1
    b = Child(parent=a)
    b.own = 1
    assert b.isinherited(name) is expected


def test_three_levels():
    top = Parent()
    top.value = 'top'
    middle = Child(parent=top)
    bottom = Child(parent=middle)
    assert bottom.value == 'top'
    assert middle.isinherited('value') and bottom.isinherited('value')


def test_inherited_managed_attribute_keeps_rules():
    a = Parent()
    a.typed = '5'
    b = Child(parent=a)
    assert b.typed == 5 and b.isinherited('typed')
    b.typed = '7'
    assert b.typed == 7 and vars(b)['_typed'] == 7 and a.typed == 5
    assert b.isinherited('typed') is False
    with pytest.raises(ValueError):
        b.typed = 'x'
    del b.typed
    assert b.typed == 5 and b.isinherited('typed')
    with pytest.raises(AttributeError) as exc:
        del b.typed
    assert exc.value.args == ('typed',)


def test_inherited_read_only_managed_attribute():
    a = Parent()
    a._ro = 'key'
    b = Child(parent=a)
    assert b.ro == 'key'
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        b.ro = 1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del b.ro


def test_own_managed_attribute_is_never_inherited():
    class Own(AttributesInheriter):
        typed = managedattribute(name='typed', type=int)

    a = Parent()
    a.typed = 1
    b = Own(parent=a)
    with pytest.raises(AttributeError):
        b.typed
    assert b.isinherited('typed') is False


def test_writes_and_deletes_touch_only_the_child():
    a = Parent()
    a.x = 1
    b = Child(parent=a)
    b.x = 2
    assert vars(a)['x'] == 1
    del b.x
    assert b.x == 1
    with pytest.raises(AttributeError) as exc:
        del b.x
    assert exc.value.args == ('x',) and a.x == 1
    b.shadow = 'mine'
    assert b.shadow == 'mine' and Child.shadow == 'class value'


def test_private_write_never_consults_parent():
    class Declares(object):
        _hidden = managedattribute(name='_hidden', read_only=True)

    b = Child(parent=Declares())
    b._hidden = 1
    assert vars(b)['_hidden'] == 1


def test_parent_can_be_replaced():
    a1, a2 = Parent(), Parent()
    a2.a = 'second'
    b = Child(parent=a1)
    b.parent = a2
    assert b.a == 'second'


def test_property_errors_pass():
    class WithProp(AttributesInheriter):
        @property
        def p(self):
            return 1

    w = WithProp(parent=None)
    with pytest.raises(AttributeError):
        w.p = 2

    class Failing(object):
        @property
        def bad(self):
            raise KeyError('boom')

    with pytest.raises(KeyError):
        Child(parent=Failing()).bad


def test_long_class_name_is_cut():
    Long = type('L' * 60, (AttributesInheriter,), {})
    with pytest.raises(AttributeError) as exc:
        Long(parent=None).nope
    assert str(exc.value) == "'%s' object has no attribute 'nope'" % ('L' * 50)


def test_dir_lists_parent_public_names():
    a = Parent()
    a.visible = 1
    a._hidden = 1
    b = Child(parent=a)
    names = dir(b)
    assert 'visible' in names and 'a' in names and '_hidden' not in names and 'isinherited' in names

    class BrokenDir(object):
        def __dir__(self):
            yield 'first'
            raise RuntimeError('part-way')

    assert 'first' in dir(Child(parent=BrokenDir()))


def test_no_instance_dict_messages():
    class NoDict(AttributesInheriter):
        declared = 'plain'

        def __getattribute__(self, name):
            if name == '__dict__':
                raise AttributeError(name)
            return super().__getattribute__(name)

    n = NoDict(parent=None)
    with pytest.raises(AttributeError) as exc:
        n.undeclared = 1
    assert str(exc.value) == "'NoDict' object has no attribute 'undeclared'"
    with pytest.raises(AttributeError) as exc:
        n.declared = 1
    assert str(exc.value) == "'NoDict' object attribute 'declared' is read-only"
    with pytest.raises(AttributeError) as exc:
        del n.declared
    assert str(exc.value) == "'NoDict' object attribute 'declared' is read-only"


def test_overridden_hooks_are_used():
    seen = []

    class Custom(AttributesInheriter):
        def __inheritmanagedattribute__(self, name):
            seen.append(name)
            return super().__inheritmanagedattribute__(name)

    a = Parent()
    a.v = 1
    c = Custom(parent=a)
    assert c.v == 1 and seen == ['v']


def test_kwargs_reach_next_initialiser():
    with pytest.raises(TypeError):
        Child(parent=None, extra=1)
    with pytest.raises(TypeError):
        Child()


# A loop in the parent chain is reported instead of exhausting the stack.
def test_parent_chain_loop_is_a_clear_error():
    a = Child(parent=None)
    b = Child(parent=a)
    a.parent = b
    with pytest.raises(RecursionError, match='loops back'):
        b.missing
    with pytest.raises(RecursionError, match='loops back'):
        b.isinherited('missing')
    with pytest.raises(RecursionError, match='loops back'):
        b.anything = 1
    assert '...' in repr(a)
    assert isinstance(dir(b), list)


@pytest.mark.parametrize('depth, limit, read', [
    (100, 1000, True),
    (5000, 1000, False),  # deeper than the recursion limit
    (1500, 100000, True),
    (200000, 1000000, False),  # a raised limit: the thread's stack ends the walk, never a crash
], ids=['shallow', 'beyond-the-limit', 'within-a-raised-limit', 'beyond-the-stack'])
def test_deep_chain_is_read_or_refused_never_a_crash(depth, limit, read):
    node = Parent()
    node.v = 'deep'
    for _ in range(depth):
        node = Child(parent=node)
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        if read:
            assert node.v == 'deep' and node.isinherited('v')
        else:
            for look in (lambda: node.v, lambda: node.isinherited('v')):
                with pytest.raises(RecursionError, match='^maximum recursion depth exceeded while following a '
                                                         'parent chain$'):
                    look()
    finally:
        sys.setrecursionlimit(saved)


def test_subclass_hooks_around_the_read():
    class Fallback(AttributesInheriter):
        def __getattr__(self, name):
            return 'fallback ' + name

    class Logged(AttributesInheriter):
        def __getattribute__(self, name):
            if name == 'traced':
                return 'traced'
            return super().__getattribute__(name)

    a = Parent()
    assert Fallback(parent=a).a == 1 and Fallback(parent=a).nothing == 'fallback nothing'
    assert Logged(parent=a).traced == 'traced' and Logged(parent=a).a == 1
    assert AttributesInheriter.__getattribute__(Child(parent=a), 'a') == 1
