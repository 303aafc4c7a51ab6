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

}  // namespace pelorin::cli::commands
