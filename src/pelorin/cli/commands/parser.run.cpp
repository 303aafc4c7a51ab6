// pelorin.cli.commands.parser: `run`. The parser index and developer mode are set up, then each
// device takes its turn: it is connected (its connection log created the one safe way), each of
// its commands is looked up and answered, its summary printed, and its connections closed. An
// error in writing the connection log ends the command once the command being answered is done.
#include <pelorin/native/native.hpp>
#include <pelorin/native/files.hpp>

#include "parser.hpp"

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::cli::commands::parser {

namespace {

// ---------------------------------------------------------------------------------------------
// Set-up

obj read_index() {
    obj parser_pkg = G["importlib"].attr(PN_STR("import_module"))("pelorin.libs.parser");
    obj first = parser_pkg.attr(PN_STR("__path__"))[py::int_(0)];
    obj os = G["os"];
    obj path = os.attr(PN_STR("path")).attr(PN_STR("join"))(first, "parsers.json");
    if (!pn::truthy(os.attr(PN_STR("path")).attr(PN_STR("isfile"))(path)))
        pn::raise(PyExc_Exception,
                  "parsers.json does not exists, make sure you are running with latest version of "
                  "pelorin.libs.parsers");
    return pn::load_json_file(G["json"], path, "The parser index");
}

// In developer mode the recorder stands in for the regular-expression module only inside the
// windows that answer one command (see the command loop); between them the standard module is back.
obj developer_setup(py::handle args) {
    obj importlib = G["importlib"];
    if (pn::truthy(args.attr(PN_STR("developer")))) {
        obj trawl = importlib.attr(PN_STR("import_module"))("pelorin.trawl");
        obj recorder = trawl.attr(PN_STR("recorder"));
        // close the window that the import opened: nothing is recorded outside a command
        obj window = recorder.attr(PN_STR("capture"))();
        window.attr(PN_STR("__enter__"))();
        window.attr(PN_STR("__exit__"))(py::none(), py::none(), py::none());
        return recorder;
    }
    return importlib.attr(PN_STR("import_module"))("re");
}

// ---------------------------------------------------------------------------------------------
// Lookup failures

obj lookup_failure(py::handle command, py::handle shown, obj error) {
    // the lookup's error quotes the command as given: as it may be shown
    if (!pn::equal(command, shown) && PyUnicode_Check(error.ptr()) && PyUnicode_Check(command.ptr()))
        error = pn::steal(PyUnicode_Replace(error.ptr(), command.ptr(), shown.ptr(), -1));
    return pn::concat_str({"Could not find parser for '", shown, "'", "\n\nDetails:\n", error});
}

void report(py::handle summary, py::handle message) {
    if (!summary.is_none()) {
        summary.attr(PN_STR("add_message"))(message);
        summary.attr(PN_STR("add_sep_line"))();
    } else {
        logger.error("%s", message);
    }
}

// ---------------------------------------------------------------------------------------------
// One device's commands

// The files of `command` on `device` (its console, parsed, exception and developer files), owned
// by the command; named and described as the command is shown.
void add_command_files(FileOwners &owners, py::handle self, py::handle directory, py::handle device,
                       py::handle command) {
    obj device_name = device.attr(PN_STR("name"));
    obj shown = shown_command(self, command);
    owners.add_all(pn::concat_str({directory, "/", file_stem(device, shown)}),
                   {"console.txt", "parsed.txt", "exception.txt", "console_dev.txt"},
                   py::make_tuple(device_name, command), described_work("the command", shown, device_name),
                   shown);
}

struct Turn {
    py::handle self, args, data, device, directory, summary;
    FileError *log_error;  // in writing the device's connection log
    FileOwners *owners;    // the run's files, with an output directory (else null)
};

// The files of `command` on the turn's device are the command's own (FileOwners): checked again for
// the commands that --fuzzy or `all` finds on the device, once they are known, before any of their
// files is written (connecting may have learnt the device's operating system).
void own_files(const Turn &t, py::handle command) {
    if (t.owners) add_command_files(*t.owners, t.self, t.directory, t.device, command);
}

obj fill_placeholders(obj command, py::handle kwargs) {
    obj items = pn::steal(PySequence_List(obj(kwargs.attr(PN_STR("items"))()).ptr()));
    for (py::handle item : items) {
        auto [name, value] = pn::pair(item);
        obj key = pn::concat_str({"{", name, "}"});
        command = command.attr(PN_STR("replace"))(key, value);
    }
    return command;
}

void answer_command(const Turn &t, py::handle command) {
    py::handle self = t.self;
    bool fuzzy = pn::truthy(self.attr(PN_STR("fuzzy")));
    bool rest = pn::truthy(self.attr(PN_STR("rest")));
    obj developer = t.args.attr(PN_STR("developer"));
    obj found;
    obj failure;
    try {
        // get_parser(command, device, fuzzy=fuzzy)
        PyObject *given[] = {nullptr, command.ptr(), t.device.ptr(), fuzzy ? Py_True : Py_False};
        static pn::Holder FuzzyName;
        if (!FuzzyName) FuzzyName.set(py::make_tuple(PN_STR("fuzzy")));
        found = pn::steal(PyObject_Vectorcall(G[PN_STR("get_parser")].ptr(), given + 1,
                                              2 | PY_VECTORCALL_ARGUMENTS_OFFSET, FuzzyName.ptr()));
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        failure = lookup_failure(command, shown_command(self, command),
                                 obj(pn::steal(PyObject_Str(e.value().ptr()))));
    }
    // outside REST mode a command without a parser is reported and skipped; in fuzzy REST mode
    // there are no matches to answer, so the failure is reported there too
    if (failure && (!rest || fuzzy)) {
        report(t.summary, failure);
        return;
    }
    // the command's own parse is run as itself; one put in its place is called
    bool own_parse = pn::is_own_method(self.ptr(), PN_STR("parse").ptr(), OwnParse.get().ptr());
    obj parse = own_parse ? obj() : obj(self.attr(PN_STR("parse")));
    auto answer = [&](py::handle data, py::handle command, py::handle kwargs) {
        if (own_parse)
            parse_one(self, data, t.device, t.directory, command, t.summary, developer, kwargs);
        else
            parse(data, t.device, t.directory, command, t.summary, developer, kwargs);
    };
    if (fuzzy) {
        for (py::handle match : obj(pn::steal(PySequence_List(found.ptr())))) {
            auto m = pn::unpack(match, 3);
            obj filled = fill_placeholders(m[0], m[2]);
            own_files(t, filled);
            answer(m[1], filled, m[2]);
        }
    } else if (rest) {
        if (own_parse)
            parse_one(self, py::str(""), t.device, t.directory, command, t.summary, py::none(), py::none());
        else
            parse(py::str(""), t.device, t.directory, command, t.summary);
    } else {
        obj parser = found[py::int_(0)];
        if (TurnConsole *turn = TurnConsole::of(t.device, t.directory)) {
            turn->looked_up_command = pn::borrow(command);
            turn->looked_up_parser = parser;
        }
        answer(parser, command, obj(found[py::int_(1)]));
    }
}

void run_commands(const Turn &t, obj commands) {
    py::handle self = t.self;
    if (is_all(commands)) {
        commands = list_of(self.attr(PN_STR("_filter_all_commands"))(t.data, t.device));
        // the device's commands are known: their files are checked before the first is sent
        if (!pn::truthy(self.attr(PN_STR("fuzzy"))))
            for (py::handle command : commands) own_files(t, command);
    }
    if (loglevel_of(self) <= INFO && draw_progress(self)) commands = G["tqdm"](commands);
    bool developer = pn::truthy(t.args.attr(PN_STR("developer")));
    for (py::handle command : commands) {
        if (!developer) {
            answer_command(t, command);
        } else {
            // the recorder stands in for the regular-expression module while this command is looked
            // up and answered, and records this thread's matches only
            obj window = G["re"].attr(PN_STR("capture"))();
            window.attr(PN_STR("__enter__"))();
            G["re"].attr(PN_STR("reset"))();
            pn::finally([&] { answer_command(t, command); },
                        [&] { window.attr(PN_STR("__exit__"))(py::none(), py::none(), py::none()); });
        }
        // the command's files are written (parse raised their errors); the connection log's wait
        // for this moment, before the device is sent the next command
        t.log_error->raise_pending();
    }
}

// ---------------------------------------------------------------------------------------------
// run

// The connection that the device opens when it is given none (its manager's default), or None
// when its manager cannot tell.
obj default_connection(py::handle device) {
    obj manager = pn::getattr_opt(device, "connectionmgr");
    obj find = manager ? pn::getattr_opt(manager, "default_via") : obj();
    if (!find) return py::none();
    try {
        obj via = find();
        return via ? via : obj(py::none());
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        return py::none();
    }
}

// The REST connector's logger while it writes the device's connection log: it records at INFO
// whatever the screen shows (-q quietens the screen only), and does not reach the screen.
struct RestLog {
    obj logger, handler, propagate, level;
    void attach(obj rest_logger, obj file_handler) {
        logger = std::move(rest_logger);
        handler = std::move(file_handler);
        logger.attr(PN_STR("addHandler"))(handler);
        propagate = logger.attr(PN_STR("propagate"));
        level = logger.attr(PN_STR("level"));
        logger.attr(PN_STR("propagate")) = py::bool_(false);
        if (as_int(logger.attr(PN_STR("getEffectiveLevel"))()) > INFO) set_level(logger, py::int_(INFO));
    }
    void release() {
        if (!handler) return;
        stop_catching(handler);
        logger.attr(PN_STR("removeHandler"))(handler);
        handler.attr(PN_STR("close"))();
        logger.attr(PN_STR("propagate")) = propagate;
        set_level(logger, level);
        handler = obj();
    }
};

// The handlers that write the device's connection log: their write errors are the turn's.
struct ConnectionLog {
    FileError error;
    py::list caught;

    // The handlers of `logger` that write the log at `path` (by their absolute file name).
    void catch_on(py::handle logger, py::handle path) {
        error.point(path);
        obj file_handler = G[PN_STR("logging")].attr(PN_STR("FileHandler"));
        obj absolute = G["os"].attr(PN_STR("path")).attr(PN_STR("abspath"))(path);
        for (py::handle handler : handlers_of(logger)) {
            if (PyObject_IsInstance(handler.ptr(), file_handler.ptr()) != 1 || pn::contains(caught, handler))
                continue;
            if (!pn::equal(pn::getattr_or(handler, "baseFilename", py::none()), absolute)) continue;
            catch_errors(handler, error);
            caught.append(handler);
        }
    }
    void release() {
        py::list handlers = std::exchange(caught, py::list());
        for (py::handle handler : handlers) pn::cleanup([&] { stop_catching(handler); });
    }
};

// The console files record information lines: while a device's commands are answered the root
// logger and the device's logger are at INFO, set once for the turn rather than around each
// command (a level change empties level caches), the device's put back afterwards. The root's is
// the command's (RootLevel): set at the first turn, put back after the last.
struct TurnLevels {
    obj device, device_level;

    void raise(RootLevel &root_level, py::handle root_logger, py::handle device_logger) {
        root_level.raise(root_logger);
        device = pn::borrow(device_logger);
        device_level = device.attr(PN_STR("level"));
        set_level(device, py::int_(INFO));
    }
    void restore() {
        if (!device) return;
        obj d = std::move(device);
        set_level(d, device_level);
    }
    ~TurnLevels() {
        if (!device) return;
        // an error is on its way out: the level goes back without disturbing it
        pn::cleanup([&] { restore(); }, pn::InDestructor);
    }
};

// The boxed summary of a device's turn. It is seen only when it prints through the summary
// module's logger at information level; a turn of many commands spends more on wrapping and boxing
// its lines than on anything else it adds to them, so while the command's own `parse` and the
// summary module's own class are in use, the turn notes what each line was given and the box is
// made from the notes, as it would have been made line by line, when it prints and will be seen.
obj turn_summary(py::handle self, py::handle title, TurnNotes &own) {
    obj cls = G["Summary"];
    obj module = py::module_::import("pelorin.utils.summary");
    if (!cls.is(obj(module.attr("Summary"))) ||
        !pn::is_own_method(self.ptr(), PN_STR("parse").ptr(), OwnParse.get().ptr()))
        return cls(title, 80);
    py::list notes;
    py::tuple state = py::make_tuple(title, notes, cls, module);
    obj add_message = local_function(
        "run", "add_message", "(msg, indent=False, level='info')", state, [](pn::Call &c) -> py::object {
            py::list notes = pn::borrow<py::list>(c.data()[py::int_(1)]);
            notes.append(py::make_tuple(c["msg"], c["indent"], c["level"]));
            return py::none();
        });
    obj add_sep_line = local_function("run", "add_sep_line", "()", state, [](pn::Call &c) -> py::object {
        py::list notes = pn::borrow<py::list>(c.data()[py::int_(1)]);
        notes.append(py::none());
        return py::none();
    });
    obj print = local_function("run", "print", "()", state, [](pn::Call &c) -> py::object {
        py::handle state = c.data();
        obj logger = state[py::int_(3)].attr(PN_STR("logger"));
        obj enabled = pn::getattr_opt(logger, PN_STR("isEnabledFor"));
        if (enabled && !pn::truthy(enabled(py::int_(INFO)))) return py::none();
        obj summary = state[py::int_(2)](state[py::int_(0)], 80);
        for (py::handle note : obj(pn::steal(PySequence_List(state[py::int_(1)].ptr())))) {
            if (note.is_none()) {
                summary.attr(PN_STR("add_sep_line"))();
            } else {
                auto given = pn::unpack(note, 3);
                summary.attr(PN_STR("add_message"))(given[0], given[1], given[2]);
            }
        }
        summary.attr(PN_STR("print"))();
        return py::none();
    });
    obj summary =
        namespace_of({{"add_message", add_message}, {"add_sep_line", add_sep_line}, {"print", print}});
    own = TurnNotes{summary, add_message, add_sep_line, notes};
    return summary;
}

// One device's turn; false when the device could not be connected.
bool device_turn(py::handle self, py::handle args, py::handle data, py::handle testbed, py::handle name,
                 py::handle directory, FileOwners *owners, RootLevel &root_level) {
    bool connection_failed = false;
    obj commands = pn::steal(PySequence_List(args.attr(PN_STR("commands")).ptr()));
    obj device;
    try {
        device = testbed.attr(PN_STR("devices"))[name];
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        pn::raise_from_none(PyExc_Exception,
                            pn::concat_str({"Could not find device '", name, "' in Testbed file"}),
                            e.value());
    }
    bool has_dir = !directory.is_none() && pn::truthy(directory);
    bool raw = pn::truthy(self.attr(PN_STR("raw")));
    obj summary = py::none();
    TurnNotes notes;
    obj device_name = device.attr(PN_STR("name"));
    if (has_dir) {
        make_output_dir(G["os"], directory);
        obj title = pn::concat_str({"Pelorin ", raw ? "Execute" : "Parse", " Summary for ", device_name});
        summary = turn_summary(self, title, notes);
    }
    py::dict kwargs;
    kwargs["log_stdout"] = py::bool_(false);
    kwargs["learn_hostname"] = args.attr(PN_STR("learn_hostname"));
    kwargs["learn_os"] = args.attr(PN_STR("learn_os"));
    obj connection_logs = py::none();
    if (has_dir) {
        connection_logs = pn::concat_str({directory, "/connection_", device_safe(device), ".txt"});
        kwargs["logfile"] = connection_logs;
    }
    if (loglevel_of(self) < INFO) kwargs["log_stdout"] = py::bool_(true);
    obj via = via_of(self.attr(PN_STR("vias")), device);
    if (via) kwargs["via"] = via;
    kwargs["init_config_commands"] = py::list();

    RestLog rest_log;
    ConnectionLog connection_log;
    Connections connections;
    pn::undo_on_error(
        [&] {
            if (pn::truthy(self.attr(PN_STR("rest")))) {
                obj rest_logger =
                    G["logging"].attr(PN_STR("getLogger"))("tidewire.libs.spindle.implementation");
                device.attr(PN_STR("log")) = rest_logger;
                if (!connection_logs.is_none()) {
                    rest_log.attach(rest_logger, log_handler(G["logging"].attr(PN_STR("FileHandler")),
                                                             connection_logs, Mode::Append));
                    connection_log.catch_on(rest_logger, connection_logs);
                }
            }
            // the connection log is created here, the one safe way, before the connection appends to it
            if (has_dir) create_private(connection_logs, false);
            obj cause, failure;
            try {
                connections.connect(device, kwargs);
            } catch (py::error_already_set &e) {
                if (!e.matches(G["ConnectionError"])) throw;
                connection_failed = true;
                cause = error_text(e);
                failure = pn::borrow(e.value());
            }
            if (has_dir) connection_log.catch_on(device.attr(PN_STR("log")), connection_logs);
            if (cause && has_dir)
                log_connect_failure(G["WireletFileHandler"], device, connection_logs, cause);
            // a device that did not connect has no execute service to give a time-out to
            obj timeout = self.attr(PN_STR("timeout"));
            if (!connection_failed && !timeout.is_none() && pn::truthy(timeout))
                device.attr(PN_STR("execute")).attr(PN_STR("timeout")) = timeout;
            if (!summary.is_none()) {
                summary.attr(PN_STR("add_message"))(pn::concat_str(
                    {connection_failed ? " Failed to connect to " : " Connected to ", device_name}));
                summary.attr(PN_STR("add_message"))(pn::concat_str({" -  Log: ", connection_logs}));
                if (cause) summary.attr(PN_STR("add_message"))(pn::concat_str({" -  Cause: ", cause}));
                summary.attr(PN_STR("add_sep_line"))();
            } else if (cause) {
                // said once, in one line (the traceback with -v); the device's commands are not sent
                obj error = unconnected_error(device, failure, via ? via : default_connection(device));
                py::dict kw;
                if (loglevel_of(self) < INFO) kw["exc_info"] = failure;
                pn::call(logger.logger().attr(PN_STR("error")),
                         py::make_tuple(py::str("%s"), pn::steal(PyObject_Str(error.ptr()))), kw);
            }
            connection_log.error.raise_pending();
            FileOwners *turn_owners = has_dir ? owners : nullptr;
            Turn t{self, args, data, device, directory, summary, &connection_log.error, turn_owners};
            {
                TurnLevels levels;
                if (has_dir)
                    levels.raise(root_level, G["log"].attr(PN_STR("root")), device.attr(PN_STR("log")));
                TurnConsole console(device, has_dir ? directory : py::handle(Py_None));
                console.notes = notes;
                if (connection_failed) {
                    console.not_connected = std::move(failure);
                    console.connection = via ? via : default_connection(device);
                }
                if (has_dir || !connection_failed) run_commands(t, commands);
                levels.restore();
            }
            if (!summary.is_none()) summary.attr(PN_STR("print"))();
        },
        [&] {
            connections.release_quietly(logger);
            pn::cleanup([&] { rest_log.release(); });
            connection_log.release();
        });
    // the device's connections close with its turn: their logs' handlers and files go with them
    connections.release(logger);
    rest_log.release();
    connection_log.release();
    connection_log.error.raise_pending();
    return !connection_failed;
}

// The files of every device and command have names of their own (FileOwners), checked before any
// device is visited: the commands given, or the commands of `all` (each device's, as its operating
// system has parsers for them). Commands that fuzzy matching finds are known only once a device is
// visited, and are checked then against the same owners (own_files).
FileOwners check_file_names(py::handle self, py::handle args, py::handle data, py::handle testbed,
                            py::handle names, py::handle directory) {
    FileOwners owners;
    obj commands = list_of(args.attr(PN_STR("commands")));
    bool fuzzy = pn::truthy(self.attr(PN_STR("fuzzy")));
    bool all = is_all(commands);
    obj devices = testbed.attr(PN_STR("devices"));
    for (py::handle name : names) {
        if (!pn::contains(devices, name)) continue;  // reported when its turn comes
        obj device = devices[name];
        obj device_name = device.attr(PN_STR("name"));
        owners.add(pn::concat_str({directory, "/connection_", device_safe(device), ".txt"}), device_name,
                   described_device(device_name));
        if (fuzzy) continue;
        obj own = all ? list_of(self.attr(PN_STR("_filter_all_commands"))(data, device)) : commands;
        for (py::handle command : own) add_command_files(owners, self, directory, device, command);
    }
    return owners;
}

}  // namespace

obj ParserCommand_run(Call &c) {
    py::handle self = c.self(), args = c["args"];
    for (const char *name : {"raw", "timeout", "fuzzy", "rest"}) self.attr(name) = args.attr(name);
    obj directory = args.attr(PN_STR("output"));
    obj archive_dir = args.attr(PN_STR("archive_dir"));

    G.dict()[PN_STR("re")] = developer_setup(args);
    obj data = read_index();
    self.attr(PN_STR("vias")) = vias_table(args, "R1:ssh");
    obj testbed = G["Pelorin"].attr(PN_STR("init"))(args.attr(PN_STR("testbed_file")));
    check_vias(self.attr(PN_STR("vias")), testbed);

    obj names = args.attr(PN_STR("devices"));
    if (names.is_none() || !pn::truthy(names)) names = testbed.attr(PN_STR("devices"));
    names = pn::steal(PySequence_List(names.ptr()));
    bool archived =
        !directory.is_none() && pn::truthy(directory) && !archive_dir.is_none() && pn::truthy(archive_dir);
    // an archive directory that is refused is refused before any device is visited
    if (archived) refuse_planted(archive_dir, "archive directory");
    FileOwners owners;
    if (!directory.is_none() && pn::truthy(directory))
        owners = check_file_names(self, args, data, testbed, names, directory);
    RootLevel root_level;
    py::list unconnected;
    for (py::handle name : names)
        if (!device_turn(self, args, data, testbed, name, directory, &owners, root_level))
            unconnected.append(name);
    root_level.restore();

    if (archived) make_archive(G["os"], G["shutil"], logger, directory, archive_dir);
    refuse_none_connected(unconnected, PyList_GET_SIZE(names.ptr()));
    return py::none();
}

obj ParserCommand_filter_all_commands(Call &c) {
    py::handle data = c["data"], device = c["device"];
    py::list result;
    obj items = pn::steal(PySequence_List(obj(data.attr(PN_STR("items"))()).ptr()));
    for (py::handle item : items) {
        auto [command, entry] = pn::pair(item);
        if (pn::contains(command, py::str("{"))) continue;
        if (pn::equal(command, py::str("tokens"))) continue;
        if (pn::contains(entry, device.attr(PN_STR("os")))) result.append(command);
    }
    return result;
}

}  // namespace pelorin::cli::commands::parser
