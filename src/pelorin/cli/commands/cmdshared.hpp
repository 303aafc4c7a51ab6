// What the commands (parse, learn, kelmo) share, by concern: their files (cmdfiles.hpp), their logs
// and loggers (cmdlogs.hpp), the archive of their output (cmdarchive.hpp), their command line
// (cmdoptions.hpp) and their devices, fan-out and summaries (cmdfanout.hpp); and here the first-read
// globals they all have.
//
// Header-only: every command module includes it after native.hpp.
#pragma once

#include <pelorin/native/native.hpp>
#include <pelorin/native/lazy.hpp>

#include "cmdarchive.hpp"
#include "cmdfanout.hpp"
#include "cmdfiles.hpp"
#include "cmdlogs.hpp"
#include "cmdoptions.hpp"

namespace pelorin::cli::commands {

namespace py = pybind11;
namespace pn = pelorin::native;

// The globals parse, learn and kelmo all read on first use (a run needs them; `--help` does not
// load them), and the module's logger `log`, published on first read (loading logging itself).
// Each command adds its own first-read globals beside these.
inline void command_globals(py::module_ m, const pn::Logger &logger) {
    pn::lazy_globals(m, {
        {"json", "json"},
        {"logging", "logging"},
        {"tqdm", "tqdm", "tqdm"},
        {"format_filter_exception", "olvane.caseloom.utils", "format_filter_exception"},
        {"Summary", "pelorin.utils.summary", "Summary"},
        {"ConnectionError", "wirelet.core.errors", "ConnectionError"},
    });
    pn::lazy_global(m, "log", [m, &logger]() {
        logger.publish(m, "log");
        return py::object(m.attr("log"));
    });
}

// The names of `names` joined for a message: 'R1', 'R2'.
inline py::object quoted_names(py::handle names) {
    py::list quoted;
    for (py::handle name : names) quoted.append(py::repr(name));
    return py::str(", ").attr("join")(quoted);
}

// A run that could connect none of the `visited` devices it was given has failed: it ends with one
// error line naming them (each one's cause was reported with the device).
inline void refuse_none_connected(py::handle unconnected, Py_ssize_t visited) {
    Py_ssize_t failed = PyObject_Length(unconnected.ptr());
    if (failed < 0) throw py::error_already_set();
    if (visited == 0 || failed < visited) return;
    const char *head =
        failed == 1 ? "Could not connect to the device " : "Could not connect to any of the devices ";
    pn::raise(PyExc_Exception, pn::concat_str({head, quoted_names(unconnected)}));
}

// A run given none of the testbed's devices (`names`, all unknown to it) ends with one error line
// naming them, as a device the testbed lacks ends the parse command.
inline void refuse_unknown_devices(py::handle names) {
    Py_ssize_t count = PyObject_Length(names.ptr());
    if (count < 0) throw py::error_already_set();
    const char *head = count == 1 ? "Could not find device " : "Could not find devices ";
    pn::raise(PyExc_Exception, pn::concat_str({head, quoted_names(names), " in Testbed file"}));
}

}  // namespace pelorin::cli::commands
