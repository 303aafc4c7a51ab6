"""Managed attributes and inheriting reads: speed against the plain-Python equivalents.

For get and set on an instance: a `managedattribute` against an ordinary `property` with the same
logic, written the way Python code would: the value kept under "_" + name, a read that finds nothing
stored returns the default (`getattr(self, '_plain', 0)`), a typed write converts with int() first. Then a read through a 3-level parent chain of
`AttributesInheriter` objects against an ordinary attribute read.
"""
import sys
import timeit

from data import compare, figure, measure, measure_pair
from pelorin.decorator import managedattribute

NUMBER = 200000
REPEAT = 7


def statement(stmt, **names):
    """A callable running `stmt` NUMBER times; each Timing is then divided down to one operation."""
    timer = timeit.Timer(stmt, globals=names)
    return lambda: timer.timeit(NUMBER)


def per_operation(timing):
    timing.times = [t / NUMBER for t in timing.times]
    return timing

class Managed(object):
    plain = managedattribute(name='plain', default=0)
    typed = managedattribute(name='typed', default=0, type=int)


class Prop(object):
    @property
    def plain(self):
        return getattr(self, '_plain', 0)

    @plain.setter
    def plain(self, value):
        self._plain = value

    @property
    def typed(self):
        return getattr(self, '_typed', 0)

    @typed.setter
    def typed(self, value):
        try:
            value = int(value)
        except (ValueError, TypeError) as exc:
            raise ValueError('{}: {}'.format(value, exc))
        self._typed = value


def bench_managed():
    m, p = Managed(), Prop()
    m.plain = p.plain = 1
    m.typed = p.typed = 1
    fresh_m, fresh_p = Managed(), Prop()
    cases = [
        ('get (value stored)', 'o.plain', 'o.plain'),
        ('get (default)', 'f.plain', 'f.plain'),
        ('set', 'o.plain = 2', 'o.plain'),
        ('set with type=int', 'o.typed = 3', 'o.typed'),
        ('set with type=int, "3"', 'o.typed = "3"', 'o.typed'),
    ]
    print('managedattribute against a property with the same logic (time per operation)')
    for label, stmt, check in cases:
        ours, theirs = measure_pair(statement(stmt, o=m, f=fresh_m), statement(stmt, o=p, f=fresh_p), REPEAT)
        # Same work, same answer: both sides end in the same state.
        assert eval(check, {'o': m, 'f': fresh_m}) == eval(check, {'o': p, 'f': fresh_p})
        compare(label, per_operation(ours), per_operation(theirs), 'property')


def _object_model_stand_in():
    # The attributes module loads the interface module of the object model; until that is
    # built, a minimal module with its one name lets the benchmark run.
    import types
    try:
        import pelorin.conf.base.interface  # noqa: F401
    except ImportError:
        mod = types.ModuleType('pelorin.conf.base.interface')
        mod.BaseInterface = type('BaseInterface', (object,), {})
        sys.modules['pelorin.conf.base.interface'] = mod


def bench_inheriter():
    _object_model_stand_in()
    from pelorin.conf.base.attributes import AttributesInheriter

    class Top(object):
        declared = managedattribute(name='declared', default=0)

    class Node(AttributesInheriter):
        pass

    top = Top()
    top.value = 1
    top.declared = 2
    level1 = Node(parent=top)
    level2 = Node(parent=level1)
    level3 = Node(parent=level2)
    level3.own = 3
    assert (level3.value, level3.declared, level3.own) == (1, 2, 3)
    print('AttributesInheriter reads (time per read; no peer: a plain attribute read for scale)')
    plain = per_operation(measure(statement('o.value', o=top), REPEAT))
    figure('plain attribute read', plain)
    for label, stmt in [
        ('own value on the child', 'o.own'),
        ('inherited through 3 parents', 'o.value'),
        ('inherited managed attribute, 3 parents', 'o.declared'),
    ]:
        t = per_operation(measure(statement(stmt, o=level3), REPEAT))
        figure(label, t, '%.1fx a plain read' % (t.median / plain.median))


def main():
    global NUMBER
    bench_managed()
    NUMBER //= 10
    try:
        bench_inheriter()
    except ImportError as exc:  # the object model may not be importable yet
        print('AttributesInheriter: skipped (%s)' % exc)
    return 0


if __name__ == '__main__':
    sys.exit(main())
