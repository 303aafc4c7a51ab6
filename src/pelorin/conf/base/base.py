"""Stand-in: pelorin.conf.base.base, the configuration base classes (Base, ConfigurableBase, feature kinds)."""

import itertools
import weakref

from pelorin.conf.base.utils import R

__all__ = (
    'Base',
    'ConfigurableBase',
    'FeatureBase',
    'DeviceFeature',
    'InterfaceFeature',
    'LinkFeature',
)

# Every live Base object, weakly held in creation order, for _Base_instances; an entry goes
# away with its object.
_registry = weakref.WeakValueDictionary()
_serial = itertools.count()


def _next_init(obj, cls, args, kwargs):
    """Call the initialiser that follows `cls` in the MRO of `obj`.

    When that is the root object class, it is called without arguments (the
    arguments were consumed here)."""
    mro = type(obj).__mro__
    try:
        nxt = mro[mro.index(cls) + 1]
    except (ValueError, IndexError):
        nxt = object
    if nxt is object:
        object.__init__(obj)
    else:
        super(cls, obj).__init__(*args, **kwargs)


class Base(object):
    """Root of the configuration objects: keyword arguments given at creation become attributes.

    The initialiser is cooperative: positional and keyword arguments are handed
    to the next initialiser in the MRO (unless that is `object`), then every
    keyword argument is set as an attribute of the object."""

    def __init__(self, *args, **kwargs):
        _next_init(self, Base, args, kwargs)
        for key, value in kwargs.items():
            setattr(self, key, value)
        try:
            _registry[next(_serial)] = self
        except TypeError:
            pass

    @classmethod
    def _Base_instances(cls, testbed=None, subclasses=False):
        """The live objects of this class (with `subclasses`, of its derived classes too)
        whose `testbed` is `testbed`."""
        found = []
        for obj in list(_registry.values()):
            if subclasses:
                if not isinstance(obj, cls):
                    continue
            elif type(obj) is not cls:
                continue
            owner = getattr(obj, 'testbed', None)
            if callable(owner):  # a link answers its testbed through its testbed() operation
                owner = owner()
            if owner is testbed:
                found.append(obj)
        return found

    def _find_objects(self, *rs, iterable, count=None, cls=None, obj_state='active', **kwargs):
        """The elements of `iterable` that are instances of `cls`, in state `obj_state`,
        meet every requirement of `rs` and match every keyword filter.

        A requirement is a callable of the element. A keyword filter `a__b=v` reads
        attribute `b` of attribute `a`; a callable `v` is called with the attribute and
        must return a true value, any other `v` must be equal to it. The state is tested
        the same way. At most `count` elements are returned when it is not None."""
        requirement = R(*rs, **kwargs)
        result = []
        if count is not None and count <= 0:
            return result
        for obj in iterable:
            if cls is not None and not isinstance(obj, cls):
                continue
            state = getattr(obj, 'obj_state', 'active')
            if callable(obj_state):
                if not obj_state(state):
                    continue
            elif state != obj_state:
                continue
            if not requirement(obj):
                continue
            result.append(obj)
            if count is not None and len(result) >= count:
                break
        return result


class ConfigurableBase(Base):
    """Base of the objects that carry configuration and features (devices, interfaces,
    testbeds, sub-attribute objects)."""


class FeatureBase(ConfigurableBase):
    """Base of configuration features. Features are hashable (by identity)."""

    __hash__ = object.__hash__

    def _on_added_from_device(self, device):
        pass

    def _on_removed_from_device(self, device):
        pass

    def _on_added_from_interface(self, interface):
        pass

    def _on_removed_from_interface(self, interface):
        pass

    def _on_added_from_link(self, link):
        pass

    def _on_removed_from_link(self, link):
        pass


class DeviceFeature(FeatureBase):
    """A feature attached to devices."""


class InterfaceFeature(FeatureBase):
    """A feature attached to interfaces."""


class LinkFeature(FeatureBase):
    """A feature attached to links."""
