// pelorin.cli.commands.parser, private to the module: what its units share.
//
// The command works device after device: connect it, resolve each command to a parser, answer it
// (raw, REST, running configuration or parsed) and print the JSON, or, with an output directory,
// write the command's console, parsed, exception and developer files and report the device in a
// boxed summary; after the last device the output directory may be zipped.
//
// Units:
//   parser.cpp         module init, the command class and its options
//   parser.files.cpp   the names of the command's files
//   parser.run.cpp     run: the index, developer mode, each device's turn and its commands
//   parser.answer.cpp  parse: one command on one device, its console file and its output
#pragma once

#include <pelorin/native/native.hpp>

#include "cmdshared.hpp"

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::cli::commands::parser {

using obj = py::object;
using pn::Call;
using namespace pelorin::cli::commands;

extern pn::Globals G;
extern pn::Logger logger;
extern pn::Holder ParserCommandCls;
extern pn::Holder JsonModule;  // the json module as imported, to tell a replaced `json`

constexpr int INFO = 20;

inline int as_int(py::handle o) { return py::cast<int>(py::int_(py::reinterpret_borrow<obj>(o))); }

// The command's log level (-v, -q).
inline int loglevel_of(py::handle self) { return as_int(self.attr(PN_STR("loglevel"))); }

inline obj print_fn() { return py::module_::import("builtins").attr("print"); }

// parser.files.cpp
obj device_safe(py::handle device);
// "<device>_<cmd>_", how every file name of one command on one device starts.
obj file_stem(py::handle device, py::handle command);
// "<d>/<device>_<cmd>_<kind>.txt", the directory text exactly as given.
obj file_path(py::handle directory, py::handle device, py::handle command, const char *kind);

// parser.run.cpp
obj ParserCommand_run(Call &c);
obj ParserCommand_filter_all_commands(Call &c);

// parser.answer.cpp
obj ParserCommand_parse(Call &c);

// What the commands of the device whose turn it is share:
// - the console handler: made at the turn's first command and pointed at each command's own
//   console file in turn (a handler per command costs more than the command's parse), closed
//   with the turn;
// - the output directory, opened once: each command's files are created in it by name, and the
//   console handler's file name is the directory's absolute form (found once) and that name.
// `parse` called outside a turn, or for another directory, makes a handler of its own and finds
// the directory for each file.
struct TurnConsole {
    obj device, handler;
    obj directory;   // the output directory as given (None without one)
    OutputDir dir;   // open when the directory could be opened
    obj abs_prefix;  // os.path.abspath of a file in the directory, less the file's name
    obj stream;      // the handler's stream for every command of the turn, when it writes UTF-8
    py::list stream_state;
    TurnConsole *outer = nullptr;
    TurnConsole(py::handle dev, py::handle directory);
    ~TurnConsole();
    // The turn's console of `dev` when it writes into `dir_text`, else nullptr.
    static TurnConsole *of(py::handle dev, py::handle dir_text);
};

}  // namespace pelorin::cli::commands::parser
