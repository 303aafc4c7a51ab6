// What the commands (parse, learn, kelmo) share, by concern: their files (cmdfiles.hpp), their
// command line (cmdoptions.hpp) and their devices, fan-out and summaries (cmdfanout.hpp); and here
// the first-read globals they all have.
//
// Header-only: every command module includes it after native.hpp.
#pragma once

#include <pelorin/native/native.hpp>
#include <pelorin/native/lazy.hpp>

#include "cmdfanout.hpp"
#include "cmdfiles.hpp"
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

// os.makedirs(directory, exist_ok=True) for the --output directory, with an error that says what is
// in the way when a name in its path is taken: a symbolic link to nothing, or a file that is not a
// directory (FileExistsError, the original error its cause).
inline void make_output_dir(py::handle os, py::handle directory) {
    try {
        make_dirs(os, directory);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
        py::object path = os.attr(PN_STR("path"));
        py::object taken = pn::getattr_or(e.value(), "filename", py::none());
        if (taken.is_none()) taken = pn::borrow(directory);
        py::object why;
        if (pn::truthy(path.attr(PN_STR("islink"))(taken)) && !pn::truthy(path.attr(PN_STR("exists"))(taken)))
            why = pn::concat_str({"'", taken, "' is a symbolic link to '", os.attr(PN_STR("readlink"))(taken),
                                  "', which does not exist"});
        else if (!pn::truthy(path.attr(PN_STR("isdir"))(taken)))
            why = pn::concat_str({"'", taken, "' is not a directory"});
        else
            throw;
        py::object error = py::handle(PyExc_FileExistsError)(
            pn::concat_str({"The output directory '", directory, "' cannot be made: ", why}));
        pn::raise_exc_from(error, e.value());
    }
}

}  // namespace pelorin::cli::commands
