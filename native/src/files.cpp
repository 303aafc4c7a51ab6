// Reading files the way the modules' Python counterparts would.
#include "pelorin/native/files.hpp"

namespace pelorin::native {

py::object load_json_file(py::handle json, py::handle path, const std::string &what) {
    py::object f = py::module_::import("builtins").attr("open")(path);
    py::object data;
    try {
        data = json.attr("load")(f);
    } catch (py::error_already_set &e) {
        py::object err = e.value();
        f.attr("close")();
        py::object decode_error = json.attr("JSONDecodeError");
        if (e.matches(decode_error)) {
            py::str msg(what + " " + str(path) + " is not valid JSON: " + str(err.attr("msg")));
            raise_exc_from(decode_error(msg, err.attr("doc"), err.attr("pos")), err);
        }
        throw;
    }
    f.attr("close")();
    return data;
}

}  // namespace pelorin::native
