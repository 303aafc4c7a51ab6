// What the commands (parse, learn, kelmo) share beyond their files: the command class's texts and
// the options they have in common, the command line they leave in sys.argv, the --via table, the
// archive of the output directory, the console-file handler and the loggers put back after it, the
// exception file of a failure, and for the feature commands the device connections, the
// per-feature fan-out over the devices and the walk that prints one boxed summary a device.
//
// Header-only, like cmdfiles.hpp: every command module includes it after native.hpp. Module
// globals (os, tqdm, the parallel call, ...) are handed in by the caller, read at call time.
#pragma once

#include <pelorin/native/native.hpp>
#include <pelorin/native/lazy.hpp>

#include "cmdfiles.hpp"

#include <string>
#include <utility>

namespace pelorin::cli {

namespace py = pybind11;
namespace pn = pelorin::native;

inline py::object as_list(py::handle o) { return pn::steal(PySequence_List(o.ptr())); }

// ---------------------------------------------------------------------------------------------
// Options and arguments

// The command's parser.add_argument, with the options several commands declare alike.
struct Options {
    py::object add, str;

    explicit Options(py::handle self)
        : add(self.attr(PN_STR("parser")).attr(PN_STR("add_argument"))),
          str(py::module_::import("builtins").attr("str")) {}

    void option(const char *name, py::dict kw) const { pn::call(add, py::make_tuple(name), kw); }
    void flag(const char *name, const char *help) const {
        py::dict kw;
        kw["action"] = "store_true";
        kw["help"] = help;
        option(name, kw);
    }

    void testbed_file(bool required = false) const {
        py::dict kw;
        kw["type"] = str;
        kw["help"] = "specify testbed_file yaml";
        if (required) kw["required"] = true;
        option("--testbed-file", kw);
    }
    void devices(const char *help, bool text = false) const {
        py::dict kw;
        if (text) kw["type"] = str;
        kw["nargs"] = "*";
        kw["help"] = help;
        option("--devices", kw);
    }
    // --output for the commands that always write files: the current directory by default
    void output_here() const {
        py::dict kw;
        kw["default"] = ".";
        kw["help"] = "Which directory to store logs, by default it will be current directory (Optional)";
        option("--output", kw);
    }
    void via() const {
        py::dict kw;
        kw["nargs"] = "*";
        kw["help"] = "List of connection to use per device \"moraine-1:ssh\"";
        option("--via", kw);
    }
    void single_process() const {
        flag("--single-process", "Learn one device at the time instead of in parallel (Optional)");
    }
    void archive_dir() const {
        py::dict kw;
        kw["type"] = str;
        kw["metavar"] = "";
        kw["dest"] = "archive_dir";
        kw["help"] = "Directory to store a .zip of the output";
        option("--archive-dir", kw);
    }
    void learn_flags() const {
        flag("--learn-hostname", "Learn the device hostname during connection (Optional)");
        flag("--learn-os", "Learn the device OS during connection (Optional)");
    }
};

// The parsed options; what the command does not know is left in sys.argv behind the program name.
inline py::object parse_known(py::handle self, py::handle argv) {
    py::object parser = self.attr(PN_STR("parser"));
    self.attr(PN_STR("add_general_opts"))(parser);
    auto parsed = pn::unpack(parser.attr(PN_STR("parse_known_args"))(argv), 2);
    py::object sys = py::module_::import("sys");
    py::object program = sys.attr(PN_STR("argv"))[py::slice(0, 1, 1)];
    py::list fresh = py::reinterpret_steal<py::list>(PySequence_List(program.ptr()));
    for (py::handle a : parsed[1]) fresh.append(a);
    sys.attr(PN_STR("argv")) = fresh;
    return parsed[0];
}

// The texts a command class shows.
struct CommandTexts {
    const char *doc, *module, *name, *help, *description, *usage;
};

// A command class's texts, its __init__ (`init`, which declares the options) and its parse_args;
// the caller adds the rest and finishes the class.
inline void command_basics(pn::ClassBuilder &b, const CommandTexts &t, pn::Body init) {
    b.doc(t.doc);
    b.attr("__module__", py::str(t.module));
    b.attr("name", py::str(t.name));
    b.attr("help", py::str(t.help));
    b.attr("description", py::str(t.description));
    b.attr("usage", py::str(t.usage));
    b.def("__init__", "(self, *args, **kwargs)", std::move(init));
    b.def(
        "parse_args", "(self, argv)", [](pn::Call &c) { return parse_known(c.self(), c["argv"]); },
        "Parse the command line; what the command does not know is left in sys.argv.");
}

// --via "NAME:CONNECTION" ...: device name or alias -> connection name. `example` shows the form
// in the error for a value that is not one such pair.
inline py::dict vias_table(py::handle args, const char *example) {
    py::dict vias;
    py::object given = args.attr(PN_STR("via"));
    if (given.is_none() || !pn::truthy(given)) return vias;
    for (py::handle value : as_list(given)) {
        py::object parts = py::reinterpret_borrow<py::object>(value).attr(PN_STR("split"))(":");
        if (PyObject_Length(parts.ptr()) != 2)
            pn::raise(PyExc_ValueError, "--via " + pn::repr(value) +
                                            ": expected a device name or alias and a connection name "
                                            "joined by one colon, such as \"" +
                                            example + "\"");
        vias[py::object(parts[py::int_(0)])] = py::object(parts[py::int_(1)]);
    }
    return vias;
}

// The connection --via names for a device: its name's entry, else its alias's; null when neither.
inline py::object via_of(py::handle vias, py::handle device) {
    py::object name = device.attr(PN_STR("name"));
    if (pn::contains(vias, name)) return vias[name];
    py::object alias = pn::getattr_or(device, "alias", py::none());
    if (!alias.is_none() && pn::contains(vias, alias)) return vias[alias];
    return py::object();
}

// A list that is the one word "all".
inline bool is_all(py::handle list) {
    return PyObject_Length(list.ptr()) == 1 && pn::equal(py::object(list[py::int_(0)]), py::str("all"));
}

// The globals parse, learn and kelmo all read on first use (a run needs them; `--help` does not
// load them), and the module's logger `log`, published on first read (loading logging itself).
// Each command adds its own first-read globals beside these.
inline void command_globals(py::module_ m, const pn::Logger &logger) {
    pn::lazy_globals(m, {
        {"json", "json"},
        {"logging", "logging"},
        {"tqdm", "tqdm", "tqdm"},
        {"format_filter_exception", "olvane.caseloom.utils", "format_filter_exception"},
        {"Summary", "pelorin.utils.summary", "Summary"},
        {"ConnectionError", "wirelet.core.errors", "ConnectionError"},
    });
    pn::lazy_global(m, "log", [m, &logger]() {
        logger.publish(m, "log");
        return py::object(m.attr("log"));
    });
}

// The platform's parallel call: "olvane.async" when it exists, else olvane.async_.
inline py::object import_pcall() {
    py::object importlib = py::module_::import("importlib");
    try {
        return importlib.attr("import_module")("olvane.async").attr("pcall");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return py::module_::import("olvane.async_").attr("pcall");
}

// logging.INFO
constexpr int INFO_LEVEL = 20;

// Whether a progress bar is drawn: only on a terminal (sys.stderr, where the bar goes), and only
// when the command's log level (`loglevel`, lowered by -q) still shows information lines.
inline bool draw_progress(py::handle command) {
    py::object level = pn::getattr_or(command, "loglevel", py::none());
    if (!level.is_none() && PyLong_Check(level.ptr()) && PyLong_AsLong(level.ptr()) > INFO_LEVEL) return false;
    py::object stderr_ = pn::getattr_or(py::module_::import("sys"), "stderr", py::none());
    if (stderr_.is_none()) return false;
    try {
        return pn::truthy(stderr_.attr(PN_STR("isatty"))());
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        return false;  // a stream that cannot tell is no terminal
    }
}

// os.makedirs(path, exist_ok=True)
inline void make_dirs(py::handle os, py::handle path) {
    py::dict kw;
    kw["exist_ok"] = true;
    pn::call(os.attr(PN_STR("makedirs")), py::make_tuple(path), kw);
}

// "<archive_dir>/snapshot.zip" of the output directory.
inline void make_archive(py::handle os, py::handle shutil, const pn::Logger &logger, py::handle directory,
                         py::handle archive_dir) {
    py::object archive = os.attr(PN_STR("path")).attr(PN_STR("join"))(archive_dir, "snapshot");
    logger.info("Creating archive file: %s.zip", archive);
    make_dirs(os, archive_dir);
    // the archive holds the console and connection logs: its owner alone may read it
    create_private(pn::concat_str({archive, ".zip"}), true);
    shutil.attr(PN_STR("make_archive"))(archive, "zip", directory);
}

// The text an exception file holds: the headline, a blank line, the filtered trace.
inline py::object exception_text(py::handle format_filter_exception, py::handle headline, py::handle type,
                                 py::handle value, py::handle tb) {
    py::dict kw;
    kw["exc_type"] = type;
    kw["exc_value"] = value;
    kw["tb"] = tb;
    py::object trace = pn::call(format_filter_exception, py::tuple(), kw);
    return pn::concat_str({headline, "\n\n", trace});
}

// logging.INFO: what a console file records at the least
constexpr int CONSOLE_LEVEL = 20;

// The handler of a command's console file: the file created afresh for its owner alone, records
// at CONSOLE_LEVEL and above, each record once (the qualname names the filter function).
inline py::object console_handler(py::handle handler_cls, py::handle path, py::handle module,
                                  const char *qualname) {
    py::object handler = log_handler(handler_cls, path, Mode::Fresh);
    try {
        handler.attr(PN_STR("setLevel"))(CONSOLE_LEVEL);
        handler.attr(PN_STR("addFilter"))(once_filter(module, qualname));
    } catch (py::error_already_set &) {
        try {
            handler.attr(PN_STR("close"))();
        } catch (py::error_already_set &) {}
        throw;
    }
    return handler;
}

// The root logger's and a device logger's handlers and levels as they were when saved: restore()
// puts them back (once) and closes `console`, the handler that stood in, when there is one.
struct LoggerState {
    py::object root, device, root_handlers, device_handlers, root_level, device_level, console;
    bool saved = false;

    void save(py::handle root_logger, py::handle device_logger) {
        root = py::reinterpret_borrow<py::object>(root_logger);
        device = py::reinterpret_borrow<py::object>(device_logger);
        root_handlers = as_list(root.attr(PN_STR("handlers")));
        device_handlers = as_list(device.attr(PN_STR("handlers")));
        root_level = root.attr(PN_STR("level"));
        device_level = device.attr(PN_STR("level"));
        saved = true;
    }
    void restore() {
        if (!saved) return;
        saved = false;
        root.attr(PN_STR("handlers")) = root_handlers;
        device.attr(PN_STR("handlers")) = device_handlers;
        set_level(root, root_level);
        set_level(device, device_level);
        if (console) console.attr(PN_STR("close"))();
    }
};

// An error caught on the way to a command's output: what its exception file tells.
struct Failure {
    py::object type, value, tb, headline;
    explicit operator bool() const { return bool(value); }
    // `e` (a traceback of None when it has none, as from compiled code) under the headline `why`
    void set(py::error_already_set &e, py::object why) {
        type = py::reinterpret_borrow<py::object>(e.type());
        value = py::reinterpret_borrow<py::object>(e.value());
        tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
        headline = std::move(why);
    }
    // The exception file at `path`, written afresh.
    void write(py::handle path, py::handle format_filter_exception) const {
        write_file(path, exception_text(format_filter_exception, headline, type, value, tb));
    }
};

// ---------------------------------------------------------------------------------------------
// Devices, fan-out and summaries of the feature commands (learn, kelmo)

// What `run` of a feature command starts from.
struct FeatureRun {
    py::object testbed_file, features, testbed, devices, directory;
};

// The start of `run` of a feature command ("learn", "kelmo"): a testbed file and features are
// required (`features_dest` names the features' option), the testbed is loaded through `Pelorin`,
// the devices are the ones named or else all of the testbed's, `vias` of `self` is the --via table
// (`via_example` shows its form) and the output directory exists.
inline FeatureRun start_run(py::handle self, py::handle args, const char *command, const char *features_dest,
                            const char *via_example, py::handle Pelorin, py::handle os) {
    FeatureRun r;
    r.testbed_file = args.attr(PN_STR("testbed_file"));
    if (r.testbed_file.is_none() || !pn::truthy(r.testbed_file))
        pn::raise(PyExc_Exception,
                  std::string("No --testbed-file provided, pelorin ") + command + " --help for usage");
    r.features = args.attr(features_dest);
    if (r.features.is_none() || !pn::truthy(r.features))
        pn::raise(PyExc_Exception,
                  std::string("No feature provided, pelorin ") + command + " --help for usage");
    r.testbed = Pelorin.attr(PN_STR("init"))(r.testbed_file);
    r.devices = args.attr(PN_STR("devices"));
    if (r.devices.is_none() || !pn::truthy(r.devices)) r.devices = r.testbed.attr(PN_STR("devices"));
    self.attr(PN_STR("vias")) = vias_table(args, via_example);
    r.directory = args.attr(PN_STR("output"));
    make_dirs(os, r.directory);
    return r;
}

// Connects every named device of the testbed once (a device named twice, or by two texts, is
// connected once) and records it in `table` (device name -> record made by `new_record`): a name
// the testbed lacks gets {"connected": False}. `connect(device, name, record)` connects one device
// (named `name` on the command line) and fills its record. Returns the devices to work on.
template <class Connect>
py::list connect_devices(py::handle names, py::handle testbed, py::handle table, py::handle new_record,
                         Connect &&connect) {
    py::list devices;
    py::object tb_devices = testbed.attr(PN_STR("devices"));
    for (py::handle name : names) {
        if (!pn::contains(tb_devices, name)) {
            py::object record = new_record();
            record[py::str("connected")] = py::bool_(false);
            table[name] = record;
            continue;
        }
        py::object device = tb_devices[name];
        py::object device_name = device.attr(PN_STR("name"));
        if (pn::contains(table, device_name)) continue;
        py::object record = new_record();
        devices.append(device);
        connect(device, name, record);
        table[device_name] = record;
    }
    return devices;
}

// The module globals the fan-out reads, and the module its own functions belong to.
struct FanOut {
    py::object tqdm, product, pcall, new_record, format_filter_exception, module;
    bool progress;  // the features under a progress bar
};

// What one run of a feature's worker answers: its files (a null for a file it did not write) and
// the device's name.
struct WorkerAnswer {
    py::object output_file, console_file, exception_file, device_name;

    explicit WorkerAnswer(py::handle answer) {
        auto fields = pn::unpack(answer, 4);
        output_file = fields[0];
        console_file = fields[1];
        exception_file = fields[2];
        device_name = fields[3];
    }
};

// The answer for a device whose worker process ended without one (killed, or its process
// exited): the error is written to the device's exception file, and its cause ("worker ended by
// signal 9") is kept in `causes` under the device's name for the summary.
template <class ExceptionFile>
py::object lost_worker_answer(const FanOut &fan, py::handle device, py::handle feature, py::handle directory,
                              py::handle error, py::handle causes, ExceptionFile &exception_file) {
    py::object name = device.attr(PN_STR("name"));
    py::object path = exception_file(device, feature, directory);
    py::object headline =
        pn::concat_str({"The worker for '", feature, "' on ", name, " ended without a result"});
    write_file(path, exception_text(fan.format_filter_exception, headline, py::type::of(error), error, py::none()));
    py::object cause = pn::getattr_or(error, "cause", py::none());
    causes[name] = cause.is_none() ? pn::steal(PyObject_Str(error.ptr())) : cause;
    return py::make_tuple(py::none(), py::none(), path, name);
}

// Each feature on every device, one after another: device after device when `single`, else one
// call a device through the parallel call (its workers a small multiple of the CPUs, as they wait
// on the devices). `retrieve(device, feature, directory)` answers (output file, console file,
// exception file, device name); each answer becomes the device's record of the feature, its output
// file under `output_key`. A worker that ends without an answer fails its device alone: the
// device's exception file is written at `exception_file(device, feature, directory)` and its
// record holds the "cause"; the other devices and the later features go on.
template <class ExceptionFile>
void fan_out(const FanOut &fan, py::handle features, py::handle devices, py::handle directory,
             py::handle retrieve, bool single, py::handle table, const char *output_key,
             ExceptionFile &&exception_file) {
    py::list device_list = py::reinterpret_steal<py::list>(PySequence_List(devices.ptr()));
    if (!device_list) throw py::error_already_set();
    py::object steps = fan.progress ? fan.tqdm(features) : py::reinterpret_borrow<py::object>(features);
    for (py::handle feature : steps) {
        py::object answers;
        py::dict causes;
        if (single) {
            py::list results;
            for (py::handle device : device_list) results.append(retrieve(device, feature, directory));
            answers = results;
        } else {
            py::list one_feature, one_directory;
            one_feature.append(feature);
            one_directory.append(directory);
            py::object this_feature = py::reinterpret_borrow<py::object>(feature);
            py::object this_directory = py::reinterpret_borrow<py::object>(directory);
            pn::FunctionOptions options;
            options.qualname = "fan_out.<locals>.on_lost";
            py::object on_lost = pn::make_function(
                fan.module, "on_lost", "(index, error)",
                [&fan, device_list, this_feature, this_directory, causes, &exception_file](pn::Call &c) {
                    // the call's index picks its device (a bad index raises as list indexing does)
                    py::object device = device_list.attr(PN_STR("__getitem__"))(c["index"]);
                    return lost_worker_answer(fan, device, this_feature, this_directory, c["error"], causes,
                                              exception_file);
                },
                options);
            py::dict kw;
            kw["iargs"] = fan.product(device_list, one_feature, one_directory);
            kw["waits"] = py::bool_(true);
            kw["on_lost"] = on_lost;
            answers = pn::call(fan.pcall, py::make_tuple(retrieve), kw);
        }
        py::str cause_key("cause");
        for (py::handle answer : as_list(answers)) {
            WorkerAnswer a(answer);
            py::object record = fan.new_record();
            record[py::str("console")] = a.console_file;
            record[py::str(output_key)] = a.output_file;
            record[py::str("exception")] = a.exception_file;
            if (pn::contains(causes, a.device_name)) record[cause_key] = causes[a.device_name];
            py::object device_record = table[a.device_name];
            device_record[feature] = record;
        }
    }
}

// The text of a failed connection's error, for the summary's " -  Cause:" row.
inline py::object error_text(py::error_already_set &e) { return pn::steal(PyObject_Str(e.value().ptr())); }

// logging.ERROR
constexpr int ERROR_LEVEL = 40;

// Appends why the device could not be connected to its connection log (the connection has
// released its own handler by then): one record in the log's own format, through a handler of
// `handler_cls` opened for this record alone, so nothing reaches the screen.
inline void log_connect_failure(py::handle handler_cls, py::handle device, py::handle log_path, py::handle cause) {
    py::object log = device.attr(PN_STR("log"));
    py::object record = log.attr(PN_STR("makeRecord"))(log.attr(PN_STR("name")), ERROR_LEVEL, "connect", 0,
                                                       "Could not connect to %s: %s",
                                                       py::make_tuple(device.attr(PN_STR("name")), cause),
                                                       py::none());
    py::object handler = log_handler(handler_cls, log_path, Mode::Append);
    try {
        handler.attr(PN_STR("handle"))(record);
    } catch (py::error_already_set &) {
        handler.attr(PN_STR("close"))();
        throw;
    }
    handler.attr(PN_STR("close"))();
}

// The devices a command connected, each with the alias of the connection it opened: `release`
// disconnects them (a device the caller had connected already is left as it was), so that the
// connection logs and their handlers are closed when the command returns, on every path.
struct Connections {
    py::list opened;  // (device, alias) pairs

    // device.connect(**kwargs), remembering the connection when it is a new one.
    void connect(py::handle device, py::dict kwargs) {
        py::object manager = pn::getattr_opt(device, "connectionmgr");
        py::object before = manager ? as_list(manager.attr(PN_STR("connections")).attr(PN_STR("values"))())
                                    : py::object(py::list());
        py::object connection = pn::call(device.attr(PN_STR("connect")), py::tuple(), kwargs);
        for (py::handle existing : before)
            if (existing.is(connection)) return;
        py::object alias = pn::getattr_or(connection, "alias", py::none());
        opened.append(py::make_tuple(device, alias));
    }

    // Disconnects every connection opened here; a failure to close one is logged and the others
    // are closed still.
    void release(const pn::Logger &logger) {
        py::list pairs = opened;
        opened = py::list();
        for (py::handle pair : pairs) {
            auto device_alias = pn::unpack(pair, 2);
            try {
                device_alias[0].attr(PN_STR("disconnect"))(device_alias[1]);
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                logger.warning("Could not disconnect %s: %s", device_alias[0].attr(PN_STR("name")),
                               pn::steal(PyObject_Str(e.value().ptr())));
            }
        }
    }

    // On the way out for an error: released without disturbing it.
    void release_quietly(const pn::Logger &logger) {
        if (!PyList_GET_SIZE(opened.ptr())) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            release(logger);
        } catch (py::error_already_set &) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, tb);
    }
};

// One device's boxed summary, as the walk fills it.
struct Box {
    py::object summary;
    void add(const py::object &text) const { summary.attr(PN_STR("add_message"))(text); }
};

// One boxed summary a device of `table`, titled `title` + the device name: `head(box, device,
// record)` writes the connection lines, then `entry(box, device, feature, files)` one block a
// feature, the blocks set apart by lines.
template <class Head, class Entry>
void summary_walk(py::handle table, py::handle Summary, const char *title, const pn::Logger &logger,
                  Head &&head, Entry &&entry) {
    py::str connected_key("connected"), not_connected_key("not_connected");
    for (py::handle item : as_list(table.attr(PN_STR("items"))())) {
        auto device_and_record = pn::unpack(item, 2);
        py::object device_name = device_and_record[0], device_record = device_and_record[1];
        Box box{Summary(pn::concat_str({title, device_name}), 80)};
        head(box, device_name, device_record);
        box.summary.attr(PN_STR("add_sep_line"))();

        py::object entries = as_list(device_record.attr(PN_STR("items"))());
        Py_ssize_t count = PyList_GET_SIZE(entries.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            auto feature_and_files = pn::unpack(PyList_GET_ITEM(entries.ptr(), i), 2);
            py::object feature = feature_and_files[0], files = feature_and_files[1];
            if (pn::equal(feature, connected_key) || pn::equal(feature, not_connected_key)) continue;
            entry(box, device_name, feature, files);
            if (i != count - 1) box.summary.attr(PN_STR("add_sep_line"))();
        }
        box.summary.attr(PN_STR("add_subtitle_line"))();
        box.summary.attr(PN_STR("print"))();
        logger.info("\n");
    }
}

}  // namespace pelorin::cli
