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
// "<d>/<device>_<cmd>_<kind>.txt", the directory text exactly as given.
obj file_path(py::handle directory, py::handle device, py::handle command, const char *kind);

// parser.run.cpp
obj ParserCommand_run(Call &c);
obj ParserCommand_filter_all_commands(Call &c);

// parser.answer.cpp
obj ParserCommand_parse(Call &c);

// The console handler of the device whose turn it is: made at the turn's first command and
// pointed at each command's own console file in turn (a handler per command costs more than the
// command's parse), closed with the turn. `parse` called outside a turn makes a handler of its own.
struct TurnConsole {
    obj device, handler;
    TurnConsole *outer = nullptr;
    explicit TurnConsole(py::handle dev);
    ~TurnConsole();
};

}  // namespace pelorin::cli::commands::parser
