// Helpers shared by the harness modules (discovery, standalone).
#pragma once

#include <pelorin/native/native.hpp>

namespace pelorin::harness {

namespace py = pybind11;
namespace pn = pelorin::native;

// mapping.get(key, default) through the mapping's own `get`.
inline py::object get(py::handle mapping, const char *key, py::handle dflt = py::none()) {
    return mapping.attr("get")(key, dflt);
}

// A whole repetition count: any integer-like object, else the interpreter's TypeError.
inline long as_count(py::handle value) {
    py::object number = pn::steal(PyNumber_Index(value.ptr()));
    long n = PyLong_AsLong(number.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

}  // namespace pelorin::harness
