// pelorin.cli.commands.learn: `pelorin learn`, ops features learnt on a testbed's devices.
//
// `run` checks the arguments, loads the testbed and hands over to `_learn_ops`, which learns every
// chosen device once (a name given twice is learnt once), a group of devices at a time: the group
// is connected, learns its features, and is let go (its connections closed, its logs' handlers
// released) before the next group is connected, so that what the command holds of a device once
// it is done is its summary record, whatever the size of the testbed. With workers a group is the
// devices of one parallel call (one worker process a device, each learning its device's features
// one after another); with --single-process it is DEVICES_A_TURN devices, learnt feature after
// feature, device after device, in the program's own process. The worker `_retrieve_ops` writes
// the feature's console, ops and exception files and returns their paths; after the last group
// each device is reported in a boxed summary, and `run` may zip the output directory.
//
// Files: "<output>/<feature>_<os>_<device>_<kind>.txt", each part made safe for one file name and
// short enough, so that nothing a user or a device supplies places a file outside the output
// directory. The console file is written through one append-mode stream fed by both the root
// logger and the device's logger; both loggers get their handlers and levels back after each
// feature, whatever happened, the root's level being INFO while a group's features are learnt (set
// once a group, after its devices are connected, and put back before they are let go: the devices
// are connected and disconnected with the root at the command's level). Every failure of one
// feature on one device (no ops class, an ops class that fails to build, learn or convert, the
// running configuration that cannot be read) is written to its exception file and summarised, and
// the other features and devices go on.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/files.hpp>
#include <pelorin/native/lazy.hpp>

#include "cmdshared.hpp"

#include <map>
#include <vector>

namespace {

using namespace pelorin::cli::commands;

pn::Logger logger("pelorin.cli.commands.learn");
pn::Holder LearnCommandCls;

constexpr int INFO = 20;

// ---------------------------------------------------------------------------------------------
// Construction and arguments

obj LearnCommand_init(Call &c) {
    py::handle self = c.self();
    pn::call(pn::super(LearnCommandCls.get(), self).attr("__init__"), c.args(), c.kwargs());
    Options o(self);
    {
        py::dict kw;
        kw["type"] = o.str;
        kw["nargs"] = "*";
        kw["help"] =
            "List of Feature to learn, comma separated, ospf,bgp ; all can instead be provided to learn all "
            "features";
        o.option("ops", kw);
    }
    o.testbed_file();
    o.devices(
        "\"DEVICE_1 DEVICE_2\", spaceseparated, if not provided it will learn on all devices (Optional)");
    o.output_here();
    o.single_process();
    o.via();
    o.archive_dir();
    o.learn_flags();
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// run

// The features asked for, and the check that no two of them, or of the devices, share a file
// (defined below, beside the file names).
obj requested_features(py::handle given);
void check_file_names(py::handle features, py::handle names, py::handle testbed, py::handle directory);

obj LearnCommand_run(Call &c) {
    py::handle self = c.self(), args = c["args"];
    FeatureRun r = start_run(self, args, "learn", "ops", "R1:ssh", G["Pelorin"], G["os"]);
    check_file_names(requested_features(r.features), list_of(r.devices), r.testbed, r.directory);
    obj archive_dir = args.attr(PN_STR("archive_dir"));
    bool archived =
        !pn::equal(r.directory, py::str(".")) && !archive_dir.is_none() && pn::truthy(archive_dir);
    // an archive directory that is refused is refused before any device is connected
    if (archived) refuse_planted(archive_dir, "archive directory");
    self.attr(PN_STR("_learn_ops"))(r.features, r.devices, r.directory, r.testbed,
                                    args.attr(PN_STR("single_process")), args.attr(PN_STR("learn_hostname")),
                                    args.attr(PN_STR("learn_os")));

    if (archived) make_archive(G["os"], G["shutil"], logger, r.directory, archive_dir);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// _learn_ops: feature list, connections, fan-out, summaries

obj all_features() {
    obj os = G["os"];
    obj path = os.attr(PN_STR("path"));
    obj base = path.attr(PN_STR("dirname"))(G["OpsDir"].attr(PN_STR("__file__")));
    obj names = G["builtins"].attr(PN_STR("sorted"))(os.attr(PN_STR("listdir"))(base));
    obj exclude = G["EXCLUDE_OPS"];
    py::list features;
    for (py::handle name : names) {
        if (pn::contains(exclude, name)) continue;
        if (!pn::truthy(path.attr(PN_STR("isdir"))(path.attr(PN_STR("join"))(base, name)))) continue;
        features.append(name);
    }
    features.append(py::str("config"));
    return features;
}

// The features asked for: `all` stands for all_features().
obj requested_features(py::handle given) {
    obj features = list_of(given);
    return is_all(features) ? all_features() : features;
}

// `connect_causes`: device name -> why it could not be connected.
void summarise(py::handle summary_table, py::handle testbed, py::handle connect_causes) {
    py::str connected_key("connected"), not_connected_key("not_connected");
    py::str cause_key("cause");
    auto head = [&](const Box &box, const obj &device_name, const obj &record) {
        if (pn::contains(record, connected_key)) {
            obj log_path = record[connected_key];
            if (pn::truthy(log_path)) {
                box.add(pn::concat_str({" Connected to ", device_name}));
                box.add(pn::concat_str({" -   Log: ", log_path}));
            } else {
                box.add(pn::concat_str({" Device '", device_name, "' does not exist in the Testbed file"}));
            }
        }
        if (pn::contains(record, not_connected_key)) {
            box.add(pn::concat_str({" Failed to connect to ", device_name}));
            box.add(pn::concat_str({" -   Log: ", obj(record[not_connected_key])}));
            if (pn::contains(connect_causes, device_name))
                box.add(pn::concat_str({" -   Cause: ", obj(connect_causes[device_name])}));
        }
    };
    auto entry = [&](const Box &box, const obj &device_name, const obj &feature, const obj &files) {
        obj ops = files[py::str("ops")], console = files[py::str("console")],
            exception = files[py::str("exception")];
        if (pn::truthy(exception)) {
            box.add(pn::concat_str({" Could not learn feature '", feature, "'"}));
            box.add(pn::concat_str({" -  Exception:      ", exception}));
            if (pn::contains(files, cause_key)) {
                // the worker ended without an answer: how it ended is the cause
                box.add(pn::concat_str({" -  Cause:          ", obj(files[cause_key])}));
                return;
            }
            if (ops.is_none() && console.is_none()) {
                obj device = testbed.attr(PN_STR("devices"))[device_name];
                if (pn::equal(pn::getattr_or(device, "os", py::none()), py::str("generic")))
                    box.add(py::str(" -  Mandatory field 'os' was not given in the yaml file"));
                else
                    box.add(py::str(" -  Feature not yet developed for this os"));
                return;
            }
        } else {
            box.add(pn::concat_str({" Learnt feature '", feature, "'"}));
        }
        // only the files this run wrote: a feature that failed before its ops object existed
        // has a console file and no ops file
        if (!ops.is_none()) box.add(pn::concat_str({" -  Ops structure:  ", ops}));
        if (!console.is_none()) box.add(pn::concat_str({" -  Device Console: ", console}));
    };
    summary_walk(summary_table, G["Summary"], "Pelorin Learn Summary for device ", logger, head, entry);
}

// The file-name parts' shares of one name: "<feature>_<os>_<device>_exception.txt" fits.
constexpr Py_ssize_t FEATURE_BYTES = 100, OS_BYTES = 40, DEVICE_BYTES = 80;

// "<directory>/<feature>_<os>_<device>_": the start of every file of one feature on one device.
obj feature_stem(py::handle device, py::handle feature, py::handle directory) {
    return pn::concat_str({directory, "/", name_part(feature, FEATURE_BYTES), "_",
                           name_part(pn::steal(PyObject_Str(device.attr(PN_STR("os")).ptr())), OS_BYTES),
                           "_", name_part(device.attr(PN_STR("name")), DEVICE_BYTES), "_"});
}

// The name of a device's connection log.
obj connection_log(py::handle directory, py::handle name) {
    return pn::concat_str({directory, "/connection_", name_part(name, NAME_MAX_BYTES - 16), ".txt"});
}

// The files of every device and feature have names of their own (FileOwners).
void check_file_names(py::handle features, py::handle names, py::handle testbed, py::handle directory) {
    check_feature_files(
        features, names, testbed,
        [&](py::handle device, py::handle feature) { return feature_stem(device, feature, directory); },
        {"console.txt", "ops.txt", "exception.txt"},
        [&](py::handle name) { return connection_log(directory, name); });
}

// A parser library of more modules than this for one operating system is left for the workers
// to import as they need its parsers.
constexpr Py_ssize_t PARSER_MODULES_AHEAD = 64;

// The parser modules of the parser index for the operating system `os_name` (the modules that
// `get_parser` imports for its devices), imported here, and the parser lookup's own index read
// (through its list of commands for `device`, a device of that system); an index that cannot be
// read, or a module that fails to import, is left for the workers to meet.
void import_parsers(py::handle os_name, py::handle device) {
    try {
        py::module_::import("pelorin.libs.parser.utils").attr("get_parser_commands")(device);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
    try {
        obj package = py::module_::import("pelorin.libs.parser");
        obj os = G["os"];
        obj path = os.attr(PN_STR("path")).attr(PN_STR("join"))(obj(package.attr("__path__"))[py::int_(0)],
                                                               "parsers.json");
        obj index = pn::load_json_file(py::module_::import("json"), path, "The parser index");
        if (!PyDict_Check(index.ptr())) return;
        py::list modules;
        py::set seen;
        for (py::handle entry : obj(index.attr(PN_STR("values"))())) {
            if (!PyDict_Check(entry.ptr()) || !pn::contains(entry, os_name)) continue;
            obj record = entry[os_name];
            if (!PyDict_Check(record.ptr()) || !pn::contains(record, py::str("package")) ||
                !pn::contains(record, py::str("module_name")))
                continue;
            obj name = pn::concat_str({obj(record[py::str("package")]), ".", os_name, ".",
                                       obj(record[py::str("module_name")])});
            if (pn::contains(seen, name)) continue;
            pn::add(seen, name);
            modules.append(name);
        }
        if (PyList_GET_SIZE(modules.ptr()) > PARSER_MODULES_AHEAD) return;
        obj import_module = py::module_::import("importlib").attr("import_module");
        for (py::handle name : modules) {
            try {
                import_module(name);
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
            }
        }
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
}

// The device API function that reads the running configuration (the feature "config").
constexpr const char *CONFIG_API = "get_running_config_dict";

// What every worker would import or read after the fork, done here once before it: each feature's
// ops class (its module and bases), the API package of the running configuration, and the parsers
// and parser index for each operating system among the devices (those not in `seen`, the systems
// already done). A lookup that fails is left for the workers to meet and report, as they do.
void import_ops_classes(py::handle features, py::handle devices, py::set &seen) {
    obj get_ops = G["get_ops"];
    for (py::handle device : devices) {
        obj os_name = pn::steal(PyObject_Str(pn::getattr_or(device, "os", py::none()).ptr()));
        if (pn::contains(seen, os_name)) continue;
        pn::add(seen, os_name);
        for (py::handle feature : features) {
            try {
                if (!pn::equal(feature, py::str("config"))) {
                    get_ops(feature, device);
                    continue;
                }
                // the function is found (its modules imported), not called
                obj api = pn::getattr_or(device, "api", py::none());
                if (!api.is_none()) api.attr(PN_STR("get_api"))(CONFIG_API, device);
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
            }
        }
        import_parsers(os_name, device);
    }
}

// The handlers that write the connected devices' logs: their write errors are held (FileError), the
// first (in the devices' order) ending the command once every device is done, rather than printed
// with the device's output. A device's handlers are released when it is let go; only an error
// that is pending is kept past that.
struct ConnectionLogs {
    struct Caught {
        py::list handlers;              // the handlers whose errors are held
        std::vector<FileError> errors;  // one a log
    };
    std::map<Py_ssize_t, Caught> caught;                   // the connected devices', by index
    std::map<Py_ssize_t, std::vector<FileError>> pending;  // the errors of devices let go

    // The handlers of the device's logger that write its log at `path`.
    void catch_on(Py_ssize_t index, py::handle device, py::handle path) {
        obj log = pn::getattr_or(device, "log", py::none());
        if (log.is_none()) return;
        obj absolute = G["os"].attr(PN_STR("path")).attr(PN_STR("abspath"))(path);
        Caught &mine = caught[index];
        for (py::handle handler : list_of(log.attr(PN_STR("handlers")))) {
            if (!pn::is_instance(handler, G["FileHandler"]) || pn::contains(mine.handlers, handler)) continue;
            if (!pn::equal(pn::getattr_or(handler, "baseFilename", py::none()), absolute)) continue;
            FileError error;
            error.point(path);
            hold_write_errors(handler, error, G.module(), "LearnCommand._learn_ops.<locals>.handleError");
            mine.errors.push_back(error);
            mine.handlers.append(handler);
        }
    }
    // The handlers of the device `index` are their class's again (after its connection is closed).
    void release(Py_ssize_t index) {
        auto found = caught.find(index);
        if (found == caught.end()) return;
        Caught mine = std::move(found->second);
        caught.erase(found);
        for (py::handle handler : mine.handlers) pn::cleanup([&] { release_write_errors(handler); });
        for (FileError &error : mine.errors)
            if (error.pending()) pending[index].push_back(error);
    }
    void release_all() {
        while (!caught.empty()) release(caught.begin()->first);
    }
    void raise_pending() {
        for (auto &[index, errors] : pending)
            for (FileError &error : errors) error.raise_pending();
    }
};

// The devices to learn on, connected a group at a time (DeviceTurns): each one's name on the
// command line and its summary record, until it is connected; the connections of the group
// connected, until it is let go.
struct DeviceGroups {
    py::list devices;               // the devices to learn on, in order
    std::vector<obj> names, records;  // by index: the name given, the record (until connected)
    Connections connections;        // the group's
    ConnectionLogs logs;
    py::dict connect_causes;  // device name -> why it could not be connected
    py::set imported;         // the operating systems whose ops classes are imported here
};

// Connects the device `index` of `groups` (a failure is recorded, the device is learnt on still:
// each of its features fails).
void connect_device(Call &c, DeviceGroups &groups, Py_ssize_t index, py::handle directory, const obj &vias) {
    obj device = pn::borrow(PyList_GET_ITEM(groups.devices.ptr(), index));
    obj name = std::move(groups.names[static_cast<size_t>(index)]);
    obj record = std::move(groups.records[static_cast<size_t>(index)]);
    py::dict kwargs;
    kwargs["log_stdout"] = py::bool_(false);
    obj log_path = connection_log(directory, name);
    kwargs["logfile"] = log_path;
    kwargs["init_config_commands"] = py::list();
    kwargs["learn_hostname"] = c["learn_hostname"];
    kwargs["learn_os"] = c["learn_os"];
    obj via = via_of(vias, device);
    if (via) kwargs["via"] = via;
    try {
        // the connection log is created here, the one safe way, before the connection appends to it
        create_private(log_path, false);
        // the connection sets a device logger without a level to information on its own; set here
        // (set_level empties only the caches it can change), it is not set again device after device
        obj device_log = pn::getattr_or(device, "log", py::none());
        if (!device_log.is_none() && pn::equal(pn::getattr_or(device_log, "level", py::none()), py::int_(0)))
            set_level(device_log, py::int_(INFO));
        groups.connections.connect(device, kwargs);
        groups.logs.catch_on(index, device, log_path);
        close_idle_logs(device, G["FileHandler"]);
        record[py::str("connected")] = log_path;
    } catch (py::error_already_set &e) {
        if (!e.matches(G["ConnectionError"])) throw;
        record[py::str("not_connected")] = log_path;
        obj cause = error_text(e);
        groups.connect_causes[device.attr(PN_STR("name"))] = cause;
        log_connect_failure(G["WireletFileHandler"], device, log_path, cause);
    }
}

// Closes the connections of the group connected (a failure to close one is logged) and releases
// their logs' handlers.
void let_go(DeviceGroups &groups) {
    groups.connections.release(logger);
    groups.logs.release_all();
}

// DEVICES_A_TURN of the module: how many devices are connected at once with --single-process.
Py_ssize_t devices_a_turn() {
    obj value = G["DEVICES_A_TURN"];
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        pn::raise(PyExc_TypeError, "DEVICES_A_TURN must be a whole number of devices");
    Py_ssize_t count = PyLong_AsSsize_t(value.ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (count < 1) pn::raise(PyExc_ValueError, "DEVICES_A_TURN must be at least 1");
    return count;
}

// Connects the devices, learns each feature on all of them and prints the summaries. The devices are
// connected a group at a time (DeviceTurns) with the root logger at the command's level, as the
// connections are closed; the root is at INFO while each group's features are learnt (set once a
// group, before any worker forks, so that none of them changes it again). What `groups` holds
// connected is for the caller to release.
void learn_on(Call &c, const obj &features, const obj &names, py::handle directory, py::handle testbed,
              bool single, const obj &vias, const obj &summary_table, DeviceGroups &groups) {
    py::handle self = c.self();
    obj new_record = G["OrderedDict"];
    groups.devices = connect_devices(names, testbed, summary_table, new_record,
                                     [&](const obj &, py::handle name, const obj &record) {
                                         groups.names.push_back(pn::borrow(name));
                                         groups.records.push_back(record);
                                     });

    if (PyList_GET_SIZE(groups.devices.ptr()) == 0) refuse_unknown_devices(names);

    FanOut fan{G["tqdm"], G["product"], G["pcall"], new_record, G["format_filter_exception"], G.module(),
               draw_progress(self)};
    // the console files record at INFO
    RootLevel root_level;
    obj root = G["log"].attr(PN_STR("root"));
    DeviceTurns turns;
    turns.in_process = devices_a_turn();
    turns.open = [&](Py_ssize_t first, Py_ssize_t last) {
        root_level.restore();
        for (Py_ssize_t d = first; d < last; ++d) connect_device(c, groups, d, directory, vias);
        if (!single) import_ops_classes(features, pn::slice(groups.devices, first, last), groups.imported);
        root_level.raise(root);
    };
    turns.close = [&](Py_ssize_t, Py_ssize_t) {
        root_level.restore();
        let_go(groups);
    };
    fan_out(
        fan, features, groups.devices, directory, self.attr(PN_STR("_retrieve_ops")), single, summary_table,
        "ops",
        [](py::handle device, py::handle feature, py::handle directory) {
            return pn::concat_str({feature_stem(device, feature, directory), "exception.txt"});
        },
        &turns);
    root_level.restore();

    summarise(summary_table, testbed, groups.connect_causes);
    refuse_none_connected(list_of(groups.connect_causes), PyList_GET_SIZE(groups.devices.ptr()));
}

obj LearnCommand_learn_ops(Call &c) {
    py::handle self = c.self(), devices = c["devices"], directory = c["directory"], testbed = c["testbed"];
    bool single = pn::truthy(c["single"]);

    obj features = requested_features(c["ops_list"]);
    obj names = list_of(devices);
    logger.info("\nLearning '%s' on devices '%s'", features, names);

    obj new_record = G["OrderedDict"];
    obj summary_table = new_record();
    obj vias = self.attr(PN_STR("vias"));
    DeviceGroups groups;
    pn::undo_on_error(
        [&] { learn_on(c, features, names, directory, testbed, single, vias, summary_table, groups); },
        [&] {
            groups.connections.release_quietly(logger);
            groups.logs.release_all();
        });
    let_go(groups);
    // a connection log that could not be written ends the command, naming it
    groups.logs.raise_pending();
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// _retrieve_ops: one feature on one device

// "Issue while parsing: <class ...>" when the error names the parser that failed.
obj learn_headline(py::handle error) {
    try {
        obj parser = pn::getattr_opt(error, "parser");
        if (parser) return pn::concat_str({"Issue while parsing: ", obj(py::type::of(parser))});
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;  // an attribute that cannot be read counts as absent
    }
    return py::str("Issue while building the feature");
}

// The root logger and the device's logger write into the console file while one feature is
// learnt; both get their handlers and levels back afterwards, whatever happened. An error in
// writing the console file is held in `error`, for the feature to end with once its other files
// are written.
struct Redirect {
    LoggerState state;
    FileError error;

    void start(py::handle device_logger, py::handle console_file) {
        obj root = G["log"].attr(PN_STR("root"));
        obj console = console_handler(G["WireletFileHandler"], console_file, G.module(),
                                      "LearnCommand._retrieve_ops.<locals>.once");
        error.point(console_file);
        hold_write_errors(console, error, G.module(), "LearnCommand._retrieve_ops.<locals>.handleError");
        state.save(root, device_logger);
        state.console = console;
        py::list only;
        only.append(console);
        root.attr(PN_STR("handlers")) = only;
        set_level(root, py::int_(INFO));
        state.device.attr(PN_STR("handlers")) = list_of(only);
        set_level(state.device, py::int_(INFO));
    }
    void stop() {
        try {
            state.restore();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            error.note(e.value());  // the console file's last lines could not be written
        }
    }
    ~Redirect() {
        if (!state.saved) return;
        // an error is on its way out: put the loggers back without disturbing it
        pn::cleanup([&] { stop(); }, pn::InDestructor);
    }
};

obj LearnCommand_retrieve_ops(Call &c) {
    py::handle device = c["device"], feature = c["feature"], directory = c["directory"];
    obj stem = feature_stem(device, feature, directory);
    obj console_file = pn::concat_str({stem, "console.txt"});
    obj ops_file = pn::concat_str({stem, "ops.txt"});
    obj exception_file = pn::concat_str({stem, "exception.txt"});
    bool config = pn::equal(feature, py::str("config"));

    Failure failure;
    obj Ops;
    if (!config) {
        try {
            Ops = G["get_ops"](feature, device);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            if (e.matches(PyExc_LookupError)) {
                failure.set(e, pn::concat_str({feature, " is not yet developed for device ",
                                               device.attr(PN_STR("name"))}));
                failure.write(exception_file, G["format_filter_exception"]);
                remove_stale(console_file);
                remove_stale(ops_file);
                return py::make_tuple(py::none(), py::none(), exception_file, device.attr(PN_STR("name")));
            }
            failure.set(e, py::str("Issue while building the feature"));
        }
    }

    obj data, ops;
    FileError console_error;
    {
        Redirect redirect;
        console_error = redirect.error;
        redirect.start(device.attr(PN_STR("log")), console_file);
        if (!failure) {
            try {
                if (config) {
                    data = device.attr(PN_STR("api")).attr(CONFIG_API)();
                } else {
                    ops = Ops(device);
                }
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                failure.set(e, py::str("Issue while building the feature"));
            }
        }
        if (ops) {
            try {
                ops.attr(PN_STR("learn"))();
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                failure.set(e, learn_headline(e.value()));
            }
        }
        redirect.stop();
    }

    // the ops file: what the ops object holds, after a failed learn too
    obj text;
    try {
        if (ops) {
            ops.attr(PN_STR("device")) = ops.attr(PN_STR("device")).attr(PN_STR("name"));
            obj output = ops.attr(PN_STR("to_dict"))();
            if (pn::truthy(directory)) {
                obj exclude;
                try {
                    exclude = G["get_ops_exclude"](feature, device);
                } catch (py::error_already_set &e) {
                    if (!pn::is_exception(e)) throw;
                    exclude = py::list();
                }
                output[py::str("_exclude")] = exclude;
            }
            text = dumps_sorted(G["json"], output);
        } else if (config && !failure) {
            text = dumps_sorted(G["json"], data);
        }
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        if (!failure) failure.set(e, py::str("Issue while building the feature"));
        text = obj();
    }

    obj name = device.attr(PN_STR("name"));
    if (failure)
        failure.write(exception_file, G["format_filter_exception"]);
    else
        remove_stale(exception_file);
    if (text)
        write_file(ops_file, text);
    else
        remove_stale(ops_file);
    // the console file could not be written: the feature ends with its error, its other files written
    console_error.raise_pending();
    return py::make_tuple(text ? ops_file : obj(py::none()), console_file,
                          failure ? exception_file : obj(py::none()), name);
}

// ---------------------------------------------------------------------------------------------
// Registration

const char *USAGE =
    "{prog} [commands] [options]\n"
    "\n"
    "Example\n"
    "-------\n"
    "  {prog} ospf --testbed-file /path/to/testbed.yaml\n"
    "  {prog} ospf --testbed-file /path/to/testbed.yaml --output features_snapshots/ --devices "
    "\"moraine-osv-1\"\n"
    "  {prog} ospf config interface bgp platform --testbed-file /path/to/testbed.yaml --output "
    "features_snapshots/\n";

const char *DESCRIPTION =
    "\nLearn device feature and parse into Python datastructures\n\n"
    "    List of available features: https://pelorin.example.com/features";

void register_learn_command(py::module_ m) {
    pn::ClassBuilder b(m, "LearnCommand", py::make_tuple(m.attr("Command")));
    command_basics(b,
                   {"\n    Command to learn Ops object and save to file\n    ", "pelorin.cli.commands.learn",
                    "learn", "Command to learn device features and save to file", DESCRIPTION, USAGE},
                   LearnCommand_init);
    b.def("run", "(self, args)", LearnCommand_run, "Learn the features on the chosen devices.");
    b.def("_learn_ops", "(self, ops_list, devices, directory, testbed, single, learn_hostname, learn_os)",
          LearnCommand_learn_ops, "Connect the devices, learn each feature on all of them, summarise.");
    b.def("_retrieve_ops", "(self, device, feature, directory)", LearnCommand_retrieve_ops,
          "Learn one feature on one device; (ops file, console file, exception file, device name).");
    LearnCommandCls.set(b.finish());
}

}  // namespace

PN_MODULE(learn, m) {
    G.bind(m);
    for (const char *n : {"os", "builtins"}) m.attr(n) = py::module_::import(n);
    m.attr("product") = py::module_::import("itertools").attr("product");
    m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");
    m.attr("Command") = py::module_::import("olvane.cli.base").attr("Command");
    m.attr("Pelorin") = py::module_::import("pelorin.conf").attr("Pelorin");
    // only a run needs these: `learn --help` does not load the device model or the progress bar
    command_globals(m, logger);
    pn::lazy_globals(m, {
        {"shutil", "shutil"},
        {"Config", "pelorin.utils.config", "Config"},
        {"get_ops", "pelorin.ops.utils", "get_ops"},
        {"get_ops_exclude", "pelorin.ops.utils", "get_ops_exclude"},
        {"OpsDir", "pelorin.libs.ops"},
        {"WireletFileHandler", "wirelet.logs", "WireletFileHandler"},
        {"FileHandler", "logging", "FileHandler"},
    });
    pn::lazy_pcall(m);
    py::list exclude;
    for (const char *n : {"__init__.py", "__pycache__", "tests", "vxlan_consistency"}) exclude.append(n);
    m.attr("EXCLUDE_OPS") = exclude;
    // how many devices --single-process connects at once (each group learnt, then let go)
    m.attr("DEVICES_A_TURN") = py::int_(DEVICES_A_TURN);

    register_learn_command(m);
}
