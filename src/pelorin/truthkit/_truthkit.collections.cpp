// The collection predicates: equality of iterables, lists and mappings, subset and superset, and
// the in-order sequence comparison with its difference listing. Every input is read once, when the
// predicate is built; the tests compare those snapshots.
#include "_truthkit.hpp"

namespace pelorin::truthkit::truthkit {
namespace {

// A mismatch raises ValueError, not TypeError, with the caller's message naming the argument. The
// check runs against an abstract class, so other types than the built-in ones can pass.
void require(py::handle value, py::handle abc, const char *message) {
    if (!pn::is_instance(value, abc)) pn::raise(PyExc_ValueError, message);
}

py::str join(py::handle pieces) { return py::str("").attr("join")(pieces); }

// ---------------------------------------------------------------------------------------------
// IterableEqualPredicate, ListEqualPredicate, DictEqualPredicate

void iterable_equal_init(py::handle self, py::handle actual, py::handle expected) {
    // The arguments are stored as passed before they are checked, so when a check raises, the
    // object already carries these two attributes but none of the sets.
    self.attr("actual_iterable") = actual;
    self.attr("expected_iterable") = expected;
    require(actual, Iterable.get(), "actual_iterable is not an iterable");
    require(expected, Iterable.get(), "expected_iterable is not an iterable");
    // Flattening turns each input into a set, which is why order, nesting and duplicates play no
    // part later: [1, [2, 2]] and [2, 1] both become {1, 2}. Changing the inputs after this point
    // does not alter what the test compares.
    py::object actual_set = flatten_set(actual);
    py::object expected_set = flatten_set(expected);
    self.attr("actual_set") = actual_set;
    self.attr("expected_set") = expected_set;
    // The common items are computed once, and the three set properties build on them. With {1, 2,
    // 3} and {2, 3, 4} this is {2, 3}, which leaves {1} only in actual and {4} only in expected.
    self.attr("intersect") = pn::steal(PyNumber_And(actual_set.ptr(), expected_set.ptr()));
}

py::object IterableEqual_init(pn::Call &c) {
    iterable_equal_init(c.self(), c["actual_iterable"], c["expected_iterable"]);
    return py::none();
}

py::object IterableEqual_only_actual(pn::Call &c) {
    return pn::steal(PyNumber_Subtract(c.self().attr("actual_set").ptr(), c.self().attr("intersect").ptr()));
}
py::object IterableEqual_only_expected(pn::Call &c) {
    return pn::steal(
        PyNumber_Subtract(c.self().attr("expected_set").ptr(), c.self().attr("intersect").ptr()));
}
// Hands out the stored set itself, not a copy: a caller that changes it also changes what the
// other two properties subtract.
py::object IterableEqual_both(pn::Call &c) { return c.self().attr("intersect"); }

// Returns the outcome without recording it; dump reads the recorded one through last_result.
py::object IterableEqual_test(pn::Call &c) {
    return pn::rich_compare(c.self().attr("actual_set"), c.self().attr("expected_set"), Py_EQ);
}

// Does nothing, so that dump can call the hook on every failure without asking whether a subclass
// defines one.
py::object IterableEqual_hook(pn::Call &) { return py::none(); }

// "<Class> (\n(test if actual <actual> \n== expected <expected>), \n<outcome>)": the outcome of the
// last test, where a failed one is "AreNotEqual : (\n" with what `failed(pieces)` adds and ")".
template <class Failed>
py::object dump_equal(py::handle self, py::handle actual, py::handle expected, Failed &&failed) {
    py::list pieces;
    // The name comes from the object's own type, so a subclass that shares this dump is reported
    // under its own name.
    pieces.append(format("{} (\n", {py::type::handle_of(self).attr("__name__")}));
    pieces.append(format("(test if actual {} \n== expected {})", {actual, expected}));
    // None means that no test has run yet; any other value counts by its truth. `failed` runs only
    // in the last branch, so the work of listing differences is not done for an untested or
    // successful predicate.
    py::object last = last_result(self);
    if (last.is_none()) {
        pieces.append(py::str(", \nNotTestedYet"));
    } else if (pn::truthy(last)) {
        pieces.append(py::str(", \nAreEqual"));
    } else {
        pieces.append(py::str(", \nAreNotEqual : (\n"));
        failed(pieces);
        pieces.append(py::str(")"));
    }
    pieces.append(py::str(")"));
    return join(pieces);
}

py::object IterableEqual_dump(pn::Call &c) {
    py::handle self = c.self();
    py::object actual = list_text(self.attr("actual_set")), expected = list_text(self.attr("expected_set"));
    // Capturing by reference is fine here because dump_equal calls the lambda before it returns.
    return dump_equal(self, actual, expected, [&](py::list &pieces) {
        py::object only_actual = pn::steal(PySequence_List(self.attr("items_only_in_actual_set").ptr()));
        py::object only_expected = pn::steal(PySequence_List(self.attr("items_only_in_expected_set").ptr()));
        bool has_actual = pn::truthy(only_actual), has_expected = pn::truthy(only_expected);
        // The separator goes between the two listings only when both exist. Actual {1, 2} against
        // expected {2, 3} gives "ItemsInActualButNotInExpected : [1]", then the comma, then
        // "ItemsInExpectedButNotInActual : [3]".
        if (has_actual) {
            pieces.append(format("ItemsInActualButNotInExpected : {}", {only_actual}));
            if (has_expected) pieces.append(py::str(", \n"));
        }
        if (has_expected) pieces.append(format("ItemsInExpectedButNotInActual : {}", {only_expected}));
        // The last argument is printComma, passed as a list and read for its truth: non-empty when
        // either listing was written, empty when neither was. The empty case arises for mappings
        // with equal keys but different values, where the hook's text comes first and must not
        // start with a comma.
        self.attr("dump_additional_data_on_test_failure")(pieces, has_actual ? only_actual : only_expected);
    });
}

// Quiet when each named attribute holds plain items and the last outcome is not a failure (whose
// report asks the subclass's hook and the sequence matcher).
bool snapshots_quiet(PyObject *self, std::initializer_list<py::handle> names) {
    PyObject *last = plain_attr(self, PN_STR("last_result"));
    // The order matters: plain_scalar has to accept the value before its truth is asked, so
    // PyObject_IsTrue is never called on an arbitrary object. None passes as "not tested yet",
    // while any other false value is a failure and makes the answer no.
    if (!last || !plain_scalar(last) || (last != Py_None && !PyObject_IsTrue(last))) return false;
    for (py::handle name : names) {
        PyObject *value = plain_attr(self, name);
        // A missing attribute or a single value that is not plain is enough to answer no.
        if (!value || !plain_items(value)) return false;
    }
    return true;
}

bool IterableEqual_quiet(PyObject *self, int) {
    return snapshots_quiet(self, {PN_STR("actual_set"), PN_STR("expected_set")});
}

py::object ListEqual_init(pn::Call &c) {
    // Any iterable is accepted, not just a list, and it is compared as a set: [1, 2, 2] equals [2,
    // 1]. The test and the dump are inherited from the base class.
    iterable_equal_init(c.self(), c["actual_list"], c["expected_list"]);
    return py::none();
}

py::object DictEqual_init(pn::Call &c) {
    // Sets the same attributes as iterable_equal_init, since the inherited properties and dump
    // read them, but both checks come first: a rejected argument leaves the object without any of
    // them.
    py::handle self = c.self(), actual = c["actual_dict"], expected = c["expected_dict"];
    require(actual, Mapping.get(), "actual_dict is not a dictionary");
    require(expected, Mapping.get(), "expected_dict is not a dictionary");
    self.attr("actual_iterable") = actual;
    self.attr("expected_iterable") = expected;
    // The key sets as they are: a key that is itself a tuple (or any other collection) stays one key.
    py::object actual_set = pn::steal(PySet_New(actual.ptr()));
    py::object expected_set = pn::steal(PySet_New(expected.ptr()));
    self.attr("actual_set") = actual_set;
    self.attr("expected_set") = expected_set;
    self.attr("intersect") = pn::steal(PyNumber_And(actual_set.ptr(), expected_set.ptr()));
    // Must come last: the method reads both mappings and, through items_in_both_sets, the
    // intersection stored just above. It is called as an attribute of self, so a subclass's
    // override is used.
    self.attr("changedKeys") = self.attr("keys_with_changed_values")();
    return py::none();
}

py::object DictEqual_changed(pn::Call &c) {
    py::handle self = c.self();
    py::object actual = self.attr("actual_iterable"), expected = self.attr("expected_iterable");
    // Only keys present in both mappings are looked at, so both lookups below have a key to find;
    // keys on one side only are left to the set comparison. Iterating over a list copy keeps the
    // loop independent of the set while the values' own comparison code runs.
    py::object keys = pn::steal(PySequence_List(self.attr("items_in_both_sets").ptr()));
    // With {a: 1, b: 2} against {a: 1, b: 3} the result is {b}. The values are compared as they
    // are, without flattening.
    py::object changed = pn::steal(PySet_New(nullptr));
    for (py::handle key : keys)
        if (pn::truthy(pn::rich_compare(actual[key], expected[key], Py_NE)))
            if (PySet_Add(changed.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return changed;
}

py::object DictEqual_test(pn::Call &c) {
    // Keys decide first: when the key sets differ, that result is returned and the values do not
    // matter. Otherwise the test succeeds exactly when changedKeys is empty. That set was made at
    // construction, so a value changed in a mapping later does not change the outcome.
    py::object base = IterableEqual_test(c);
    if (!pn::truthy(base)) return base;
    return py::bool_(!pn::truthy(c.self().attr("changedKeys")));
}

py::object DictEqual_hook(pn::Call &c) {
    py::handle self = c.self();
    py::object changed = pn::steal(PySequence_List(self.attr("changedKeys").ptr()));
    // Leaves before anything is appended, so a failure caused by keys alone gets no trailing comma
    // or empty section.
    if (!pn::truthy(changed)) return py::none();
    py::handle pieces = c["dumpList"];
    // The comma is needed only after a key listing. For {a: 1} against {a: 2} there is none, and
    // the section reads "UnexpectedValue (Item a has value 1 (expected 2))".
    if (pn::truthy(c["printComma"])) pieces.attr("append")(py::str(", \n"));
    pieces.attr("append")(py::str("UnexpectedValue ("));
    // The values are looked up in the stored mappings while the report is made; only the set of
    // changed keys is fixed beforehand.
    py::object actual = self.attr("actual_iterable"), expected = self.attr("expected_iterable");
    const char *delim = "";
    for (py::handle key : changed) {
        pieces.attr("append")(format("{}Item {} has value {} (expected {})",
                                     {py::str(delim), key, actual[key], expected[key]}));
        delim = ", \n";
    }
    pieces.attr("append")(py::str(")"));
    return py::none();
}

void register_equality(py::module_ m) {
    // The property and method names given here are also looked up by name in dump and
    // keys_with_changed_values, so renaming one means changing those lookups too.
    pn::ClassBuilder b(m, "IterableEqualPredicate", py::make_tuple(G["Predicate"]));
    b.doc(
         "Base class holding the common logic for the equality of an actual and an expected iterable "
         "object: their flattened items compared as sets.")
        .def("__init__", "(self, actual_iterable, expected_iterable)", IterableEqual_init)
        .def_property("items_only_in_actual_set", IterableEqual_only_actual)
        .def_property("items_only_in_expected_set", IterableEqual_only_expected)
        .def_property("items_in_both_sets", IterableEqual_both)
        .def("test", "(self)", IterableEqual_test)
        .def("dump_additional_data_on_test_failure", "(self, dumpList, printComma)", IterableEqual_hook,
             "Hook for subclasses: append further pieces to the failure report.")
        .def("dump", "(self)", IterableEqual_dump);
    // The finished class is the base of the two classes below, so it has to be completed before
    // their builders are created.
    py::object base = b.finish();
    note_quiet_dump(base, IterableEqual_quiet);
    pn::ClassBuilder l(m, "ListEqualPredicate", py::make_tuple(base));
    l.doc("Two lists hold the same items, order, nesting and duplicates ignored.")
        .def("__init__", "(self, actual_list, expected_list)", ListEqual_init);
    l.finish();
    pn::ClassBuilder d(m, "DictEqualPredicate", py::make_tuple(base));
    d.doc("Two mappings have the same keys and equal values for every key.")
        .def("__init__", "(self, actual_dict, expected_dict)", DictEqual_init)
        .def("keys_with_changed_values", "(self)", DictEqual_changed,
             "The keys of both mappings whose values differ.")
        .def("test", "(self)", DictEqual_test)
        .def("dump_additional_data_on_test_failure", "(self, dumpList, printComma)", DictEqual_hook);
    d.finish();
}

// ---------------------------------------------------------------------------------------------
// IsSubsetPredicate, IsSupersetPredicate

py::object inclusion_init(pn::Call &c, const char *second, const char *second_set, const char *message) {
    // `second` is the name of the second parameter and `second_set` the attribute that receives
    // its flattened items. The first must match the signature text in register_inclusion; the
    // second must match what the test, dump and quiet functions read.
    py::handle self = c.self(), first = c["first_iterable"], other = c[second];
    // Both checks precede the first assignment, so a rejected argument leaves no half-filled
    // object.
    require(first, Iterable.get(), "first_iterable is not an iterable");
    require(other, Iterable.get(), message);
    self.attr("first_set") = flatten_set(first);
    self.attr(second_set) = flatten_set(other);
    return py::none();
}

py::object Subset_init(pn::Call &c) {
    return inclusion_init(c, "is_subset_of_iterable", "is_subset_of_set",
                          "is_subset_of_iterable is not an iterable");
}
py::object Superset_init(pn::Call &c) {
    return inclusion_init(c, "is_superset_of_iterable", "is_superset_of_set",
                          "is_superset_of_iterable is not an iterable");
}

py::object Subset_test(pn::Call &c) {
    // On sets, Py_LE means "subset or equal". [1, 1, 2] against [1, 2, 3] compares {1, 2} with {1,
    // 2, 3} and succeeds; equal sets succeed too, as does an empty first set.
    return pn::rich_compare(c.self().attr("first_set"), c.self().attr("is_subset_of_set"), Py_LE);
}
py::object Superset_test(pn::Call &c) {
    // Py_GE is the mirror case, "superset or equal": an empty second set is satisfied by any first
    // set.
    return pn::rich_compare(c.self().attr("first_set"), c.self().attr("is_superset_of_set"), Py_GE);
}

py::object inclusion_dump(py::handle self, const char *second_set, const char *middle, const char *yes,
                          const char *no) {
    py::list pieces;
    pieces.append(format("{} (", {py::type::handle_of(self).attr("__name__")}));
    // `middle` is a format template with two placeholders, filled with the first set and then the
    // second.
    pieces.append(format(middle, {list_text(self.attr("first_set")), list_text(self.attr(second_set))}));
    py::object last = last_result(self);
    // `yes` and `no` must bring their own leading comma and line break, as the untested text does.
    pieces.append(py::str(last.is_none() ? ", \nNotTestedYet" : pn::truthy(last) ? yes : no));
    pieces.append(py::str(")"));
    return join(pieces);
}

py::object Subset_dump(pn::Call &c) {
    return inclusion_dump(c.self(), "is_subset_of_set", "(test if {} is a subset of {})", ", \nIsSubset",
                          ", \nIsNotSubset");
}
py::object Superset_dump(pn::Call &c) {
    return inclusion_dump(c.self(), "is_superset_of_set", "(test if {} is a superset of {})",
                          ", \nIsSuperset", ", \nIsNotSuperset");
}

// The outcome piece of these two reports reads last_result whatever it holds.
bool inclusion_quiet(PyObject *self, py::handle second_set) {
    // A failed outcome is acceptable here, unlike in snapshots_quiet, because this report only
    // prints a fixed word for it and calls no hook or matcher.
    PyObject *last = plain_attr(self, PN_STR("last_result"));
    PyObject *first = plain_attr(self, PN_STR("first_set")), *second = plain_attr(self, second_set);
    // The null tests stand first because a missing attribute must not reach plain_scalar or
    // plain_items.
    return last && first && second && plain_scalar(last) && plain_items(first) && plain_items(second);
}
bool Subset_quiet(PyObject *self, int) { return inclusion_quiet(self, PN_STR("is_subset_of_set")); }
bool Superset_quiet(PyObject *self, int) { return inclusion_quiet(self, PN_STR("is_superset_of_set")); }

void register_inclusion(py::module_ m) {
    py::tuple base = py::make_tuple(G["Predicate"]);
    pn::ClassBuilder s(m, "IsSubsetPredicate", base);
    s.doc("The flattened items of the first iterable are a subset of those of the second.")
        .def("__init__", "(self, first_iterable, is_subset_of_iterable)", Subset_init)
        .def("test", "(self)", Subset_test)
        .def("dump", "(self)", Subset_dump);
    note_quiet_dump(s.finish(), Subset_quiet);
    pn::ClassBuilder p(m, "IsSupersetPredicate", base);
    p.doc("The flattened items of the first iterable are a superset of those of the second.")
        .def("__init__", "(self, first_iterable, is_superset_of_iterable)", Superset_init)
        .def("test", "(self)", Superset_test)
        .def("dump", "(self)", Superset_dump);
    note_quiet_dump(p.finish(), Superset_quiet);
}

// ---------------------------------------------------------------------------------------------
// IsSequenceEqualDiffPredicate

py::object SequenceDiff_init(pn::Call &c) {
    py::handle self = c.self(), actual = c["actual_sequence"], expected = c["expected_sequence"];
    require(actual, Sequence.get(), "actual_sequence is not a sequence");
    require(expected, Sequence.get(), "expected_sequence is not a sequence");
    // Lists rather than sets, so order and repetition count: [1, 2] differs from [2, 1] and from
    // [1, 2, 2], while [1, [2]] equals [1, 2] once flattened.
    self.attr("actual_sequence") = flatten_list(actual);
    self.attr("expected_sequence") = flatten_list(expected);
    self.attr("context_lines") = c["context_lines"];
    // Keyed by the matcher's opcode tags. "replace" has no entry because it is written as a delete
    // line followed by an insert line.
    py::dict chars;
    chars["insert"] = py::str("+");
    chars["equal"] = py::str(" ");
    chars["delete"] = py::str("-");
    self.attr("diff_char") = chars;
    return py::none();
}

py::object SequenceDiff_test(pn::Call &c) {
    return pn::rich_compare(c.self().attr("actual_sequence"), c.self().attr("expected_sequence"), Py_EQ);
}

py::object slice_of(py::handle seq, py::handle lo, py::handle hi) {
    // The range is half-open like any Python slice, so equal bounds give an empty list. The
    // temporary slice object lives until the whole expression ends, which covers the lookup.
    return pn::steal(PyObject_GetItem(seq.ptr(), pn::steal(PySlice_New(lo.ptr(), hi.ptr(), nullptr)).ptr()));
}

py::object SequenceDiff_format_line(pn::Call &c) {
    py::handle self = c.self();
    py::handle tag = c["tag"];  // compared as Python compares it: any text, lone surrogates too
    py::object chars = self.attr("diff_char");
    // i1 and i2 index the actual sequence, j1 and j2 the expected one, matching the order in which
    // dump gives the two to the matcher. So "-" marks items found in actual and "+" items found in
    // expected.
    py::object actual = self.attr("actual_sequence"), expected = self.attr("expected_sequence");
    // Equal runs are printed from the expected side; items such as 1 and 1.0 are equal but can
    // look different.
    if (pn::equal(tag, PN_STR("insert")) || pn::equal(tag, PN_STR("equal")))
        return format("{}{}\n", {chars[tag], slice_of(expected, c["j1"], c["j2"])});
    if (pn::equal(tag, PN_STR("delete")))
        return format("{}{}\n", {chars["delete"], slice_of(actual, c["i1"], c["i2"])});
    // For actual [1, 2, 3] and expected [1, 4, 3] the middle opcode is replace with ranges 1:2 and
    // 1:2, giving the line "-[2]" followed by "+[4]".
    if (pn::equal(tag, PN_STR("replace")))
        return format("{}{}\n{}{}\n", {chars["delete"], slice_of(actual, c["i1"], c["i2"]), chars["insert"],
                                       slice_of(expected, c["j1"], c["j2"])});
    pn::raise(PyExc_ValueError, pn::concat_str({"unknown difference tag ", py::repr(c["tag"])}));
}

py::object SequenceDiff_dump(pn::Call &c) {
    py::handle self = c.self();
    py::object actual = self.attr("actual_sequence"), expected = self.attr("expected_sequence");
    return dump_equal(self, actual, expected, [&](py::list &pieces) {
        py::dict kw;
        // Without this, difflib ignores very frequent items as match anchors once the second
        // sequence has 200 items or more, which can make the listing of a long sequence coarser.
        kw["autojunk"] = py::bool_(false);
        // The matcher looks items up in a dict, so they must be hashable for a failure to be
        // listed. It is built only on this path; the test itself needs nothing but equality.
        py::object matcher = pn::call(G["SequenceMatcher"], py::make_tuple(py::none(), actual, expected), kw);
        // Fetched from self, so a subclass can override how a difference is written.
        py::object format_line = self.attr("format_diff_line");
        py::object context = self.attr("context_lines");
        auto add = [&](py::handle op) {
            // An opcode is (tag, i1, i2, j1, j2) and is passed by position, so format_diff_line
            // must keep its parameters in that order.
            pieces.append(pn::call(format_line, pn::steal(PySequence_Tuple(op.ptr())), py::dict()));
        };
        // A true value is the number of unchanged items kept around each change; 0 selects the
        // full opcode list, with no group headers. With context 1, [1, 2, 3, 4, 5] against [1, 2,
        // 9, 4, 5] shows only 2, the replacement of 3 by 9, and 4.
        if (pn::truthy(context)) {
            py::object groups =
                pn::steal(PySequence_List(matcher.attr("get_grouped_opcodes")(context).ptr()));
            for (py::handle group : groups) {
                py::object first = group[py::int_(0)];
                // Fields 1 to 4 are i1, i2, j1 and j2 of the group's first opcode; in the example
                // above that is the equal run 1:2, 1:2.
                pieces.append(format("@@ -[{}:{}], +[{}:{}] @@\n", {first[py::int_(1)], first[py::int_(2)],
                                                                    first[py::int_(3)], first[py::int_(4)]}));
                for (py::handle op : group) add(op);
            }
        } else {
            for (py::handle op : matcher.attr("get_opcodes")()) add(op);
        }
    });
}

bool SequenceDiff_quiet(PyObject *self, int) {
    // A failed comparison is never quiet, since its report hashes and compares the items in the
    // matcher and calls format_diff_line.
    return snapshots_quiet(self, {PN_STR("actual_sequence"), PN_STR("expected_sequence")});
}

void register_sequence(py::module_ m) {
    pn::ClassBuilder b(m, "IsSequenceEqualDiffPredicate", py::make_tuple(G["Predicate"]));
    b.doc("Two flattened sequences are equal item by item, in order; the report lists their differences.")
        .def("__init__", "(self, actual_sequence, expected_sequence, context_lines=1)", SequenceDiff_init,
             "Compare the flattened sequences; the report shows `context_lines` unchanged items (default 1) "
             "around each group of differences, or every item when it is 0.")
        .def("test", "(self)", SequenceDiff_test)
        .def("format_diff_line", "(self, tag, i1, i2, j1, j2)", SequenceDiff_format_line,
             "The listing text of one opcode of the sequence matcher.")
        .def("dump", "(self)", SequenceDiff_dump);
    note_quiet_dump(b.finish(), SequenceDiff_quiet);
}

}  // namespace

void register_collections(py::module_ m) {
    // Each of the three needs G["Predicate"] to be set already, as it is the base class; among
    // themselves they share no class, so their order is free.
    register_equality(m);
    register_inclusion(m);
    register_sequence(m);
}

}  // namespace pelorin::truthkit::truthkit
