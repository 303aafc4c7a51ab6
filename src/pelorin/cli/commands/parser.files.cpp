// pelorin.cli.commands.parser: the names of the command's files. Every name is
// "<output>/<device>_<command>_<kind>.txt" with the device name and the command made safe for one
// file name (no separator, no control character, short enough), so that nothing a user or a device
// supplies can place a file outside the output directory.
#include <pelorin/native/native.hpp>

#include "parser.hpp"

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::cli::commands::parser {

namespace {

// The longest suffix we add to a file name.
constexpr Py_ssize_t LONGEST_SUFFIX = 16;  // "_console_dev.txt"

// ---------------------------------------------------------------------------------------------
// File names

// The command as it appears in file names: blanks and slashes to "-", "|" to "pipe", and then, as
// for any name, control characters to "-".
obj command_safe(py::handle command) {
    if (PyUnicode_CheckExact(command.ptr()) && PyUnicode_IS_ASCII(command.ptr())) {
        // the common command: every step in one pass
        const char *text = static_cast<const char *>(PyUnicode_DATA(command.ptr()));
        Py_ssize_t n = PyUnicode_GET_LENGTH(command.ptr());
        std::string out;
        out.reserve(static_cast<size_t>(n) + 8);
        for (Py_ssize_t i = 0; i < n; ++i) {
            char c = text[i];
            if (c == '|')
                out += "pipe";
            else if (c == ' ' || c == '/' || c < 0x20 || c == 0x7f)
                out += '-';
            else
                out += c;
        }
        return pn::steal(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    }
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

}  // namespace

obj device_safe(py::handle device) {
    obj name = name_safe(device.attr(PN_STR("name")));
    // "connection_<device>.txt" and "<device>_<command>_<kind>.txt" both fit
    return fit_bytes(name, NAME_MAX_BYTES / 2);
}

obj file_stem(py::handle device, py::handle command, TurnConsole *turn) {
    obj dev;
    Py_ssize_t dev_bytes;
    obj name = turn ? obj(device.attr(PN_STR("name"))) : obj();
    if (turn && PyUnicode_CheckExact(name.ptr()) && turn->device_name.is(name)) {
        dev = turn->device_stem;
        dev_bytes = turn->device_stem_bytes;
    } else {
        dev = device_safe(device);
        dev_bytes = PyBytes_GET_SIZE(utf8_bytes(dev).ptr());
        if (turn && PyUnicode_CheckExact(name.ptr())) {
            turn->device_name = name;
            turn->device_stem = dev;
            turn->device_stem_bytes = dev_bytes;
        }
    }
    Py_ssize_t budget = NAME_MAX_BYTES - dev_bytes - 1 - LONGEST_SUFFIX;
    obj cmd = fit_bytes(command_safe(command), budget);
    return pn::concat_str({dev, "_", cmd, "_"});
}

obj file_path(py::handle directory, py::handle device, py::handle command, const char *kind) {
    return pn::concat_str({directory, "/", file_stem(device, command), kind, ".txt"});
}

}  // namespace pelorin::cli::commands::parser
