// pelorin.cli.commands.parser: `parse`, one command on one device. Its console file is written
// through one stream that both the program's root logger and the device's logger feed (the turn's
// console, parser.console.cpp); the loggers' handlers and levels are put back after each command.
// The answer is written as JSON (or printed). Each file is opened by its path and written before
// `parse` returns, so that an error in writing any of them ends the command before the device is
// sent anything more.
#include <pelorin/native/native.hpp>
#include <pelorin/native/files.hpp>

#include "parser.hpp"

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::cli::commands::parser {

namespace {

// ---------------------------------------------------------------------------------------------
// parse: helpers

// logger.addHandler(handler). Logging's own appends the handler to the logger's list when it is not
// in it yet; for a logger that has logging's own method (and a plain list) that is done here.
void add_handler(py::handle logger, py::handle handler) {
    static pn::Holder LoggingAddHandler;  // Logger.addHandler as logging made it
    if (!LoggingAddHandler) {
        PyObject *made = PyDict_GetItemString(
            reinterpret_cast<PyTypeObject *>(G["logging"].attr(PN_STR("Logger")).ptr())->tp_dict,
            "addHandler");
        LoggingAddHandler.set(pn::borrow(made ? made : Py_None));
    }
    PyObject *own = LoggingAddHandler.ptr() == Py_None ? nullptr : LoggingAddHandler.ptr();
    obj handlers = pn::getattr_opt(logger, PN_STR("handlers"));
    if (own && handlers && PyList_CheckExact(handlers.ptr()) &&
        pn::is_own_method(logger.ptr(), PN_STR("addHandler").ptr(), own)) {
        int present = PySequence_Contains(handlers.ptr(), handler.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present && PyList_Append(handlers.ptr(), handler.ptr()) < 0) throw py::error_already_set();
        return;
    }
    logger.attr(PN_STR("addHandler"))(handler);
}

// Whether `parser` is what the turn has just found for `command` (its own lookup, exact).
bool turn_found(TurnConsole *turn, py::handle parser, py::handle command) {
    return turn && turn->looked_up_command && turn->looked_up_command.is(command) &&
           turn->looked_up_parser.is(parser);
}

// The command's `exclude` keys as get_parser_exclude(command, device) gives them, read from the parser
// the turn has just found for the command, when the lookup's own get_parser_exclude and get_parser
// are the ones in use (it would look the command up again the same way); else a null object.
obj turn_exclude(TurnConsole *turn, py::handle parser, py::handle command) {
    if (!turn_found(turn, parser, command)) return obj();
    static pn::Holder LookupModule;  // the parser lookup's module
    if (!LookupModule) LookupModule.set(py::module_::import("pelorin.libs.parser.utils"));
    obj lookup = LookupModule.obj();
    obj own = pn::getattr_opt(lookup, PN_STR("_own_get_parser_exclude"));
    if (!own || !own.is(G[PN_STR("get_parser_exclude")]) ||
        !obj(lookup.attr(PN_STR("get_parser"))).is(G[PN_STR("get_parser")]))
        return obj();
    obj keys = pn::getattr_or(parser, PN_STR("exclude"), py::none());
    return pn::truthy(keys) ? pn::steal(PySequence_List(keys.ptr())) : obj(py::list());
}

// device.parse(command), answered with the parser the turn has just found for the command and the
// values of its placeholders (`kwargs`), as the device's own parse answers a command with the same
// lookup: when the device's parse is the one its class was made with, and it looks commands up
// with the lookup the turn used; else a null object. (In developer mode the device's parse runs
// itself, so that the recorder sees every match it makes.)
obj turn_answer(TurnConsole *turn, py::handle device, py::handle parser, py::handle command,
                py::handle kwargs) {
    if (!turn_found(turn, parser, command) || !PyDict_CheckExact(kwargs.ptr())) return obj();
    static pn::Holder DeviceModule;  // the device module
    if (!DeviceModule) DeviceModule.set(py::module_::import("pelorin.conf.base.device"));
    obj globals = DeviceModule.obj();
    // Device.parse as its class was made
    obj made = pn::getattr_opt(globals, PN_STR("_own_parse"));
    if (!made || !pn::is_own_method(device.ptr(), PN_STR("parse").ptr(), made.ptr())) return obj();
    obj lookup = pn::getattr_opt(globals, PN_STR("get_parser"));
    obj config_commands = pn::getattr_opt(globals, PN_STR("CONFIG_CMDS"));
    if (!lookup || !lookup.is(G[PN_STR("get_parser")]) || !config_commands ||
        pn::contains(config_commands, command) || pn::equal(command, PN_STR("all")))
        return obj();
    // as Device.parse(command): its keyword arguments (none), the parser, its values, the default alias
    return device.attr(PN_STR("_get_parser_output"))(py::dict(), parser, kwargs, PN_STR("cli"));
}

// A command is not sent to a device whose connection the turn could not open: its failure is
// that connection's (unconnected_error), rather than the device's "not connected" under an alias
// the user never chose.
void refuse_unconnected(py::handle device) {
    TurnConsole *turn = TurnConsole::of_device(device);
    if (!turn || !turn->not_connected) return;
    pn::raise_exc_from(unconnected_error(device, turn->not_connected, turn->connection), turn->not_connected);
}

void reset_record(bool developer) {
    if (!developer) return;
    obj reset = pn::getattr_opt(G[PN_STR("re")], PN_STR("reset"));
    if (reset) reset();
}

// The turn's own summary notes, when `summary` is the turn's and its function `name` is still the
// one it was made with, `made`.
py::list *own_notes(TurnConsole *turn, py::handle summary, py::handle name, obj TurnNotes::*made) {
    if (!turn || !turn->notes.summary.is(summary)) return nullptr;
    obj found = pn::steal(PyObject_GetAttr(summary.ptr(), name.ptr()));
    return found.is(turn->notes.*made) ? &turn->notes.notes : nullptr;
}

// summary.add_message(msg) and summary.add_sep_line(), noted directly while they are the turn's own.
void summary_message(TurnConsole *turn, py::handle summary, py::handle msg) {
    if (py::list *notes = own_notes(turn, summary, PN_STR("add_message"), &TurnNotes::add_message)) {
        // as the turn's add_message notes a line given alone: (msg, indent=False, level='info')
        notes->append(py::make_tuple(msg, py::bool_(false), PN_STR("info")));
        return;
    }
    summary.attr(PN_STR("add_message"))(msg);
}

void summary_sep(TurnConsole *turn, py::handle summary) {
    if (py::list *notes = own_notes(turn, summary, PN_STR("add_sep_line"), &TurnNotes::add_sep_line)) {
        notes->append(py::none());
        return;
    }
    summary.attr(PN_STR("add_sep_line"))();
}

// One command answered and its output written or printed; an error in writing its console file is
// left in `console_error`.
void answer_and_write(TurnConsole *turn, FileError &console_error, py::handle self, py::handle data,
                      py::handle device, py::handle directory, py::handle command, py::handle summary,
                      py::handle developer_given, py::handle kwargs) {
    bool developer = pn::truthy(developer_given);
    bool raw = pn::truthy(self.attr(PN_STR("raw")));
    bool rest = pn::truthy(self.attr(PN_STR("rest")));
    bool has_dir = !directory.is_none() && pn::truthy(directory);
    bool has_summary = !summary.is_none();

    // the command's files, and its text in them and in the summary
    obj shown = shown_command(self, command);
    obj stem = file_stem(device, shown, turn);
    obj console_name = pn::concat_str({stem, "console.txt"});
    obj console_logs = pn::concat_str({directory, "/", console_name});
    obj parsed_name = raw ? obj(py::none()) : obj(pn::concat_str({stem, "parsed.txt"}));
    obj parsed_logs = raw ? obj(py::none()) : obj(pn::concat_str({directory, "/", parsed_name}));

    LoggerState loggers;
    ConsoleStream turn_stream;
    obj console;
    loggers.save(G[PN_STR("log")].attr(PN_STR("root")), device.attr(PN_STR("log")));
    obj output;
    bool answered = false;
    pn::undo_on_error(
        [&] {
            if (loglevel_of(self) > INFO) {
                // quiet: nothing on the screen, while the connection log still records the session
                loggers.device.attr(PN_STR("handlers")) = file_handlers_of(loggers.device);
                loggers.root.attr(PN_STR("handlers")) = py::list();
            }
            if (has_dir) {
                console = console_for(turn, console_name, console_logs, turn_stream, loggers.console);
                if (!turn) {
                    console_error.point(console_logs);
                    catch_errors(console, console_error);
                }
                add_handler(loggers.root, console);
                set_level(loggers.root, py::int_(INFO));
                if (rest) {
                    obj handlers = loggers.device.attr(PN_STR("handlers"));
                    if (pn::truthy(handlers)) {
                        obj first = handlers[py::int_(0)];
                        first.attr(PN_STR("close"))();
                        loggers.device.attr(PN_STR("removeHandler"))(first);
                    }
                }
                add_handler(loggers.device, console);
                set_level(loggers.device, py::int_(INFO));
            }
            try {
                refuse_unconnected(device);
                if (raw)
                    output = device.attr(PN_STR("execute"))(command);
                else if (rest)
                    output = device.attr(PN_STR("get"))(command);
                else if (pn::contains(G[PN_STR("CONFIG_CMDS")], command))
                    output = device.attr(PN_STR("api")).attr(PN_STR("get_running_config_dict"))();
                else if (developer || !(output = turn_answer(turn, device, data, command, kwargs)))
                    output = device.attr(PN_STR("parse"))(command);
                answered = true;
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                if (e.matches(G["SchemaEmptyParserError"])) {
                    obj message = pn::concat_str({" Parsed command '", shown, "' but it returned empty"});
                    if (has_summary) {
                        summary_message(turn, summary, message);
                        summary_message(turn, summary,
                                        pn::concat_str({" -  Device Console: ", console_logs}));
                        summary_sep(turn, summary);
                    } else {
                        logger.error("%s", message);
                    }
                } else {
                    obj headline =
                        pn::concat_str({"Issue with the ", raw ? "show command" : "parser", " ", shown});
                    if (has_summary) {
                        obj exception_file = file_path(directory, device, shown, "exception");
                        summary_message(
                            turn, summary,
                            pn::concat_str({" Could not ", raw ? "execute" : "parse", " '", shown, "'"}));
                        summary_message(turn, summary,
                                        pn::concat_str({" -  Exception:      ", exception_file}));
                        obj os_name = pn::getattr_or(device, "os", py::none());
                        if (pn::equal(os_name, py::str("generic")))
                            summary_message(
                                turn, summary,
                                py::str(" -  Mandatory field 'os' was not given in the yaml file"));
                        else
                            summary_message(turn, summary,
                                            pn::concat_str({" -  Device Console: ", console_logs}));
                        summary_sep(turn, summary);
                        Failure failure;
                        failure.set(e, headline);
                        failure.write(exception_file, G["format_filter_exception"]);
                    } else {
                        logger.exception(e, "%s", pn::concat_str({headline, "\n\n"}));
                    }
                }
            }
        },
        [&] {
            pn::cleanup([&] { loggers.restore(); });
            pn::cleanup([&] { turn_stream.finish(); });
            pn::cleanup([&] { reset_record(developer); });
        });
    loggers.restore();
    turn_stream.finish();
    if (!answered) {
        reset_record(developer);
        return;
    }

    if (has_summary) {
        obj dev_file;
        if (developer) {
            auto parts = pn::unpack(console_logs.attr(PN_STR("rsplit"))(".", 1), 2);
            dev_file = pn::concat_str({parts[0], "_dev.", parts[1]});
            obj re = G[PN_STR("re")];
            obj coloured = re.attr(PN_STR("colour_output"))();
            obj share = pn::steal(PyObject_Str(re.attr(PN_STR("percentage"))().ptr()));
            write_file(dev_file, pn::concat_str({coloured, "\nDeveloper percentage: ", share}));
        }
        reset_record(developer);
        summary_message(turn, summary,
                        pn::concat_str({" ", raw ? "Executed" : "Parsed", " command '", shown, "'"}));
        if (!raw) {
            summary_message(turn, summary, pn::concat_str({" -  Parsed structure: ", parsed_logs}));
            if (developer)
                summary_message(turn, summary, pn::concat_str({" -  Developer console: ", dev_file}));
        }
        summary_message(turn, summary, pn::concat_str({" -  Device Console:   ", console_logs}));
        summary_sep(turn, summary);
    } else {
        reset_record(developer);
    }

    if (raw) {
        if (!has_dir) print_fn()(output);
        return;
    }
    if (has_dir && pn::truthy(data)) {
        obj exclude;
        try {
            exclude = turn_exclude(turn, data, command);
            if (!exclude) exclude = G[PN_STR("get_parser_exclude")](command, device);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            exclude = py::list();
        }
        output[PN_STR("_exclude")] = exclude;
    }
    // the common answer (texts, numbers, lists and text-keyed mappings) is written here, as json
    // writes it; anything else, or a `json` replaced in the module, goes through `json` itself
    std::string text;
    obj json = G[PN_STR("json")];
    if (!JsonModule) JsonModule.set(py::module_::import("json"));
    if (json.is(JsonModule.get()) && pn::json_dumps_indented(output, 2, true, text)) {
        if (has_dir)
            write_bytes(parsed_logs, text);
        else
            print_fn()(py::str(text));
        return;
    }
    py::dict kw;
    kw["indent"] = 2;
    kw["sort_keys"] = true;
    obj formatted;
    try {
        formatted = pn::call(json.attr(PN_STR("dumps")), py::make_tuple(output), kw);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        // keys that cannot be sorted together (numbers beside texts): as texts, the way JSON has them
        obj copy = json.attr(PN_STR("loads"))(json.attr(PN_STR("dumps"))(output));
        formatted = pn::call(json.attr(PN_STR("dumps")), py::make_tuple(copy), kw);
    }
    if (has_dir)
        write_file(parsed_logs, formatted);
    else
        print_fn()(formatted);
}

}  // namespace

obj unconnected_error(py::handle device, py::handle why, py::handle connection) {
    obj name = device.attr(PN_STR("name"));
    obj which = connection.is_none() ? obj(py::str("its connection"))
                                     : obj(pn::concat_str({"its connection '", connection, "'"}));
    obj text = pn::steal(PyObject_Str(why.ptr()));
    return G[PN_STR("ConnectionError")](
        pn::concat_str({name, " is not connected: ", which, " could not be opened: ", text}));
}

obj ParserCommand_parse(Call &c) {
    return parse_one(c.self(), c["data"], c["device"], c["directory"], c["command"], c["summary"],
                     c["developer"], c["kwargs"]);
}

obj parse_one(py::handle self, py::handle data, py::handle device, py::handle directory, py::handle command,
              py::handle summary, py::handle developer, py::handle kwargs) {
    bool has_dir = !directory.is_none() && pn::truthy(directory);
    // the command's files, in the turn's directory when it writes there
    TurnConsole *turn = has_dir ? TurnConsole::of(device, directory) : nullptr;
    FileError own_error;
    FileError &console_error = turn ? turn->console_error : own_error;
    console_error.clear();
    answer_and_write(turn, console_error, self, data, device, directory, command, summary, developer, kwargs);
    // the console file could not be written: the command ends with its error, its other files written
    console_error.raise_pending();
    return py::none();
}

}  // namespace pelorin::cli::commands::parser
