// pelorin native glue: warnings silenced around a call, and a warning issued while a module
// initialises, attributed to that module.
//
// without_warnings() is the one way to keep a known, harmless warning of a library we call out of
// the user's sight: the filters it adds hold only while its body runs, and the process's warning
// filters are what they were afterwards on every path (a Python error, a C++ exception).
//
// warn() (native.hpp) attributes a warning to the innermost Python frame. While a module
// initialises, that frame is the import machinery's, so filters naming the module (such as a
// program's deprecation filter) never see the warning. warn_from_module() gives it the attribution
// a `warnings.warn` call in the module's own body has: warn_explicit with the module's name, its
// file and line 1, and the module's own `__warningregistry__` (so "once"/"default" hold per module).
//
// Shown the standard way, a warning's text ends with its source line, read through the host's line
// cache; importing that cache (tokenize, re, enum) would cost a program's start more than the rest
// of its own modules. An extension module's file has no source line: the line cache gives the
// empty text for it. So while the warning is issued, the standard formatting is handed the message
// with that empty line already read, and shows exactly what it would otherwise show. A replaced
// `warnings.formatwarning` or `showwarning`, or a recording `catch_warnings`, never reaches the
// standard formatting and sees the message as it is.
#pragma once

#include "pelorin/native/native.hpp"

#include <initializer_list>
#include <utility>

namespace pelorin::native {

// A warning to ignore: its category (a null object: every Warning), and a regular expression that
// the start of its text must match, as warnings.filterwarnings reads it (empty: any text).
struct IgnoredWarning {
    py::object category;
    const char *message = "";
};

namespace detail {
// Enters warnings.catch_warnings() and adds an "ignore" filter for each of `ignored`: the entered
// manager, to be given to restore_warnings. Nothing stays changed when it raises.
py::object silence_warnings(std::initializer_list<IgnoredWarning> ignored);
void restore_warnings(py::handle manager);
}  // namespace detail

// Runs `body` with the warnings `ignored` names silenced, as
//     with warnings.catch_warnings():
//         warnings.filterwarnings("ignore", message, category)   # for each
//         return body()
// would. Returns what `body` returns; an error of `body` wins over one of putting the filters back.
template <class Body>
decltype(auto) without_warnings(std::initializer_list<IgnoredWarning> ignored, Body &&body) {
    py::object manager = detail::silence_warnings(ignored);
    return finally(std::forward<Body>(body), [&] { detail::restore_warnings(manager); });
}

// warnings.warn_explicit(message, category, <module's file>, 1, module=<module's name>,
// registry=<module's __warningregistry__>); the module's name stands for its file when it has none.
// Raises what the warning machinery raises (an "error" filter turns the warning into an exception).
void warn_from_module(py::handle module, py::handle category, py::handle message);

}  // namespace pelorin::native
