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
//   parser.writer.cpp   the turn's file writer: its files created and written on a thread of its own
//   parser.console.cpp  the turn's console: its handler, stream and records
//   parser.run.cpp      run: the index, developer mode, each device's turn and its commands
//   parser.answer.cpp   parse: one command on one device and its output
#pragma once

#include <pelorin/native/native.hpp>

#include "cmdshared.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::cli::commands::parser {

using obj = py::object;
using pn::Call;
using namespace pelorin::cli::commands;

extern pn::Globals G;
extern pn::Logger logger;
extern pn::Holder ParserCommandCls;
extern pn::Holder OwnParse;    // ParserCommand.parse as the class was made
extern pn::Holder JsonModule;  // the json module as imported, to tell a replaced `json`

constexpr int INFO = 20;

struct TurnConsole;

inline int as_int(py::handle o) { return py::cast<int>(py::int_(py::reinterpret_borrow<obj>(o))); }

// The command's log level (-v, -q).
inline int loglevel_of(py::handle self) { return as_int(self.attr(PN_STR("loglevel"))); }

inline obj print_fn() { return py::module_::import("builtins").attr("print"); }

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
// ParserCommand.parse as the class has it, for a caller that has found it in use on `self`.
obj parse_one(py::handle self, py::handle data, py::handle device, py::handle directory, py::handle command,
              py::handle summary, py::handle developer, py::handle kwargs);

// The turn's boxed summary when the command made it to note its lines (turn_summary): its functions
// as made, and the list they note the lines in.
struct TurnNotes {
    obj summary, add_message, add_sep_line;
    py::list notes;
};
// summary.add_message(msg) and summary.add_sep_line(), noted directly while they are the turn's own.
void summary_message(TurnConsole *turn, py::handle summary, py::handle msg);
void summary_sep(TurnConsole *turn, py::handle summary);

// The turn's files, created and written in the order they are asked for by a thread of the
// writer's own (parser.writer.cpp), while the command after them is answered. Every file is
// opened as open_in opens it, one at a time. The first error stops the writing; it is raised, as
// the OSError of the file it names, by the next open() or by finish(). Without a thread to be had,
// each operation runs when asked and raises at once.
class FileWriter {
public:
    explicit FileWriter(int dir_fd);
    ~FileWriter();  // what was asked is written first
    FileWriter(const FileWriter &) = delete;
    FileWriter &operator=(const FileWriter &) = delete;

    // The file `name` (file-system bytes, one component) becomes the one written; `path` names it.
    void open(std::string name, py::handle path, Mode mode, Access access);
    void write(std::string data, py::handle path);
    void close(py::handle path);
    // A whole file: open, write and close in one hand-over.
    void whole(std::string name, py::handle path, Mode mode, Access access, std::string data);
    // Waits until everything asked is written; raises the error that stopped it.
    void finish();

private:
    struct Op {
        enum Kind : unsigned char { Open, Write, Close } kind;
        Mode mode;
        Access access;
        std::string bytes;  // the name (Open) or the data (Write)
        py::object path;    // read on the calling thread only
    };
    void work();
    int run(const Op &op);  // errno, 0 when done
    void push(Op *ops, size_t count);
    void raise_failure();

    int dir_;
    int fd_ = -1;         // the open file (the thread's, or the caller's without one)
    bool open_ = false;   // whether a file was opened and not yet closed (the caller's view)
    std::mutex mutex_;
    std::condition_variable work_, idle_;
    std::deque<Op> ops_;  // ops_[0] is operation number base_
    size_t base_ = 0, next_ = 0, end_ = 0;
    bool stop_ = false, waiting_ = false, failed_ = false, reported_ = false;
    int error_ = 0;
    size_t error_at_ = 0;
    std::thread thread_;
};

// What the commands of the device whose turn it is share:
// - the console handler: made at the turn's first command and pointed at each command's own
//   console file in turn (a handler per command costs more than the command's parse), closed
//   with the turn. While it writes UTF-8 through the turn's stream, its records are formatted
//   here (handle_record) as its formatter would format them, when nothing about it was changed;
// - the output directory, opened once: each command's files are created in it by name (by the
//   turn's writer), and the console handler's file name is the directory's absolute form (found
//   once) and that name.
// `parse` called outside a turn, or for another directory, makes a handler of its own and finds
// the directory for each file.
struct TurnConsole {
    obj device, handler;
    obj directory;   // the output directory as given (None without one)
    OutputDir dir;   // open when the directory could be opened
    std::unique_ptr<FileWriter> writer;  // with the directory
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
    TurnConsole(py::handle dev, py::handle directory);
    ~TurnConsole();
    // The turn's console of `dev` when it writes into `dir_text`, else nullptr.
    static TurnConsole *of(py::handle dev, py::handle dir_text);
    // Waits for the turn's files; raises the error of one that could not be written.
    void finish();
};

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
