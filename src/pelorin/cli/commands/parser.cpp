// pelorin.cli.commands.parser: `pelorin parse`, show commands answered on a testbed's devices.
//
// The command works device after device: connect it, resolve each command to a parser, answer it
// (raw, REST, running configuration or parsed) and print the JSON, or, with an output directory,
// write the command's console, parsed, exception and developer files and report the device in a
// boxed summary; after the last device the output directory may be zipped.
//
// Files: every name is "<output>/<device>_<command>_<kind>.txt" with the device name and the
// command made safe for one file name (no separator, no control character, short enough), so that
// nothing a user or a device supplies can place a file outside the output directory. Console and
// connection logs and the archive may hold device secrets: they are created for their owner only.
// One command's console file is written through one stream that both the program's root logger
// and the device's logger feed; the loggers' handlers and levels are put back after each command.
//
// Units and what they share: parser.hpp.
#include <pelorin/native/native.hpp>
#include <pelorin/native/lazy.hpp>

#include "parser.hpp"

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::cli::commands::parser {

pn::Globals G;
pn::Logger logger("pelorin.cli.commands.parser");
pn::Holder OwnParse;
pn::Holder JsonModule;

namespace {

pn::Holder ParserCommandCls;

// ---------------------------------------------------------------------------------------------
// Construction and arguments

obj ParserCommand_init(Call &c) {
    py::handle self = c.self();
    pn::call(pn::super(ParserCommandCls.get(), self).attr("__init__"), c.args(), c.kwargs());
    Options o(self);
    {
        py::dict kw;
        kw["type"] = o.str;
        kw["metavar"] = "COMMANDS";
        kw["nargs"] = "*";
        kw["help"] = "Show command(s) to parse, all can instead be provided to parse all commands";
        o.option("commands", kw);
    }
    o.testbed_file(true);
    o.devices("Devices to issue commands to", true);
    {
        py::dict kw;
        kw["help"] =
            "Directory to store output files to.\nWhen not provided, prints parsed JSON output to screen. "
            "(Optional)";
        o.option("--output", kw);
    }
    o.via();
    o.flag("--fuzzy", "Enable fuzzy matching for commands");
    o.flag("--raw", "Store device output without parsing it");
    {
        py::dict kw;
        kw["type"] = py::module_::import("builtins").attr("int");
        kw["help"] = "Devices execution timeout";
        o.option("--timeout", kw);
    }
    o.flag("--developer", "Parser coloured developer mode");
    o.archive_dir();
    o.learn_flags();
    o.flag("--rest", "run rest commands");
    return py::none();
}

// The largest --timeout: what a C int holds (some 68 years; the waits on a device count in
// seconds from it without overflowing).
constexpr long long MAX_TIMEOUT = 2147483647;

// A negative --timeout would take the place of the device's own time-out and mean none at all, and
// one past MAX_TIMEOUT fits no wait: both are refused, naming the range. 0 leaves the device's own.
void check_options(py::handle parser, py::handle args) {
    obj timeout = args.attr(PN_STR("timeout"));
    if (timeout.is_none()) return;
    int overflow = 0;
    py::int_ value(timeout);
    long long seconds = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (seconds == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && seconds >= 0 && seconds <= MAX_TIMEOUT) return;
    parser.attr(PN_STR("error"))(pn::concat_str(
        {"argument --timeout: a time-out is a number of seconds from 1 to ",
         py::str(std::to_string(MAX_TIMEOUT)), ", or 0 for the device's own: '", timeout, "'"}));
}

// ---------------------------------------------------------------------------------------------
// Registration

const char *USAGE =
    "{prog} [commands] [options]\n\nExample\n-------\n"
    "  {prog} \"show interfaces\" --testbed-file /path/to/testbed.yaml --devices uut\n"
    "  {prog} \"show interfaces\" --testbed-file /path/to/testbed.yaml --devices uut"
    " --output my_parsed_output/\n"
    "  {prog} \"show interfaces\" \"show version\" --testbed-file /path/to/testbed.yaml --devices helper\n";

void register_parser_command(py::module_ m) {
    pn::ClassBuilder b(m, "ParserCommand", py::make_tuple(m.attr("Command")));
    command_basics(
        b,
        {"\n    Command to parse device show commands\n    ", "pelorin.cli.commands.parser", "parse",
         "Command to parse show commands", "\nParse CLI commands into Pythonic datastructures\n    ", USAGE},
        ParserCommand_init, check_options);
    b.def("run", "(self, args)", ParserCommand_run, "Connect each device and answer its commands.");
    b.def("_filter_all_commands", "(self, data, device)", ParserCommand_filter_all_commands,
          "The index's commands without placeholders that have a parser for the device's os.");
    b.def("parse", "(self, data, device, directory, command, summary, developer=None, kwargs=None)",
          ParserCommand_parse, "Answer one command on one device and write or print its output.");
    ParserCommandCls.set(b.finish());
    OwnParse.set(pn::borrow(PyDict_GetItemString(
        reinterpret_cast<PyTypeObject *>(ParserCommandCls.get().ptr())->tp_dict, "parse")));
}

}  // namespace

}  // namespace pelorin::cli::commands::parser

PN_MODULE(parser, m) {
    using namespace pelorin::cli::commands::parser;
    G.bind(m);
    for (const char *n : {"os", "importlib", "re"}) m.attr(n) = py::module_::import(n);
    m.attr("parser") = py::module_::import("pelorin.libs.parser");
    m.attr("Pelorin") = py::module_::import("pelorin.conf").attr("Pelorin");
    m.attr("Command") = py::module_::import("olvane.cli.base").attr("Command");
    // only a run needs these: `parse --help` does not load the device model or the progress bar
    command_globals(m, logger);
    pn::lazy_globals(m, {
        {"shutil", "shutil"},
        {"Lookup", "pelorin.abstract", "Lookup"},
        {"Config", "pelorin.utils.config", "Config"},
        {"WireletFileHandler", "wirelet.logs", "WireletFileHandler"},
        {"CONFIG_CMDS", "pelorin.conf.base.device", "CONFIG_CMDS"},
        {"get_parser_exclude", "pelorin.libs.parser.utils", "get_parser_exclude"},
        {"get_parser", "pelorin.libs.parser.utils", "get_parser"},
        {"SchemaEmptyParserError", "pelorin.lexica.util.exceptions", "SchemaEmptyParserError"},
        {"shown_path", "tidewire", "shown_path"},
    });

    register_parser_command(m);
}
