import pytest

from pelorin.truthkit import (DictEqualPredicate, IsSequenceEqualDiffPredicate, IsSubsetPredicate,
                              IsSupersetPredicate, IterableEqualPredicate, ListEqualPredicate)


class Unhashable:
    __hash__ = None


# ----------------------------------------------------------------------------------------------
# Iterable, list and dictionary equality

@pytest.mark.parametrize("cls,actual,expected,outcome", [
    (ListEqualPredicate, [1, 2, 3], [3, [2, 1]], True),
    (ListEqualPredicate, [1, 2, 3], [3, [2, 1], 1], True),
    (ListEqualPredicate, [1, 1, 2], [2, 1], True),
    (ListEqualPredicate, [1, 2, 3], [4, 3, 2, 1], False),
    (IterableEqualPredicate, "ab", ["a", "b"], True),
    (IterableEqualPredicate, ["ab"], ["a", "b"], False),
    (IterableEqualPredicate, {"k": 1}, ["k"], True),
])
def test_iterable_equality(cls, actual, expected, outcome):
    assert cls(actual, expected)() is outcome


def test_item_sets_and_snapshots():
    actual, expected = [1, 2, 3], [4, 3, 2, 1]
    p = ListEqualPredicate(actual_list=actual, expected_list=expected)
    assert p.actual_iterable is actual and p.items_only_in_expected_set == {4}
    assert p.items_only_in_actual_set == set() and p.items_in_both_sets is p.intersect
    actual.append(4)
    assert not p  # the snapshot decides


@pytest.mark.parametrize("cls,args,text", [
    (ListEqualPredicate, (5, [1]), "actual_iterable is not an iterable"),
    (ListEqualPredicate, ([1], 5), "expected_iterable is not an iterable"),
    (DictEqualPredicate, ([1], {}), "actual_dict is not a dictionary"),
    (DictEqualPredicate, ({}, [1]), "expected_dict is not a dictionary"),
    (IsSubsetPredicate, (5, 6), "first_iterable is not an iterable"),
    (IsSubsetPredicate, ([5], 6), "is_subset_of_iterable is not an iterable"),
    (IsSupersetPredicate, (5, [1]), "first_iterable is not an iterable"),
    (IsSupersetPredicate, ([1], 5), "is_superset_of_iterable is not an iterable"),
    (IsSequenceEqualDiffPredicate, ({1}, [1]), "actual_sequence is not a sequence"),
    (IsSequenceEqualDiffPredicate, ([1], 5), "expected_sequence is not a sequence"),
])
def test_constructor_checks(cls, args, text):
    with pytest.raises(ValueError) as info:
        cls(*args)
    assert str(info.value) == text


def test_unhashable_items_fail_at_construction():
    with pytest.raises(TypeError):
        ListEqualPredicate([Unhashable()], [1])


def test_list_equal_reports():
    p = ListEqualPredicate([1], [1])
    assert p.dump() == "ListEqualPredicate (\n(test if actual [1] \n== expected [1]), \nNotTestedYet)"
    assert p() and p.dump().endswith(", \nAreEqual)")
    q = ListEqualPredicate([1], [1, 4])
    assert not q
    assert q.dump().endswith("AreNotEqual : (\nItemsInExpectedButNotInActual : [4]))")
    r = ListEqualPredicate([1, 5], [1, 4])
    r()
    assert r.dump().endswith(
        "AreNotEqual : (\nItemsInActualButNotInExpected : [5], \nItemsInExpectedButNotInActual : [4]))")


def test_dict_equality():
    same = DictEqualPredicate({"first": 1, "second": 2, "third": 3}, {"third": 3, "second": 2, "first": 1})
    assert same() and same.changedKeys == set() and same.dump().endswith(", \nAreEqual)")
    p = DictEqualPredicate({"first": 1, "second": 2, "third": 3},
                           {"third": 30, "second": 2, "first": 1, "fourth": 4})
    assert not p and p.changedKeys == {"third"} and p.items_only_in_expected_set == {"fourth"}
    assert p.dump().endswith("AreNotEqual : (\nItemsInExpectedButNotInActual : ['fourth'], \n"
                             "UnexpectedValue (Item third has value 3 (expected 30))))")
    assert not DictEqualPredicate({"a": 1}, {"b": 1}) and DictEqualPredicate({"a": 1}, {"b": 1}).changedKeys == set()


def test_dict_changed_values_only():
    p = DictEqualPredicate({"a": 1, "b": "x"}, {"a": 2, "b": "y"})
    assert not p
    report = p.dump()
    assert "AreNotEqual : (\nUnexpectedValue (Item " in report and ", \nItem " in report
    assert "Item b has value x (expected y)" in report


def test_dict_report_reads_values_at_report_time():
    actual = {"a": 1}
    p = DictEqualPredicate(actual, {"a": 2})
    assert not p
    actual["a"] = 2
    assert not p and "Item a has value 2 (expected 2)" in p.dump()
    assert p.keys_with_changed_values() == set() and p.changedKeys == {"a"}


@pytest.mark.parametrize("actual,expected,outcome", [
    ({(1, 2): "x", "k": 1}, {(1, 2): "x", "k": 1}, True),
    ({(1, 2): "x"}, {(1, 2): "y"}, False),
    ({(1, 2): "x"}, {1: "x", 2: "x"}, False),
    ({frozenset({1}): 1}, {frozenset({1}): 1}, True),
])
def test_dict_keys_are_compared_as_they_are(actual, expected, outcome):
    p = DictEqualPredicate(actual, expected)
    assert p() is outcome
    assert p.actual_set == set(actual)


def test_extension_point():
    p = ListEqualPredicate([1], [2])
    pieces = ["x"]
    assert p.dump_additional_data_on_test_failure(pieces, True) is None and pieces == ["x"]

    class Extra(ListEqualPredicate):
        def dump_additional_data_on_test_failure(self, dumpList, printComma):
            dumpList.append(", \nExtra" if printComma else "Extra")

    e = Extra([1], [2])
    e()
    assert e.dump().startswith("Extra (\n") and e.dump().endswith("[2], \nExtra))")


# ----------------------------------------------------------------------------------------------
# Subset and superset

@pytest.mark.parametrize("cls,first,second,outcome", [
    (IsSubsetPredicate, [1, 2, 3], [5, 4, 3, 2, 1], True),
    (IsSubsetPredicate, [1, 2, 3], [4, 3, 1], False),
    (IsSubsetPredicate, [], [1], True),
    (IsSubsetPredicate, [[1, 1], (2,)], [2, 1], True),
    (IsSubsetPredicate, "ab", ["a", "b", "c"], True),
    (IsSubsetPredicate, ["ab"], ["a", "b"], False),
    (IsSupersetPredicate, [1, 2, 3, 4, 5], [3, 2], True),
    (IsSupersetPredicate, [1, 2, 3], [4, 3, 2, 1], False),
])
def test_inclusion(cls, first, second, outcome):
    assert cls(first, second)() is outcome


def test_inclusion_reports_and_snapshot():
    first = [1]
    p = IsSubsetPredicate(first, [1])
    assert p.dump() == "IsSubsetPredicate ((test if [1] is a subset of [1]), \nNotTestedYet)"
    first.append(9)
    assert p() and p.dump().endswith(", \nIsSubset)")
    q = IsSupersetPredicate([1], [1, 2])
    assert not q and q.dump() == "IsSupersetPredicate ((test if [1] is a superset of [1, 2]), \nIsNotSuperset)"

    class Mine(IsSubsetPredicate):
        pass

    assert Mine([1], [1]).dump().startswith("Mine (")


# ----------------------------------------------------------------------------------------------
# Sequence difference

@pytest.mark.parametrize("actual,expected,outcome", [
    ([1, 2, 3, 4, 5], [1, 2, 3, 4, 5], True),
    ([1, 2], [2, 1], False),
    ([1], [1, 1], False),
    ([[1, 2], (3,)], [1, 2, 3], True),
    ("ab", ["a", "b"], True),
])
def test_sequence_equality(actual, expected, outcome):
    p = IsSequenceEqualDiffPredicate(actual, expected)
    assert p() is outcome and p.context_lines == 1


def test_sequence_reports():
    same = IsSequenceEqualDiffPredicate([1, 2, 3, 4, 5], [1, 2, 3, 4, 5])
    assert same.dump().endswith(", \nNotTestedYet)")
    same()
    assert same.dump() == ("IsSequenceEqualDiffPredicate (\n(test if actual [1, 2, 3, 4, 5] \n"
                           "== expected [1, 2, 3, 4, 5]), \nAreEqual)")
    p = IsSequenceEqualDiffPredicate([4, 5, 6, 7], list(range(1, 11)))
    p()
    assert p.dump() == ("IsSequenceEqualDiffPredicate (\n(test if actual [4, 5, 6, 7] \n"
                        "== expected [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), \nAreNotEqual : (\n"
                        "@@ -[0:0], +[0:3] @@\n+[1, 2, 3]\n [4]\n@@ -[3:4], +[6:7] @@\n [7]\n+[8, 9, 10]\n))")
    flat = IsSequenceEqualDiffPredicate([4, 5, 6, 7], list(range(1, 11)), context_lines=0)
    flat()
    assert flat.dump().endswith("AreNotEqual : (\n+[1, 2, 3]\n [4, 5, 6, 7]\n+[8, 9, 10]\n))")


@pytest.mark.parametrize("context,listing", [
    (0, " [1]\n-[2]\n+[9]\n [3]\n"),
    (1, "@@ -[0:1], +[0:1] @@\n [1]\n-[2]\n+[9]\n [3]\n"),
])
def test_sequence_replace_listing(context, listing):
    p = IsSequenceEqualDiffPredicate([1, 2, 3], [1, 9, 3], context)
    p()
    assert p.dump().endswith("AreNotEqual : (\n" + listing + "))")


def test_format_diff_line():
    p = IsSequenceEqualDiffPredicate(list(range(10)), list("abcdefgh"))
    assert p.format_diff_line("equal", 0, 2, 5, 7) == " ['f', 'g']\n"
    assert p.format_diff_line("delete", 0, 2, 0, 0) == "-[0, 1]\n"
    with pytest.raises(ValueError):
        p.format_diff_line("bogus", 0, 1, 0, 1)
