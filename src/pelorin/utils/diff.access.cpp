// Object access: which kinds of object the walk compares, their keys and values, the names
// under which keys are shown, and the path text of a child.
#include "diff.hpp"

#include <cstring>

namespace pelorin::utils::diff {

// The quick exits avoid running Python code. A class whose metaclass is exactly type cannot
// redefine the instance test, so the subtype check settles a positive answer, and for a builtin
// value a negative one too. A class with another metaclass goes to PyObject_IsInstance unless the
// types are identical, even for a builtin value.
bool isinst(py::handle o, py::handle cls) {
    if (Py_TYPE(o.ptr()) == (PyTypeObject *)cls.ptr()) return true;
    if (PyType_CheckExact(cls.ptr())) {
        if (PyType_IsSubtype(Py_TYPE(o.ptr()), (PyTypeObject *)cls.ptr())) return true;
        if (builtin_value(o.ptr())) return false;
    }
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The inline tests in the header ask this after their own type check has failed, so an exact
// builtin of another kind, such as a list asked about dict, is answered at once with false.
bool claims(py::handle o, PyTypeObject *t) {
    if (builtin_value(o.ptr())) return false;
    int r = PyObject_IsInstance(o.ptr(), (PyObject *)t);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

namespace {

// A builtin scalar is never one of the configuration classes.
bool plain_scalar(py::handle o) {
    PyObject *p = o.ptr();
    return PyUnicode_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p) ||
           p == Py_None || PyBytes_CheckExact(p);
}

}  // namespace

// The struct owns its references: replacing a module name during a walk neither changes nor frees
// the classes that the walk already holds.
Kinds kinds() {
    Kinds k;
    k.FeatureBase = G["FeatureBase"];
    k.SAD = G["SubAttributesDict"];
    k.SA = G["SubAttributes"];
    k.Base = G["_pelorin_Base"];
    k.Config = G["Config"];
    return k;
}

namespace {

// This looks at the real type only, so unlike isinst it takes no account of an instance's
// `__class__`.
bool is_feature(const Kinds &k, py::handle o) {
    return pn::is_subclass(py::handle((PyObject *)Py_TYPE(o.ptr())), k.FeatureBase);
}
bool is_objlike(const Kinds &k, py::handle o) {
    return is_feature(k, o) || isinst(o, k.SA) || isinst(o, k.Base);
}

[[noreturn]] void unsupported(py::handle o) {
    pn::raise(PyExc_TypeError,
              pn::concat_str({"Type ", py::handle((PyObject *)Py_TYPE(o.ptr())), " is not supported"}));
}

}  // namespace

// The kinds here must stay in step with get_attr, which has to accept each key returned. A mapping
// yields whatever its keys() gives, for a dict a live view that follows later changes, while a
// list such as ['a', 'b'] yields a new list [0, 1].
obj get_keys(const Kinds &k, py::handle o) {
    PyObject *p = o.ptr();
    if (is_dict(o) || isinst(o, k.SAD)) return o.attr(PN_STR("keys"))();
    if (is_objlike(k, o)) return o.attr(PN_STR("__dict__")).attr(PN_STR("keys"))();
    if (isinst(o, k.Config)) return o.attr(PN_STR("config")).attr(PN_STR("keys"))();
    if (is_list_or_tuple(o)) {
        Py_ssize_t n;
        if (PyList_CheckExact(p)) {
            n = PyList_GET_SIZE(p);
        } else if (PyTuple_CheckExact(p)) {
            n = PyTuple_GET_SIZE(p);
        } else {  // a subclass's __len__ may claim anything: count what enumerating it gives
            n = 0;
            for (py::handle el : o) {
                (void)el;
                ++n;
            }
        }
        obj out = pn::steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromSsize_t(i));
        return out;
    }
    unsupported(o);
}

namespace {

// Reading a keyed child never creates it: a key that the dictionary lists but does not hold reads
// as a child made for the comparison only, which is not stored.
obj read_sad(py::handle o, py::handle key) {
    obj data = pn::getattr_opt(o, PN_STR("data"));
    if (!data || !PyDict_Check(data.ptr())) return pn::steal(PyObject_GetItem(o.ptr(), key.ptr()));
    // The result is a borrowed reference, and null can mean a missing key or a failed hash or
    // comparison; only the error indicator tells the two apart.
    PyObject *v = PyDict_GetItemWithError(data.ptr(), key.ptr());
    if (v) return borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    obj make = pn::getattr_opt(o, PN_STR("_new_item"));
    // the dictionary's own KeyError: the key itself, as `data[key]` raises it
    if (!make) pn::raise_exc(pn::steal(PyObject_CallOneArg(PyExc_KeyError, key.ptr())));
    return make(key);
}

}  // namespace

obj get_attr(const Kinds &k, py::handle o, py::handle name) {
    PyObject *p = o.ptr();
    if (PyDict_CheckExact(p)) {
        PyObject *v = PyDict_GetItemWithError(p, name.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return pn::steal(PyObject_GetItem(p, name.ptr()));  // raises the dictionary's own KeyError
    }
    // Subclasses go through the general subscript so that their own `__getitem__` or `__missing__`
    // takes part, which the direct lookup above would bypass.
    if (PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p))
        return pn::steal(PyObject_GetItem(p, name.ptr()));
    // This must precede the is_dict test: an object that satisfies both would otherwise be
    // subscripted, and that could create the child.
    if (isinst(o, k.SAD)) return read_sad(o, name);
    if (is_dict(o) || is_list_or_tuple(o)) return pn::steal(PyObject_GetItem(p, name.ptr()));
    // An attribute lookup also finds properties and class attributes, so it can succeed for names
    // that get_keys, reading `__dict__`, does not list.
    if (is_objlike(k, o)) return pn::steal(PyObject_GetAttr(p, name.ptr()));
    if (isinst(o, k.Config)) return pn::steal(PyObject_GetItem(o.attr(PN_STR("config")).ptr(), name.ptr()));
    unsupported(o);
}

// Followed as a loop: a chain longer than the recursion limit (a cycle, say) fails as the
// recursive lookup would, with RecursionError.
obj find_parent_class(py::handle o) {
    obj cur = borrow(o);
    int limit = Py_GetRecursionLimit();
    for (int steps = 0;; ++steps) {
        obj parent = pn::getattr_opt(cur, PN_STR("parent"));
        if (!parent) return borrow((PyObject *)Py_TYPE(cur.ptr()));
        // With a limit of 1000 the loop may climb 1000 parents; it fails only if the object
        // reached then has yet another one.
        if (steps >= limit)
            pn::raise(PyExc_RecursionError,
                      "maximum recursion depth exceeded while looking for the top parent");
        cur = std::move(parent);
    }
}

// The leading underscore is dropped only if the class at the top of the parent chain has the
// shorter name: "_lr" becomes "lr" when that class has lr, and stays "_lr" otherwise. Attributes
// set only on the instance do not count, and a key that is no text is returned as it is.
obj convert(py::handle o, py::handle var) {
    PyObject *v = var.ptr();
    if (!PyUnicode_Check(v)) return borrow(v);
    Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    if (n == 0 || PyUnicode_READ_CHAR(v, 0) != '_') return borrow(v);
    obj rest = pn::steal(PyUnicode_Substring(v, 1, n));
    obj cls = find_parent_class(o);
    if (n > 1 && pn::hasattr(cls, rest)) return rest;
    return borrow(v);
}

// Both sides must be of the same family, so a list against a tuple gives false. Being a Config or
// a FeatureBase is not by itself enough for true.
bool is_recursive(const Kinds &k, py::handle a, py::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (PyDict_Check(x) && PyDict_Check(y)) return true;
    if (PyList_Check(x) && PyList_Check(y)) return true;
    if (PyTuple_Check(x) && PyTuple_Check(y)) return true;
    // Scalars leave here, before the tests below that may run Python code.
    if (plain_scalar(a) || plain_scalar(b)) return false;
    if (isinst(a, k.SAD) && isinst(b, k.SAD)) return true;
    if (isinst(a, k.SA) && isinst(b, k.SA)) return true;
    if (is_dict(a) && is_dict(b)) return true;
    if (isinst(a, k.Base) && isinst(b, k.Base)) return true;
    if (is_list(a) && is_list(b)) return true;
    if (is_tuple(a) && is_tuple(b)) return true;
    return false;
}

obj index_text(py::handle key) {
    obj s = pn::steal(PyObject_Str(key.ptr()));
    return pn::steal(PyUnicode_FromFormat("index[%U]", s.ptr()));
}

bool path_empty(py::handle path) {
    if (PyUnicode_Check(path.ptr())) return PyUnicode_GET_LENGTH(path.ptr()) == 0;
    return pn::equal(path, PN_STR(""));
}

// Under the path "model", key 3 of a list gives "model\nindex[3]". At the top, where the path is
// empty, the same key gives just "3", and the kind of the object is not checked.
obj get_path(const Kinds &k, py::handle o, py::handle path, py::handle key) {
    if (path_empty(path)) return pn::steal(PyObject_Str(key.ptr()));
    obj ks;
    if (is_dict(o) || isinst(o, k.SAD) || is_feature(k, o) || isinst(o, k.SA) || isinst(o, k.Base) ||
        isinst(o, k.Config)) {
        ks = pn::steal(PyObject_Str(key.ptr()));
    } else if (is_list_or_tuple(o)) {
        ks = index_text(key);
    } else {
        unsupported(o);
    }
    PyObject *a = path.ptr(), *b = ks.ptr();
    if (PyUnicode_CheckExact(a) && PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
        // path + "\n" + key in one allocation
        Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
        // The maximum character 127 selects the ASCII layout, one byte per character, which makes
        // the byte copies below valid; PyUnicode_New also writes the closing null.
        PyObject *out = PyUnicode_New(la + 1 + lb, 127);
        if (!out) throw py::error_already_set();
        Py_UCS1 *d = PyUnicode_1BYTE_DATA(out);
        memcpy(d, PyUnicode_1BYTE_DATA(a), (size_t)la);
        d[la] = '\n';
        memcpy(d + la + 1, PyUnicode_1BYTE_DATA(b), (size_t)lb);
        return pn::steal(out);
    }
    // Other text, and paths of a str subclass, are joined by Python's own addition, which handles
    // wider characters and an overridden `__add__`.
    obj nl = pn::steal(PyNumber_Add(a, PN_STR("\n").ptr()));
    return pn::steal(PyNumber_Add(nl.ptr(), b));
}

}  // namespace pelorin::utils::diff
