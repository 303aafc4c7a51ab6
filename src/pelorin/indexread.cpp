// Readers of the packaged plug-in indexes, and YAML files as one JSON text.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/files.hpp>

namespace {

// Turns packaged index files and YAML files into JSON text for Python callers. A kind picks a
// package and file name from a fixed table, the package is imported to find its directory, and the
// file there is parsed and dumped again. The per-kind getters go through the module's own
// `_indexread` entry, while the YAML path loads each file separately and gathers the results by
// path. Both paths take their Python helpers from `G`, so the module init must bind it and set
// those attributes before a reader is called.
pn::Logger logger("pelorin.indexread");

py::dict jsons_dict() {
    py::dict table;
    auto row = [&](const char *kind, const char *module, const char *file) {
        py::dict r;
        r["module"] = module;
        r["file"] = file;
        table[kind] = r;
    };
    row("parsers", "pelorin.libs.parser", "parsers.json");
    row("ops", "pelorin.libs.ops", "ops.json");
    row("triggers", "pelorin.json", "triggers.json");
    row("verifications", "pelorin.json", "verifications.json");
    row("apis", "pelorin.libs.sdk.apis", "apis.json");
    return table;
}

// The kind is checked against the table before anything is imported, so an unknown one raises
// without side effects. An import that fails is passed on to the caller, unlike a missing index
// file.
py::object indexread(pn::Call &c) {
    py::handle arg = c["arg"];
    py::dict table = jsons_dict();
    if (!pn::contains(table, arg)) pn::raise(PyExc_Exception, pn::concat_str({arg, " is not a valid type."}));
    py::object row = table[arg];
    py::object mod_path = row["module"], file_name = row["file"];
    py::object json = G["json"];

    py::object mod = G["importlib"].attr("import_module")(mod_path);
    // `__path__` exists only on packages, so each table row must name a package. For "ops" this
    // gives the directory of `pelorin.libs.ops` joined with `ops.json`.
    py::object path = G["os"].attr("path").attr("join")(mod.attr("__path__")[py::int_(0)], file_name);
    if (!pn::truthy(G["os"].attr("path").attr("isfile")(path))) {
        logger.warning("%s does not exist, make sure you are running with latest version of %s", file_name,
                    mod_path);
        // Same kind of result as for a present file: JSON text, here of an empty index.
        return json.attr("dumps")(py::dict());
    }
    // Parsing before dumping makes a malformed index fail here, and the caller gets re-encoded
    // text, not the file's own bytes.
    py::object data = pn::load_json_file(json, path, "the " + pn::str(arg) + " index");
    return json.attr("dumps")(data);
}

py::object reader(const char *kind) { return G["_indexread"](kind); }

py::object yaml_to_json(pn::Call &c) {
    py::handle paths = c["paths"];
    py::object json = G["json"];
    // None and an empty string both give "{}" without creating a loader.
    if (!pn::truthy(paths)) return json.attr("dumps")(py::dict());
    py::dict kw;
    kw["enable_extensions"] = true;
    py::object loader = G["Loader"](**kw);
    py::dict result;
    py::object mapping = py::module_::import("collections.abc").attr("MutableMapping");
    // The colon always separates, so a path cannot contain one. A path given twice is loaded twice
    // but keeps one entry in the result.
    for (py::handle path : paths.attr("split")(":")) {
        py::object doc = loader.attr("safe_load")(path);
        if (!pn::is_instance(doc, mapping))
            pn::raise(PyExc_ValueError, pn::concat_str({"YAML file '", path, "' must hold a mapping, not ",
                                                        pn::type_name(doc).c_str()}));
        // The keys are copied first because the loop writes to the mapping it walks.
        py::list keys(doc);
        for (py::handle key : keys) {
            // Each value needs its own wrapper: {"a": 1, "b": 2} becomes {"a": {"com": 1}, "b":
            // {"com": 2}}.
            py::dict wrapped;
            wrapped["com"] = doc[key];
            doc[key] = wrapped;
        }
        result[path] = doc;
    }
    return json.attr("dumps")(result);
}

// The index readers: one of any kind by name, and one per kind.
void register_index_readers(py::module_ m) {
    pn::def_function(m, "_indexread", "(arg)", indexread,
                     "The index file of a kind (parsers, ops, triggers, verifications, apis) as "
                     "JSON text.");
    pn::def_function(
        m, "get_parsers_json", "()", [](pn::Call &) { return reader("parsers"); },
        "The parser index as JSON text.");
    pn::def_function(
        m, "get_ops_json", "()", [](pn::Call &) { return reader("ops"); }, "The ops index as JSON text.");
    pn::def_function(
        m, "get_triggers_json", "()", [](pn::Call &) { return reader("triggers"); },
        "The trigger index as JSON text.");
    pn::def_function(
        m, "get_verifications_json", "()", [](pn::Call &) { return reader("verifications"); },
        "The verification index as JSON text.");
    pn::def_function(
        m, "get_apis_json", "()", [](pn::Call &) { return reader("apis"); }, "The API index as JSON text.");
}

void register_yaml_to_json(py::module_ m) {
    pn::def_function(m, "yaml_to_json", "(paths)", yaml_to_json,
                     "YAML files (paths separated by ':') as one JSON text, each value wrapped "
                     "under 'com'.");
}

}  // namespace

PN_MODULE(indexread, m) {
    G.bind(m);
    m.doc() = "Readers of the packaged plug-in indexes (parsers, ops, triggers, verifications, APIs).";
    for (const char *mod : {"importlib", "json", "logging", "os"}) m.attr(mod) = py::module_::import(mod);
    m.attr("Loader") = py::module_::import("olvane.utils.yaml.loader").attr("Loader");
    logger.publish(m, "log");

    register_index_readers(m);
    register_yaml_to_json(m);
}
