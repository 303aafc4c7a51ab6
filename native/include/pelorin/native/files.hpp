// pelorin native glue: reading files the way the modules' Python counterparts would.
#pragma once

#include "pelorin/native/native.hpp"

#include <string>

namespace pelorin::native {

// json.load(open(path)) with the file closed whatever happens. A file that is not valid JSON
// raises the `json` module's own JSONDecodeError (same doc and position, so callers that catch it
// by class still can) reading "<what> <path> is not valid JSON: <msg>", from the original error.
// `json` is the module to use (pass the module's global, read when called).
py::object load_json_file(py::handle json, py::handle path, const std::string &what);

// json.dumps(value, indent=indent, sort_keys=sort_keys) as ASCII text appended to `out`, byte for
// byte, for values built of dict (text keys only), list, tuple, str, int, float, bool and None,
// subclasses included when json reads them as the base. Returns false, with `out` as it was and no error set,
// for anything else (another type, a key that is no text, a cycle, nesting too deep, an integer too long to
// print): the caller then asks `json` itself, which gives that case its own answer or error.
bool json_dumps_indented(py::handle value, int indent, bool sort_keys, std::string &out);

}  // namespace pelorin::native
