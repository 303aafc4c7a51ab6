// pelorin.utils.profile: system-profile snapshots (learned per device in worker processes, saved,
// read back and compared) and the traffic-profile files of the harness's traffic sections.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/lazy.hpp>
#include <pelorin/native/warn.hpp>

#include <string>
#include <vector>

namespace {

// Subclasses of dict count as well. The snapshot and datafile arguments below may hold either
// loaded data or the name of a file, and this test tells the two apart.
inline bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }


// Logs through the module's `log` as it stands when it runs.
const pn::Logger logger("pelorin.utils.profile");
// The message travels as the argument of a fixed "%s", so a percent sign in a banner or a device
// name is printed as it is and not read as a format directive.
void log_info(py::handle msg) { logger.info("%s", msg); }
// %-style arguments, formatted only when the record is emitted
template <class... A>
void log_info(const char *fmt, A &&...args) {
    logger.info(fmt, std::forward<A>(args)...);
}

// A file named by a path: a text, bytes or path-like object. Anything else (an int would be taken
// as an open file descriptor, and closed afterwards) is a TypeError.
void check_path(py::handle path) {
    PyObject *p = path.ptr();
    if (!PyUnicode_Check(p) && !PyBytes_Check(p) && !pn::hasattr(path, "__fspath__"))
        pn::raise(PyExc_TypeError,
                  "expected a file path (str, bytes or os.PathLike object), not " + pn::type_name(path));
}

// open(path, mode), for reading.
obj builtin_open(py::handle path, const char *mode) {
    check_path(path);
    return py::module_::import("builtins").attr("open")(path, mode);
}

// A new file at `path` for writing (mode "w" or "wb"), made the one safe way: no link followed,
// whatever had the name replaced, readable by its owner only (what a profile holds came from the
// devices).
obj created_file(py::handle path, const char *mode) {
    check_path(path);
    return G["safe_open"](path, mode);
}

// Runs `body` with the file object, closing the file afterwards whatever happens.
template <class F>
auto with_file(obj f, F body) -> decltype(body(f)) {
    // The body's value becomes the value of the call, which is how unpickle_fn gets its loaded
    // object out. Bodies that only write return 0.
    return pn::then_close(f, [&] { return body(f); });
}

// The type test comes first because os.path.isfile would take an int as an open file descriptor.
// An object that is not a path gives false here, where check_path raises; a missing file and a
// directory give false too.
bool is_regular_file(py::handle path) {
    PyObject *p = path.ptr();
    if (!PyUnicode_Check(p) && !PyBytes_Check(p) && !pn::hasattr(path, "__fspath__")) return false;
    return pn::truthy(G["os"].attr(PN_STR("path")).attr(PN_STR("isfile"))(path));
}

// A device's key in a snapshot and its name in log lines: its alias when it has a non-empty one,
// else its name (two devices without an alias never share a key).
obj device_key(py::handle device) {
    // With alias "uut" and name "R1" the key is "uut"; with no alias, None or an empty text it is
    // "R1". Saving, learning and comparing must agree on this key, since snapshots are matched by
    // it.
    obj alias = pn::getattr_opt(device, PN_STR("alias"));
    if (alias && pn::truthy(alias)) return alias;
    return device.attr(PN_STR("name"));
}

// One part of a feature file name: its text with path separators and control characters made
// harmless, so that the file stays inside the snapshot directory.
obj safe_part(py::handle o) {
    // The object is turned into text first, so a key that is not a text works too. "lab/r1"
    // becomes "lab_r1"; the length never changes, since each replaced character gives one
    // underscore.
    obj s = pn::steal(PyObject_Str(o.ptr()));
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    std::u32string out;
    out.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s.ptr(), i);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) c = '_';
        out.push_back(c);
    }
    // The buffer holds one 32-bit unit per character, which is what the 4-byte kind declares.
    // Python narrows the storage itself when the characters allow it.
    return pn::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t)out.size()));
}

// ------------------------------------------------------------------------------------------------
// Datafiles and snapshot files.

obj load_datafile(py::handle datafile, py::handle cls) {
    // Creating the loader and loading the file share one try block, so a failing constructor is
    // reported as DatafileError as well. What pn::is_exception does not accept passes through
    // unchanged.
    try {
        obj loader = pn::steal(PyObject_CallNoArgs(cls.ptr()));
        return loader.attr(PN_STR("load"))(datafile);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        // The argument is wrapped in a tuple of one, so a datafile that is itself a tuple fills
        // the single %s and is not spread over several.
        obj msg = pn::steal(PyUnicode_Format(py::str("Failed to load the datafile '%s'").ptr(),
                                             py::make_tuple(datafile).ptr()));
        pn::raise_exc_from(G["DatafileError"](msg), e.value());
    }
}

// Three cases: an empty or missing value, an empty dict included, loads the default datafile; the
// path of an existing file is loaded; anything else is handed back as it is. A path that names no
// regular file thus comes back unchanged, and fails only where the caller indexes it.
obj resolve_pts_data(py::handle pts_data) {
    if (!pn::truthy(pts_data))
        return load_datafile(G["pelorin_yamls"].attr(PN_STR("pts_datafile")), G["PtsdatafileLoader"]);
    if (!is_dict(pts_data) && is_regular_file(pts_data))
        return load_datafile(pts_data, G["PtsdatafileLoader"]);
    return pn::borrow(pts_data);
}

// jsonpickle's JSON text with its default settings; its notice that a later release changes a
// default is kept out of the caller's warnings.
obj jsonpickle_dumps(py::handle jsonpickle, py::handle value) {
    return pn::without_warnings({{pn::borrow(PyExc_DeprecationWarning), "keys will default"}},
                                [&] { return obj(jsonpickle.attr(PN_STR("dumps"))(value)); });
}

// Writes the whole snapshot with dill to one file, then one JSON file for each feature and device.
// Returns the path written last: a JSON file, or the dill file when no feature holds a device. An
// empty snapshot writes nothing and returns None.
obj pickle_fn(py::handle pts, py::handle location, py::handle pts_name) {
    if (!pn::truthy(pts)) return py::none();
    obj directory = pn::truthy(location) ? pn::borrow(location) : G["runtime"].attr(PN_STR("directory"));
    obj name = pn::truthy(pts_name) ? pn::borrow(pts_name) : obj(py::str("pts"));
    obj os = G["os"];
    obj join = os.attr(PN_STR("path")).attr(PN_STR("join"));
    obj dill = G["dill"];
    obj snapshot = join(directory, name);
    with_file(created_file(snapshot, "wb"), [&](obj f) {
        dill.attr(PN_STR("dump"))(pts, f);
        return 0;
    });
    // Stands as the result when the loops below write no JSON file.
    obj last = snapshot;
    obj jsonpickle = G["jsonpickle"], json = G["json"];
    obj safe_name = safe_part(name);
    // The features are copied into a list first, so the loop does not depend on the mapping
    // staying unchanged while the files are written. The outer obj keeps that list alive until the
    // loop ends.
    for (py::handle feature : obj(pn::steal(PySequence_List(pts.ptr())))) {
        obj devices = pn::steal(PyObject_GetItem(pts.ptr(), feature.ptr()));
        for (py::handle pair : obj(devices.attr(PN_STR("items"))())) {
            obj dk = pair[py::int_(0)], learned = pair[py::int_(1)];
            // With the name "pts", device "uut" and feature "bgp" this gives
            // "pts_uut_bgp_pts.json". A command works as a feature too: its spaces stay, its
            // slashes become underscores.
            obj file_name = py::str("{}_{}_{}_pts.json").format(safe_name, safe_part(dk), safe_part(feature));
            obj path = join(directory, file_name);
            with_file(created_file(path, "w"), [&](obj f) {
                // Each JSON file repeats the snapshot's nesting, feature then device then learned
                // value, cut down to a single device. The unaltered key and feature go inside;
                // only the file name uses the replaced text.
                py::dict inner;
                inner[dk] = learned;
                py::dict dump_data;
                dump_data[feature] = inner;
                // The text from jsonpickle is parsed back into plain dictionaries and lists,
                // because the trimming works on data and not on text. The two keys passed to it
                // are the ones jsonpickle uses for an object's class tag and the instance
                // dictionary.
                obj encoded = json.attr(PN_STR("loads"))(jsonpickle_dumps(jsonpickle, dump_data));
                py::list keys;
                keys.append("py/object");
                keys.append("__dict__");
                obj trimmed = G["recursive_trim"](encoded, py::arg("keys") = keys);
                json.attr(PN_STR("dump"))(trimmed, f, py::arg("indent") = 4);
                return 0;
            });
            last = path;
        }
    }
    return last;
}

// Reads back the dill file that pickle_fn writes, not its JSON files. Profile_compare reaches it
// through the module name "unpickle" for a snapshot that is not already a dict.
obj unpickle_fn(py::handle file) {
    if (!pn::truthy(file)) pn::raise(PyExc_Exception, "No Golden PTS profile file provided");
    obj dill = G["dill"];
    // The file is opened before the body runs, so a missing or unreadable file raises its own
    // error. Only a failure of dill.load is reworded below, with the file and the type of the
    // cause in the message.
    return with_file(builtin_open(file, "rb"), [&](obj f) -> obj {
        try {
            return dill.attr(PN_STR("load"))(f);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            obj err = e.value();
            pn::raise_from(PyExc_Exception,
                           pn::concat_str({"Cannot load the snapshot file '", file, "' (",
                                           pn::type_name(err).c_str(), ": ", err, ")"}),
                           err);
        }
    });
}

// ------------------------------------------------------------------------------------------------
// Learning.

bool is_ops_feature(py::handle feature) {
    // Tells a feature name from a command to parse. "bgp" is true; "show version" is false by its
    // first four characters, and "ping vrf" is false by its two words. An empty text has no words
    // and is false.
    obj head = pn::steal(PySequence_GetSlice(feature.ptr(), 0, 4));
    if (pn::equal(head, PN_STR("show"))) return false;
    obj words = feature.attr(PN_STR("split"))();
    return PyObject_Length(words.ptr()) == 1;
}

// Runs in a worker for one device and one feature. The device's output is stored in pickled form
// in learnt_dict[feature], and that entry is returned; Profile_learn_features unpacks it. The
// feature must already be a key of learnt_dict, and pts_data is the entry of this one feature, not
// the whole datafile.
obj asynchronous_profile(pn::Call &c) {
    py::handle device = c["device"], feature = c["feature"], pts_data = c["pts_data"],
               learnt = c["learnt_dict"];
    obj banner = G["banner"];
    log_info(banner(py::str("Profile '{}' on '{}'").format(feature, device.attr(PN_STR("alias")))));
    obj output, feature_obj;
    if (is_ops_feature(feature)) {
        obj lib;
        try {
            obj cls = G["load_class"](pts_data, device);
            lib = cls(device);
            lib.attr(PN_STR("learn"))();
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            // Loading the class, creating the object and learning all end here, so the message
            // names both possibilities. It also carries the text of the cause, because the
            // exception is raised without a chained one.
            pn::raise_from_none(
                PyExc_Exception,
                pn::concat_str({"Issue with loading a pts class or when learning the '", feature,
                                "' feature on device '", device.attr(PN_STR("name")), "'\n", e.value()}),
                e.value());
        }
        try {
            // The method is looked up on the object and is also given the object as its argument.
            // The matching unpickle method turns the output back into an object on the caller's
            // side.
            output = lib.attr(PN_STR("pickle"))(lib);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            // the cause's text goes in the message: the chained exception does not cross the worker's pipe
            pn::raise_with_context(
                PyExc_Exception, pn::concat_str({"Issue while pickling the object '", lib, "'\n", e.value()}),
                e.value());
        }
        feature_obj = lib;
    } else {
        obj parsed;
        try {
            parsed = device.attr(PN_STR("parse"))(feature);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            pn::raise_from_none(PyExc_Exception, pn::concat_str({"Issue with '", feature, "'\n", e.value()}),
                                e.value());
        }
        // A parsed command has no object with its own pickle method, so dill makes the bytes. The
        // feature's text then takes the object's place: it has no unpickle attribute, which is how
        // the caller knows to use dill.loads.
        output = G["dill"].attr(PN_STR("dumps"))(parsed);
        feature_obj = pn::borrow(feature);
    }
    obj entry = pn::steal(PyObject_GetItem(learnt.ptr(), feature.ptr()));
    if (PyObject_SetItem(entry.ptr(), device_key(device).ptr(), output.ptr()) < 0)
        throw py::error_already_set();
    // "obj" sits among the device keys of the entry but is no device. The caller reads it first to
    // choose how to unpickle, then skips it when it goes through the devices.
    if (PyObject_SetItem(entry.ptr(), PN_STR("obj").ptr(), feature_obj.ptr()) < 0)
        throw py::error_already_set();
    return entry;
}

// For each feature: choose its devices, learn it on them in parallel, then unpickle the results
// into the snapshot. After the last feature the snapshot is saved, held back until the script has
// gathered all its features, or only returned, depending on file and testscript.
obj Profile_learn_features(pn::Call &c) {
    py::handle features = c["features"], testbed = c["testbed"], testscript = c["testscript"];
    if (!pn::truthy(features)) pn::raise(PyExc_KeyError, "No features were passed to be learnt");
    py::dict outputs;
    py::dict snapshot;
    obj pts_data = resolve_pts_data(c["pts_data"]);
    obj devices_map = testbed.attr(PN_STR("devices"));
    for (py::handle feature : features) {
        obj entry;
        try {
            // Only a KeyError is reworded here, so an error of another kind from the datafile
            // object keeps its own message.
            entry = pts_data[feature];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) throw;
            pn::raise_with_context(PyExc_KeyError,
                                   pn::concat_str({"'", feature, "' does not exists in pts_data file"}),
                                   e.value());
        }
        py::list devices;
        // One handler covers two cases: the entry has no "devices", or one of its names raises
        // KeyError in the testbed. Either way the feature is learned on the device with the alias
        // "uut".
        try {
            obj names = entry[py::str("devices")];
            for (py::handle name : names) devices.append(devices_map[name]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) throw;
            // Names already resolved are dropped. If the entry lists R1 and R9 and R9 raises
            // KeyError, R1 has been appended by then, yet only the "uut" device is used.
            devices = py::list();
            py::list aliases;
            aliases.append("uut");
            obj found = testbed.attr(PN_STR("find_devices"))(py::arg("aliases") = aliases);
            Py_ssize_t n = PyObject_Length(found.ptr());
            if (n < 0) throw py::error_already_set();
            // The fallback needs exactly one match: none or several is an error, so the choice
            // never depends on the order in which the testbed lists its devices.
            if (n == 0) pn::raise(PyExc_Exception, "No 'uut' device was found");
            if (n > 1)
                pn::raise(PyExc_Exception,
                          pn::concat_str({"More than one device were found with alias 'uut'; ", found}));
            devices.append(found[py::int_(0)]);
        }
        if (!pn::contains(snapshot, feature)) snapshot[feature] = py::dict();
        // A device listed twice is kept once, at its first place, so the same device does not get
        // two workers for one feature.
        py::list unique;
        for (py::handle d : devices) {
            if (!pn::contains(unique, d)) unique.append(d);
        }
        py::list nicknames;
        for (py::handle d : unique) nicknames.append(device_key(d));
        log_info("Profile '%s' on '%s'", feature, nicknames);

        // each worker starts from this feature's entry empty: what a worker returns is only what it learnt
        py::dict learnt_for_workers(snapshot);
        learnt_for_workers[feature] = py::dict();
        py::dict ckwargs;
        ckwargs["feature"] = feature;
        // The worker receives only this feature's entry under the name pts_data, and hands it to
        // load_class in that form.
        ckwargs["pts_data"] = entry;
        ckwargs["learnt_dict"] = learnt_for_workers;
        obj results;
        try {
            // ckwargs carries the arguments that the workers share, while the tuple supplies one
            // device to each. The function is passed as the module attribute, so a replacement set
            // on the module is the one that runs.
            results = G["pcall"](G["asynchronous_profile"], py::arg("ckwargs") = ckwargs,
                                 py::arg("device") = py::tuple(unique));
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            pn::raise_from_none(PyExc_Exception,
                                pn::concat_str({"Failed in learning '", feature, "' feature\n", e.value()}),
                                e.value());
        }
        outputs[feature] = results;
        obj dill = G["dill"];
        // A reference to the dictionary inside the snapshot: the assignments below fill the
        // snapshot itself, with no need to store the entry back.
        obj learnt_feature = snapshot[feature];
        for (py::handle result : results) {
            obj feature_obj = result[py::str("obj")];
            obj pairs = pn::steal(PySequence_List(result.attr(PN_STR("items"))().ptr()));
            // Sorting makes the order of insertion repeatable. The pairs compare by key first, and
            // the keys of one dictionary differ, so the pickled values are never compared; the
            // keys themselves must be orderable.
            if (PyList_Sort(pairs.ptr()) < 0) throw py::error_already_set();
            for (py::handle pair : pairs) {
                obj key = pair[py::int_(0)], value = pair[py::int_(1)];
                if (pn::equal(key, PN_STR("obj"))) continue;
                obj unpickle = pn::getattr_opt(feature_obj, PN_STR("unpickle"));
                // An ops object restores its own output. The feature text of a parsed command has
                // no unpickle attribute, so its bytes go to dill.loads.
                obj learned = unpickle ? unpickle(value) : dill.attr(PN_STR("loads"))(value);
                // The key was made by device_key in the worker, so testbed.devices must accept an
                // alias as well as a name: a device R1 with the alias "uut" comes back under
                // "uut".
                obj device = devices_map[key];
                learnt_feature[device_key(device)] = learned;
            }
        }
    }
    // With a file given nothing is saved and the script's gathered snapshot is left alone; the
    // caller gets only the result.
    if (pn::truthy(c["file"])) return snapshot;
    obj save = G["pickle"];
    if (pn::truthy(testscript)) {
        // Several calls of one script add to the same learnt_dict, and one file is written when
        // its features equal pts_features. With bgp and ospf expected, the call that learns bgp
        // saves nothing and the later one for ospf saves both. The match must be exact: one extra
        // feature also holds the save back.
        obj gathered = testscript.attr(PN_STR("parameters"))[py::str("learnt_dict")];
        gathered.attr(PN_STR("update"))(snapshot);
        obj have = pn::steal(PySet_New(gathered.ptr()));
        obj want = pn::steal(PySet_New(testscript.attr(PN_STR("pts_features")).ptr()));
        if (pn::equal(have, want))
            save(gathered, py::arg("location") = c["location"], py::arg("pts_name") = c["pts_name"]);
    } else {
        save(snapshot, py::arg("location") = c["location"], py::arg("pts_name") = c["pts_name"]);
    }
    // The features of this call alone, even when the file just written holds those of earlier
    // calls.
    return snapshot;
}

// ------------------------------------------------------------------------------------------------
// Comparison.

void extend(py::list &list, py::handle iterable) {
    for (py::handle e : iterable) list.append(e);
}

// Builds the list in order: the fixed names, then the exclusions of the ops class or else of the
// parser, then those the datafile gives for this feature, then its general ones. Duplicates are
// kept.
obj exclusions(py::handle feature, py::handle dev, py::handle pts_data) {
    py::list exclude;
    for (const char *e :
         {"device", "maker", "diff_ignore", "callables", "(Current configuration.*)", "ops_schema"})
        exclude.append(e);
    try {
        // The items are collected in a list of their own first, so a source that fails halfway
        // adds nothing before the parser's exclusions are tried.
        py::list got;
        extend(got, G["get_ops_exclude"](feature, dev));
        extend(exclude, got);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        try {
            py::list got;
            extend(got, G["get_parser_exclude"](feature, dev));
            extend(exclude, got);
        } catch (py::error_already_set &e2) {
            // If neither source can supply exclusions the comparison goes on without them; the
            // datafile's are still added below.
            if (!pn::is_exception(e2)) throw;
        }
    }
    // A missing feature and a missing "exclude" both raise KeyError and mean there is nothing to
    // add. Other errors, such as an "exclude" that cannot be iterated, are passed on.
    try {
        extend(exclude, pts_data[feature][py::str("exclude")]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
    try {
        extend(exclude, pts_data[py::str("exclude")]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
    return exclude;
}

// The result maps each common feature to "failed", holding the Diff of each device, and "passed",
// holding an empty dict for each device. One further key, "not_compared", holds a set of features.
// summarize_comparison reads exactly this shape.
obj Profile_compare(pn::Call &c) {
    obj c1 = pn::borrow(c["compare1"]), c2 = pn::borrow(c["compare2"]);
    if (!is_dict(c1)) c1 = G["unpickle"](c1);
    if (!is_dict(c2)) c2 = G["unpickle"](c2);
    obj k1 = pn::steal(PySet_New(c1.ptr())), k2 = pn::steal(PySet_New(c2.ptr()));
    // the features both hold, in the first snapshot's order: the log and the result keep one order
    py::list features;
    for (py::handle f : c1)
        if (pn::contains(k2, f)) features.append(f);
    py::dict result;
    obj a = pn::steal(PyNumber_Subtract(k1.ptr(), k2.ptr())),
        b = pn::steal(PyNumber_Subtract(k2.ptr(), k1.ptr()));
    // The features that only one snapshot holds: with bgp and ospf against ospf and vrf, the set
    // is bgp and vrf. It shares the dictionary with the feature names, so readers must step over
    // this key.
    result["not_compared"] = pn::steal(PyNumber_Or(a.ptr(), b.ptr()));
    obj pts_data = resolve_pts_data(c["pts_data"]);
    py::handle testbed = c["testbed"];
    obj Diff = G["Diff"];
    for (py::handle feature : features) {
        obj first = c1[feature], second = c2[feature];
        // every device of either snapshot: one that only one snapshot holds is a failed comparison
        obj keys = pn::steal(PySet_New(second.ptr()));
        for (py::handle k : first)
            if (PySet_Add(keys.ptr(), k.ptr()) < 0) throw py::error_already_set();
        obj ordered = pn::steal(PySequence_List(keys.ptr()));
        if (PyList_Sort(ordered.ptr()) < 0) throw py::error_already_set();
        std::vector<std::pair<obj, obj>> failed;
        std::vector<obj> passed;
        for (py::handle dk : ordered) {
            bool in1 = PySequence_Contains(first.ptr(), dk.ptr()) == 1;
            bool in2 = PySequence_Contains(second.ptr(), dk.ptr()) == 1;
            // A failed membership test returns -1, which reads as absent above. The pending error
            // has to be raised before the branch, or the device would be reported as missing from
            // a snapshot.
            if (PyErr_Occurred()) throw py::error_already_set();
            obj diff;
            if (in1 && in2) {
                // The testbed is needed only here, to find the exclusions that fit the device. It
                // may be left out only if no device is in both snapshots.
                obj dev = testbed.attr(PN_STR("devices"))[dk];
                obj exclude = exclusions(feature, dev, pts_data);
                diff = Diff(first[dk], second[dk], py::arg("exclude") = exclude);
            } else {
                // The device's key is put back around its value on the side that has it, against
                // an empty dict on the other, so the difference found is the whole device under
                // its key.
                py::dict only1, only2;
                if (in1) only1[dk] = first[dk];
                if (in2) only2[dk] = second[dk];
                diff = Diff(only1, only2);
            }
            // The differences are computed by this call, so it must come before diffs is read. The
            // Diff object itself goes into the result, for the summary to print later.
            diff.attr(PN_STR("findDiff"))();
            Py_ssize_t n = PyObject_Length(diff.attr(PN_STR("diffs")).ptr());
            if (n < 0) throw py::error_already_set();
            if (n) {
                failed.emplace_back(pn::borrow(dk), diff);
                log_info("Verify '%s' snapshot with initial snapshot for device '%s'\n    Failed", feature,
                         dk);
            } else {
                passed.push_back(pn::borrow(dk));
            }
        }
        if (!pn::contains(result, feature)) {
            py::dict entry;
            entry["failed"] = py::dict();
            entry["passed"] = py::dict();
            result[feature] = entry;
        }
        obj entry = result[feature];
        for (auto &f : failed) entry[py::str("failed")][f.first] = f.second;
        // A passed device has nothing to show, but stays a key with an empty value, so both groups
        // are walked by device in the same way.
        for (auto &p : passed) entry[py::str("passed")][p] = py::dict();
        log_info(py::str("\n"));
    }
    return result;
}

// The feature's own title method sets the capitals: "bgp" gives "Bgp PTS Summary".
obj summary_title(py::handle feature) {
    return py::str("{} PTS Summary").format(feature.attr(PN_STR("title"))());
}

obj summarize_comparison(pn::Call &c) {
    py::handle summarized = c["summarized_dict"], passed_feature = c["passed_feature"];
    obj Summary = G["Summary"];
    for (py::handle feature : obj(pn::steal(PySequence_List(summarized.ptr())))) {
        // passed_feature limits the boxes of compared features to one. The features not compared
        // are listed further down whatever its value, unless print_not_compared is false.
        if (pn::truthy(passed_feature) && !pn::equal(passed_feature, feature)) continue;
        if (pn::equal(feature, PN_STR("not_compared"))) continue;
        obj s = Summary(py::arg("title") = summary_title(feature), py::arg("width") = 150);
        obj entry = summarized[feature];
        obj failed = entry[py::str("failed")];
        // Failed devices are handed over with their Diff; the passed ones below go without the
        // diff argument.
        for (py::handle dk : failed)
            s.attr(PN_STR("summarize_profile"))(py::arg("diff") = failed[dk], py::arg("device") = dk);
        for (py::handle dk : obj(entry[py::str("passed")]))
            s.attr(PN_STR("summarize_profile"))(py::arg("device") = dk);
        s.attr(PN_STR("print"))();
    }
    // The key must be present, even with an empty set, as Profile_compare leaves it.
    obj not_compared = summarized[py::str("not_compared")];
    if (pn::truthy(not_compared) && pn::truthy(c["print_not_compared"])) {
        for (py::handle feature : not_compared) {
            obj s = Summary(py::arg("title") = summary_title(feature), py::arg("width") = 150);
            s.attr(PN_STR("summarize_section"))(
                py::arg("message") = "No comparison performed, it wasn't learnt at this section");
            s.attr(PN_STR("print"))();
        }
    }
    return py::none();
}

// ------------------------------------------------------------------------------------------------
// Traffic files.

const char *COLUMNS[] = {"Source/Dest Port Pair", "Traffic Item",  "Tx Frames",     "Rx Frames",
                         "Frames Delta",          "Tx Frame Rate", "Rx Frame Rate", "Loss %",
                         "Outage (seconds)"};

// Declared as not returning, so callers can end a branch with it. The exception class is read from
// the module at the time of the call.
[[noreturn]] void tgn_error(const char *msg) { pn::raise_exc(G["PelorinTgnError"](msg)); }

// Writes the table as the text it prints, which unpickle_traffic can parse again. A missing table
// or an object of another class returns None before a file is made.
obj pickle_traffic(pn::Call &c) {
    py::handle table = c["tgn_profile"];
    if (!pn::truthy(table)) return py::none();
    if (!pn::is_instance(table, G["PrettyTable"])) return py::none();
    log_info(G["banner"]("Save traffic profile to Pelorin Logs"));
    obj directory =
        pn::truthy(c["location"]) ? pn::borrow(c["location"]) : G["runtime"].attr(PN_STR("directory"));
    obj name = pn::truthy(c["tgn_profile_name"]) ? pn::borrow(c["tgn_profile_name"])
                                                 : obj(py::str("traffic_profile"));
    obj tgn_file = G["os"].attr(PN_STR("path")).attr(PN_STR("join"))(directory, name);
    with_file(created_file(tgn_file, "w"), [&](obj f) {
        f.attr(PN_STR("write"))(table.attr(PN_STR("get_string"))());
        return 0;
    });
    return tgn_file;
}

// Rebuilds a table from the text that pickle_traffic writes. The argument is the file itself or a
// directory holding one subdirectory per branch; the branch then comes from the environment.
obj unpickle_traffic(pn::Call &c) {
    obj file = pn::borrow(c["file"]);
    obj os = G["os"];
    obj ospath = os.attr(PN_STR("path"));
    if (!is_regular_file(file)) {
        obj environ = os.attr(PN_STR("environ"));
        if (pn::contains(environ, py::str("BRANCH"))) {
            obj rel =
                py::str("{br}/golden_traffic_profile").format(py::arg("br") = environ[py::str("BRANCH")]);
            // With the directory "golden" and BRANCH set to "rel1", the file read is
            // "golden/rel1/golden_traffic_profile".
            file = ospath.attr(PN_STR("join"))(file, rel);
        } else {
            tgn_error("Golden traffic profile is a directory, branch information not provided");
        }
    }
    // Tested again because the branch above may have replaced the path with one that does not
    // exist.
    if (!pn::truthy(ospath.attr(PN_STR("exists"))(file)) || !is_regular_file(file))
        tgn_error("Golden traffic profile file not found");
    obj table = G["PrettyTable"]();
    py::list names;
    for (const char *n : COLUMNS) names.append(n);
    // The names must be set before the rows: PrettyTable checks each row's length against them, so
    // a line that does not split into nine cells raises an error.
    table.attr(PN_STR("field_names")) = names;
    with_file(builtin_open(file, "r"), [&](obj f) {
        obj lines = f.attr(PN_STR("read"))().attr(PN_STR("splitlines"))();
        for (py::handle line : lines) {
            // Border lines are recognised by a run of eight dashes, and the header by its last
            // column's name. Both tests look for a substring anywhere in the line, so neither text
            // may occur in a data row.
            if (PySequence_Contains(line.ptr(), py::str("--------").ptr()) == 1) continue;
            if (PySequence_Contains(line.ptr(), py::str("Outage (seconds)").ptr()) == 1) continue;
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list row;
            for (py::handle piece : obj(line.attr(PN_STR("strip"))().attr(PN_STR("split"))("|"))) {
                // The outer bars leave an empty text at each end of the split: "| A | 10 |" gives
                // "", " A ", " 10 ", "". Those are dropped. A blank cell still holds its padding
                // spaces, so it is kept and becomes an empty text, which keeps the columns in
                // step.
                if (!pn::truthy(piece)) continue;
                row.append(piece.attr(PN_STR("strip"))());
            }
            table.attr(PN_STR("add_row"))(row);
        }
        return 0;
    });
    table.attr(PN_STR("align")) = "l";
    return table;
}

obj unpickle_stream_data(pn::Call &c) {
    py::handle file = c["file"];
    if (!is_regular_file(file)) tgn_error("Traffic stream data file not found");
    log_info(G["banner"]("Reading traffic streams data file"));
    obj yaml = G["yaml"];
    // read as every YAML file is: within the limits of size, nesting and aliases
    obj data = pn::import_attr("olvane.utils.yaml", "load_file")(file, "Traffic stream data file");
    // Both arguments are needed for a copy; copy_file alone writes nothing.
    if (pn::truthy(c["copy"]) && pn::truthy(c["copy_file"])) {
        obj streams_file = G["os"]
                               .attr(PN_STR("path"))
                               .attr(PN_STR("join"))(G["runtime"].attr(PN_STR("directory")), c["copy_file"]);
        // The suffix is added to whatever name is given: "streams" becomes "streams.yaml" in the
        // run directory, so callers pass the name without it.
        obj path = py::str("{}.yaml").format(streams_file);
        with_file(created_file(path, "w"), [&](obj f) {
            // The copy is written from the loaded data, in block style, so comments and layout of
            // the source file are not carried over.
            yaml.attr(PN_STR("dump"))(data, f, py::arg("default_flow_style") = false);
            return 0;
        });
    }
    return data;
}

// The parameter names in each signature are the keys that the functions above look up in the call,
// so renaming one means changing both places.
void register_Profile(py::module_ m) {
    pn::ClassBuilder b(m, "Profile");
    b.doc("System profiles: learn them per device in worker processes and compare two of them.")
        .def_class("compare", "(cls, compare1, compare2, pts_data=None, testbed=None, verf_data=None)",
                   Profile_compare, "Compare two snapshots feature by feature and device by device")
        .def_class(
            "learn_features",
            "(cls, features, testbed, pts_data=None, current_instance=None, testscript=None, file=None, "
            "location=None, pts_name=None)",
            Profile_learn_features,
            "Learn the features on their devices in parallel and return the snapshot");
    b.finish();
}

// The module's functions: snapshot files, learning on one device, the comparison's summary and
// the traffic files.
void register_functions(py::module_ m) {
    pn::def_function(
        m, "load_datafile", "(datafile, cls)",
        [](pn::Call &c) { return load_datafile(c["datafile"], c["cls"]); },
        "Load a datafile with the loader class `cls`");
    pn::def_function(m, "asynchronous_profile", "(device, feature, pts_data, learnt_dict)",
                     asynchronous_profile, "Use asynchronous execution when profiling features on devices");
    pn::def_function(
        m, "unpickle", "(file)", [](pn::Call &c) { return unpickle_fn(c["file"]); },
        "Unpickle file; Used for Golden profile");
    // Registered under the names "pickle" and "unpickle", which the Profile methods look up in the
    // module when they save or read a snapshot. Replacing the module attribute therefore changes
    // what those methods call.
    pn::def_function(
        m, "pickle", "(pts, location=None, pts_name=None)",
        [](pn::Call &c) { return pickle_fn(c["pts"], c["location"], c["pts_name"]); },
        "Pickle file; Used for Golden profile");
    pn::def_function(m, "summarize_comparison",
                     "(summarized_dict, passed_feature=None, print_not_compared=True)", summarize_comparison,
                     "Log one box per compared feature and per feature not compared");
    pn::def_function(m, "pickle_traffic", "(tgn_profile, location=None, tgn_profile_name=None)",
                     pickle_traffic, "Write a traffic-profile table to a file");
    pn::def_function(m, "unpickle_traffic", "(file)", unpickle_traffic,
                     "Read a traffic-profile file into a table");
    pn::def_function(m, "unpickle_stream_data", "(file, copy=False, copy_file=None)", unpickle_stream_data,
                     "Load a traffic-stream data file, optionally writing a copy into the run directory");
}

}  // namespace

PN_MODULE(profile, m) {
    // Connects G to this module, so that the G lookups in the functions above find the attributes
    // set below. A name used there has to be bound here or registered as a function.
    G.bind(m);
    // What the functions use, bound as module names so that they can be replaced.
    m.attr("os") = py::module_::import("os");
    m.attr("json") = py::module_::import("json");
    m.attr("logging") = py::module_::import("logging");
    m.attr("importlib") = py::module_::import("importlib");
    m.attr("dill") = py::module_::import("dill");
    m.attr("jsonpickle") = py::module_::import("jsonpickle");
    m.attr("prettytable") = py::module_::import("prettytable");
    m.attr("PrettyTable") = pn::import_attr("prettytable", "PrettyTable");
    m.attr("yaml") = py::module_::import("yaml");
    m.attr("safe_open") = pn::import_attr("wirelet.files", "safe_open");
    pn::lazy_pcall(m);
    m.attr("runtime") = pn::import_attr("olvane.taskwell", "runtime");
    m.attr("banner") = pn::import_attr("olvane.log.utils", "banner");
    m.attr("DatafileError") = pn::import_attr("olvane.caseloom.exceptions", "DatafileError");
    m.attr("Diff") = pn::import_attr("pelorin.utils.diff", "Diff");
    m.attr("pelorin_yamls") = py::module_::import("pelorin.libs.sdk.pelorin_yamls");
    m.attr("get_ops_exclude") = pn::import_attr("pelorin.ops.utils", "get_ops_exclude");
    m.attr("Summary") = pn::import_attr("pelorin.utils.summary", "Summary");
    m.attr("load_class") = pn::import_attr("pelorin.harness.utils", "load_class");
    m.attr("recursive_trim") = pn::import_attr("pelorin.harness.utils", "recursive_trim");
    m.attr("get_parser_exclude") = pn::import_attr("pelorin.libs.parser.utils", "get_parser_exclude");
    m.attr("PtsdatafileLoader") = pn::import_attr("pelorin.harness.datafile.loader", "PtsdatafileLoader");
    m.attr("PelorinTgnError") = pn::import_attr("pelorin.harness.exceptions", "PelorinTgnError");

    logger.publish(m, "log");

    register_Profile(m);
    register_functions(m);
}
