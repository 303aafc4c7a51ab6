// pelorin.cli.commands.parser, private to the module: what its units share.
//
// The command works device after device: connect it, resolve each command to a parser, answer it
// (raw, REST, running configuration or parsed) and print the JSON, or, with an output directory,
// write the command's console, parsed, exception and developer files and report the device in a
// boxed summary; after the last device the output directory may be zipped.
//
// Units:
//   parser.cpp          module init, the command class and its options
//   parser.files.cpp    the names of the command's files
//   parser.console.cpp  the turn's console: its handler, stream and records; file errors
//   parser.run.cpp      run: the index, developer mode, each device's turn and its commands
//   parser.answer.cpp   parse: one command on one device and its output
#pragma once

#include <pelorin/native/native.hpp>

#include "cmdshared.hpp"

#include <memory>
#include <string>

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::cli::commands::parser {

using obj = py::object;
using pn::Call;
using namespace pelorin::cli::commands;

extern pn::Globals G;
extern pn::Logger logger;
extern pn::Holder OwnParse;    // ParserCommand.parse as the class was made
extern pn::Holder JsonModule;  // the json module as imported, to tell a replaced `json`

constexpr int INFO = 20;

struct TurnConsole;

inline int as_int(py::handle o) { return py::cast<int>(py::int_(pn::borrow(o))); }

// The command's log level (-v, -q).
inline int loglevel_of(py::handle self) { return as_int(self.attr(PN_STR("loglevel"))); }

// A copy of the logger's list of handlers.
inline obj handlers_of(py::handle logger) {
    return pn::steal(PySequence_List(obj(logger.attr(PN_STR("handlers"))).ptr()));
}

inline obj print_fn() { return py::module_::import("builtins").attr("print"); }

// The command as the command's files, summaries and messages show it: a REST path (--rest) with
// the values of its secret query parameters hidden (tidewire's shown_path), any other as it is.
inline obj shown_command(py::handle self, py::handle command) {
    if (!pn::truthy(self.attr(PN_STR("rest")))) return pn::borrow(command);
    return G[PN_STR("shown_path")](command);
}

// parser.files.cpp
obj device_safe(py::handle device);
// "<device>_<cmd>_", how every file name of one command on one device starts (the device's part
// kept by the turn, when there is one, while the device keeps its name).
obj file_stem(py::handle device, py::handle command, TurnConsole *turn = nullptr);
// "<d>/<device>_<cmd>_<kind>.txt", the directory text exactly as given.
obj file_path(py::handle directory, py::handle device, py::handle command, const char *kind);

// parser.run.cpp
obj ParserCommand_run(Call &c);
obj ParserCommand_filter_all_commands(Call &c);

// parser.answer.cpp
obj ParserCommand_parse(Call &c);
// The error of a command on a device that did not connect: the ConnectionError "<device> is not
// connected: its connection '<connection>' could not be opened: <why>" (connection None: the
// device's default one).
obj unconnected_error(py::handle device, py::handle why, py::handle connection);
// ParserCommand.parse as the class has it, for a caller that has found it in use on `self`.
obj parse_one(py::handle self, py::handle data, py::handle device, py::handle directory, py::handle command,
              py::handle summary, py::handle developer, py::handle kwargs);

// The turn's boxed summary when the command made it to note its lines (turn_summary): its functions
// as made, and the list they note the lines in.
struct TurnNotes {
    obj summary, add_message, add_sep_line;
    py::list notes;
};

// The handler's write errors go to `errors` from now on (its handleError, for an OSError); the
// handler then writes nowhere, so that neither its later records nor its closing meet the error again.
void catch_errors(py::handle handler, const FileError &errors);
// The handler's handleError is its class's again.
void stop_catching(py::handle handler);

// What the commands of the device whose turn it is share:
// - the console handler: made at the turn's first command and pointed at each command's own
//   console file in turn (a handler per command costs more than the command's parse), closed
//   with the turn. While it writes UTF-8 through the turn's stream, its records are formatted
//   here (handle_record) as its formatter would format them, when nothing about it was changed;
// - the console file of the command being answered, written through the turn's stream straight to
//   its descriptor; each file is opened by its path under the output directory, and the console
//   handler's file name is the directory's absolute form (found once) and the file's name;
// - the first error in writing that console file, raised once the command's files are written.
// `parse` called outside a turn, or for another directory, makes a handler of its own.
struct TurnConsole {
    obj device, handler;
    obj directory;   // the output directory as given (None without one)
    int console_fd = -1;     // the console file the turn's stream writes, while a command is answered
    FileError console_error;  // in writing it
    obj abs_prefix;  // os.path.abspath of a file in the directory, less the file's name
    obj stream;      // the handler's stream for every command of the turn, when it writes UTF-8
    obj link;        // what the turn's stream and handle functions reach the turn through
    obj console_path;           // the console file being written (None between commands)
    // the command the turn last looked up exactly, and the parser class the lookup gave
    obj looked_up_command, looked_up_parser;
    py::list once_state;        // the handler's once filter's state: [last record let through]
    struct Format;              // the handler's formatter and methods as found (parser.console.cpp)
    std::unique_ptr<Format> format;  // null when records go the handler's own way
    TurnNotes notes;  // the turn's summary, when the command notes its lines
    // the device's part of the command's file names, for the device name it was made from
    obj device_name, device_stem;
    Py_ssize_t device_stem_bytes = 0;
    TurnConsole *outer = nullptr;
    // why the device did not connect (the ConnectionError), and the connection that it was asked
    // to open (None when the device's default one)
    obj not_connected, connection;
    TurnConsole(py::handle dev, py::handle directory);
    ~TurnConsole();
    // The turn's console of `dev` when it writes into `dir_text`, else nullptr.
    static TurnConsole *of(py::handle dev, py::handle dir_text);
    // The turn of `dev`, whatever directory it writes into (or none), else nullptr.
    static TurnConsole *of_device(py::handle dev);
    // The console file of the command being answered: `bytes` written to it, or it closed (its
    // errors noted in console_error).
    void write_console(const std::string &bytes);
    void close_console();
};

// A function of the module, `name` with `signature`, that reads `data` back (Call::data()); it is
// named as a local function of the command's method `method` ("ParserCommand.<method>.<locals>.<name>").
obj local_function(const char *method, const char *name, const char *signature, py::handle data,
                   pn::Body body);

// types.SimpleNamespace(**functions): an object whose attributes are the turn's functions (a console
// stream, a turn's summary).
inline obj namespace_of(std::initializer_list<std::pair<const char *, obj>> functions) {
    py::dict kw;
    for (const auto &[name, function] : functions) kw[name] = function;
    return pn::call(py::module_::import("types").attr("SimpleNamespace"), py::tuple(), kw);
}

// parser.console.cpp
py::list file_handlers_of(py::handle logger);
// The turn's console handler while it writes one command's console file: finish() closes that
// file and leaves the handler without a stream until the next command points it at its own.
struct ConsoleStream {
    obj handler;
    TurnConsole *turn = nullptr;  // the turn whose stream the handler may write through
    void finish();
};
// The handler of the console file `name` at `path`: the turn's, pointed at the file (created
// afresh for its owner alone), when `turn` is given; else a handler of its own, left in `own`.
obj console_for(TurnConsole *turn, py::handle name, py::handle path, ConsoleStream &turn_stream, obj &own);

}  // namespace pelorin::cli::commands::parser
