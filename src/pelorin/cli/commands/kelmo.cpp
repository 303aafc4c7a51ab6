// pelorin.cli.commands.kelmo: `pelorin kelmo`, features read from a network controller over
// each device's REST connection.
//
// `run` checks the arguments, loads the testbed and hands over to `_learn_feature`, which
// connects every chosen device once over its REST connection, then reads the features one after
// another: one worker process per device for each feature through the parallel call, or device
// after device with --single-process. The worker `_retrieve_feature` answers a known feature
// (`FEATURES`) with the device's parser for its REST path and any other word with the raw JSON
// reply of that path, and writes the feature file or the exception file; each device is then
// reported in a boxed summary, a failure with its cause.
//
// Files: "<output>/<stem>_<os>_<device>_<kind>.txt", each part made safe for one file name and
// short enough, so that nothing a user, a controller or a device supplies places a file outside
// the output directory; the file of the other outcome left by an earlier run is removed.
// Certificates are verified unless a device's REST connection says `verify: false`; only then are
// the insecure-request warnings silenced, and only around that connection's requests.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/lazy.hpp>
#include <pelorin/native/warn.hpp>

#include "cmdshared.hpp"

namespace {

using namespace pelorin::cli::commands;

pn::Logger logger("pelorin.cli.commands.kelmo");
pn::Holder KelmoCommandCls;

// ---------------------------------------------------------------------------------------------
// Construction and arguments

obj KelmoCommand_init(Call &c) {
    py::handle self = c.self();
    pn::call(pn::super(KelmoCommandCls.get(), self).attr("__init__"), c.args(), c.kwargs());
    Options o(self);
    {
        py::dict kw;
        kw["nargs"] = "*";
        kw["type"] = o.str;
        kw["help"] =
            "List of Feature to learn, comma separated, interface, isis; all can instead be provided to "
            "learn all features";
        o.option("feature", kw);
    }
    o.testbed_file();
    o.devices("List of devices, comma separated, if not provided it will learn on all devices (Optional)");
    o.output_here();
    o.single_process();
    o.via();
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// run

// The features asked for, and the check that no two of them, or of the devices, share a file
// (defined below, beside the file names).
obj requested_features(py::handle given);
void check_file_names(py::handle features, py::handle names, py::handle testbed, py::handle directory);

obj KelmoCommand_run(Call &c) {
    py::handle self = c.self(), args = c["args"];
    FeatureRun r = start_run(self, args, "kelmo", "feature", "R1:rest", G["Pelorin"], G["os"]);
    check_file_names(requested_features(r.features), list_of(r.devices), r.testbed, r.directory);
    self.attr(PN_STR("_learn_feature"))(r.features, r.devices, r.directory, r.testbed,
                                        args.attr(PN_STR("single_process")));
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// REST connections and certificate checks

// The connection to use: the device name's entry of `vias`, else its alias's, else "rest".
obj connection_name(py::handle vias, py::handle device) {
    obj via = via_of(vias, device);
    return via ? via : obj(py::str("rest"));
}

// True when the testbed describes the connection with `verify: false` (or the word "no" or
// "false"): certificates are then not checked, by the user's explicit choice. Nothing else that
// merely reads as false turns the checks off.
bool verification_off(py::handle device, py::handle via) {
    obj connections = pn::getattr_or(device, "connections", py::none());
    if (connections.is_none() || !pn::contains(connections, via)) return false;
    obj description = connections[via];
    obj get = pn::getattr_opt(description, "get");
    if (!get) return false;
    obj verify = get("verify");
    if (verify.ptr() == Py_False) return true;
    if (!PyUnicode_Check(verify.ptr())) return false;
    obj word = verify.attr(PN_STR("strip"))().attr(PN_STR("lower"))();
    return pn::equal(word, py::str("no")) || pn::equal(word, py::str("false"));
}

// Runs `body`, with the insecure-request warnings silenced when the connection opted out of
// certificate checks (`unchecked`); the process's warning filters are what they were afterwards.
template <class Body>
decltype(auto) quiet_if_unchecked(bool unchecked, Body &&body) {
    if (!unchecked) return body();
    obj insecure = G["urllib3"].attr(PN_STR("exceptions")).attr(PN_STR("InsecureRequestWarning"));
    return pn::without_warnings({{insecure}}, std::forward<Body>(body));
}

// ---------------------------------------------------------------------------------------------
// _learn_feature: connections, fan-out, summaries

// A feature as the files, the summaries and the log show it: a REST path with the values of its
// secret query parameters hidden (tidewire's shown_path); a known feature as it is.
obj shown_feature(py::handle feature) {
    if (!PyUnicode_Check(feature.ptr()) || pn::contains(G["FEATURES"], feature)) return pn::borrow(feature);
    return G["shown_path"](feature);
}

obj shown_features(py::handle features) {
    py::list shown;
    for (py::handle feature : features) shown.append(shown_feature(feature));
    return shown;
}

constexpr const char *HEADLINE = "Issue while learning the feature";

// The first line of the error at the end of an exception file ("HTTPError: 404 ..."), or a null
// object when the file cannot tell.
obj cause_of(py::handle exception_file) {
    obj text;
    try {
        obj fh = G["builtins"].attr(PN_STR("open"))(exception_file);
        text = pn::then_close(fh, [&] { return obj(fh.attr(PN_STR("read"))()); });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return obj();
    }
    // the file's reader may be patched: its lines are checked before they are walked as a list,
    // and walked in a copy of our own
    std::string what = "the lines of the exception file " + pn::repr(exception_file);
    py::list split = pn::as_list(text.attr(PN_STR("splitlines"))(), what.c_str());
    obj lines = pn::steal(PyList_GetSlice(split.ptr(), 0, PyList_GET_SIZE(split.ptr())));
    Py_ssize_t n = PyList_GET_SIZE(lines.ptr());
    // the error's own lines follow the last frame line (frames and their code are indented)
    Py_ssize_t start = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        obj line = pn::borrow(PyList_GET_ITEM(lines.ptr(), i));
        if (pn::truthy(line.attr(PN_STR("startswith"))(" "))) start = i + 1;
    }
    if (start < 0) start = 0;
    for (Py_ssize_t i = start; i < n; ++i) {
        obj line = pn::borrow(PyList_GET_ITEM(lines.ptr(), i));
        if (!pn::truthy(line.attr(PN_STR("strip"))())) continue;
        if (pn::equal(line, py::str(HEADLINE))) continue;
        if (pn::truthy(line.attr(PN_STR("startswith"))("Traceback ("))) continue;
        return line;
    }
    return obj();
}

void summarise(py::handle summary_table, py::handle testbed) {
    py::str connected_key("connected"), not_connected_key("not_connected"), cause_key("cause");
    auto head = [&](const Box &box, const obj &device_name, const obj &record) {
        if (pn::contains(record, not_connected_key)) {
            box.add(pn::concat_str({" Failed to connect to ", device_name}));
            box.add(pn::concat_str({" -  Cause:          ", obj(record[not_connected_key])}));
        } else if (pn::truthy(obj(record[connected_key]))) {
            box.add(pn::concat_str({" Connected to ", device_name}));
        } else {
            box.add(pn::concat_str({" Device '", device_name, "' does not exist in the Testbed file"}));
        }
    };
    auto entry = [&](const Box &box, const obj &device_name, const obj &feature, const obj &files) {
        obj exception = files[py::str("exception")];
        if (pn::truthy(exception)) {
            box.add(pn::concat_str({" Could not learn '", shown_feature(feature), "'"}));
            box.add(pn::concat_str({" -  Exception:      ", exception}));
            // a device that could not be connected says so, and nothing else; a worker that ended
            // without an answer tells how it ended; an error, its last line, after a hint
            obj record = summary_table[device_name];
            obj cause;
            if (pn::contains(record, not_connected_key)) {
                cause = pn::concat_str({"not connected: ", obj(record[not_connected_key])});
            } else if (pn::contains(files, cause_key)) {
                cause = files[cause_key];  // how the worker ended: the one cause, without a hint
            } else {
                obj device = testbed.attr(PN_STR("devices"))[device_name];
                if (pn::equal(pn::getattr_or(device, "os", py::none()), py::str("generic")))
                    box.add(py::str(" -  Mandatory field 'os' was not given in the yaml file"));
                else
                    box.add(py::str(" -  Feature not yet developed for this os"));
                cause = cause_of(exception);
            }
            if (cause) box.add(pn::concat_str({" -  Cause:          ", cause}));
        } else {
            box.add(pn::concat_str({" Learnt '", shown_feature(feature), "'"}));
            box.add(pn::concat_str({" -  output:  ", obj(files[py::str("feature")])}));
        }
    };
    summary_walk(summary_table, G["Summary"], "Pelorin KELMO Summary for device ", logger, head, entry);
}

// The file-name parts' shares of one name: "<stem>_<os>_<device>_exception.txt" fits.
constexpr Py_ssize_t STEM_BYTES = 100, OS_BYTES = 40, DEVICE_BYTES = 80;

// "<directory>/<stem>_<os>_<device>_": the start of the files of one feature of one device, the
// stem being the feature with its slashes as dashes and no leading dash.
obj feature_base(py::handle device, py::handle feature, py::handle directory) {
    obj text_feature = pn::steal(PyObject_Str(shown_feature(feature).ptr()));
    obj stem = text_feature.attr(PN_STR("replace"))("/", "-").attr(PN_STR("lstrip"))("-");
    return pn::concat_str({directory, "/", name_part(stem, STEM_BYTES), "_",
                           name_part(pn::steal(PyObject_Str(device.attr(PN_STR("os")).ptr())), OS_BYTES),
                           "_", name_part(device.attr(PN_STR("name")), DEVICE_BYTES), "_"});
}

// Connects the devices over their REST connections, reads each feature of all of them and prints
// the summaries; `connections` keeps what was connected, for the caller to release.
void learn_on(Call &c, const obj &features, const obj &names, py::handle directory, py::handle testbed,
              bool single, const obj &summary_table, Connections &connections);

obj KelmoCommand_learn_feature(Call &c) {
    py::handle devices = c["devices"], directory = c["directory"], testbed = c["testbed"];
    bool single = pn::truthy(c["single"]);
    obj features = requested_features(c["feature_list"]);
    obj names = list_of(devices);
    logger.info("\nLearning '%s' on devices '%s'", shown_features(features), names);

    obj summary_table = G["OrderedDict"]();
    Connections connections;
    pn::undo_on_error(
        [&] { learn_on(c, features, names, directory, testbed, single, summary_table, connections); },
        [&] { connections.release_quietly(logger); });
    connections.release(logger);
    return py::none();
}

// The features asked for: `all` stands for the three of FEATURES.
obj requested_features(py::handle given) {
    obj features = list_of(given);
    return is_all(features) ? list_of(G["FEATURES"]) : features;
}

// The files of every device and feature have names of their own (FileOwners); kelmo keeps no
// connection log.
void check_file_names(py::handle features, py::handle names, py::handle testbed, py::handle directory) {
    check_feature_files(
        features, names, testbed,
        [&](py::handle device, py::handle feature) { return feature_base(device, feature, directory); },
        {"feature.txt", "exception.txt"}, [](py::handle) { return obj(); }, shown_feature);
}

// A device that could not be connected, and why (its connection's error).
struct Unconnected {
    obj device;
    Failure failure;
};

// The features of a device that could not be connected are not read: each leaves its exception
// file with the connection's error, the one cause of them all.
void record_unconnected(const FanOut &fan, const std::vector<Unconnected> &unconnected, py::handle features,
                        py::handle directory, py::handle table) {
    for (const Unconnected &u : unconnected) {
        obj name = u.device.attr(PN_STR("name"));
        for (py::handle feature : features) {
            obj base = feature_base(u.device, feature, directory);
            obj exception_file = pn::concat_str({base, "exception.txt"});
            u.failure.write(exception_file, G["format_filter_exception"]);
            remove_stale(pn::concat_str({base, "feature.txt"}));
            WorkerAnswer answer(py::make_tuple(py::none(), py::none(), exception_file, name));
            store_answer(fan, table, feature, answer, "feature", py::handle());
        }
    }
}

void learn_on(Call &c, const obj &features, const obj &names, py::handle directory, py::handle testbed,
              bool single, const obj &summary_table, Connections &connections) {
    py::handle self = c.self();
    obj new_record = G["OrderedDict"];
    obj vias = self.attr(PN_STR("vias"));
    std::vector<Unconnected> unconnected;
    py::list devices_obj = connect_devices(
        names, testbed, summary_table, new_record, [&](const obj &device, py::handle, const obj &record) {
            obj device_name = device.attr(PN_STR("name"));
            obj via = connection_name(vias, device);
            bool unchecked = verification_off(device, via);
            if (unchecked)
                logger.warning(
                    "Certificates are not verified on the REST connection '%s' of %s (verify: false in the "
                    "testbed); its insecure-request warnings are not shown",
                    via, device_name);
            py::dict kw;
            kw["via"] = via;
            kw["alias"] = via;
            try {
                quiet_if_unchecked(unchecked, [&] { connections.connect(device, kw); });
                record[py::str("connected")] = py::bool_(true);
            } catch (py::error_already_set &e) {
                if (!e.matches(G["ConnectionError"])) throw;
                record[py::str("not_connected")] = pn::steal(PyObject_Str(e.value().ptr()));
                unconnected.push_back({device, {}});
                unconnected.back().failure.set(e, py::str(HEADLINE));
            }
        });

    if (PyList_GET_SIZE(devices_obj.ptr()) == 0) refuse_unknown_devices(names);

    FanOut fan{G["tqdm"], G["product"], G["pcall"], new_record, G["format_filter_exception"], G.module(),
               draw_progress(self)};
    // the features are read on the devices that connected
    py::list connected;
    for (py::handle device : devices_obj) {
        bool failed = false;
        for (const Unconnected &u : unconnected) failed = failed || u.device.is(device);
        if (!failed) connected.append(device);
    }
    if (PyList_GET_SIZE(connected.ptr()) != 0)
        fan_out(fan, features, connected, directory, self.attr(PN_STR("_retrieve_feature")), single,
                summary_table, "feature", [](py::handle device, py::handle feature, py::handle directory) {
                    return pn::concat_str({feature_base(device, feature, directory), "exception.txt"});
                });
    record_unconnected(fan, unconnected, features, directory, summary_table);

    summarise(summary_table, testbed);
    py::list failed;
    for (const Unconnected &u : unconnected) failed.append(u.device.attr(PN_STR("name")));
    refuse_none_connected(failed, PyList_GET_SIZE(devices_obj.ptr()));
}

// ---------------------------------------------------------------------------------------------
// _retrieve_feature: one feature of one device

// The decoded JSON reply to a GET of `path` over the device's connection `via`. A reply object
// decodes its own body; a connector may hand the decoded body back, and the text of a body that
// is no JSON (marked by its `json_error`) is refused: only JSON is a feature.
obj raw_reply(py::handle device, py::handle via, py::handle path) {
    obj connections = device.attr(PN_STR("connectionmgr")).attr(PN_STR("connections"));
    if (!pn::contains(connections, via))
        pn::raise_exc(G["ConnectionError"](pn::concat_str(
            {"device ", device.attr(PN_STR("name")), " has no open connection '", via, "'"})));
    obj reply = obj(connections[via]).attr(PN_STR("get"))(path);
    obj decode = pn::getattr_opt(reply, "json");
    if (decode && PyCallable_Check(decode.ptr())) return decode();
    obj json_error = pn::getattr_opt(reply, "json_error");
    if (json_error && !json_error.is_none())
        pn::raise_exc_from(py::handle(PyExc_ValueError)(pn::concat_str(
                               {"the reply to GET ", shown_feature(path), " on ", device.attr(PN_STR("name")),
                                " is not JSON: ", pn::steal(PyObject_Str(json_error.ptr()))})),
                           json_error);
    return reply;
}

obj KelmoCommand_retrieve_feature(Call &c) {
    py::handle self = c.self(), device = c["device"], feature = c["feature"], directory = c["directory"];
    obj name = device.attr(PN_STR("name"));
    obj base = feature_base(device, feature, directory);
    obj feature_file = pn::concat_str({base, "feature.txt"});
    obj exception_file = pn::concat_str({base, "exception.txt"});
    obj via = connection_name(self.attr(PN_STR("vias")), device);
    bool unchecked = verification_off(device, via);

    obj text;
    Failure failure;
    try {
        obj data = quiet_if_unchecked(unchecked, [&]() -> obj {
            obj features_table = G["FEATURES"];
            if (pn::contains(features_table, feature)) {
                try {
                    py::dict kw;
                    kw["alias"] = via;
                    return pn::call(device.attr(PN_STR("parse")),
                                    py::make_tuple(obj(features_table[feature])), kw);
                } catch (py::error_already_set &e) {
                    if (!e.matches(G["SchemaEmptyParserError"])) throw;
                    return py::dict();
                }
            }
            return raw_reply(device, via, feature);
        });
        text = dumps_sorted(G["json"], data);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        failure.set(e, py::str(HEADLINE));
    }

    if (text) {
        write_file(feature_file, text);
        remove_stale(exception_file);
        return py::make_tuple(feature_file, py::none(), py::none(), name);
    }
    failure.write(exception_file, G["format_filter_exception"]);
    remove_stale(feature_file);
    return py::make_tuple(py::none(), py::none(), exception_file, name);
}

// ---------------------------------------------------------------------------------------------
// Registration

void register_kelmo_command(py::module_ m) {
    pn::ClassBuilder b(m, "KelmoCommand", py::make_tuple(m.attr("Command")));
    command_basics(b,
                   {"\n    Command to learn KELMO features and save to file (Prototype)\n    ",
                    "pelorin.cli.commands.kelmo", "kelmo",
                    "Command to learn KELMO features and save to file (Prototype)",
                    "\nCommand to learn KELMO features and save to fil (Prototype)\n\n"
                    "    Available features: Interface, isis, ospf",
                    "{prog} [commands] [options]\n\nExample\n-------\n"
                    "  {prog} interface --testbed-file tb.yaml --output snapshot1\n"},
                   KelmoCommand_init);
    b.def("run", "(self, args)", KelmoCommand_run,
          "Read the features of the chosen devices from the controller.");
    b.def("_learn_feature", "(self, feature_list, devices, directory, testbed, single)",
          KelmoCommand_learn_feature, "Connect the devices, read each feature on all of them, summarise.");
    b.def("_retrieve_feature", "(self, device, feature, directory)", KelmoCommand_retrieve_feature,
          "Read one feature of one device; (feature file, None, exception file, device name).");
    KelmoCommandCls.set(b.finish());
}

}  // namespace

PN_MODULE(kelmo, m) {
    G.bind(m);
    for (const char *n : {"os", "warnings", "builtins"})
        m.attr(n) = py::module_::import(n);
    m.attr("product") = py::module_::import("itertools").attr("product");
    m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");
    m.attr("Command") = py::module_::import("olvane.cli.base").attr("Command");
    m.attr("Pelorin") = py::module_::import("pelorin.conf").attr("Pelorin");
    // only a run needs these: `kelmo --help` does not load the device model or the progress bar.
    // urllib3 is there for its insecure-request warning class; the process's warning filters stay
    // as they are.
    command_globals(m, logger);
    pn::lazy_globals(m, {
        {"SchemaEmptyParserError", "pelorin.lexica.util.exceptions", "SchemaEmptyParserError"},
        {"urllib3", "urllib3"},
        {"shown_path", "tidewire", "shown_path"},
    });
    pn::lazy_pcall(m);
    py::dict features;
    features["interface"] = "/vexlo/intent/api/v1/interface";
    features["ospf"] = "/vexlo/intent/api/v1/interface/ospf";
    features["isis"] = "/vexlo/intent/api/v1/interface/isis";
    m.attr("FEATURES") = features;

    register_kelmo_command(m);
}
