"""Sub-attribute objects and the dictionaries that create them."""
import pytest

from test_attributes_fakes import FakeDevice, FakeFeature, FakeInterface, make_testbed
from pelorin.conf.base.attributes import (DeviceSubAttributes, InterfaceSubAttributes, KeyedSubAttributes,
                                          SanitizedDict, SubAttributes, SubAttributesDict)
from pelorin.conf.base.base import Base, ConfigurableBase


def test_class_layout():
    assert SubAttributes.__bases__[1] is ConfigurableBase
    mro = DeviceSubAttributes.__mro__
    assert mro.index(SubAttributes.__bases__[0]) < mro.index(ConfigurableBase)


def test_device_sub_attributes():
    tb = make_testbed('R1', 'R2')
    f = FakeFeature(testbed=tb)
    d = DeviceSubAttributes(parent=f, key='R1')
    assert (d.device_name, d._device_name, d.parent, d.testbed) == ('R1', 'R1', f, tb)
    assert d.device is tb.devices['R1'] and d.os == 'moraine'
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        d.device_name = 'R2'
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del d.device_name
    assert d.device_name == 'R1'
    with pytest.raises(AttributeError):
        d.testbed = None
    assert repr(d) == "<DeviceSubAttributes object at 0x%x for device 'R1' w/ parent %r>" % (id(d), f)


def test_missing_device():
    f = FakeFeature(testbed=make_testbed('R1'))
    d = DeviceSubAttributes(parent=f, key='R9')
    for attr in ('device', 'os'):
        with pytest.raises(AttributeError) as exc:
            getattr(d, attr)
        assert str(exc.value) == "'DeviceSubAttributes' object has no attribute 'device'"
        assert isinstance(exc.value.__context__, KeyError)
    gen = d.interfaces
    with pytest.raises(AttributeError):
        next(gen)


def test_interfaces_by_device_identity():
    tb = make_testbed('R1', 'R2')
    r1, r2 = tb.devices['R1'], tb.devices['R2']
    twin = FakeDevice('R1')
    i1, i2, i3, i4 = (FakeInterface('e%d' % n) for n in range(1, 5))
    r1.add_interface(i1)
    r2.add_interface(i2)
    r1.add_interface(i3)
    twin.add_interface(i4)
    f = FakeFeature(testbed=tb, interfaces=[i1, i2, i3, i4])
    d = DeviceSubAttributes(parent=f, key='R1')
    assert list(d.interfaces) == [i1, i3]
    assert list(d.interfaces) == [i1, i3]


def test_interface_sub_attributes():
    tb = make_testbed('R1')
    intf = FakeInterface('Gi1')
    tb.devices['R1'].add_interface(intf)
    f = FakeFeature(testbed=tb)
    d = DeviceSubAttributes(parent=f, key='R1')
    i = InterfaceSubAttributes(parent=d, key='Gi1')
    assert i.interface is intf and i.device_name == 'R1' and i.testbed is tb
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        i.device_name = 'x'
    missing = InterfaceSubAttributes(parent=d, key='Gi9')
    with pytest.raises(AttributeError) as exc:
        missing.interface
    assert str(exc.value) == "'InterfaceSubAttributes' object has no attribute 'interface'"
    orphan = InterfaceSubAttributes(parent=FakeFeature(), key='Gi1')
    with pytest.raises(AttributeError):
        orphan.interface
    assert repr(i).startswith('<InterfaceSubAttributes object at 0x') and " for interface 'Gi1' w/ parent <" in repr(i)


@pytest.mark.parametrize('key, allowed', [
    pytest.param('R1', True, id='text'),
    pytest.param('', True, id='empty-text'),
    pytest.param(type('S', (str,), {})('x'), True, id='str-subclass'),
    pytest.param(1, False, id='number'),
])
def test_string_key_check(key, allowed):
    for cls in (DeviceSubAttributes, InterfaceSubAttributes):
        if allowed:
            assert cls._assert_key_allowed(key) is None
        else:
            with pytest.raises(KeyError) as exc:
                cls._assert_key_allowed(key)
            assert exc.value.args == ('Only string keys allowed',)


def test_keyed_sub_attributes_must_consume_key():
    assert KeyedSubAttributes(parent=None).parent is None
    with pytest.raises(TypeError) as exc:
        KeyedSubAttributes(parent=None, key=None)
    assert str(exc.value) == 'KeyedSubAttributes.__init__ must consume the "key" argument!'

    class Lazy(KeyedSubAttributes):
        pass

    with pytest.raises(TypeError, match='^Lazy.__init__ must consume'):
        SubAttributesDict(Lazy, parent=None)['k']


class Tagged(Base):
    pass


def test_sanitized_dict_default_hooks():
    item = object()
    d = SanitizedDict({'a': 1}, b=2)
    d['c'] = item
    assert d['c'] is item and dict(d) == {'a': 1, 'b': 2, 'c': item}


class Lowered(SanitizedDict):
    def _sanitize_key(self, key):
        return key.lower() if isinstance(key, str) else key

    def _assert_key_allowed(self, key):
        if key == 'forbidden':
            raise KeyError(key)

    def _sanitize_item(self, item):
        self.items_seen.append(item)
        return item * 10 if isinstance(item, int) else item

    def _assert_item_allowed(self, item):
        if item == 'bad':
            raise ValueError(item)


def lowered():
    d = Lowered()
    d.items_seen = []
    return d


def test_sanitized_dict_hooks():
    d = lowered()
    d['KEY'] = 1
    assert d['key'] == 10 and d['Key'] == 10 and 'KEY' in d and list(d) == ['key']
    assert d.setdefault('KEY', 5) == 10
    assert d.setdefault('New', 2) == 20
    assert d.pop('NEW') == 20
    with pytest.raises(KeyError) as exc:
        d.pop('ABSENT')
    assert exc.value.args == ('absent',)
    assert d.pop('ABSENT', None) is None
    with pytest.raises(KeyError):
        d['Forbidden'] = 1
    assert d.items_seen == [1, 2]
    assert 'FORBIDDEN' not in d and d.pop('forbidden', None) is None
    with pytest.raises(KeyError):
        d.setdefault('forbidden')
    with pytest.raises(ValueError):
        d['x'] = 'bad'
    assert 'x' not in d
    del d['KEY']
    assert len(d) == 0


def test_sanitized_dict_instance_hook_and_missing():
    class WithMissing(SanitizedDict):
        def __missing__(self, key):
            self.missed.append(key)
            return 'made'

    d = WithMissing()
    d.missed = []
    d._sanitize_key = str.upper
    assert d['a'] == 'made' and d.get('b') == 'made' and d.missed == ['A', 'B']
    assert 'a' not in d and d.pop('a', 0) == 0 and d.setdefault('c') is None and d.missed == ['A', 'B']
    assert SanitizedDict()._sanitize_key('a') == 'a'


class Holder(object):
    def __init__(self, keys=()):
        self.keys = list(keys)


class Child(SubAttributes):
    pass


class Keyed(KeyedSubAttributes):
    def __init__(self, parent, key):
        self.key = key
        super().__init__(parent=parent)


def test_items_created_on_first_read():
    p = Holder()
    d = SubAttributesDict(Child, p)
    c = d['x']
    assert isinstance(c, Child) and c.parent is p and d['x'] is c
    obj = Tagged(name='named')
    k = SubAttributesDict(Keyed, p)
    item = k[obj]
    assert item.key == 'named' and k['named'] is item
    made = []
    f = SubAttributesDict(lambda **kw: made.append(kw) or 'value', p)
    assert f['k'] == 'value' and made == [{'parent': p}]


def test_parent_keys_attribute():
    p = Holder(['a', Tagged(name='b'), 'a'])
    d = SubAttributesDict(Child, p, 'keys')
    assert list(d) == ['a', 'b', 'a'] and len(d) == 3 and 'a' not in d
    with pytest.raises(KeyError) as exc:
        d['zz']
    assert exc.value.args == ("Child's parent only accepts ['a', 'b', 'a'], not 'zz'",)
    assert 'zz' not in d.data
    d['b'], d['a']
    d.data['unlisted'] = 'x'
    assert d.popitem()[0] == 'a'
    d.clear()
    assert d.data == {}
    with pytest.raises(KeyError):
        d.popitem()
    with pytest.raises(KeyError):
        SubAttributesDict(Child, p, 'keys', {'nope': 1})


def test_allowed_keys_and_taken_over_hooks():
    class Limited(SubAttributes):
        allowed_keys = ('a', 'b')

    p = Holder(['a', 'c'])
    d = SubAttributesDict(Limited, p, 'keys')
    with pytest.raises(KeyError) as exc:
        d['c']
    assert exc.value.args == ("Limited only accepts ('a', 'b'), not 'c'",)
    with pytest.raises(KeyError, match="parent only accepts"):
        d['b']
    devs = SubAttributesDict(DeviceSubAttributes, p, 'keys')
    assert devs['unlisted'].device_name == 'unlisted'
    assert list(devs) == ['a', 'c']
    with pytest.raises(KeyError):
        devs[1]

    class Upper(SubAttributes):
        @staticmethod
        def _sanitize_key(key):
            return key.upper() if isinstance(key, str) else key

        @staticmethod
        def _sort_key(key):
            return -len(key)

    u = SubAttributesDict(Upper, p)
    assert u['x'] is u['X'] and u._sort_key is Upper._sort_key
    assert u[Tagged(name='n')] is not u['n']


def test_setdefault_and_pop_create_nothing():
    d = SubAttributesDict(Child, Holder())
    assert d.setdefault('k') is None and d.data == {'k': None}
    assert d.pop('absent', 'dflt') == 'dflt' and 'absent' not in d.data
    stored = object()
    d['any'] = stored
    assert d['any'] is stored


def test_children_leave_nothing_behind_once_dropped():
    import gc
    import weakref

    def dead_references():
        gc.collect()
        return sum(1 for o in gc.get_objects() if isinstance(o, weakref.ref) and o() is None)

    feature = FakeFeature(testbed=make_testbed('R1'))
    before = dead_references()
    for n in range(2000):
        SubAttributesDict(DeviceSubAttributes, feature)['R%d' % n]
    assert dead_references() - before < 100


def test_interfaces_walk_kept_by_the_parent_is_collected():
    import gc
    import weakref
    feature = FakeFeature(testbed=make_testbed('R1'))
    child = DeviceSubAttributes(feature, 'R1')
    feature.walk = child.interfaces  # parent -> walk -> child -> parent
    ref = weakref.ref(feature)
    del feature, child
    gc.collect()
    assert ref() is None
