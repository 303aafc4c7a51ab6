// Device APIs: the API index loaded at import, external API packages, and the object behind
// `device.api`, which calls the SDK function that suits the device.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/files.hpp>

namespace {

// Loads the API index once, at import, as a dictionary from API name to a record nested by device
// tokens, and turns attribute access on an API object into calls of the matching SDK function.
// When an external package is configured, ExtendApis indexes it and the result is merged in before
// the module finishes loading. At run time `api.name` gives only a wrapper: calling it reads the
// current device, get_api walks the record by the device's tokens or falls back to `com`, and the
// wrapper puts the device among the arguments.
const pn::Logger logger(PELORIN_MODULE_NAME);

// Where the sources of the SDK plug-in library are browsed; "{branch}" is filled in.
constexpr const char *SDK_LINK = "https://git.example.com/pelorin/pelorin-libs/blob/{branch}/";

bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }

// Older interpreters have no add_note on exceptions; there the note is dropped and the exception
// goes on without it.
void add_note(py::handle exc, const py::str &note) {
    if (pn::hasattr(exc, "add_note")) exc.attr("add_note")(note);
}

// ----------------------------------------------------------------------------------------------
// ExtendApis

py::object ExtendApis_init(pn::Call &c) {
    // The constructor of MakeApis is not called from here, so the walk started by extend has only
    // the fields set below to work with.
    py::handle self = c.self();
    py::handle package = c["package"];
    py::dict output;
    output["tokens"] = py::list();
    output["extend_info"] = py::list();
    self.attr("output") = output;
    self.attr("package") = package;
    py::dict url;
    url["link"] = SDK_LINK;
    url["branch"] = "master";
    url["style"] = "github";
    py::dict root;
    root["root"] = package;
    root["mod_name"] = "apis";
    root["url"] = url;
    self.attr("root") = root;
    // A wrong package name fails here, before extend is called. The target must be a package: a
    // plain module has no `__path__`, and the next line would raise AttributeError.
    py::object module = G["importlib"].attr("import_module")(package);
    self.attr("module_loc") = module.attr("__path__")[py::int_(0)];
    return py::none();
}

py::object ExtendApis_extend(pn::Call &c) {
    py::handle self = c.self();
    // The records are left in self.output and nothing is returned; load_function_json reads them
    // from there once this call is over.
    self.attr("_recursive_find")(G["Path"](self.attr("module_loc")), py::list());
    return py::none();
}

void register_ExtendApis(py::module_ m) {
    pn::ClassBuilder b(m, "ExtendApis", py::make_tuple(m.attr("MakeApis")));
    b.doc("Indexes an external API package into records of the API index's form.")
        .def("__init__", "(self, package)", ExtendApis_init)
        .def("extend", "(self)", ExtendApis_extend,
             "Walk the external package and fill `output` with its API records.");
    b.finish();
}

// ----------------------------------------------------------------------------------------------
// _load_function_json

py::object load_function_json(pn::Call &) {
    // A missing index file gives a warning and an empty index, so the module can still be
    // imported; a file whose top level is not a JSON object raises ValueError instead.
    py::object os = G["os"];
    py::object json = G["json"];
    py::object path;
    try {
        py::object apis = G["importlib"].attr("import_module")("pelorin.libs.sdk.apis");
        path = os.attr("path").attr("join")(apis.attr("__path__")[py::int_(0)], "apis.json");
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        path = py::str("");
    }
    if (!pn::truthy(os.attr("path").attr("isfile")(path))) {
        logger.warning(
            "apis.json does not exist, make sure you are running with latest version of "
            "pelorin.libs.sdk");
        return py::dict();
    }
    py::object data = pn::load_json_file(json, path, "the API index");
    if (!is_dict(data))
        pn::raise(PyExc_ValueError, pn::concat_str({"the API index ", path, " must hold a JSON object, not ",
                                                    pn::type_name(data).c_str()}));

    py::object key = G["OLVANE_EXT_API"];
    // The configuration comes first. The environment is asked only when the configured value is
    // absent or false.
    py::object package = G["cfg"].attr("get")(key, py::none());
    if (!pn::truthy(package)) {
        // The variable's name is derived from the key: "olvane.libs.external.api" becomes
        // "OLVANE_LIBS_EXTERNAL_API".
        py::object env = key.attr("upper")().attr("replace")(".", "_");
        package = os.attr("environ").attr("get")(env);
    }
    if (package.is_none() || !pn::truthy(package)) return data;

    py::object extend = G["ExtendApis"](package);
    extend.attr("extend")();
    py::object output = extend.attr("output");
    // Both bookkeeping entries are taken out before the merge, so that they do not mix with the
    // SDK's own `tokens` entry or appear as if they were API names. The summary is kept for the
    // log line only.
    output.attr("pop")("tokens");
    py::object summary = output.attr("pop")("extend_info");
    py::dict kw;
    kw["update"] = true;
    G["merge_dict"](data, output, **kw);
    py::dict dkw;
    dkw["indent"] = 2;
    logger.info("External API counts: %s\nSummary:\n%s", py::len(summary),
                json.attr("dumps")(summary, **dkw));
    return data;
}

// ----------------------------------------------------------------------------------------------
// API

py::object current_device(py::handle api) {
    // The field holds either a weak reference or a plain value (see API_init). A reference whose
    // device is gone yields None, and get_api then treats the call as one made without a device.
    py::object device = api.attr("device");
    if (pn::is_instance(device, G["weakref"].attr("ref"))) return device();
    return device;
}

// Builds a lookup whose `apis` root is the given package. resolve_level reads that root back as
// `lk.apis`, so changing the package here changes where module names are searched.
py::object device_lookup(py::handle device, py::handle package) {
    py::dict packages;
    packages["apis"] = package;
    py::dict kw;
    kw["packages"] = packages;
    return G["Lookup"].attr("from_device")(device, **kw);
}

py::object API_init(pn::Call &c) {
    py::handle self = c.self();
    py::handle device = c["device"];
    // The weak reference keeps this object from holding its own device alive. A false value such
    // as None is stored as it is, since None cannot be weakly referenced.
    if (pn::truthy(device))
        self.attr("device") = G["weakref"].attr("ref")(device);
    else
        self.attr("device") = device;
    // This is the module's own dictionary, not a copy. Both fields must be set before use: reading
    // a missing one would reach `__getattr__`, which hands out a wrapper instead of raising.
    self.attr("function_data") = G["function_data"];
    return py::none();
}

py::object API_getstate(pn::Call &c) { return c.self().attr("__dict__"); }

// The caller that attribute access hands out: resolves the API for the current device and
// calls it with the device as its `device` argument.
py::object wrapper_match(pn::Call &c) {
    py::tuple data = pn::borrow<py::tuple>(c.data());
    // The pair comes from API_getattr. The device is read now rather than when the attribute was
    // fetched, so a stored wrapper follows a later change of `api.device`.
    py::object api = data[0], name = data[1];
    py::object device = current_device(api);
    py::object func = api.attr("get_api")(name, device);
    py::object fas = G["inspect"].attr("getfullargspec")(func);
    py::list params(fas.attr("args"));
    py::tuple args = c.args();
    py::dict kwargs = c.kwargs();
    py::str device_key("device");
    // A device given by keyword is left alone, and a function without `device` among its
    // positional parameters is called with the caller's arguments unchanged.
    if (pn::contains(params, device_key) && !pn::contains(kwargs, device_key)) {
        size_t idx = params.attr("index")(device_key).cast<size_t>();
        size_t given = py::len(args);
        if (given < idx) {
            // Parameters before `device` come by keyword (or default): so does the device.
            kwargs[device_key] = device;
        } else {
            // Take f(device, x), so idx is 0. For f(5), given is 1 and 1 + 1 fits the two
            // parameters, so the device is inserted: (device, 5). For f(other, 5), given is 2 and
            // a third value would not fit, so `other` stands as the device if it is an instance of
            // this device's type.
            bool by_position = false;
            if (given > idx) {
                py::handle at = args[idx];
                if (at.is(device)) {
                    by_position = true;  // the caller passed this very device
                } else if (fas.attr("varargs").is_none() && given + 1 > py::len(params)) {
                    // One more positional value would not fit: a device in the device's place
                    // is the caller's device (any value, when this API object has no device).
                    if (device.is_none()) {
                        by_position = true;
                    } else {
                        by_position = pn::is_instance(at, py::type::handle_of(device));
                    }
                }
            }
            if (!by_position) {
                py::list merged;
                for (size_t i = 0; i < given; ++i) {
                    if (i == idx) merged.append(device);
                    merged.append(args[i]);
                }
                // The loop inserts only in front of an existing argument. For f(x, device) called
                // with one value, idx and given are both 1, so the device has to be appended after
                // the loop.
                if (given == idx) merged.append(device);
                args = py::tuple(merged);
            }
        }
    }
    return pn::call(func, args, kwargs);
}

// "__x__": a name of the interpreter's protocols.
bool is_special_name(py::handle name) {
    PyObject *s = name.ptr();
    if (!PyUnicode_Check(s)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // Four characters or fewer cannot hold two underscores at each end with something between
    // them, so "____" is an ordinary name.
    if (n <= 4) return false;
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    return PyUnicode_READ(kind, data, 0) == '_' && PyUnicode_READ(kind, data, 1) == '_' &&
           PyUnicode_READ(kind, data, n - 1) == '_' && PyUnicode_READ(kind, data, n - 2) == '_';
}

py::object API_getattr(pn::Call &c) {
    // Python calls this only after normal lookup has failed, so methods and instance fields never
    // come here. The name is not checked against the index: an unknown API raises AttributeError
    // when the wrapper is called, not when it is fetched.
    py::handle self = c.self();
    py::handle name = c["name"];
    // Special names belong to the interpreter's protocols (copying, pickling, ...), never to an
    // API: the SDK index holds no name that begins with an underscore.
    if (is_special_name(name)) {
        pn::raise(PyExc_AttributeError, pn::concat_str({"'", pn::type_name(self).c_str(),
                                                        "' object has no attribute '", name, "'"}));
    }
    pn::FunctionOptions opts;
    opts.qualname = "API.__getattr__.<locals>.wrapper_match";
    py::tuple data = py::make_tuple(self, name);
    opts.data = data;
    return pn::make_function(G.module(), "wrapper_match", "(*args, **kwargs)", wrapper_match, opts);
}

py::object API_dir(pn::Call &c) { return c.self().attr("get_all_api")(current_device(c.self())); }

py::object API_get_all_api(pn::Call &c) {
    py::handle self = c.self();
    py::handle device = c["device"];
    py::object function_data = self.attr("function_data");
    py::list names;
    py::str com("com"), tokens_key("tokens");
    py::object tokens;
    // Without a device `tokens` stays a null object, and only APIs with a `com` entry are listed.
    if (pn::truthy(device)) tokens = device_lookup(device, G["apis"]).attr("_tokens");
    for (py::handle item : function_data.attr("items")()) {
        py::object name = item[py::int_(0)], record = item[py::int_(1)];
        if (name.equal(tokens_key) || !is_dict(record)) continue;
        bool listed = false;
        if (tokens) {
            // One token found at the top level of the record is enough; deeper levels are not
            // checked, so a listed name can still fail to resolve in get_api.
            for (py::handle token : tokens)
                if (pn::contains(record, token)) {
                    listed = true;
                    break;
                }
        }
        if (!listed) listed = pn::contains(record, com);
        if (listed) names.append(name);
    }
    py::object unique = py::module_::import("builtins").attr("set")(names);
    return py::module_::import("builtins").attr("sorted")(unique);
}

// One attempt: the function of `level` (an index level carrying module_name and package).
py::object resolve_level(py::handle self, py::handle level, py::handle device, py::handle lookup,
                         py::handle api_name) {
    py::object package = level.attr("get")("package");
    py::object lk = pn::borrow(lookup);
    // A level that names its own package is searched in that package, through a lookup built for
    // it, instead of in the SDK.
    if (pn::truthy(package)) lk = device_lookup(device, G["importlib"].attr("import_module")(package));
    py::object module = self.attr("_get_submodule")(lk.attr("apis"), level[py::str("module_name")]);
    return module.attr(api_name);
}

py::object API_get_api(pn::Call &c) {
    py::handle self = c.self();
    py::handle api_name = c["api_name"], device = c["device"];
    py::object function_data = self.attr("function_data");
    // `tokens` sits in the index beside the API names but is no API, so it is refused like an
    // unknown name.
    bool known = pn::contains(function_data, api_name) && !py::str("tokens").equal(api_name);
    py::object record;
    if (known) {
        record = function_data[api_name];
        known = is_dict(record);
    }
    if (!known)
        pn::raise(PyExc_AttributeError, pn::concat_str({"Could not find an API called '", api_name, "'"}));

    py::str com("com");
    if (device.is_none()) {
        py::object leaf;
        try {
            leaf = record[com];
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_KeyError))
                add_note(e.value(),
                         pn::concat_str({"the API '", api_name,
                                         "' has no common implementation, and no device was given"}));
            throw;
        }
        py::object module = self.attr("_get_submodule")(G["apis"], leaf[py::str("module_name")]);
        return module.attr(api_name);
    }

    py::object lookup = device_lookup(device, G["apis"]);
    py::object tokens = lookup.attr("_tokens");
    py::object level = record;
    // The walk goes as deep as the tokens match without a gap. With tokens (a, b, c) and a record
    // holding a > b, it stops at c and uses the level of b; if even a is missing, `level` remains
    // the whole record.
    for (py::handle token : tokens) {
        if (!pn::contains(level, token)) break;
        level = level[token];
    }
    try {
        return resolve_level(self, level, device, lookup, api_name);
    } catch (py::error_already_set &e) {
        // This covers a level without `module_name` (the walk stopped too early) as well as a
        // module or function that cannot be found. The common implementation is tried next, and
        // this first error is dropped.
        if (!pn::is_exception(e)) throw;
    }
    try {
        return resolve_level(self, record[com], device, lookup, api_name);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        py::object err = e.value();
        // Both attempts have failed. The caller gets an AttributeError, with the error of the
        // common attempt kept as its context.
        py::object exc = pn::make_exc(
            PyExc_AttributeError, pn::concat_str({"Could not find the API under ", tokens, ", and common"}));
        add_note(exc, pn::concat_str(
                          {"API '", api_name, "' for device ", pn::getattr_or(device, "name", device)}));
        pn::raise_exc_with_context(exc, err);
    }
}

py::object API_get_submodule(pn::Call &c) {
    py::handle self = c.self();
    py::handle abs_mod = c["abs_mod"], mods = c["mods"];
    if (!pn::contains(mods, py::str("."))) return abs_mod.attr(mods);
    // For "x.y.z" this takes x, tries "y.z" as a single attribute name, and if that fails calls
    // itself with x and "y.z". The last part has no dot and is read directly, so a missing name
    // ends in a plain AttributeError.
    py::object parts = mods.attr("split")(".", 1);
    py::object first = parts[py::int_(0)], rest = parts[py::int_(1)];
    py::object obj = abs_mod.attr(first);
    try {
        return obj.attr(rest);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
    return self.attr("_get_submodule")(obj, rest);
}

void register_API(py::module_ m) {
    pn::ClassBuilder b(m, "API");
    b.doc(
         "The APIs of the SDK plug-in library as methods of a device: each call resolves the "
         "implementation that suits the device's tokens and passes the device to it.")
        .def("__init__", "(self, device=None)", API_init)
        .def("__getstate__", "(self)", API_getstate)
        .def("__getattr__", "(self, name)", API_getattr)
        .def("__dir__", "(self)", API_dir)
        .def("get_all_api", "(self, device=None)", API_get_all_api,
             "The sorted names of the APIs usable for the device.")
        .def("get_api", "(self, api_name, device=None)", API_get_api,
             "The API function of that name that suits the device (not called).")
        .def("_get_submodule", "(self, abs_mod, mods)", API_get_submodule,
             "The object reached from abs_mod along the dotted path mods.");
    b.finish();
}

}  // namespace

PN_MODULE(api, m) {
    G.bind(m);
    m.doc() = "Device APIs: the API index and the object behind device.api.";
    for (const char *mod : {"os", "json", "logging", "inspect", "weakref"})
        m.attr(mod) = py::module_::import(mod);
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("importlib") = py::module_::import("importlib");
    // Importing the submodule first sets `apis` as an attribute of its parent package, which the
    // next line reads.
    py::module_::import("pelorin.libs.sdk.apis");
    m.attr("apis") = py::module_::import("pelorin.libs.sdk").attr("apis");
    m.attr("Lookup") = py::module_::import("pelorin.abstract").attr("Lookup");

    m.attr("MakeApis") = py::module_::import("pelorin.json.indexwrite").attr("MakeApis");
    m.attr("merge_dict") = py::module_::import("pelorin.lexica.util").attr("merge_dict");
    m.attr("cfg") = py::module_::import("olvane.configuration");
    m.attr("OLVANE_EXT_API") = "olvane.libs.external.api";
    logger.publish(m, "log");

    register_ExtendApis(m);
    pn::def_function(m, "_load_function_json", "()", load_function_json,
                     "Load the API index: apis.json of the SDK with any external API package merged in.");
    // The loader finds ExtendApis, cfg, merge_dict and the configuration key by name in this
    // module, so it has to run after they are in place. API instances pick up the result in their
    // constructor.
    m.attr("function_data") = m.attr("_load_function_json")();
    register_API(m);
}
