// List comparison by membership (list_order): an element that the other list also holds, at
// whatever position and however often, is no difference; a missing one is reported whole, named
// after its position.
#include "diff.hpp"

#include <algorithm>
#include <vector>

namespace pelorin::utils::diff {

// The positions at which `value` stands in `list_to_check`, in the order of a set of them.
obj index_collector(py::handle value, py::handle list_to_check) {
    obj found = pn::steal(PySet_New(nullptr));
    long offset = -1;
    obj index = list_to_check.attr(PN_STR("index"));
    while (true) {
        obj start = pn::steal(PyLong_FromLong(offset + 1));
        PyObject *r = PyObject_CallFunctionObjArgs(index.ptr(), value.ptr(), start.ptr(), nullptr);
        if (!r) {
            if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
                break;
            }
            throw py::error_already_set();
        }
        obj pos = pn::steal(r);
        offset = PyLong_AsLong(pos.ptr());
        if (offset == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (PySet_Add(found.ptr(), pos.ptr()) < 0) throw py::error_already_set();
    }
    return pn::steal(PySequence_List(found.ptr()));
}

namespace {

// An element whose equality its hash follows, and whose comparison runs no Python code: exact
// str, int, float, bool, None and bytes, and exact tuples of them. For these, membership in a set
// answers what `in` over the list answers (identity first, then ==), in constant time.
bool plain_element(PyObject *o, int depth = 0) {
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
        o == Py_None || PyBytes_CheckExact(o))
        return true;
    if (!PyTuple_CheckExact(o) || depth >= 4) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
        if (!plain_element(PyTuple_GET_ITEM(o, i), depth + 1)) return false;
    return true;
}

}  // namespace

// One element of an exact list of plain elements, with its hash and position.
struct Hashed {
    Py_hash_t hash;
    Py_ssize_t at;
    PyObject *el;  // borrowed: comparing plain elements runs no Python code, so the list stays as it is
};

namespace {

// The elements of an exact list of plain elements ordered by hash; false when the list is of
// another type or holds anything else.
bool by_hash(py::handle list, std::vector<Hashed> &out) {
    if (!PyList_CheckExact(list.ptr())) return false;
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    out.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *el = PyList_GET_ITEM(list.ptr(), i);
        if (!plain_element(el)) return false;
        Py_hash_t h = PyObject_Hash(el);
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back({h, i, el});
    }
    std::sort(out.begin(), out.end(), [](const Hashed &a, const Hashed &b) { return a.hash < b.hash; });
    return true;
}

// For each position of list1: whether list2 holds an element equal to it (identity first, then
// ==, as `in` tests), found by merging the two lists ordered by hash: both are read in order,
// which keeps long lists (route tables) near-linear. False when either list is not plain.
bool plain_membership(py::handle list1, py::handle list2, std::vector<char> &found) {
    std::vector<Hashed> a, b;
    if (!by_hash(list1, a) || !by_hash(list2, b)) return false;
    found.assign(a.size(), 0);
    size_t j = 0;
    for (size_t i = 0; i < a.size();) {
        Py_hash_t h = a[i].hash;
        while (j < b.size() && b[j].hash < h) ++j;
        size_t run_end = j;
        while (run_end < b.size() && b[run_end].hash == h) ++run_end;
        for (; i < a.size() && a[i].hash == h; ++i) {
            for (size_t k = j; k < run_end; ++k) {
                int r = a[i].el == b[k].el ? 1 : PyObject_RichCompareBool(a[i].el, b[k].el, Py_EQ);
                if (r < 0) throw py::error_already_set();
                if (r) {
                    found[(size_t)a[i].at] = 1;
                    break;
                }
            }
        }
    }
    return true;
}

// value -> the list of its positions, for an exact list of plain elements (else a null object):
// what list.index finds for each value, computed once for the whole list.
obj plain_positions(py::handle list) {
    if (!PyList_CheckExact(list.ptr())) return obj();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i)
        if (!plain_element(PyList_GET_ITEM(list.ptr(), i))) return obj();
    obj table = pn::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        PyObject *el = PyList_GET_ITEM(list.ptr(), i);
        PyObject *slot = PyDict_GetItemWithError(table.ptr(), el);
        if (!slot) {
            if (PyErr_Occurred()) throw py::error_already_set();
            obj fresh = pn::steal(PyList_New(0));
            if (PyDict_SetItem(table.ptr(), el, fresh.ptr()) < 0) throw py::error_already_set();
            slot = fresh.ptr();
        }
        obj pos = pn::steal(PyLong_FromSsize_t(i));
        if (PyList_Append(slot, pos.ptr()) < 0) throw py::error_already_set();
    }
    return table;
}

}  // namespace

// One pass: an item of class `func` for every position of `list1` whose element `list2` lacks.
// Lists of plain elements (route tables, say) are matched through hashing, so the pass stays
// near-linear; any other element is looked for as `in` looks for it.
obj diff_of_two_lists(py::handle self, py::handle list1, py::handle list2, py::handle func, py::handle path,
                      py::handle order_dict) {
    obj missing = pn::steal(PyList_New(0));  // a list of our own: nothing else changes it
    std::vector<char> found;
    if (plain_membership(list1, list2, found)) {
        for (size_t i = 0; i < found.size(); ++i)
            if (!found[i] && PyList_Append(missing.ptr(), PyList_GET_ITEM(list1.ptr(), (Py_ssize_t)i)) < 0)
                throw py::error_already_set();
    } else {
        obj it = pn::steal(PyObject_GetIter(list1.ptr()));
        while (PyObject *e = PyIter_Next(it.ptr())) {
            obj el = pn::steal(e);
            if (!pn::contains(list2, el) && PyList_Append(missing.ptr(), el.ptr()) < 0)
                throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    obj config = self.attr(PN_STR("config"));
    obj made = pn::steal(PySet_New(nullptr));
    Py_ssize_t n = PyList_GET_SIZE(missing.ptr());
    bool own_collector =
        pn::is_own_method(self.ptr(), PN_STR("_index_collector").ptr(), IndexCollectorMethod.ptr());
    obj positions_of;  // made when first needed
    for (Py_ssize_t i = 0; i < n; ++i) {
        obj el = borrow(PyList_GET_ITEM(missing.ptr(), i));
        obj positions;
        if (own_collector && plain_element(el.ptr())) {
            if (!positions_of) positions_of = plain_positions(list1);
            if (!positions_of) own_collector = false;
        }
        if (own_collector && positions_of && plain_element(el.ptr())) {
            PyObject *at = PyDict_GetItemWithError(positions_of.ptr(), el.ptr());
            if (!at && PyErr_Occurred()) throw py::error_already_set();
            // the same order as index_collector gives: that of a set of the positions
            obj as_set = pn::steal(PySet_New(at));
            positions = pn::steal(PySequence_List(as_set.ptr()));
        } else {
            positions = self.attr(PN_STR("_index_collector"))(el, list1);
        }
        for (py::handle pos : positions) {
            int seen = PySet_Contains(made.ptr(), pos.ptr());
            if (seen < 0) throw py::error_already_set();
            if (seen) continue;
            if (PySet_Add(made.ptr(), pos.ptr()) < 0) throw py::error_already_set();
            if (!pn::contains(order_dict, pos)) {
                obj empty = pn::steal(PyList_New(0));
                if (PyObject_SetItem(order_dict.ptr(), pos.ptr(), empty.ptr()) < 0)
                    throw py::error_already_set();
            }
            py::dict kw;
            kw["item"] = index_text(pos);
            kw["path"] = path;
            kw["value"] = pn::steal(PyObject_GetItem(list1.ptr(), pos.ptr()));
            kw["config"] = config;
            obj item = func(**kw);
            obj slot = pn::steal(PyObject_GetItem(order_dict.ptr(), pos.ptr()));
            if (PyList_CheckExact(slot.ptr())) {
                if (PyList_Append(slot.ptr(), item.ptr()) < 0) throw py::error_already_set();
            } else {
                slot.attr(PN_STR("append"))(item);
            }
        }
    }
    return borrow(order_dict.ptr());
}

// A pair of lists: the removed pass, then the added pass, then their items by position.
obj lists_move(py::handle self, py::handle obj1_item, py::handle obj2_item, py::handle items,
               py::handle temp_path) {
    obj order_dict = G["OrderedDict"]();
    obj od = self.attr(PN_STR("_diff_of_two_lists"))(obj2_item, obj1_item, items, G["RemovedItem"], temp_path,
                                                     order_dict);
    od = self.attr(PN_STR("_diff_of_two_lists"))(obj1_item, obj2_item, items, G["AddedItem"], temp_path, od);
    for (py::handle key : od) {
        obj slot = pn::steal(PyObject_GetItem(od.ptr(), key.ptr()));
        for (py::handle it : slot) items.attr(PN_STR("append"))(it);
    }
    return borrow(items.ptr());
}

}  // namespace pelorin::utils::diff
