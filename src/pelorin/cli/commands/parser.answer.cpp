// pelorin.cli.commands.parser: `parse`, one command on one device. Its console file is written
// through one stream that both the program's root logger and the device's logger feed; the loggers'
// handlers and levels are put back after each command. The answer is written as JSON (or printed).
#include <pelorin/native/native.hpp>
#include <pelorin/native/files.hpp>

#include "parser.hpp"

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::cli::commands::parser {

// ---------------------------------------------------------------------------------------------
// parse: one command on one device

// The logger's handlers that write to files (a connection log); the others show on the screen.
py::list file_handlers_of(py::handle logger) {
    py::list kept;
    obj file_handler = G["logging"].attr(PN_STR("FileHandler"));
    for (py::handle handler : as_list(logger.attr(PN_STR("handlers"))))
        switch (PyObject_IsInstance(handler.ptr(), file_handler.ptr())) {
            case 1: kept.append(handler); break;
            case 0: break;
            default: throw py::error_already_set();
        }
    return kept;
}

// ---------------------------------------------------------------------------------------------
// The turn's console handler

namespace {
TurnConsole *current_console = nullptr;

// The turn's handler while it writes one command's console file: finish() closes that file and
// leaves the handler without a stream until the next command points it at its own.
struct ConsoleStream {
    obj handler;
    void finish() {
        if (!handler) return;
        obj h = std::move(handler);
        obj stream = h.attr(PN_STR("stream"));
        h.attr(PN_STR("stream")) = py::none();
        if (!stream.is_none()) stream.attr(PN_STR("close"))();
    }
};

// The turn's console stream, for a handler that writes UTF-8 strictly: it writes each text the
// handler gives it to the console file of the command being answered, at once, as the file's own
// text stream writes it when the handler flushes it after every record (so there is no buffer to
// flush). Its state is [descriptor (-1 between commands), encoding, errors]; close() closes the
// command's file. One stream serves the whole turn: opening a text stream per command costs more
// than the records it carries.
obj console_stream(py::handle encoding, py::handle errors, py::list &state) {
    state = py::list();
    state.append(py::int_(-1));
    state.append(encoding);
    state.append(errors);
    pn::FunctionOptions o;
    o.data = state;
    o.qualname = "ParserCommand.parse.<locals>.write";
    obj write = pn::make_function(
        G.module(), "write", "(text)",
        [](pn::Call &c) -> py::object {
            py::list st = py::reinterpret_borrow<py::list>(c.data());
            int fd = as_int(st[0]);
            if (fd < 0) pn::raise(PyExc_ValueError, "I/O operation on closed file.");
            py::str text = pn::as_str(c["text"], "the text written");
            obj bytes = pn::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
            const char *data = PyBytes_AS_STRING(bytes.ptr());
            size_t size = (size_t)PyBytes_GET_SIZE(bytes.ptr()), done = 0;
            while (done < size) {
                ssize_t n = ::write(fd, data + done, size - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    PyErr_SetFromErrno(PyExc_OSError);
                    throw py::error_already_set();
                }
                done += (size_t)n;
            }
            return py::int_(PyUnicode_GET_LENGTH(text.ptr()));
        },
        o);
    o.qualname = "ParserCommand.parse.<locals>.flush";
    obj flush = pn::make_function(
        G.module(), "flush", "()", [](pn::Call &) -> py::object { return py::none(); }, o);
    o.qualname = "ParserCommand.parse.<locals>.close";
    obj close = pn::make_function(
        G.module(), "close", "()",
        [](pn::Call &c) -> py::object {
            py::list st = py::reinterpret_borrow<py::list>(c.data());
            int fd = as_int(st[0]);
            if (fd < 0) return py::none();
            st[0] = py::int_(-1);
            if (::close(fd) != 0) {
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::error_already_set();
            }
            return py::none();
        },
        o);
    py::dict kw;
    kw["write"] = write;
    kw["flush"] = flush;
    kw["close"] = close;
    return pn::call(py::module_::import("types").attr("SimpleNamespace"), py::tuple(), kw);
}

// Whether the handler's file is written as UTF-8 with strict errors, as the turn's stream writes.
bool strict_utf8(py::handle handler) {
    obj encoding = handler.attr(PN_STR("encoding"));
    obj errors = pn::getattr_or(handler, "errors", py::none());
    return PyUnicode_CheckExact(encoding.ptr()) && pn::equal(encoding, py::str("utf-8")) &&
           (errors.is_none() || (PyUnicode_CheckExact(errors.ptr()) && pn::equal(errors, py::str("strict"))));
}

// The handler of the console file `name` at `path`: the turn's, pointed at the file (created
// afresh for its owner alone), when `turn` is given; else a handler of its own, left in `own`.
obj console_for(TurnConsole *turn, py::handle name, py::handle path, ConsoleStream &turn_stream, obj &own) {
    if (!turn) {
        own = console_handler(G["WireletFileHandler"], path, G.module(), "ParserCommand.parse.<locals>.once");
        return own;
    }
    if (!turn->handler) {
        py::dict kw;
        kw["delay"] = true;
        obj handler = pn::call(G["WireletFileHandler"], py::make_tuple(path, "a"), kw);
        try {
            handler.attr(PN_STR("setLevel"))(CONSOLE_LEVEL);
            handler.attr(PN_STR("addFilter"))(once_filter(G.module(), "ParserCommand.parse.<locals>.once"));
        } catch (py::error_already_set &) {
            pn::cleanup([&] { handler.attr(PN_STR("close"))(); });
            throw;
        }
        turn->handler = handler;
        if (strict_utf8(handler))
            turn->stream = console_stream(py::str("utf-8"), py::none(), turn->stream_state);
    }
    obj handler = turn->handler;
    int fd = turn->dir ? turn->dir.open_file(name, path, Mode::Fresh, Access::OwnerOnly)
                       : open_output(path, Mode::Fresh, Access::OwnerOnly);
    if (turn->stream) {
        turn->stream_state[0] = py::int_(fd);
        handler.attr(PN_STR("stream")) = turn->stream;
    } else {
        handler.attr(PN_STR("stream")) = text_stream(fd, "a", handler.attr(PN_STR("encoding")),
                                                     pn::getattr_or(handler, "errors", py::none()));
    }
    turn_stream.handler = handler;
    if (!turn->abs_prefix) {
        // a name that is one component is the last one of the absolute path, whatever it says:
        // the directory's part of that path is found once
        obj abspath = G["os"].attr(PN_STR("path")).attr(PN_STR("abspath"));
        py::str probe = pn::as_str(abspath(pn::concat_str({turn->directory, "/x"})), "a path");
        Py_ssize_t length = PyUnicode_GET_LENGTH(probe.ptr());
        turn->abs_prefix = pn::steal(PyUnicode_Substring(probe.ptr(), 0, length - 1));
    }
    handler.attr(PN_STR("baseFilename")) = pn::concat_str({turn->abs_prefix, name});
    return handler;
}
}  // namespace

TurnConsole::TurnConsole(py::handle dev, py::handle dir_text)
    : device(py::reinterpret_borrow<obj>(dev)), directory(py::reinterpret_borrow<obj>(dir_text)),
      outer(current_console) {
    if (!directory.is_none()) dir.open(directory);
    current_console = this;
}

TurnConsole *TurnConsole::of(py::handle dev, py::handle dir_text) {
    TurnConsole *turn = current_console;
    if (!turn || !turn->device.is(dev) || turn->directory.is_none() || !turn->directory.is(dir_text))
        return nullptr;
    return turn;
}

TurnConsole::~TurnConsole() {
    current_console = outer;
    if (stream) pn::cleanup([&] { stream.attr(PN_STR("close"))(); }, pn::InDestructor);
    if (!handler) return;
    pn::cleanup([&] { handler.attr(PN_STR("close"))(); }, pn::InDestructor);
}

// ---------------------------------------------------------------------------------------------
// parse: helpers

void reset_record(bool developer) {
    if (!developer) return;
    obj reset = pn::getattr_opt(G["re"], PN_STR("reset"));
    if (reset) reset();
}

obj ParserCommand_parse(Call &c) {
    py::handle self = c.self(), data = c["data"], device = c["device"], directory = c["directory"],
               command = c["command"], summary = c["summary"];
    bool developer = pn::truthy(c["developer"]);
    bool raw = pn::truthy(self.attr(PN_STR("raw")));
    bool rest = pn::truthy(self.attr(PN_STR("rest")));
    bool has_dir = !directory.is_none() && pn::truthy(directory);
    bool has_summary = !summary.is_none();

    // the command's files, in the turn's directory when it writes there
    TurnConsole *turn = has_dir ? TurnConsole::of(device, directory) : nullptr;
    obj stem = file_stem(device, command);
    obj console_name = pn::concat_str({stem, "console.txt"});
    obj console_logs = pn::concat_str({directory, "/", console_name});
    obj parsed_name = raw ? obj(py::none()) : obj(pn::concat_str({stem, "parsed.txt"}));
    obj parsed_logs = raw ? obj(py::none()) : obj(pn::concat_str({directory, "/", parsed_name}));

    LoggerState loggers;
    ConsoleStream turn_stream;
    obj console;
    loggers.save(G["log"].attr(PN_STR("root")), device.attr(PN_STR("log")));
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
                loggers.root.attr(PN_STR("addHandler"))(console);
                set_level(loggers.root, py::int_(INFO));
                if (rest) {
                    obj handlers = loggers.device.attr(PN_STR("handlers"));
                    if (pn::truthy(handlers)) {
                        obj first = handlers[py::int_(0)];
                        first.attr(PN_STR("close"))();
                        loggers.device.attr(PN_STR("removeHandler"))(first);
                    }
                }
                loggers.device.attr(PN_STR("addHandler"))(console);
                set_level(loggers.device, py::int_(INFO));
            }
            try {
                if (raw)
                    output = device.attr(PN_STR("execute"))(command);
                else if (rest)
                    output = device.attr(PN_STR("get"))(command);
                else if (pn::contains(G["CONFIG_CMDS"], command))
                    output = device.attr(PN_STR("api")).attr(PN_STR("get_running_config_dict"))();
                else
                    output = device.attr(PN_STR("parse"))(command);
                answered = true;
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                if (e.matches(G["SchemaEmptyParserError"])) {
                    obj message = pn::concat_str({" Parsed command '", command, "' but it returned empty"});
                    if (has_summary) {
                        summary.attr(PN_STR("add_message"))(message);
                        summary.attr(PN_STR("add_message"))(
                            pn::concat_str({" -  Device Console: ", console_logs}));
                        summary.attr(PN_STR("add_sep_line"))();
                    } else {
                        logger.error("%s", message);
                    }
                } else {
                    obj headline =
                        pn::concat_str({"Issue with the ", raw ? "show command" : "parser", " ", command});
                    if (has_summary) {
                        obj exception_file = file_path(directory, device, command, "exception");
                        summary.attr(PN_STR("add_message"))(
                            pn::concat_str({" Could not ", raw ? "execute" : "parse", " '", command, "'"}));
                        summary.attr(PN_STR("add_message"))(
                            pn::concat_str({" -  Exception:      ", exception_file}));
                        obj os_name = pn::getattr_or(device, "os", py::none());
                        if (pn::equal(os_name, py::str("generic")))
                            summary.attr(PN_STR("add_message"))(
                                py::str(" -  Mandatory field 'os' was not given in the yaml file"));
                        else
                            summary.attr(PN_STR("add_message"))(
                                pn::concat_str({" -  Device Console: ", console_logs}));
                        summary.attr(PN_STR("add_sep_line"))();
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
        return py::none();
    }

    if (has_summary) {
        obj dev_file;
        if (developer) {
            auto parts = pn::unpack(console_logs.attr(PN_STR("rsplit"))(".", 1), 2);
            dev_file = pn::concat_str({parts[0], "_dev.", parts[1]});
            obj re = G["re"];
            obj coloured = re.attr(PN_STR("colour_output"))();
            obj share = pn::steal(PyObject_Str(re.attr(PN_STR("percentage"))().ptr()));
            write_file(dev_file, pn::concat_str({coloured, "\nDeveloper percentage: ", share}));
        }
        reset_record(developer);
        summary.attr(PN_STR("add_message"))(
            pn::concat_str({" ", raw ? "Executed" : "Parsed", " command '", command, "'"}));
        if (!raw) {
            summary.attr(PN_STR("add_message"))(pn::concat_str({" -  Parsed structure: ", parsed_logs}));
            if (developer)
                summary.attr(PN_STR("add_message"))(pn::concat_str({" -  Developer console: ", dev_file}));
        }
        summary.attr(PN_STR("add_message"))(pn::concat_str({" -  Device Console:   ", console_logs}));
        summary.attr(PN_STR("add_sep_line"))();
    } else {
        reset_record(developer);
    }

    if (raw) {
        if (!has_dir) print_fn()(output);
        return py::none();
    }
    if (has_dir && pn::truthy(data)) {
        obj exclude;
        try {
            exclude = G["get_parser_exclude"](command, device);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            exclude = py::list();
        }
        output[PN_STR("_exclude")] = exclude;
    }
    // the common answer (texts, numbers, lists and text-keyed mappings) is written here, as json
    // writes it; anything else, or a `json` replaced in the module, goes through `json` itself
    std::string text;
    obj json = G["json"];
    if (!JsonModule) JsonModule.set(py::module_::import("json"));
    if (json.is(JsonModule.get()) && pn::json_dumps_indented(output, 2, true, text)) {
        if (turn && turn->dir)
            write_all(turn->dir.open_file(parsed_name, parsed_logs, Mode::Fresh, Access::Shared), parsed_logs,
                      text);
        else if (has_dir)
            write_bytes(parsed_logs, text);
        else
            print_fn()(py::str(text));
        return py::none();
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
    return py::none();
}

}  // namespace pelorin::cli::commands::parser
