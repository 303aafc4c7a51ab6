// A warning issued while a module of the program initialises, attributed to that module.
//
// A warning raised from C code is attributed to the innermost Python frame, which during an import
// is the import machinery: filters naming the module (such as the program's deprecation filter)
// would never see it. warn_explicit with the module's own name and file gives the warning the
// attribution that a warnings.warn call in the module's own body has.
//
// Shown the standard way, a warning's text ends with its source line, which the host reads through
// its line cache; importing that cache (tokenize, re, enum) would cost the program's start more than
// the rest of its own modules. An extension module's file has no source line: the line cache gives
// the empty text for it. So while the warning is issued, the standard formatting is handed the
// message with that empty line already read, and shows exactly what it would otherwise show; a
// replaced `warnings.formatwarning` or `showwarning`, or a recording `catch_warnings`, never reaches
// the standard formatting and sees the message as it is.
#pragma once

#include <pelorin/native/native.hpp>

namespace pelorin::cli {

namespace py = pybind11;

inline void warn_from_module(py::handle module, py::handle category, py::handle message) {
    py::object dict = py::reinterpret_borrow<py::object>(PyModule_GetDict(module.ptr()));
    py::object registry = dict.attr("setdefault")("__warningregistry__", py::dict());
    py::object name = dict.attr("get")("__name__");
    py::object file = dict.attr("get")("__file__");
    py::object filename = file.is_none() ? name : file;
    py::dict kw;
    kw["module"] = name;
    kw["registry"] = registry;
    py::module_ warnings = py::module_::import("warnings");
    py::object warn = warnings.attr("warn_explicit");
    py::tuple args = py::make_tuple(message, category, filename, 1);

    py::object standard = pelorin::native::getattr_opt(warnings, "_formatwarnmsg_impl");
    py::object message_class = pelorin::native::getattr_opt(warnings, "WarningMessage");
    if (file.is_none() || !standard || !message_class) {
        pelorin::native::call(warn, args, kw);
        return;
    }
    py::cpp_function format([standard, message_class, filename](py::object msg) -> py::object {
        if (msg.attr("line").is_none() && py::object(msg.attr("filename")).equal(filename))
            msg = message_class(msg.attr("message"), msg.attr("category"), msg.attr("filename"),
                                msg.attr("lineno"), msg.attr("file"), py::str(""), msg.attr("source"));
        return standard(msg);
    });
    warnings.attr("_formatwarnmsg_impl") = format;
    try {
        pelorin::native::call(warn, args, kw);
    } catch (...) {
        warnings.attr("_formatwarnmsg_impl") = standard;
        throw;
    }
    warnings.attr("_formatwarnmsg_impl") = standard;
}

}  // namespace pelorin::cli
