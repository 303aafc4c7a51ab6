// pelorin.json.indexwrite: the index builders of the plug-in libraries (parsers, APIs, ops, clean
// stages, feature models, triggers, verifications) and the driver that runs each builder in a
// worker process of its own and writes its `output` as a JSON index file.
//
// This unit: module init, the helpers the builders share, the environment path, the worker and
// the entry functions. The builders are in indexwrite.{libs,parsers,harness}.cpp (indexwrite.hpp).
#include <pelorin/native/native.hpp>

#include "indexwrite.hpp"

namespace pelorin::indexwrite {

pn::Globals G;
pn::Logger logger("pelorin.json.indexwrite");

namespace {
constexpr const char *ENV_MARKER = "$env(VIRTUAL_ENV)";
}

bool starts_with(py::handle text, py::handle prefix) { return pn::truthy(text.attr("startswith")(prefix)); }

py::object strip_prefix(py::handle text, py::handle prefix) {
    py::str t(text), p(prefix);
    if (py::len(p) != 0 && starts_with(t, p)) return t[py::slice(py::len(p), py::len(t), 1)];
    return t.attr("replace")(p, "");
}

namespace {

// The error of an import, kept as it is, tells which plug-in module the build was importing: the
// error of a module's own top-level code would not say.
[[noreturn]] void rethrow_naming(py::error_already_set &e, py::handle name) {
    if (pn::is_exception(e) && pn::hasattr(e.value(), "add_note"))
        e.value().attr("add_note")(
            py::str("while importing the plug-in module '{}' for the index").attr("format")(name));
    throw;
}

}  // namespace

py::object import_module(py::handle name) {
    try {
        return G["importlib"].attr("import_module")(name);
    } catch (py::error_already_set &e) {
        rethrow_naming(e, name);
    }
}

py::object import_relative(py::handle name, py::handle package) {
    py::dict kw;
    kw["package"] = package;
    try {
        return G["importlib"].attr("import_module")(name, **kw);
    } catch (py::error_already_set &e) {
        rethrow_naming(e, py::str(package) + py::str(name));
    }
}

py::object first_path(py::handle package) { return package.attr("__path__")[py::int_(0)]; }

py::object fresh_list(py::handle items) { return pn::steal(PySequence_List(items.ptr())); }

py::list texts(std::initializer_list<const char *> items) {
    py::list l;
    for (const char *s : items) l.append(s);
    return l;
}

py::object load_yaml(py::handle path) {
    py::object f = py::module_::import("builtins").attr("open")(path);
    py::object doc;
    then_close(f, [&] { doc = G["yaml"].attr("safe_load")(f); });
    return doc;
}

py::object root_dir_of(py::handle root) {
    py::str loc(first_path(import_module(root)));
    py::str rel(py::str(root).attr("replace")(".", "/"));
    if (pn::truthy(loc.attr("endswith")(rel))) return loc[py::slice(0, py::len(loc) - py::len(rel), 1)];
    return loc.attr("partition")(rel)[py::int_(0)];
}

py::object relative_source(py::handle file, py::handle base, py::handle root) {
    py::str f(file), b(base);
    if (py::len(b) != 0 && starts_with(f, b)) return f[py::slice(py::len(b), py::len(f), 1)];
    py::str top(root_dir_of(root));
    if (py::len(top) != 0 && starts_with(f, top)) return f[py::slice(py::len(top), py::len(f), 1)];
    return G["os"].attr("path").attr("basename")(f);
}

py::object checkout_path(py::handle file, const char *checkout, py::handle root) {
    py::object prefix = G["os"].attr("path").attr("join")(G["get_environment_path"](), "pypi", checkout);
    return relative_source(file, prefix + py::str("/"), root);
}

void unsupported_style(py::handle style, py::handle root_name) {
    pn::raise(PyExc_ValueError, "unsupported source link style " + pn::repr(style) + " of the root package " +
                                    pn::repr(root_name) + " (the styles are 'bitbucket' and 'github')");
}

py::object line_link(py::handle root_entry, py::handle path, py::handle line) {
    py::object url = root_entry[py::str("url")];
    py::object style = url[py::str("style")];
    py::dict kw;
    kw["t"] = path;
    kw["l"] = line;
    if (style.equal(py::str("bitbucket"))) {
        kw["p"] = url[py::str("link")];
        return py::str("{p}{t}#{l}").attr("format")(**kw);
    }
    if (style.equal(py::str("github"))) {
        py::object link = url[py::str("link")];
        py::dict branch;
        branch["branch"] = url[py::str("branch")];
        kw["p"] = link.attr("format")(**branch);
        return py::str("{p}{t}#L{l}").attr("format")(**kw);
    }
    unsupported_style(style, root_entry.attr("get")("root"));
}

py::object file_link(py::handle url, py::handle path, py::handle root_name) {
    py::object branch = url[py::str("branch")];
    py::object style = url[py::str("style")];
    py::dict kw;
    kw["t"] = path;
    if (style.equal(py::str("bitbucket"))) {
        kw["p"] = url[py::str("link")];
        kw["b"] = branch;
        return py::str("{p}{t}{b}").attr("format")(**kw);
    }
    if (style.equal(py::str("github"))) {
        py::dict fill;
        fill["branch"] = branch;
        kw["p"] = url[py::str("link")].attr("format")(**fill);
        return py::str("{p}{t}").attr("format")(**kw);
    }
    unsupported_style(style, root_name);
}

py::object source_line(py::handle obj) {
    return py::object(G["inspect"].attr("findsource")(obj)[py::int_(1)]) + py::int_(1);
}

py::object level_of(py::handle level, py::handle key, const std::string &what) {
    py::object value = level[key];
    if (!PyDict_Check(value.ptr()))
        pn::raise(PyExc_ValueError, "cannot file " + what + " under the key " + pn::repr(key) +
                                        ": the index holds its own " + pn::type_name(value) + " there");
    return value;
}

void learning(py::handle name) { logger.info("Learning '%s'", name); }

// ----------------------------------------------------------------------------------------------
// Walks of the plug-in libraries

py::object init_from_datafile(pn::Call &c) {
    py::handle self = c.self();
    self.attr("datafile") = load_yaml(c["datafile"]);
    py::dict output;
    output["tokens"] = py::list();
    self.attr("output") = output;
    return py::none();
}

py::object import_item(py::handle self, py::handle item) {
    py::object text = py::str(item).attr("rsplit")(".", 1)[py::int_(0)];
    py::object rel = strip_prefix(text, self.attr("module_loc")).attr("replace")("/", ".");
    return import_module(py::object(self.attr("root")[py::str("root")]) + rel);
}

// Entries in name order, so that an index built on any machine lists its tokens, and keeps the
// record of a place written twice, the same way.
py::object walk_tree(pn::Call &c, const char *add, const char *what, bool every_dir_a_token) {
    pn::RecursionGuard guard(what);
    py::handle self = c.self();
    py::handle item = c["item"], token = c["token"];
    py::object ignore_dir = self.attr("IGNORE_DIR"), ignore_file = self.attr("IGNORE_FILE");
    py::str py_suffix(".py");
    py::object entries = py::module_::import("builtins").attr("sorted")(item.attr("iterdir")());
    for (py::handle entry : entries) {
        py::object name = entry.attr("name");
        if (pn::truthy(entry.attr("is_dir")())) {
            if (pn::contains(ignore_dir, name)) continue;
            if (every_dir_a_token || pn::truthy(self.attr("_is_abstract_dir")(entry.attr("as_posix")()))) {
                py::object deeper = fresh_list(token);
                deeper.attr("append")(name);
                self.attr("_recursive_find")(entry, deeper);
            } else {
                self.attr("_recursive_find")(entry, token);
            }
        } else if (pn::truthy(entry.attr("is_file")())) {
            if (pn::contains(ignore_file, name) || !pn::equal(entry.attr("suffix"), py_suffix)) continue;
            self.attr(add)(entry, token);
        }
    }
    return py::none();
}

bool walk_roots(pn::Call &c, bool with_package) {
    py::handle self = c.self();
    py::object datafile = self.attr("datafile");
    py::str key("root_directories");
    if (!pn::is_instance(datafile, G["Mapping"]))
        pn::raise(PyExc_TypeError, "the build datafile must hold a mapping with 'root_directories', not " +
                                       pn::type_name(datafile));
    if (!pn::contains(datafile, key)) return false;
    for (py::handle item : py::list(datafile[key].attr("items")())) {
        py::object name = item[py::int_(0)], entry = item[py::int_(1)];
        learning(name);
        self.attr("root") = entry;
        if (with_package) self.attr("package") = entry[py::str("root")];
        self.attr("module_loc") = first_path(import_module(entry[py::str("root")]));
        self.attr("_recursive_find")(G["Path"](self.attr("module_loc")), py::list());
    }
    return true;
}

py::object module_link(py::handle self, py::handle mod, const char *checkout, py::handle line) {
    py::object root = self.attr("root");
    return line_link(root, checkout_path(mod.attr("__file__"), checkout, root[py::str("root")]), line);
}

// ----------------------------------------------------------------------------------------------
// Environment path

namespace {

bool is_in_virtual_env() {
    py::object sys = G["sys"];
    if (pn::hasattr(sys, "real_prefix")) return true;
    py::object base = pn::getattr_opt(sys, "base_prefix");
    return base && base.not_equal(sys.attr("prefix"));
}

py::object get_environment_path(pn::Call &) {
    py::object sys = G["sys"];
    if (is_in_virtual_env()) {
        // A virtual environment's interpreter run without activating it has no $VIRTUAL_ENV; its
        // prefix is the environment's directory.
        py::object value = G["os"].attr("environ").attr("get")("VIRTUAL_ENV");
        if (!value.is_none()) return value;
    }
    return sys.attr("prefix");
}

}  // namespace

py::object expand(pn::Call &c) {
    py::handle name = c["name"];
    py::str marker(ENV_MARKER);
    if (!pn::contains(name, marker)) return pn::borrow(name);
    return name.attr("replace")(marker, G["get_environment_path"]());
}

// ----------------------------------------------------------------------------------------------
// The worker and the entry functions

namespace {

// Encodes first and writes through a temporary file renamed into place, so that a failure at any
// step leaves an existing index as it was and never an empty or partial one.
py::object worker(pn::Call &c) {
    std::vector<py::object> parts = pn::unpack(c["payload"], 2);
    py::object builder = parts[0], path = parts[1];
    builder.attr("make")();
    py::dict kw;
    kw["sort_keys"] = true;
    kw["indent"] = 2;
    kw["separators"] = py::make_tuple(",", ": ");
    py::object text = G["json"].attr("dumps")(builder.attr("output"), **kw);

    py::object os = G["os"], ospath = os.attr("path");
    py::object directory = ospath.attr("dirname")(path);
    if (pn::truthy(directory)) {
        py::dict exist;
        exist["exist_ok"] = true;
        os.attr("makedirs")(directory, **exist);
    }
    py::dict tmpkw;
    tmpkw["dir"] = pn::truthy(directory) ? directory : py::str(".");
    tmpkw["prefix"] = py::str(".") + ospath.attr("basename")(path) + py::str(".");
    tmpkw["suffix"] = ".tmp";
    py::object made = G["tempfile"].attr("mkstemp")(**tmpkw);
    py::object fd = made[py::int_(0)], tmp = made[py::int_(1)];
    try {
        py::object f = py::module_::import("builtins").attr("open")(fd, "w");
        then_close(f, [&] { f.attr("write")(text); });
        // mkstemp makes the file private; an index is as readable as any file the user writes.
        py::object mask = os.attr("umask")(0);
        os.attr("umask")(mask);
        os.attr("chmod")(tmp, py::int_(0666) & ~mask);
        os.attr("replace")(tmp, path);
    } catch (py::error_already_set &) {
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set &) {}
        throw;
    }
    return py::none();
}

py::object make_builder(const std::string &kind, py::handle input) {
    if (kind == "parsers") return G["MakeParsers"](input);
    if (kind == "apis") return G["MakeApis"](input);
    if (kind == "ops") return G["MakeOps"](input);
    if (kind == "clean") return G["MakeClean"](input);
    if (kind == "models") return G["MakeModels"](input);
    return G["MakeTriggersVerifications"](input, py::str(kind));
}

// Every builder is made (its datafile read) before one parallel call runs them all.
py::object build(std::initializer_list<const char *> kinds) {
    py::object table = G["DATAFILES"];
    py::list payloads;
    for (const char *kind : kinds)
        for (py::handle item : py::list(table[py::str(kind)].attr("items")())) {
            py::object input = item[py::int_(0)], output = item[py::int_(1)];
            payloads.append(py::make_tuple(make_builder(kind, input), output));
        }
    py::dict kw;
    kw["payload"] = payloads;
    G["pcall"](G["_worker"], **kw);
    return py::none();
}

py::object make_pelorinparser(pn::Call &) { return build({"parsers"}); }
py::object make_pelorinlibs(pn::Call &) { return build({"apis", "ops", "clean"}); }
py::object make_pelorin(pn::Call &) { return build({"models", "triggers", "verifications"}); }
py::object make_all(pn::Call &) {
    return build({"parsers", "apis", "ops", "clean", "models", "triggers", "verifications"});
}

// Build datafiles and index files, by kind (relative to a development workspace).
py::dict datafiles() {
    py::dict table;
    auto row = [&](const char *kind, const char *input, const char *output) {
        py::dict r;
        r[input] = output;
        table[kind] = r;
    };
    row("parsers", "../pelorinparser/sdk_generator/github/parser_datafile.yaml",
        "../pelorinparser/sdk_generator/outputs/github_parser.json");
    row("apis", "../pelorinlibs/pkgs/sdk-pkg/api_generator/github/api_datafile.yaml",
        "../pelorinlibs/pkgs/sdk-pkg/api_generator/output/github_apis.json");
    row("ops", "../pelorinlibs/pkgs/ops-pkg/ops_generator/github/ops_datafile.yaml",
        "../pelorinlibs/pkgs/ops-pkg/ops_generator/output/github_ops.json");
    row("models", "../pelorin/docs/sdk_generator/github/models.yaml",
        "../pelorin/docs/sdk_generator/outputs/github_models.json");
    row("triggers", "../pelorin/docs/sdk_generator/github/trigger_datafile.yaml",
        "../pelorin/docs/sdk_generator/outputs/github_triggers.json");
    row("verifications", "../pelorin/docs/sdk_generator/github/verification_datafile.yaml",
        "../pelorin/docs/sdk_generator/outputs/github_verifications.json");
    row("clean", "../pelorinlibs/pkgs/clean-pkg/sdk_generator/github/clean_datafile.yaml",
        "../pelorinlibs/pkgs/clean-pkg/sdk_generator/output/github_clean.json");
    return table;
}

}  // namespace

}  // namespace pelorin::indexwrite

namespace iw = pelorin::indexwrite;
namespace pn = pelorin::native;
namespace py = pybind11;

PN_MODULE(indexwrite, m) {
    iw::G.bind(m);
    m.doc() =
        "Index builders of the plug-in libraries (parsers, APIs, ops, clean stages, "
        "feature models, triggers, verifications).";
    for (const char *mod : {"os", "sys", "json", "logging", "inspect", "importlib", "tempfile", "yaml"})
        m.attr(mod) = py::module_::import(mod);
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("Mapping") = py::module_::import("collections.abc").attr("Mapping");

    // Services of the parser framework, the SDK library and the framework, bound as the module loads.
    m.attr("Lexica") = py::module_::import("pelorin.lexica").attr("Lexica");
    m.attr("datafile") = py::module_::import("pelorin.libs.sdk.pelorin_yamls").attr("datafile");
    m.attr("pcall") = py::module_::import("olvane.async_").attr("pcall");

    iw::logger.publish(m, "log");
    m.attr("DATAFILES") = iw::datafiles();
    pn::def_function(m, "get_environment_path", "()", iw::get_environment_path,
                     "The directory of the interpreter environment: $VIRTUAL_ENV inside a virtual "
                     "environment (its prefix when the variable is unset), the installation prefix "
                     "otherwise.");

    iw::register_MakeParsers(m);
    iw::register_MakeApis(m);
    iw::register_MakeClean(m);
    iw::register_MakeOps(m);
    iw::register_MakeModels(m);
    iw::register_MakeTriggersVerifications(m);

    pn::def_function(m, "_worker", "(payload)", iw::worker,
                     "Make the builder of the pair (builder, path) and write its index file.");
    pn::def_function(m, "make_pelorinparser", "()", iw::make_pelorinparser);
    pn::def_function(m, "make_pelorinlibs", "()", iw::make_pelorinlibs);
    pn::def_function(m, "make_pelorin", "()", iw::make_pelorin);
    pn::def_function(m, "make_all", "()", iw::make_all);
}
