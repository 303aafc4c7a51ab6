"""Managed attributes and inheriting reads: speed against the plain-Python equivalents.

Prints, for get and set on an instance, the time of a `managedattribute` against a Python
`property` with the same logic (ratio > 1: the managed attribute is faster), and the time of a
read through a 3-level parent chain of `AttributesInheriter` objects against a plain read.
"""
import sys
import timeit

from pelorin.decorator import managedattribute


def best(stmt, number, **names):
    timer = timeit.Timer(stmt, globals=names)
    return min(timer.repeat(repeat=3, number=number)) / number


class Managed(object):
    plain = managedattribute(name='plain', default=0)
    typed = managedattribute(name='typed', default=0, type=int)


class Prop(object):
    @property
    def plain(self):
        try:
            return self._plain
        except AttributeError:
            return 0

    @plain.setter
    def plain(self, value):
        self._plain = value

    @property
    def typed(self):
        try:
            return self._typed
        except AttributeError:
            return 0

    @typed.setter
    def typed(self, value):
        try:
            value = int(value)
        except (ValueError, TypeError) as exc:
            raise ValueError('{}: {}'.format(value, exc))
        self._typed = value


def bench_managed(number):
    rows = []
    m, p = Managed(), Prop()
    m.plain = p.plain = 1
    m.typed = p.typed = 1
    fresh_m, fresh_p = Managed(), Prop()
    cases = [
        ('get (value stored)', 'o.plain'),
        ('get (default)', 'f.plain'),
        ('set', 'o.plain = 2'),
        ('set with type=int', 'o.typed = 3'),
        ('set with type=int, "3"', 'o.typed = "3"'),
    ]
    for label, stmt in cases:
        # Interleaved rounds, best of each: both sides see the same machine load.
        tm = tp = float('inf')
        for _ in range(5):
            tm = min(tm, best(stmt, number, o=m, f=fresh_m))
            tp = min(tp, best(stmt, number, o=p, f=fresh_p))
        rows.append((label, tm, tp))
    return rows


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


def bench_inheriter(number):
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
    plain = best('o.value', number, o=top)
    rows = [
        ('plain attribute read', plain),
        ("own value on the child", best('o.own', number, o=level3)),
        ('inherited through 3 parents', best('o.value', number, o=level3)),
        ('inherited managed attribute, 3 parents', best('o.declared', number // 10 or 1, o=level3)),
    ]
    return rows


def main(argv=None):
    number = 200000
    print('managedattribute against a Python property with the same logic')
    print('  %-26s %12s %12s %8s' % ('operation', 'managed', 'property', 'ratio'))
    for label, tm, tp in bench_managed(number):
        print('  %-26s %10.1f ns %10.1f ns %7.2fx' % (label, tm * 1e9, tp * 1e9, tp / tm))
    try:
        rows = bench_inheriter(number // 4)
    except ImportError as exc:  # the object model may not be importable yet
        print('AttributesInheriter: skipped (%s)' % exc)
        return 0
    print('AttributesInheriter reads (time per read)')
    plain = rows[0][1]
    for label, t in rows:
        print('  %-40s %10.1f ns %8.1fx a plain read' % (label, t * 1e9, t / plain))
    return 0


if __name__ == '__main__':
    sys.exit(main())
