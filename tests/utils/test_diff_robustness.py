"""Structural diff against hostile input: deep nesting, methods called on the wrong object, and
containers that user code changes while the diff reads them. None of it may crash the interpreter."""

import subprocess
import sys
import textwrap

import pytest

from pelorin.utils.diff import AddedItem, Diff, DiffList, ExcludeList, ModifiedItem, expand

DEEP = textwrap.dedent(
    """
    import sys, threading
    sys.setrecursionlimit({limit})
    from pelorin.utils.diff import AddedItem, Diff, ModifiedItem, expand

    def nest(depth, leaf, wrap):
        for _ in range(depth):
            leaf = wrap(leaf)
        return leaf

    def in_dict(o):
        return {{"k": o}}

    def in_list(o):
        return [o]

    def walk(depth, wrap):
        d = Diff(nest(depth, 1, wrap), nest(depth, 2, wrap))
        d.findDiff()
        return len(d.diffs)

    def group(depth):
        g = AddedItem(value=1, path="p", item="i", config=False)
        for _ in range(depth):
            g = ModifiedItem([g])
        return str(g).count("\\n")

    class Link:
        pass

    def chain(depth):
        top = child = Link()
        for _ in range(depth):
            child.parent = Link()
            child = child.parent
        return Diff({{}}, {{}})._find_parent_class(top).__name__

    def run_in_thread(fn):
        out = []

        def body():
            try:
                out.append(fn())
            except RecursionError as e:
                out.append(e)

        threading.stack_size(1 << 20)
        t = threading.Thread(target=body)
        t.start()
        t.join()
        if isinstance(out[0], RecursionError):
            raise out[0]
        return out[0]

    try:
        result = {action}
    except RecursionError:
        print("RecursionError")
    else:
        print("done", result)
    """
)


def run_deep(limit, action):
    proc = subprocess.run(
        [sys.executable, "-c", DEEP.format(limit=limit, action=action)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, "the interpreter died (%d): %s" % (proc.returncode, proc.stderr[-2000:])
    return proc.stdout.strip()


# Below the recursion limit the answer is either the right one or RecursionError (the C stack may
# be the tighter bound); past the limit it is RecursionError.
@pytest.mark.parametrize(
    "limit, action, outcomes",
    [
        (20000, "walk(19000, in_dict)", {"RecursionError", "done 1"}),
        (20000, "walk(19000, in_list)", {"RecursionError", "done 1"}),
        (20000, "walk(25000, in_dict)", {"RecursionError"}),
        (10**6, "walk(300000, in_dict)", {"RecursionError", "done 1"}),
        (10**6, "run_in_thread(lambda: walk(100000, in_dict))", {"RecursionError", "done 1"}),
        (3000, "len(expand(nest(4000, 1, in_dict), 0))", {"RecursionError"}),
        (3000, "group(4000)", {"RecursionError"}),
        (20000, "group(19000)", {"RecursionError", "done 1"}),
        (20000, "chain(19000)", {"RecursionError", "done Link"}),
        (3000, "chain(4000)", {"RecursionError"}),
    ],
    ids=[
        "walk-dicts",
        "walk-lists",
        "walk-past-limit",
        "walk-huge-limit",
        "walk-in-a-small-thread",
        "expand-past-limit",
        "group-text-past-limit",
        "group-text",
        "parent-chain",
        "parent-chain-past-limit",
    ],
)
def test_deep_nesting_raises_recursion_error_instead_of_crashing(limit, action, outcomes):
    assert run_deep(limit, action) in outcomes


# ---------------------------------------------------------------------------------------------
# Methods called with a receiver of another kind


@pytest.mark.parametrize(
    "call",
    [
        lambda: ExcludeList.__contains__(5, "x"),
        lambda: ExcludeList.__contains__(("x",), "x"),
        lambda: DiffList.__str__(5),
        lambda: DiffList.diff_string({"a": 1}, "+"),
    ],
    ids=["exclude-int", "exclude-tuple", "difflist-str-int", "difflist-diff-string-dict"],
)
def test_list_methods_refuse_a_receiver_that_is_no_list(call):
    with pytest.raises(TypeError, match="doesn't apply to a"):
        call()


def test_list_methods_accept_any_list():
    assert ExcludeList.__contains__(["x"], "x")
    assert DiffList.__str__([AddedItem(value=1, path="", item="a", config=False)]) == "+a: 1"


# ---------------------------------------------------------------------------------------------
# Containers changed by user code while they are read


class Emptier:
    """Empties a list when it is turned into text, as a careless __str__ might."""

    def __init__(self, target):
        self.target = target

    def __str__(self):
        del self.target[:]
        return "gone"


class SignEmptier(Emptier):
    """A difference item whose sign empties the list that holds it."""

    @property
    def sign(self):
        del self.target[:]
        return "+"

    def diff_string(self):
        return "gone"


def test_listing_stops_where_a_member_empties_the_list():
    dl = DiffList()
    dl.extend([Emptier(dl), Emptier(dl), Emptier(dl)])
    assert str(dl) == "gone"
    dl = DiffList()
    dl.extend([SignEmptier(dl), SignEmptier(dl)])
    assert dl.diff_string("+") == "gone"


def test_expanding_stops_where_an_element_empties_the_list():
    values = []
    values.extend([Emptier(values), Emptier(values), 3])
    assert expand(values, 0) == "\nindex[0]: gone"


def test_group_of_members_that_empty_it_keeps_the_members_it_was_given():
    class PathEmptier:
        def __init__(self, target):
            self.target = target

        @property
        def path(self):
            del self.target[:]
            return "p"

    members = []
    members.extend([PathEmptier(members), PathEmptier(members)])
    assert ModifiedItem(members).path == "p"


class ClassEmptier:
    """A plain exclusion whose class lookup empties the exclusion list that holds it."""

    target = None

    def startswith(self, prefix):
        return False

    @property
    def __class__(self):
        if self.target is not None:
            del self.target[:]
        return ClassEmptier


def test_exclusions_emptied_during_the_walk_are_read_afresh():
    sneaky = ClassEmptier()
    d = Diff({"x": 1}, {"x": 2}, exclude=[sneaky, "y"])
    sneaky.target = d.exclude
    d.findDiff()
    assert str(d) == "-x: 1\n+x: 2"


class Clearing:
    """A value whose inequality test empties both compared dictionaries."""

    def __init__(self, *targets):
        self.targets = targets

    def __ne__(self, other):
        for t in self.targets:
            t.clear()
        return True

    __hash__ = object.__hash__


def test_values_emptied_from_under_the_walk_do_not_crash_it():
    first, second = {}, {}
    first.update(a=Clearing(first, second), b=1, c={"x": 1})
    second.update(a=Clearing(first, second), b=2, c={"x": 2})
    d = Diff(first, second)
    try:
        d.findDiff()
    except KeyError:
        return
    assert str(d).startswith("-a: ")


class Lying(list):
    def __len__(self):
        return 10**9


def test_a_list_subclass_is_counted_by_what_it_holds_not_by_its_len():
    d = Diff(Lying(["x", "y"]), [2])
    d.findDiff()
    plain = Diff(["x", "y"], [2])
    plain.findDiff()
    assert str(d) == str(plain) and "index[1]" in str(d)


def test_text_of_an_added_value_that_holds_itself_fails_at_once():
    loop = ["x"]
    loop.append(loop)
    d = Diff({}, {"k": {"sub": loop}})
    d.findDiff()
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        str(d)
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        expand({"a": loop}, 0)
    shared = ["s"]
    assert expand({"a": shared, "b": shared}, 0).count("index[0]: s") == 2  # met twice, not a cycle


def test_a_difflist_that_holds_itself_is_a_recursion_error(high_recursion_limit):
    items = DiffList()
    items.append(items)
    with pytest.raises(RecursionError):
        str(items)


class Loose:
    """Equal to any text that starts with its prefix: found by `in`, never by hashing."""

    def __init__(self, prefix):
        self.prefix = prefix

    def __eq__(self, other):
        return isinstance(other, str) and other.startswith(self.prefix)

    __hash__ = None


@pytest.mark.parametrize("first, second, lines", [
    pytest.param([3, 2, 1], [1, 2, 3], [], id="reordered"),
    pytest.param([1, 2, 2], [2, 1], [], id="repeats"),
    pytest.param([1, "a", 2.0, None, (1, "t")], [(1, "t"), None, 2, "a", True], [], id="mixed-equal-across-types"),
    pytest.param([1, 2], [2, 3], ["+index[1]:3", "-index[0]:1"], id="one-each-side"),
    pytest.param(["ab", "cd"], ["cd", Loose("a")], [], id="custom-equality"),
    pytest.param([float("nan")], [float("nan")], ["+index[0]:nan", "-index[0]:nan"], id="distinct-nans"),
])
def test_membership_comparison_of_lists(first, second, lines):
    d = Diff({"l": first}, {"l": second}, list_order=True)
    d.findDiff()
    assert sorted(line.replace(" ", "") for line in str(d).splitlines() if "index" in line) == sorted(lines)
