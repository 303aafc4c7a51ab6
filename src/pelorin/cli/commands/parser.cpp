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
#include <pelorin/native/native.hpp>
#include <pelorin/native/lazy.hpp>
#include <pelorin/native/files.hpp>

#include "cmdshared.hpp"

#include <string>

namespace pn = pelorin::native;
namespace py = pybind11;

namespace {

using obj = py::object;
using pn::Call;
using namespace pelorin::cli;

pn::Globals G;
pn::Logger logger("pelorin.cli.commands.parser");
pn::Holder ParserCommandCls;
pn::Holder JsonModule;

constexpr int INFO = 20;
// The longest suffix we add to a file name.
constexpr Py_ssize_t LONGEST_SUFFIX = 16;  // "_console_dev.txt"

int as_int(py::handle o) { return py::cast<int>(py::int_(py::reinterpret_borrow<obj>(o))); }

int loglevel_of(py::handle self) { return as_int(self.attr(PN_STR("loglevel"))); }

obj print_fn() { return py::module_::import("builtins").attr("print"); }

// ---------------------------------------------------------------------------------------------
// File names

// The command as it appears in file names: blanks and slashes to "-", "|" to "pipe".
obj command_safe(py::handle command) {
    obj s = pn::steal(PyObject_Str(command.ptr()));
    s = s.attr(PN_STR("replace"))(" ", "-").attr(PN_STR("replace"))("/", "-").attr(PN_STR("replace"))("|",
                                                                                                      "pipe");
    return name_safe(s);
}

obj device_safe(py::handle device) {
    obj name = name_safe(device.attr(PN_STR("name")));
    // "connection_<device>.txt" and "<device>_<command>_<kind>.txt" both fit
    return fit_bytes(name, NAME_MAX_BYTES / 2);
}

// "<d>/<device>_<cmd>_<kind>.txt", the directory text exactly as given.
obj file_path(py::handle directory, py::handle device, py::handle command, const char *kind) {
    obj dev = device_safe(device);
    obj dev_bytes = dev.attr(PN_STR("encode"))("utf-8", "surrogatepass");
    Py_ssize_t budget = NAME_MAX_BYTES - PyBytes_GET_SIZE(dev_bytes.ptr()) - 1 - LONGEST_SUFFIX;
    obj cmd = fit_bytes(command_safe(command), budget);
    return pn::concat_str({directory, "/", dev, "_", cmd, "_", kind, ".txt"});
}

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

obj lookup_failure(py::handle command, py::handle error) {
    return pn::concat_str({"Could not find parser for '", command, "'", "\n\nDetails:\n", error});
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

struct Turn {
    py::handle self, args, data, device, directory, summary;
};

obj fill_placeholders(obj command, py::handle kwargs) {
    obj items = pn::steal(PySequence_List(obj(kwargs.attr(PN_STR("items"))()).ptr()));
    for (py::handle item : items) {
        auto kv = pn::unpack(item, 2);
        obj key = pn::concat_str({"{", kv[0], "}"});
        command = command.attr(PN_STR("replace"))(key, kv[1]);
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
        py::dict kw;
        kw["fuzzy"] = py::bool_(fuzzy);
        found = pn::call(G["get_parser"], py::make_tuple(command, t.device), kw);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        failure = lookup_failure(command, obj(pn::steal(PyObject_Str(e.value().ptr()))));
    }
    // outside REST mode a command without a parser is reported and skipped; in fuzzy REST mode
    // there are no matches to answer, so the failure is reported there too
    if (failure && (!rest || fuzzy)) {
        report(t.summary, failure);
        return;
    }
    obj parse = self.attr(PN_STR("parse"));
    if (fuzzy) {
        for (py::handle match : obj(pn::steal(PySequence_List(found.ptr())))) {
            auto m = pn::unpack(match, 3);
            obj filled = fill_placeholders(m[0], m[2]);
            parse(m[1], t.device, t.directory, filled, t.summary, developer, m[2]);
        }
    } else if (rest) {
        parse(py::str(""), t.device, t.directory, command, t.summary);
    } else {
        parse(obj(found[py::int_(0)]), t.device, t.directory, command, t.summary, developer,
              obj(found[py::int_(1)]));
    }
}

void run_commands(const Turn &t, obj commands) {
    py::handle self = t.self;
    if (is_all(commands)) commands = self.attr(PN_STR("_filter_all_commands"))(t.data, t.device);
    if (loglevel_of(self) <= INFO && draw_progress(self)) commands = G["tqdm"](commands);
    bool developer = pn::truthy(t.args.attr(PN_STR("developer")));
    for (py::handle command : commands) {
        if (!developer) {
            answer_command(t, command);
            continue;
        }
        // the recorder stands in for the regular-expression module while this command is looked
        // up and answered, and records this thread's matches only
        obj window = G["re"].attr(PN_STR("capture"))();
        window.attr(PN_STR("__enter__"))();
        G["re"].attr(PN_STR("reset"))();
        try {
            answer_command(t, command);
        } catch (...) {
            window.attr(PN_STR("__exit__"))(py::none(), py::none(), py::none());
            throw;
        }
        window.attr(PN_STR("__exit__"))(py::none(), py::none(), py::none());
    }
}

// ---------------------------------------------------------------------------------------------
// run

struct RestLog {
    obj logger, handler, propagate;
    void release() {
        if (!handler) return;
        logger.attr(PN_STR("removeHandler"))(handler);
        handler.attr(PN_STR("close"))();
        logger.attr(PN_STR("propagate")) = propagate;
        handler = obj();
    }
};

void device_turn(py::handle self, py::handle args, py::handle data, py::handle testbed, py::handle name,
                 py::handle directory) {
    bool connection_failed = false;
    obj commands = pn::steal(PySequence_List(args.attr(PN_STR("commands")).ptr()));
    obj device;
    try {
        device = testbed.attr(PN_STR("devices"))[name];
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        pn::raise_from_none(PyExc_Exception,
                            pn::str(pn::concat_str({"Could not find device '", name, "' in Testbed file"})),
                            e.value());
    }
    bool has_dir = !directory.is_none() && pn::truthy(directory);
    bool raw = pn::truthy(self.attr(PN_STR("raw")));
    obj summary = py::none();
    obj device_name = device.attr(PN_STR("name"));
    if (has_dir) {
        make_dirs(G["os"], directory);
        obj title = pn::concat_str({"Pelorin ", raw ? "Execute" : "Parse", " Summary for ", device_name});
        summary = G["Summary"](title, 80);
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
    Connections connections;
    try {
        if (pn::truthy(self.attr(PN_STR("rest")))) {
            obj rest_logger = G["logging"].attr(PN_STR("getLogger"))("tidewire.libs.spindle.implementation");
            device.attr(PN_STR("log")) = rest_logger;
            if (!connection_logs.is_none()) {
                obj handler = log_handler(G["logging"].attr(PN_STR("FileHandler")), connection_logs, Mode::Append);
                rest_logger.attr(PN_STR("addHandler"))(handler);
                rest_log.logger = rest_logger;
                rest_log.handler = handler;
                rest_log.propagate = rest_logger.attr(PN_STR("propagate"));
                rest_logger.attr(PN_STR("propagate")) = py::bool_(false);
            }
        }
        // the connection log is created here, the one safe way, before the connection appends to it
        if (has_dir) create_private(connection_logs, false);
        obj cause;
        try {
            connections.connect(device, kwargs);
        } catch (py::error_already_set &e) {
            if (!e.matches(G["ConnectionError"])) throw;
            connection_failed = true;
            cause = error_text(e);
        }
        if (cause && has_dir) log_connect_failure(G["WireletFileHandler"], device, connection_logs, cause);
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
            logger.error("Failed to connect to %s: %s", device_name, cause);
        }
        Turn t{self, args, data, device, directory, summary};
        run_commands(t, commands);
        if (!summary.is_none()) summary.attr(PN_STR("print"))();
    } catch (...) {
        connections.release_quietly(logger);
        rest_log.release();
        throw;
    }
    // the device's connections close with its turn: their logs' handlers and files go with them
    connections.release(logger);
    rest_log.release();
}

obj ParserCommand_run(Call &c) {
    py::handle self = c.self(), args = c["args"];
    for (const char *name : {"raw", "timeout", "fuzzy", "rest"}) self.attr(name) = args.attr(name);
    obj directory = args.attr(PN_STR("output"));
    obj archive_dir = args.attr(PN_STR("archive_dir"));

    G.dict()[PN_STR("re")] = developer_setup(args);
    obj data = read_index();
    self.attr(PN_STR("vias")) = vias_table(args, "R1:ssh");
    obj testbed = G["Pelorin"].attr(PN_STR("init"))(args.attr(PN_STR("testbed_file")));

    obj names = args.attr(PN_STR("devices"));
    if (names.is_none() || !pn::truthy(names)) names = testbed.attr(PN_STR("devices"));
    names = pn::steal(PySequence_List(names.ptr()));
    for (py::handle name : names) device_turn(self, args, data, testbed, name, directory);

    if (!directory.is_none() && pn::truthy(directory) && !archive_dir.is_none() && pn::truthy(archive_dir))
        make_archive(G["os"], G["shutil"], logger, directory, archive_dir);
    return py::none();
}

obj ParserCommand_filter_all_commands(Call &c) {
    py::handle data = c["data"], device = c["device"];
    py::list result;
    obj items = pn::steal(PySequence_List(obj(data.attr(PN_STR("items"))()).ptr()));
    for (py::handle item : items) {
        auto kv = pn::unpack(item, 2);
        if (pn::contains(kv[0], py::str("{"))) continue;
        if (pn::equal(kv[0], py::str("tokens"))) continue;
        if (pn::contains(kv[1], device.attr(PN_STR("os")))) result.append(kv[0]);
    }
    return result;
}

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

    obj console_logs = file_path(directory, device, command, "console");
    obj parsed_logs = raw ? obj(py::none()) : file_path(directory, device, command, "parsed");

    LoggerState L;
    L.save(G["log"].attr(PN_STR("root")), device.attr(PN_STR("log")));
    obj output;
    bool answered = false;
    try {
        if (loglevel_of(self) > INFO) {
            // quiet: nothing on the screen, while the connection log still records the session
            L.device.attr(PN_STR("handlers")) = file_handlers_of(L.device);
            L.root.attr(PN_STR("handlers")) = py::list();
        }
        if (has_dir) {
            L.console = console_handler(G["WireletFileHandler"], console_logs, G.module(),
                                        "ParserCommand.parse.<locals>.once");
            L.root.attr(PN_STR("addHandler"))(L.console);
            set_level(L.root, py::int_(INFO));
            if (rest) {
                obj handlers = L.device.attr(PN_STR("handlers"));
                if (pn::truthy(handlers)) {
                    obj first = handlers[py::int_(0)];
                    first.attr(PN_STR("close"))();
                    L.device.attr(PN_STR("removeHandler"))(first);
                }
            }
            L.device.attr(PN_STR("addHandler"))(L.console);
            set_level(L.device, py::int_(INFO));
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
    } catch (...) {
        L.restore();
        reset_record(developer);
        throw;
    }
    L.restore();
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
        if (has_dir)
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

// ---------------------------------------------------------------------------------------------
// Registration

const char *USAGE =
    "{prog} [commands] [options]\n\nExample\n-------\n"
    "  {prog} \"show interfaces\" --testbed-file /path/to/testbed.yaml --devices uut\n"
    "  {prog} \"show interfaces\" --testbed-file /path/to/testbed.yaml --devices uut --output my_parsed_output/\n"
    "  {prog} \"show interfaces\" \"show version\" --testbed-file /path/to/testbed.yaml --devices helper\n";

void register_parser_command(py::module_ m) {
    pn::ClassBuilder b(m, "ParserCommand", py::make_tuple(m.attr("Command")));
    command_basics(
        b,
        {"\n    Command to parse device show commands\n    ", "pelorin.cli.commands.parser", "parse",
         "Command to parse show commands", "\nParse CLI commands into Pythonic datastructures\n    ", USAGE},
        ParserCommand_init);
    b.def("run", "(self, args)", ParserCommand_run, "Connect each device and answer its commands.");
    b.def("_filter_all_commands", "(self, data, device)", ParserCommand_filter_all_commands,
          "The index's commands without placeholders that have a parser for the device's os.");
    b.def("parse", "(self, data, device, directory, command, summary, developer=None, kwargs=None)",
          ParserCommand_parse, "Answer one command on one device and write or print its output.");
    ParserCommandCls.set(b.finish());
}

}  // namespace

PN_MODULE(parser, m) {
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
    });

    register_parser_command(m);
}
