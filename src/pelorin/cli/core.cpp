// pelorin.cli.core: the program's command-line class `CLI`.
//
// `CLI` is the framework's command-line core with the program's name, usage line, closing text and
// add-on entry-point group. Creating the class (once, at the module's first import) switches on
// the display of deprecation warnings for the package's modules and the top-level script, then
// warns that the program is deprecated in favour of the framework's own program, `olvane`, which
// offers the same commands. The notice is the program's: it names the program's file, not this
// module's.
#include <pelorin/native/prelude.hpp>

#include "notice.hpp"

namespace {

constexpr const char *DEPRECATION =
    "Starting v20.1, 'pelorin' command is deprecated. All of pelorin's subcommands has been moved to "
    "olvane. Please use 'olvane' command instead.";

void register_CLI(py::module_ m) {
    // the class body's effects, in its order: the filter, the warning, then the attributes
    G["enable_deprecation_warnings"](py::str("pelorin\\..*|__main__"));
    pelorin::cli::deprecation_notice(m, DEPRECATION);

    py::str prog("pelorin");
    py::tuple bases = py::make_tuple(G["CLI"]);
    pn::ClassBuilder b(m, "CLI", bases);
    b.attr("COMMANDS_ENTRYPOINT", py::str("pelorin.cli.commands"))
        .attr("PROG", prog)
        .attr("USAGE", py::str("{prog} <command> [options]").attr("format")(py::arg("prog") = prog))
        .attr("EPILOG",
              py::str("\n        Run '{prog} <command> --help' for more information on a command.\n    ")
                  .attr("format")(py::arg("prog") = prog));
    // made by the base's metaclass, as a class statement with these plain bases makes it (finish()
    // would go through types.new_class, and the types module has no other use at the program's start)
    py::handle meta(reinterpret_cast<PyObject *>(Py_TYPE(bases[0].ptr())));
    m.attr("CLI") = pn::call(meta, py::make_tuple(py::str("CLI"), bases, b.ns()), py::dict());
}

}  // namespace

PN_MODULE(core, m) {
    G.bind(m);
    m.doc() = "The pelorin program's command-line class.";
    m.attr("CLI") = py::module_::import("olvane.cli.core").attr("CLI");
    m.attr("enable_deprecation_warnings") =
        py::module_::import("olvane.log.warnings").attr("enable_deprecation_warnings");
    register_CLI(m);
}
