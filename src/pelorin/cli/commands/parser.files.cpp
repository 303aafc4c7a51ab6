// pelorin.cli.commands.parser: the names of the command's files. Every name is
// "<output>/<device>_<command>_<kind>.txt" with the device name and the command made safe for one
// file name (no separator, no control character, short enough), so that nothing a user or a device
// supplies can place a file outside the output directory.
#include <pelorin/native/native.hpp>

#include "parser.hpp"

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::cli::commands::parser {

// The longest suffix we add to a file name.
constexpr Py_ssize_t LONGEST_SUFFIX = 16;  // "_console_dev.txt"

// ---------------------------------------------------------------------------------------------
// File names

// The command as it appears in file names: blanks and slashes to "-", "|" to "pipe".
obj command_safe(py::handle command) {
    obj s = pn::steal(PyObject_Str(command.ptr()));
    if (PyUnicode_CheckExact(s.ptr())) {
        for (auto [from, to] : {std::pair{PN_STR(" "), PN_STR("-")}, std::pair{PN_STR("/"), PN_STR("-")},
                                std::pair{PN_STR("|"), PN_STR("pipe")}})
            s = pn::steal(PyUnicode_Replace(s.ptr(), from.ptr(), to.ptr(), -1));
    } else {
        s = s.attr(PN_STR("replace"))(" ", "-").attr(PN_STR("replace"))("/", "-").attr(PN_STR("replace"))(
            "|", "pipe");
    }
    return name_safe(s);
}

obj device_safe(py::handle device) {
    obj name = name_safe(device.attr(PN_STR("name")));
    // "connection_<device>.txt" and "<device>_<command>_<kind>.txt" both fit
    return fit_bytes(name, NAME_MAX_BYTES / 2);
}

obj file_stem(py::handle device, py::handle command) {
    obj dev = device_safe(device);
    obj dev_bytes = utf8_bytes(dev);
    Py_ssize_t budget = NAME_MAX_BYTES - PyBytes_GET_SIZE(dev_bytes.ptr()) - 1 - LONGEST_SUFFIX;
    obj cmd = fit_bytes(command_safe(command), budget);
    return pn::concat_str({dev, "_", cmd, "_"});
}

obj file_path(py::handle directory, py::handle device, py::handle command, const char *kind) {
    return pn::concat_str({directory, "/", file_stem(device, command), kind, ".txt"});
}

}  // namespace pelorin::cli::commands::parser
