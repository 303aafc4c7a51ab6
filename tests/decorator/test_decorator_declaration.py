"""Declaring managed attributes: arguments, checks and the state a descriptor holds."""
import pytest

from pelorin import decorator
from pelorin.decorator import managedattribute

NS = managedattribute.not_specified
DA = managedattribute.DefaultActions


def test_module_exports():
    assert decorator.__all__ == ('mixedmethod', 'managedattribute')
    assert managedattribute.__module__ == 'pelorin.decorator'
    assert managedattribute.__bases__ == (object,)


def test_class_members_in_definition_order():
    members = [name for name in vars(managedattribute) if not name.startswith('_managedattribute__')
               and name not in ('__module__', '__doc__', '__new__', '__reduce__', '__name__', '__dict__')]
    assert members == [
        'Constants', 'not_specified', 'DefaultActions', 'test_is', 'test_isinstance', 'test_istype',
        'test_issubclass', 'test_in', 'test_set_of', 'test_list_of', 'test_tuple_of', 'test_auto_ref', 'auto_ref',
        'auto_unref', '_transform', '_default_getter', '_default_setter', '_default_deleter', '__init__', 'copy',
        '__copy__', 'getter', 'setter', 'deleter', 'defaulter', 'initter', '__get__', '__set__', '__delete__',
        '__isabstractmethod__', '_inherit']


def test_constants_and_default_actions():
    assert managedattribute.not_specified is managedattribute.Constants.not_specified
    assert managedattribute.Constants.not_specified.value == 1
    assert DA('finit') is DA.function_set_init
    assert [(m.name, m.value) for m in DA] == [
        ('function_return_default', 'fdef'),
        ('function_set_init', 'finit'),
        ('method_return_default', 'fdef_method'),
        ('method_set_init', 'finit_method'),
        ('value_return_default', 'default'),
        ('value_set_init', 'init'),
    ]


def state(d):
    return {
        'get': d._managedattribute__get,
        'set': d._managedattribute__set,
        'del': d._managedattribute__del,
        'def': d._managedattribute__def,
        'action': d._managedattribute__def_action,
        'name': d.__name__,
        'attr': d._managedattribute__attr,
        'getter_doc': d._managedattribute__getter_doc,
        'doc': d.__doc__,
        'type': d._managedattribute__type,
        'gettype': d._managedattribute__gettype,
    }


def test_name_only_declaration_state():
    assert state(managedattribute(name='x')) == {
        'get': NS, 'set': NS, 'del': NS, 'def': None, 'action': None, 'name': 'x', 'attr': None,
        'getter_doc': False, 'doc': None, 'type': None, 'gettype': None,
    }


def test_decorated_method_takes_name_and_doc():
    def speed(self):
        """Port speed"""
        return 1

    d = managedattribute(speed)
    assert (d.__name__, d.__doc__, d._managedattribute__getter_doc) == ('speed', 'Port speed', True)
    d = managedattribute(speed, doc='explicit')
    assert (d.__doc__, d._managedattribute__getter_doc) == ('explicit', False)

    def nodoc(self):
        return 1

    d = managedattribute(nodoc)
    assert (d.__doc__, d._managedattribute__getter_doc) == (None, False)
    assert managedattribute(speed, name='other').__name__ == 'other'


def test_all_parameters_positional():
    d = managedattribute(NS, NS, NS, NS, NS, 5, NS, NS, NS, 'n', 'store', int, None, False, 'doc')
    assert state(d)['def'] == 5 and d._managedattribute__attr == 'store' and d.__doc__ == 'doc'
    with pytest.raises(TypeError):
        managedattribute(*([NS] * 9 + ['n', None, None, None, False, None, 'extra']))
    with pytest.raises(TypeError):
        managedattribute(name='n', bogus=1)


class StrSub(str):
    pass


def named(**kw):
    kw.setdefault('name', 'x')
    return kw


def f0():
    return 0


@pytest.mark.parametrize('kwargs, message', [
    pytest.param({}, 'name argument missing', id='no-name'),
    pytest.param(named(name=StrSub('x')), 'name argument not a str', id='name-str-subclass'),
    pytest.param(named(name=1), 'name argument not a str', id='name-int'),
    pytest.param(named(doc=b'x'), 'doc argument not a str', id='doc-bytes'),
    pytest.param(named(read_only=True, fset=f0), 'read-only attributes cannot have a setter', id='ro-setter'),
    pytest.param(named(read_only=True, fset=3), 'read-only attributes cannot have a setter', id='ro-before-callable'),
    pytest.param(named(read_only=True, fset=f0, fdel=f0), 'read-only attributes cannot have a setter',
                 id='ro-setter-first'),
    pytest.param(named(read_only=True, fdel=f0), 'read-only attributes cannot have a deleter', id='ro-deleter'),
    pytest.param(named(read_only=True, type=()), 'read-only attributes cannot have a type', id='ro-empty-type'),
    pytest.param(named(fget=3), 'fget argument not callable', id='fget'),
    pytest.param(named(fset=3), 'fset argument not callable', id='fset'),
    pytest.param(named(fdel='x'), 'fdel argument not callable', id='fdel'),
    pytest.param(named(default=None, init=None),
                 'fdef, fdef_method, default, finit, finit_method and init arguments are all mutually exclusive',
                 id='two-sources-none'),
    pytest.param(named(fdef=f0, default=1),
                 'fdef, fdef_method, default, finit, finit_method and init arguments are all mutually exclusive',
                 id='two-sources'),
    pytest.param(named(fdef=1), 'fdef argument not callable', id='fdef'),
    pytest.param(named(fdef_method=1), 'fdef_method argument not callable', id='fdef_method'),
    pytest.param(named(finit=1), 'finit argument not callable', id='finit'),
    pytest.param(named(finit_method=1), 'finit_method argument not callable', id='finit_method'),
    pytest.param(named(type=[int]), 'type argument not callable', id='type-list'),
    pytest.param(named(type=(int, 3)), 'type argument not callable', id='type-tuple-item'),
    pytest.param(named(gettype=3), 'gettype argument not callable', id='gettype'),
    pytest.param(named(name='x', attr='x'), 'attr argument cannot be the attribute name itself',
                 id='storage-is-own-name'),
])
def test_declaration_errors(kwargs, message):
    with pytest.raises(TypeError) as exc:
        managedattribute(**kwargs)
    assert str(exc.value) == message


def test_getter_without_name_fails_before_callability():
    with pytest.raises(AttributeError):
        managedattribute(fget=3)
    with pytest.raises(AttributeError):
        managedattribute(fget=None)


@pytest.mark.parametrize('kwargs, source, action', [
    pytest.param({'default': None}, None, DA.value_return_default, id='default-None'),
    pytest.param({'default': 0}, 0, DA.value_return_default, id='default-false'),
    pytest.param({'init': []}, [], DA.value_set_init, id='init'),
    pytest.param({'fdef': None}, None, None, id='fdef-None'),
    pytest.param({'finit': None}, None, None, id='finit-None'),
    pytest.param({'finit': list}, list, DA.function_set_init, id='finit-list'),
    pytest.param({'fdef': f0}, f0, DA.function_return_default, id='fdef'),
    pytest.param({'fdef_method': f0}, f0, DA.method_return_default, id='fdef_method'),
    pytest.param({'finit_method': f0}, f0, DA.method_set_init, id='finit_method'),
])
def test_default_sources(kwargs, source, action):
    d = managedattribute(name='x', **kwargs)
    assert d._managedattribute__def == source
    assert d._managedattribute__def_action is action


def test_read_only_state():
    d = managedattribute(name='x', read_only=True, fset=None, fdel=None, gettype=tuple, finit=list)
    assert d._managedattribute__set is None and d._managedattribute__del is None
    assert d._managedattribute__gettype == (tuple,)


@pytest.mark.parametrize('given, stored', [
    pytest.param(int, (int,), id='single'),
    pytest.param((None, int), (None, int), id='tuple'),
    pytest.param((), (), id='empty'),
])
def test_transformations_normalised(given, stored):
    assert managedattribute(name='x', type=given)._managedattribute__type == stored
    assert managedattribute(name='x', gettype=given)._managedattribute__gettype == stored


def test_storage_name_other_than_own_name_is_fine():
    class C(object):
        x = managedattribute(name='x', attr='store')

    c = C()
    c.x = 1
    assert vars(c) == {'store': 1}


def test_host_messages_name_the_class():
    with pytest.raises(AttributeError, match=r"^'managedattribute' object has no attribute 'nothing'$"):
        managedattribute(name='x').nothing
    assert repr(managedattribute) == "<class 'pelorin.decorator.managedattribute'>"
