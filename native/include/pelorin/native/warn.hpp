// pelorin native glue: a warning issued while a module initialises, attributed to that module.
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

namespace pelorin::native {

// warnings.warn_explicit(message, category, <module's file>, 1, module=<module's name>,
// registry=<module's __warningregistry__>); the module's name stands for its file when it has none.
// Raises what the warning machinery raises (an "error" filter turns the warning into an exception).
void warn_from_module(py::handle module, py::handle category, py::handle message);

}  // namespace pelorin::native
