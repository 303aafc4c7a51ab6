// The object model's lookups for C-level fast paths: the one place that calls the interpreter's
// private functions, each behind a name that says which step of Python's machinery it is.
#include "pelorin/native/native.hpp"

namespace pelorin::native {

// The result is a borrowed reference found along the MRO, with no descriptor binding and no look
// at the instance.
PyObject *type_lookup(PyTypeObject *tp, PyObject *name) noexcept { return _PyType_Lookup(tp, name); }

// Null covers both a type without a dict slot and a dict not created yet. The result is borrowed.
PyObject *instance_dict(PyObject *obj) noexcept {
    PyObject **slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

// Two steps: the class lookup rejects a subclass's override by identity, then the instance dict is
// searched for an entry that shadows it.
bool is_own_method(PyObject *obj, PyObject *name, PyObject *ours) noexcept {
    if (_PyType_Lookup(Py_TYPE(obj), name) != ours) return false;
    PyObject *dict = instance_dict(obj);
    if (!dict || !PyDict_Check(dict) || PyDict_GET_SIZE(dict) == 0) return true;
    PyObject *hidden = PyDict_GetItemWithError(dict, name);
    if (hidden) return false;
    // A failed lookup counts as "not ours", since this noexcept test has no way to report an
    // error.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

int lookup_attr(PyObject *obj, PyObject *name, PyObject **result) noexcept {
    return _PyObject_LookupAttr(obj, name, result);
}

PyObject *generic_getattr_opt(PyObject *obj, PyObject *name) noexcept {
    // The final 1 suppresses AttributeError, so null without an error set means a missing
    // attribute.
    return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
}

py::object int_from_bytes(const unsigned char *bytes, size_t n, bool little_endian, bool is_signed) {
    return steal(_PyLong_FromByteArray(bytes, n, little_endian, is_signed));
}

void int_to_bytes(py::handle value, unsigned char *bytes, size_t n, bool little_endian, bool is_signed) {
    // The cast below needs a real int. One that does not fit in n bytes raises OverflowError.
    if (!PyLong_Check(value.ptr()))
        raise(PyExc_TypeError, "an integer is required, not '" + type_name(value) + "'");
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(value.ptr()), bytes, n, little_endian,
                            is_signed) < 0)
        throw py::error_already_set();
}

}  // namespace pelorin::native
