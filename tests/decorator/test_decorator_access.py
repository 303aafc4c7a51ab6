"""Reading, writing and deleting managed attributes on instances."""
import pytest

from pelorin.decorator import managedattribute


def make(**kw):
    kw.setdefault('name', 'speed')

    class Port(object):
        speed = managedattribute(**kw)

    return Port


def test_read_through_class_returns_descriptor():
    Port = make(fget=None)
    assert Port.speed is Port.__dict__['speed']
    assert Port.__dict__['speed'].__get__(None) is Port.__dict__['speed']


def test_plain_value_round_trip_and_storage():
    Port = make()
    p = Port()
    with pytest.raises(AttributeError) as exc:
        p.speed
    assert exc.value.args == ('speed',)
    assert not hasattr(p, 'speed')
    p.speed = 10
    assert p.speed == 10 and vars(p) == {'_speed': 10}
    del p.speed
    assert vars(p) == {}
    with pytest.raises(AttributeError) as exc:
        del p.speed
    assert exc.value.args == ('speed',)


def test_unreadable_and_read_only():
    p = make(fget=None)()
    p._speed = 1
    with pytest.raises(AttributeError, match='^unreadable attribute$'):
        p.speed
    p = make(read_only=True)()
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        p.speed = 1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del p.speed
    p._speed = 5
    assert p.speed == 5


def test_data_descriptor_wins_over_instance_dict():
    Port = make(attr='store')
    p = Port()
    p.__dict__['speed'] = 'shadow'
    p.store = 3
    assert p.speed == 3


def test_returned_defaults_store_nothing_and_skip_gettype():
    def refuse(v):
        raise ValueError('no')

    p = make(default=None, gettype=refuse)()
    assert p.speed is None and vars(p) == {}
    calls = []
    p = make(fdef=lambda: calls.append(1) or 'f')()
    assert (p.speed, p.speed, vars(p), len(calls)) == ('f', 'f', {}, 2)
    Port = make(fdef_method=lambda self: ('m', self))
    p = Port()
    assert p.speed == ('m', p) and vars(p) == {}


def test_initialisers_store_once_and_again_after_delete():
    shared = []
    p, q = make(init=shared)(), None
    Port = type(p)
    q = Port()
    assert p.speed is shared and q.speed is shared
    calls = []
    Port = make(finit=lambda: calls.append(1) or len(calls), gettype=str)
    p = Port()
    assert (p.speed, p.speed, p._speed) == ('1', '1', 1)
    del p.speed
    assert p.speed == '2'
    p2 = Port()
    p2.speed = 7
    assert p2.speed == '7' and len(calls) == 2
    Port = make(finit_method=lambda self: id(self))
    p = Port()
    assert p.speed == id(p) == p._speed


def test_gettype_refusal_reads_as_missing_with_context():
    def refuse(v):
        raise ValueError('bad value')

    p = make(gettype=refuse, finit=lambda: 5)()
    with pytest.raises(AttributeError) as exc:
        p.speed
    assert exc.value.args == ('speed',)
    assert isinstance(exc.value.__context__, ValueError)
    assert exc.value.__cause__ is None
    assert p._speed == 5  # the initial value stays stored


def test_type_refusal_keeps_old_value():
    p = make(type=(None, int))()
    p.speed = '3'
    with pytest.raises(ValueError) as exc:
        p.speed = 'x'
    assert str(exc.value) == "x: Not None. invalid literal for int() with base 10: 'x'."
    assert p.speed == 3


def test_empty_transformations_refuse_everything():
    p = make(type=())()
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        p.speed = 1
    p = make(gettype=())()
    p._speed = 1
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        p.speed


def test_user_accessors_and_attribute_error_naming():
    log = []

    class Port(object):
        @managedattribute
        def speed(self):
            raise AttributeError

        @speed.setter
        def speed(self, value):
            log.append(('set', self, value))

        @speed.deleter
        def speed(self):
            raise AttributeError('kept')

    p = Port()
    with pytest.raises(AttributeError) as exc:
        p.speed
    assert exc.value.args == ('speed',)
    p.speed = 4
    assert log == [('set', p, 4)] and vars(p) == {}
    with pytest.raises(AttributeError) as exc:
        del p.speed
    assert exc.value.args == ('kept',)


def test_instance_refusing_storage():
    class Slotted(object):
        __slots__ = ()
        speed = managedattribute(name='speed')

    with pytest.raises(AttributeError) as exc:
        Slotted().speed = 1
    assert exc.value.args == ('speed',)


def test_unknown_default_action():
    d = managedattribute(name='x', default=1)
    d._managedattribute__def_action = 'weird'

    class C(object):
        x = d

    with pytest.raises(ValueError) as exc:
        C().x
    assert exc.value.args == ('weird',)


def test_storage_name_follows_renames():
    d = managedattribute(name='x')

    class C(object):
        x = d

    c = C()
    c.x = 1
    d.__name__ = 'y'
    c.x = 2
    d._managedattribute__attr = 'store'
    c.x = 3
    d._managedattribute__attr = ''
    assert vars(c) == {'_x': 1, '_y': 2, 'store': 3}
    assert c.x == 2


def test_non_text_name_fails_as_its_storage_name_would():
    d = managedattribute(name='x')

    class C(object):
        x = d

    d.__name__ = 5
    c = C()
    with pytest.raises(TypeError, match='can only concatenate str'):
        c.x = 1
    with pytest.raises(TypeError, match='can only concatenate str'):
        c.x
    assert vars(c) == {}


@pytest.mark.parametrize('value, transforms, result', [
    pytest.param(None, (None,), None, id='none-admits-none'),
    pytest.param(5, None, 5, id='no-transforms'),
    pytest.param('4', (None, int), 4, id='second-accepts'),
    pytest.param(1, (lambda v: None,), None, id='returns-none-accepts'),
    pytest.param(2, (3, str), '2', id='uncallable-refuses'),
])
def test_transform_accepts(value, transforms, result):
    assert managedattribute._transform(value, transforms) == result


def refuse_with(text):
    def f(value):
        raise ValueError(text)
    return f


@pytest.mark.parametrize('value, transforms, message', [
    pytest.param(5, (None,), '5: Not None.', id='not-none'),
    pytest.param(7, (None, refuse_with('too small')), '7: Not None. too small.', id='worked-example'),
    pytest.param(7, (refuse_with('ends.'),), '7: ends.', id='no-double-stop'),
    pytest.param(7, (refuse_with(''),), '7: .', id='empty-text'),
])
def test_transform_refusal_messages(value, transforms, message):
    with pytest.raises(ValueError) as exc:
        managedattribute._transform(value, transforms)
    assert exc.value.args == (message,)


def test_transform_other_errors_propagate():
    tried = []

    def boom(v):
        raise KeyError('k')

    with pytest.raises(KeyError):
        managedattribute._transform(1, (boom, tried.append))
    assert tried == []
    with pytest.raises(TypeError):
        managedattribute._transform(1, int)  # a bare callable is not iterable


def test_subclass_overrides_are_obeyed():
    class Loud(managedattribute):
        def _default_getter(self, inst):
            return ('loud', super()._default_getter(inst))

        @staticmethod
        def _transform(value, transforms):
            return ('t', value)

    class C(object):
        x = Loud(name='x', type=int, gettype=str)

    c = C()
    c.x = 1
    assert c._x == ('t', 1)
    assert c.x == ('loud', ('t', ('t', 1)))


def test_mutual_storage_names_fail_cleanly():
    class C(object):
        a = managedattribute(name='a', attr='b')
        b = managedattribute(name='b', attr='a')

    with pytest.raises(RecursionError):
        C().a
