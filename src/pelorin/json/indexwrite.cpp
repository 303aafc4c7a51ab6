// Index builders of the plug-in libraries: each builder walks the source tree of the libraries
// that its build datafile names, imports their modules and records what they offer (APIs, ops,
// clean stages, parsers, triggers, verifications) in one nested `output` mapping, which is
// written as a JSON index file.
//
// The API builder `MakeApis` is here, with the environment path that its source links use.
// Each builder class has its own register_<class>() below; the module body lists them in the
// order the module defines them.
#include <pelorin/native/native.hpp>

namespace pn = pelorin::native;
namespace py = pybind11;

namespace {

pn::Globals G;
const pn::Logger LOG(PELORIN_MODULE_NAME);

constexpr const char *ENV_MARKER = "$env(VIRTUAL_ENV)";

bool starts_with(py::handle text, py::handle prefix) { return pn::truthy(text.attr("startswith")(prefix)); }

// `text` without `prefix` when it starts with it. A text that does not start with it loses every
// occurrence of it instead.
py::object strip_prefix(py::handle text, py::handle prefix) {
    py::str t(text), p(prefix);
    if (py::len(p) != 0 && starts_with(t, p)) return t[py::slice(py::len(p), py::len(t), 1)];
    return t.attr("replace")(p, "");
}

py::object import_module(py::handle name) { return G["importlib"].attr("import_module")(name); }

py::object import_relative(py::handle name, py::handle package) {
    py::dict kw;
    kw["package"] = package;
    return G["importlib"].attr("import_module")(name, **kw);
}

// The package directory whose path list's first entry is the walk's start.
py::object first_path(py::handle package) { return package.attr("__path__")[py::int_(0)]; }

py::object fresh_list(py::handle items) { return pn::steal(PySequence_List(items.ptr())); }

// ----------------------------------------------------------------------------------------------
// Environment path

py::object get_environment_path(pn::Call &) {
    py::object sys = G["sys"];
    bool in_venv = pn::hasattr(sys, "real_prefix");
    if (!in_venv) {
        py::object base = pn::getattr_opt(sys, "base_prefix");
        if (base) in_venv = base.not_equal(sys.attr("prefix"));
    }
    if (in_venv) return G["os"].attr("environ")[py::str("VIRTUAL_ENV")];
    return sys.attr("prefix");
}

// Shared by the builders: "$env(VIRTUAL_ENV)" in `name` replaced by the environment path.
py::object expand(pn::Call &c) {
    py::handle name = c["name"];
    py::str marker(ENV_MARKER);
    if (!pn::contains(name, marker)) return py::reinterpret_borrow<py::object>(name);
    return name.attr("replace")(marker, G["get_environment_path"]());
}

// The source link of an object defined at `line` of `file`, in the form the root entry's `url`
// settings ask for.
py::object source_link(py::handle root, py::handle file, py::handle line) {
    // A virtual environment whose interpreter runs without being activated has no $VIRTUAL_ENV;
    // its prefix is the same directory.
    py::object env;
    try {
        env = G["get_environment_path"]();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        env = G["sys"].attr("prefix");
    }
    py::object prefix = G["os"].attr("path").attr("join")(env, "pypi", "pelorinlibs");
    prefix = prefix + py::str("/");
    py::object temp_url = file.attr("replace")(prefix, "");
    py::object url = root[py::str("url")];
    py::object style = url[py::str("style")];
    py::dict kw;
    kw["t"] = temp_url;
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
    pn::raise(PyExc_ValueError, "unsupported source link style " + pn::repr(style) +
                                    " of the root package '" + pn::str(root[py::str("root")]) +
                                    "' (the styles are 'bitbucket' and 'github')");
}

// ----------------------------------------------------------------------------------------------
// MakeApis: the API index

py::object MakeApis_init(pn::Call &c) {
    py::handle self = c.self();
    py::object f = py::module_::import("builtins").attr("open")(c["datafile"]);
    py::object doc;
    try {
        doc = G["yaml"].attr("safe_load")(f);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set &) {}
        throw;
    }
    f.attr("close")();
    self.attr("datafile") = doc;
    py::dict output;
    output["tokens"] = py::list();
    self.attr("output") = output;
    return py::none();
}

[[noreturn]] void clash(py::handle name, py::handle mod, py::handle tokens, const std::string &what) {
    pn::raise(PyExc_ValueError, "cannot record the API '" + pn::str(name) + "' of module " +
                                    pn::str(mod.attr("__name__")) + " under the tokens " + pn::str(tokens) +
                                    ": " + what);
}

py::object MakeApis_find_functions(pn::Call &c) {
    py::handle self = c.self();
    py::handle mod = c["mod"];
    py::object tokens = py::reinterpret_borrow<py::object>(c["tokens"]);
    py::object abs_mod_name = self.attr("_get_mod_name")(mod);
    py::object inspect = G["inspect"];
    py::object isfunction = inspect.attr("isfunction");
    py::object mod_name = mod.attr("__name__");
    py::object output = self.attr("output");
    py::str tokens_key("tokens"), extend_key("extend_info"), underscore("_");
    static const char *const FIELDS[] = {"module_name", "package", "doc", "uid", "url"};

    for (py::handle member : inspect.attr("getmembers")(mod)) {
        py::object name = member[py::int_(0)], value = member[py::int_(1)];
        if (starts_with(name, underscore)) continue;
        if (!pn::truthy(isfunction(value))) continue;
        if (!pn::getattr_or(value, "__module__", py::none()).equal(mod_name)) continue;

        if (!pn::contains(output, name)) output[name] = py::dict();
        py::object level = output[name];
        if (!PyDict_Check(level.ptr()))
            clash(name, mod, tokens, "the index keeps its own '" + pn::str(name) + "' under that name");
        if (!pn::truthy(tokens)) {
            py::list com;
            com.append("com");
            tokens = com;
        }
        for (py::handle token : tokens) {
            if (!pn::contains(level, token)) level[token] = py::dict();
            py::object listed = output[tokens_key];
            if (!pn::contains(listed, token)) listed.attr("append")(token);
            level = level[token];
            if (!PyDict_Check(level.ptr()))
                clash(name, mod, tokens, "the token '" + pn::str(token) + "' is also a record field");
        }
        for (const char *field : FIELDS)
            if (pn::contains(level, py::str(field)) && PyDict_Check(py::object(level[field]).ptr()))
                clash(name, mod, tokens, std::string("the record field '") + field + "' is also a token");

        level["module_name"] = abs_mod_name;
        level["package"] = self.attr("package");
        level["doc"] = pn::getattr_or(value, "__doc__", py::none());
        level["uid"] = name;
        py::object line = inspect.attr("getsourcelines")(value)[py::int_(1)];
        level["url"] = source_link(self.attr("root"), mod.attr("__file__"), line);
        if (pn::contains(output, extend_key)) {
            py::object text = py::str("api name: '{}', tokens {}, module name: {}")
                                  .attr("format")(name, tokens, abs_mod_name);
            output[extend_key].attr("append")(text);
        }
    }
    return py::none();
}

py::object MakeApis_get_mod_name(pn::Call &c) {
    py::handle self = c.self();
    py::object root = self.attr("root")[py::str("root")];
    py::str rest(strip_prefix(c["mod"].attr("__name__"), root));
    py::list parts(rest.attr("split")("."));
    py::list kept;
    py::str dot(".");
    for (size_t i = 0; i < parts.size(); ++i) {
        py::object part = parts[i];
        // The empty part before the first "." stands for the root package itself, whose own
        // token never shortens the names below it.
        if (i == 0 && py::len(part) == 0) {
            kept.append(part);
            continue;
        }
        py::list upto;
        for (size_t j = 0; j <= i; ++j) upto.append(parts[j]);
        py::object package = import_module(root + dot.attr("join")(upto));
        if (!pn::hasattr(package, "__abstract_token")) kept.append(part);
    }
    py::str joined(dot.attr("join")(kept));
    return joined[py::slice(1, py::len(joined), 1)];
}

py::object MakeApis_is_abstract_dir(pn::Call &c) {
    py::handle self = c.self();
    py::object rel = strip_prefix(c["dir"], self.attr("module_loc")).attr("replace")("/", ".");
    py::object package = import_relative(rel, self.attr("root")[py::str("root")]);
    return py::bool_(pn::hasattr(package, "__abstract_token"));
}

py::object MakeApis_add_functions(pn::Call &c) {
    py::handle self = c.self();
    py::handle item = c["item"];
    py::object text = py::str(item).attr("rsplit")(".", 1)[py::int_(0)];
    py::object rel = strip_prefix(text, self.attr("module_loc")).attr("replace")("/", ".");
    py::object root = self.attr("root")[py::str("root")];
    py::object mod = import_module(root + rel);
    self.attr("_find_functions")(mod, c["tokens"]);
    return py::none();
}

py::object MakeApis_recursive_find(pn::Call &c) {
    pn::RecursionGuard guard(" while walking a plug-in library");
    py::handle self = c.self();
    py::handle item = c["item"], token = c["token"];
    py::object ignore_dir = self.attr("IGNORE_DIR"), ignore_file = self.attr("IGNORE_FILE");
    py::str py_suffix(".py");
    // Entries in name order, so that an index built on any machine lists its tokens, and keeps the
    // record of a place written twice, the same way.
    py::object entries = py::module_::import("builtins").attr("sorted")(item.attr("iterdir")());
    for (py::handle entry : entries) {
        py::object name = entry.attr("name");
        if (pn::truthy(entry.attr("is_dir")())) {
            if (pn::contains(ignore_dir, name)) continue;
            if (pn::truthy(self.attr("_is_abstract_dir")(entry.attr("as_posix")()))) {
                py::object deeper = fresh_list(token);
                deeper.attr("append")(name);
                self.attr("_recursive_find")(entry, deeper);
            } else {
                self.attr("_recursive_find")(entry, token);
            }
        } else if (pn::truthy(entry.attr("is_file")())) {
            if (pn::contains(ignore_file, name) || !pn::equal(entry.attr("suffix"), py_suffix)) continue;
            self.attr("_add_functions")(entry, token);
        }
    }
    return py::none();
}

py::object MakeApis_make(pn::Call &c) {
    py::handle self = c.self();
    py::object datafile = self.attr("datafile");
    py::str key("root_directories");
    if (!pn::is_instance(datafile, G["Mapping"]))
        pn::raise(PyExc_TypeError, "the build datafile must hold a mapping with 'root_directories', not " +
                                       pn::type_name(datafile));
    if (!pn::contains(datafile, key)) return py::dict();
    for (py::handle item : datafile[key].attr("items")()) {
        py::object name = item[py::int_(0)], entry = item[py::int_(1)];
        LOG.info("Learning '%s'", name);
        self.attr("root") = entry;
        self.attr("package") = entry[py::str("root")];
        py::object package = import_module(entry[py::str("root")]);
        self.attr("module_loc") = first_path(package);
        self.attr("_recursive_find")(G["Path"](self.attr("module_loc")), py::list());
    }
    return py::none();
}

py::list texts(std::initializer_list<const char *> items) {
    py::list l;
    for (const char *s : items) l.append(s);
    return l;
}

void register_MakeApis(py::module_ m) {
    pn::ClassBuilder b(m, "MakeApis");
    b.doc(
         "Builds the API index: every public function of the API libraries that the build "
         "datafile names, filed by name and by the tokens of the token packages around it.")
        .attr("IGNORE_DIR", texts({".git", "__pycache__", "template", "tests"}))
        .attr("IGNORE_FILE", texts({"__init__.py", "base.py", "common.py"}))
        .def("__init__", "(self, datafile)", MakeApis_init)
        .def("_expand", "(self, name)", expand,
             "`name` with every \"$env(VIRTUAL_ENV)\" replaced by the environment path.")
        .def("_find_functions", "(self, mod, tokens)", MakeApis_find_functions,
             "Record the public functions that `mod` defines under `tokens` (\"com\" for none).")
        .def("_get_mod_name", "(self, mod)", MakeApis_get_mod_name,
             "The module's dotted name below the root package, less its token packages.")
        .def("_is_abstract_dir", "(self, dir)", MakeApis_is_abstract_dir,
             "True when the directory's package declares an abstraction token.")
        .def("_add_functions", "(self, item, tokens)", MakeApis_add_functions,
             "Import the module file `item` and record its functions under `tokens`.")
        .def("_recursive_find", "(self, item, token)", MakeApis_recursive_find,
             "Walk the directory `item`, whose token list is `token`.")
        .def("make", "(self)", MakeApis_make, "Walk every root directory of the datafile into `output`.");
    b.finish();
}

// ----------------------------------------------------------------------------------------------
// Build datafiles and index files, by kind (relative to a development workspace)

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

PN_MODULE(indexwrite, m) {
    G.bind(m);
    m.doc() =
        "Index builders of the plug-in libraries (parsers, APIs, ops, clean stages, "
        "triggers, verifications, feature models).";
    for (const char *mod : {"os", "sys", "json", "logging", "inspect", "importlib", "yaml"})
        m.attr(mod) = py::module_::import(mod);
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("Mapping") = py::module_::import("collections.abc").attr("Mapping");

    // Services of the parser framework, the SDK library and the framework, bound as the module loads.
    m.attr("Lexica") = py::module_::import("pelorin.lexica").attr("Lexica");
    m.attr("datafile") = py::module_::import("pelorin.libs.sdk.pelorin_yamls").attr("datafile");
    m.attr("pcall") = py::module_::import("olvane.async_").attr("pcall");

    LOG.publish(m, "log");
    m.attr("DATAFILES") = datafiles();
    pn::def_function(m, "get_environment_path", "()", get_environment_path,
                     "The directory of the interpreter environment: $VIRTUAL_ENV inside a virtual "
                     "environment, the installation prefix otherwise.");

    register_MakeApis(m);
}
