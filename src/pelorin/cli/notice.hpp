// The program's deprecation notices, shared by the modules of pelorin.cli.
#pragma once

#include <pelorin/native/native.hpp>

#include <pelorin/native/warn.hpp>

namespace pelorin::cli {

namespace py = pybind11;
namespace pn = pelorin::native;

// Issue a deprecation notice of the program: attributed to the program the user started (the
// top-level script, module `__main__`, as the program's deprecation filter names it), not to the
// module of the library that issues it; to `module` when no program file runs (an interpreter
// started with -c, or embedded).
inline void deprecation_notice(py::handle module, const char *text) {
    py::object program = py::module_::import("sys").attr("modules").attr("get")("__main__");
    py::object file = program.is_none() ? py::object() : pn::getattr_opt(program, "__file__");
    bool runs = file && !file.is_none();
    pn::warn_from_module(runs ? py::handle(program) : module, PyExc_DeprecationWarning, py::str(text));
}

}  // namespace pelorin::cli
