// merge_dict: merge one nested dictionary into another, in place.
#include <pelorin/native/prelude.hpp>

namespace {

// Recurses only where both sides hold dictionaries. An error part-way leaves the keys merged so
// far in the target.
void merge(PyObject *target, PyObject *source, bool update, bool ignore_update) {
    // Also ends the recursion where both sides share the same nested dictionary.
    if (target == source) return;
    pn::RecursionGuard guard(" while merging dictionaries");
    // Snapshot the source's items: the merge may write into dictionaries the source shares.
    py::list items = pn::own<py::list>(PyDict_Items(source));
    if (!items) throw py::error_already_set();
    for (py::handle kv : items) {
        PyObject *key = PyTuple_GET_ITEM(kv.ptr(), 0);
        PyObject *value = PyTuple_GET_ITEM(kv.ptr(), 1);
        // Null means either an absent key or a failed lookup, for instance a key whose hash
        // raises, so the pending error is checked below.
        PyObject *have = PyDict_GetItemWithError(target, key);
        if (!have) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (PyDict_SetItem(target, key, value) < 0) throw py::error_already_set();
            continue;
        }
        // The lookup gives a borrowed reference. Comparison and recursion can run Python code that
        // drops the entry, so a reference is held meanwhile.
        py::object keep = pn::borrow(have);
        if (PyDict_Check(have) && PyDict_Check(value)) {
            merge(have, value, update, ignore_update);
            continue;
        }
        if (have == value) continue;
        // For 1 against 2, ignore_update alone keeps 1, while update together with it takes 2.
        // Testing this first avoids a needless comparison.
        if (ignore_update && !update) continue;
        // Equal values leave the target's object in place: 1 stays when the source has 1.0.
        if (pn::equal(have, value)) continue;
        if (PyDict_SetItem(target, key, value) < 0) throw py::error_already_set();
    }
}

py::object merge_dict(pn::Call &c) {
    py::dict d1 = pn::as_dict(c["dict1"], "the first argument of merge_dict()");
    py::dict d2 = pn::as_dict(c["dict2"], "the second argument of merge_dict()");
    merge(d1.ptr(), d2.ptr(), pn::truthy(c["update"]), pn::truthy(c["ignore_update"]));
    return d1;
}

}  // namespace

PN_MODULE(dictmerge, m) {
    pn::def_function(m, "merge_dict", "(dict1, dict2, update=False, ignore_update=False)", merge_dict,
                     "Merge dict2 into dict1, level by level, in place; return dict1.\n\n"
                     "A key that dict1 lacks is added with dict2's value (the same object). Where both\n"
                     "hold dictionaries they are merged in turn. Where both hold other, unequal values,\n"
                     "dict2's value replaces dict1's, unless ignore_update is true and update is not:\n"
                     "then dict1 keeps its own.");
}
