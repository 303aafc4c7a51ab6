// ExcludeList: the list of exclusions, whose membership test also matches regular expressions
// from the start of a key.
#include "diff.hpp"

namespace pelorin::utils::diff {

obj pattern_type() { return G["Pattern"]; }

namespace {

// A pattern matches `item`, or its text when `item` is no text; an error of that retry is no match.
bool pattern_matches(py::handle pattern, py::handle item) {
    PyObject *r = PyObject_CallMethodOneArg(pattern.ptr(), PN_STR("match").ptr(), item.ptr());
    if (r) return pn::truthy(pn::steal(r));
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject *s = PyObject_Str(item.ptr());
    if (s) {
        r = PyObject_CallMethodOneArg(pattern.ptr(), PN_STR("match").ptr(), s);
        Py_DECREF(s);
    }
    if (r) {
        int t = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (t >= 0) return t != 0;
    }
    // only the Exception family is passed over
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

}  // namespace

bool exclude_contains(py::handle self, py::handle item, py::handle Pattern, bool scan_patterns) {
    // the list may change while a pattern runs: its length is read afresh and each element held
    for (Py_ssize_t i = 0; scan_patterns && i < PyList_GET_SIZE(self.ptr()); ++i) {
        obj el = borrow(PyList_GET_ITEM(self.ptr(), i));
        if (isinst(el, Pattern) && pattern_matches(el, item)) return true;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self.ptr()); ++i) {
        PyObject *el = PyList_GET_ITEM(self.ptr(), i);
        if (el == item.ptr()) return true;
        if (PyUnicode_CheckExact(el) && PyUnicode_CheckExact(item.ptr())) {
            Py_hash_t h1 = ((PyASCIIObject *)el)->hash, h2 = ((PyASCIIObject *)item.ptr())->hash;
            if (h1 != -1 && h2 != -1 && h1 != h2) continue;
            if (PyUnicode_GET_LENGTH(el) == PyUnicode_GET_LENGTH(item.ptr()) &&
                PyUnicode_Compare(el, item.ptr()) == 0)
                return true;
            continue;
        }
        obj held = borrow(el);
        int r = PyObject_RichCompareBool(el, item.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

namespace {

obj ExcludeList_contains(pn::Call &c) {
    return py::bool_(exclude_contains(list_receiver(c.self(), "__contains__"), c["item"], pattern_type()));
}

}  // namespace

void register_ExcludeList(py::module_ m) {
    pn::ClassBuilder b(m, "ExcludeList", py::make_tuple(py::handle((PyObject *)&PyList_Type)));
    b.doc("List with a regexp capable __contains__")
        .def("__contains__", "(self, item)", ExcludeList_contains);
    ExcludeListCls.set(b.finish());
}

}  // namespace pelorin::utils::diff
