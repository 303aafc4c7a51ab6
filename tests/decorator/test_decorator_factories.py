"""Ready-made transformations of managedattribute."""
import gc
import inspect
import weakref

import pytest

from pelorin.decorator import managedattribute as M


class A(object):
    pass


class B(object):
    pass


class C(object):
    pass


class SubA(A):
    pass


class Outer(object):
    class Inner(object):
        pass


def refusal(f, value):
    with pytest.raises(ValueError) as exc:
        f(value)
    return exc.value.args


def test_returned_functions_look_like_plain_functions():
    f = M.test_is(1)
    assert f.__name__ == 'f' and f.__doc__ is None
    assert list(inspect.signature(f).parameters) == ['value']
    assert f(value=1) == 1
    assert M.test_is(1) is not f


@pytest.mark.parametrize('factory, arg, good, bad, message', [
    pytest.param(M.test_is, None, None, 0, 'Not None.', id='is-none'),
    pytest.param(M.test_is, None, None, False, 'Not None.', id='is-none-false'),
    pytest.param(M.test_in, (1, 2, 3), 2, 4, 'Not in (1, 2, 3).', id='in-tuple'),
    pytest.param(M.test_in, ('a', 'b'), 'a', 'c', "Not in ('a', 'b').", id='in-texts'),
    pytest.param(M.test_isinstance, (A, B, C), SubA(), 1, 'Not an instance of A, B or C.', id='isinstance-3'),
    pytest.param(M.test_isinstance, (A, B), B(), 1, 'Not an instance of A or B.', id='isinstance-2'),
    pytest.param(M.test_isinstance, (A,), A(), 1, 'Not an instance of A.', id='isinstance-1'),
    pytest.param(M.test_isinstance, Outer.Inner, Outer.Inner(), 1, 'Not an instance of Inner.', id='nested-name'),
    pytest.param(M.test_istype, A, A(), SubA(), 'Not of type A.', id='istype'),
    pytest.param(M.test_istype, (A, B), B(), SubA(), 'Not of type A or B.', id='istype-tuple'),
    pytest.param(M.test_issubclass, A, SubA, A(), 'Not a subclass of A.', id='issubclass-instance'),
    pytest.param(M.test_issubclass, A, A, 5, 'Not a subclass of A.', id='issubclass-number'),
    pytest.param(M.test_issubclass, A, A, None, 'Not a subclass of A.', id='issubclass-none'),
])
def test_value_and_class_tests(factory, arg, good, bad, message):
    f = factory(arg)
    assert f(good) is good
    assert refusal(f, bad) == (message,)


def test_is_uses_identity():
    big = 10 ** 20
    assert refusal(M.test_is(big), int(str(big))) == ('Not 100000000000000000000.',)


def test_issubclass_refusal_has_type_error_context():
    with pytest.raises(ValueError) as exc:
        M.test_issubclass(A)(5)
    assert isinstance(exc.value.__context__, TypeError)


def test_in_sees_later_members_and_unhashable_values():
    allowed = [1]
    f = M.test_in(allowed)
    allowed.append(2)
    assert f(2) == 2
    assert refusal(f, 3) == ('Not in [1].',)
    with pytest.raises(TypeError):
        M.test_in({1})([1])


@pytest.mark.parametrize('classinfo, error, args', [
    pytest.param((), ValueError, ((),), id='empty-tuple'),
    pytest.param(None, ValueError, (None,), id='none'),
    pytest.param(0, ValueError, (0,), id='zero'),
    pytest.param(5, TypeError, None, id='not-a-class'),
    pytest.param((A, (B, C)), AttributeError, None, id='nested-tuple'),
])
@pytest.mark.parametrize('factory', [M.test_isinstance, M.test_istype, M.test_issubclass],
                         ids=['isinstance', 'istype', 'issubclass'])
def test_class_test_factory_errors(factory, classinfo, error, args):
    with pytest.raises(error) as exc:
        factory(classinfo)
    if args is not None:
        assert exc.value.args == args


@pytest.mark.parametrize('factory, transforms, value, result', [
    pytest.param(M.test_list_of, int, ('1', '2'), [1, 2], id='list'),
    pytest.param(M.test_set_of, str, 'abca', {'a', 'b', 'c'}, id='set-of-text'),
    pytest.param(M.test_tuple_of, str, {'k': 1, 'j': 2}, ('k', 'j'), id='tuple-of-mapping-keys'),
    pytest.param(M.test_list_of, None, [None, None], [None, None], id='list-of-none'),
])
def test_container_conversions(factory, transforms, value, result):
    out = factory(transforms)(value)
    assert out == result and type(out) is type(result)


def test_container_conversion_makes_new_object():
    src = [1, 2]
    assert M.test_list_of(int)(src) is not src


@pytest.mark.parametrize('factory, what', [(M.test_list_of, 'list'), (M.test_set_of, 'set'),
                                           (M.test_tuple_of, 'tuple')])
def test_container_refusal(factory, what):
    with pytest.raises(ValueError) as exc:
        factory(None)([1])
    assert exc.value.args == ('Not cast to %s (1: Not None.).' % what,)
    assert isinstance(exc.value.__context__, ValueError)


def test_container_errors_and_laziness():
    with pytest.raises(TypeError):
        M.test_list_of(int)(5)
    with pytest.raises(TypeError):
        M.test_set_of(list)([[1]])
    drawn = []

    def gen():
        for v in ('1', 'x', '3'):
            drawn.append(v)
            yield v

    with pytest.raises(ValueError):
        M.test_list_of(int)(gen())
    assert drawn == ['1', 'x']
    # A list is one (uncallable) transformation.
    f = M.test_list_of([int])
    with pytest.raises(ValueError):
        f(['1'])
    assert M.test_list_of([])([]) == []


@pytest.mark.parametrize('factory', [M.test_list_of, M.test_set_of, M.test_tuple_of, M.test_auto_ref])
def test_empty_tuple_of_transformations(factory):
    with pytest.raises(ValueError) as exc:
        factory(())
    assert exc.value.args == ('Empty tuple of transformations.',)


def test_auto_ref_and_unref():
    assert M.test_auto_ref(None) is M.auto_ref
    for v in (None, 5, 'text'):
        assert M.auto_ref(v) is v
    assert M.auto_unref(5) == 5
    a = A()
    r = M.auto_ref(a)
    assert isinstance(r, weakref.ref) and M.auto_unref(r) is a
    p = weakref.proxy(a)
    assert M.auto_unref(p) is p


def test_weak_back_reference_attribute():
    class Conf(object):
        device = M(name='device', type=M.test_auto_ref((None, M.test_isinstance(A))), gettype=M.auto_unref)

    c = Conf()
    c.device = None
    assert c.device is None
    a = A()
    c.device = a
    assert isinstance(c._device, weakref.ref) and c.device is a
    del a
    gc.collect()
    assert c.device is None
    with pytest.raises(ValueError) as exc:
        c.device = 5
    assert str(exc.value) == '5: 5: Not None. Not an instance of A.'


def test_module_names_read_when_called(monkeypatch):
    import functools
    import weakref
    from pelorin import decorator
    made = []

    class Ref(weakref.ref):
        pass

    def ref(value):
        made.append(value)
        return Ref(value)

    monkeypatch.setattr(decorator, 'weakref', type('W', (), {'ref': staticmethod(ref), 'ReferenceType': Ref}))
    a = type('A', (), {})()
    r = M.auto_ref(a)
    assert type(r) is Ref and made == [a] and M.auto_unref(r) is a
    assert M.auto_unref(weakref.ref(a)) is not a  # only the patched reference type is followed
    calls = []

    def partial(func, *args):
        calls.append(args)
        return functools.partial(func, *args)

    monkeypatch.setattr(decorator, 'partial', partial)

    class Spam(object):
        @decorator.mixedmethod
        def egg(inst, cls):
            return inst, cls

    assert Spam.egg() == (None, Spam) and calls == [(None, Spam)]
