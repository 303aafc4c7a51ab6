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
    create_private(path, true);
    py::object handler = handler_cls(path, "a");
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

// The module globals the fan-out reads.
struct FanOut {
    py::object tqdm, product, pcall, new_record;
};

// Each feature on every device, one after another: device after device when `single`, else one
// worker a device through the parallel call. `retrieve(device, feature, directory)` answers
// (output file, console file, exception file, device name); each answer becomes the device's
// record of the feature, its output file under `output_key`.
inline void fan_out(const FanOut &g, py::handle features, py::handle devices, py::handle directory,
                    py::handle retrieve, bool single, py::handle table, const char *output_key) {
    for (py::handle feature : g.tqdm(features)) {
        py::object output;
        if (single) {
            py::list results;
            for (py::handle device : devices) results.append(retrieve(device, feature, directory));
            output = results;
        } else {
            py::list one_feature, one_directory;
            one_feature.append(feature);
            one_directory.append(directory);
            py::dict kw;
            kw["iargs"] = g.product(devices, one_feature, one_directory);
            output = pn::call(g.pcall, py::make_tuple(retrieve), kw);
        }
        for (py::handle result : as_list(output)) {
            auto parts = pn::unpack(result, 4);
            py::object record = g.new_record();
            record[py::str("console")] = parts[1];
            record[py::str(output_key)] = parts[0];
            record[py::str("exception")] = parts[2];
            py::object device_record = table[parts[3]];
            device_record[feature] = record;
        }
    }
}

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
        auto kv = pn::unpack(item, 2);
        py::object d = kv[0], r = kv[1];
        Box box{Summary(pn::concat_str({title, d}), 80)};
        head(box, d, r);
        box.summary.attr(PN_STR("add_sep_line"))();

        py::object entries = as_list(r.attr(PN_STR("items"))());
        Py_ssize_t count = PyList_GET_SIZE(entries.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            auto fe = pn::unpack(PyList_GET_ITEM(entries.ptr(), i), 2);
            py::object o = fe[0], f = fe[1];
            if (pn::equal(o, connected_key) || pn::equal(o, not_connected_key)) continue;
            entry(box, d, o, f);
            if (i != count - 1) box.summary.attr(PN_STR("add_sep_line"))();
        }
        box.summary.attr(PN_STR("add_subtitle_line"))();
        box.summary.attr(PN_STR("print"))();
        logger.info("\n");
    }
}

}  // namespace pelorin::cli
