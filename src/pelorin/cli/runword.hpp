// The word of the run command, shared by the modules of pelorin.cli: the launcher lists the command
// under it before the command's module is imported, and the module gives the command that word.
#pragma once

#include <pelorin/native/native.hpp>

namespace pelorin::cli {

namespace py = pybind11;
namespace pn = pelorin::native;

// The one rule on `sys.argv`: "run" under the program `pelorin` (its path ends in "/pelorin"), and
// when the process has no argument list at all or an empty one (an embedded interpreter names no
// program: it is not the framework's); "pelorin" under any other program, the framework's own
// among them, which offers the command beside its other jobs. `typed_run` (when given) tells
// whether the words were `pelorin run`. `sys` is the module that the caller reads as its global.
inline py::object run_word(py::handle sys, bool *typed_run = nullptr) {
    if (typed_run) *typed_run = false;
    py::object argv = pn::getattr_opt(sys, "argv");
    if (!argv) return py::str("run");
    Py_ssize_t n = PyObject_Length(argv.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return py::str("run");
    py::object first = argv[py::int_(0)];
    if (!pn::truthy(first.attr("endswith")("/pelorin"))) return py::str("pelorin");
    if (typed_run && n > 1) *typed_run = pn::equal(py::object(argv[py::int_(1)]), py::str("run"));
    return py::str("run");
}

}  // namespace pelorin::cli
