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

}  // namespace pelorin::native
