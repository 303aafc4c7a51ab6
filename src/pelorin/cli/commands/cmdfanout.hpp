// Devices, fan-out and summaries of the commands: the parallel call and the progress bar, the start
// of a feature command's run, the device connections (and their release), the per-feature fan-out
// over the devices (a worker that dies fails its device alone) and the walk that prints one boxed
// summary a device.
//
// Header-only, like the other command headers. Module globals (os, tqdm, the parallel call, ...)
// are handed in by the caller, read at call time.
#pragma once

#include <pelorin/native/native.hpp>

#include "cmdfiles.hpp"
#include "cmdoptions.hpp"

#include <string>

namespace pelorin::cli::commands {

namespace py = pybind11;
namespace pn = pelorin::native;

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

// The devices a command connected, each with the alias of the connection it opened: `release`
// disconnects them (a device the caller had connected already is left as it was), so that the
// connection logs and their handlers are closed when the command returns, on every path.
struct Connections {
    py::list opened;  // (device, alias) pairs

    // device.connect(**kwargs), remembering the connections it opened (those the device's
    // connection manager did not hold before).
    void connect(py::handle device, py::dict kwargs) {
        py::object manager = pn::getattr_opt(device, "connectionmgr");
        py::object before = manager ? as_list(manager.attr(PN_STR("connections")).attr(PN_STR("items"))())
                                    : py::object(py::list());
        pn::call(device.attr(PN_STR("connect")), py::tuple(), kwargs);
        if (!manager) return;
        for (py::handle item : as_list(manager.attr(PN_STR("connections")).attr(PN_STR("items"))())) {
            auto [alias, connection] = pn::pair(item);
            bool known = false;
            for (py::handle old : before)
                if (pn::pair(old).second.is(connection)) known = true;
            if (!known) opened.append(py::make_tuple(device, alias));
        }
    }

    // Disconnects every connection opened here; a failure to close one is logged and the others
    // are closed still.
    void release(const pn::Logger &logger) {
        py::list pairs = opened;
        opened = py::list();
        for (py::handle pair : pairs) {
            auto [device, alias] = pn::pair(pair);
            try {
                device.attr(PN_STR("disconnect"))(alias);
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                logger.warning("Could not disconnect %s: %s", device.attr(PN_STR("name")),
                               pn::steal(PyObject_Str(e.value().ptr())));
            }
        }
    }

    // On the way out for an error: released without disturbing it.
    void release_quietly(const pn::Logger &logger) {
        if (!PyList_GET_SIZE(opened.ptr())) return;
        pn::cleanup([&] { release(logger); });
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
        auto [device_name, device_record] = pn::pair(item);
        Box box{Summary(pn::concat_str({title, device_name}), 80)};
        head(box, device_name, device_record);
        box.summary.attr(PN_STR("add_sep_line"))();

        py::object entries = as_list(device_record.attr(PN_STR("items"))());
        Py_ssize_t count = PyList_GET_SIZE(entries.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            auto [feature, files] = pn::pair(PyList_GET_ITEM(entries.ptr(), i));
            if (pn::equal(feature, connected_key) || pn::equal(feature, not_connected_key)) continue;
            entry(box, device_name, feature, files);
            if (i != count - 1) box.summary.attr(PN_STR("add_sep_line"))();
        }
        box.summary.attr(PN_STR("add_subtitle_line"))();
        box.summary.attr(PN_STR("print"))();
        logger.info("\n");
    }
}

}  // namespace pelorin::cli::commands
