// A warning issued while a module of the program initialises, attributed to that module.
//
// A warning raised from C code is attributed to the innermost Python frame, which during an import
// is the import machinery: filters naming the module (such as the program's deprecation filter)
// would never see it. warn_explicit with the module's own name and file gives the warning the
// attribution that a warnings.warn call in the module's own body has.
#pragma once

#include <pelorin/native/native.hpp>

namespace pelorin::cli {

namespace py = pybind11;

inline void warn_from_module(py::handle module, py::handle category, py::handle message) {
    py::object dict = py::reinterpret_borrow<py::object>(PyModule_GetDict(module.ptr()));
    py::object registry = dict.attr("setdefault")("__warningregistry__", py::dict());
    py::object name = dict.attr("get")("__name__");
    py::object filename = dict.attr("get")("__file__", name);
    py::dict kw;
    kw["module"] = name;
    kw["registry"] = registry;
    pelorin::native::call(py::module_::import("warnings").attr("warn_explicit"),
                          py::make_tuple(message, category, filename, 1), kw);
}

}  // namespace pelorin::cli
