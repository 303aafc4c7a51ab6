// pelorin.json.indexwrite: the parser builder and the feature-model builder.
//
// `MakeParsers` walks the parser libraries, where every sub-directory is a token (one directory per
// operating system, then platforms), and files one record per command of every parser class under
// the command text and the tokens. `MakeModels` walks nothing: it turns a fixed feature list into
// the links of each feature's configuration and ops directories.
#include <pelorin/native/native.hpp>

#include "indexwrite.hpp"

#include <unordered_set>

namespace pelorin::indexwrite {

namespace {

// ----------------------------------------------------------------------------------------------
// MakeParsers

// The schema mappings being written on this thread, from the outermost one: a mapping met again
// below itself is a cycle, which would otherwise be expanded until the recursion limit (and, with
// a mapping holding itself twice, take time exponential in that limit).
thread_local std::unordered_set<PyObject *> schema_path;

struct OnSchemaPath {
    PyObject *d;
    explicit OnSchemaPath(py::handle mapping) : d(mapping.ptr()) {
        if (!schema_path.insert(d).second) pn::raise(PyExc_ValueError, "Circular reference detected");
    }
    ~OnSchemaPath() { schema_path.erase(d); }
    OnSchemaPath(const OnSchemaPath &) = delete;
    OnSchemaPath &operator=(const OnSchemaPath &) = delete;
};

// A schema as indented text: nested mappings expanded, every other value by its repr.
py::object MakeParsers_format_schema(pn::Call &c) {
    py::handle d = c["d"];
    if (d.is_none()) return py::none();
    pn::RecursionGuard guard(" while writing a parser schema");
    // The caller holds `d` for as long as it is on the path, so its address names it.
    OnSchemaPath on_path(d);
    py::object tab = pn::borrow(c["tab"]);
    py::str indent(py::str("  ") * tab);
    py::list parts;
    parts.append("{\n");
    py::handle self = c.self();
    for (py::handle item : py::list(d.attr("items")())) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        py::object text;
        if (PyDict_Check(value.ptr()))
            text = self.attr("_format_schema")(value, tab + py::int_(1));
        else
            text = py::repr(value);
        parts.append(pn::concat_str({indent, py::repr(key), ": ", text, ",\n"}));
    }
    parts.append(pn::concat_str({indent, "}"}));
    return py::str("").attr("join")(parts);
}

py::object MakeParsers_find_parsers(pn::Call &c) {
    py::handle mod = c["mod"];
    py::object inspect = G["inspect"];
    py::object lexica = G["Lexica"];
    py::object mod_file = pn::getattr_or(mod, "__file__", py::none());
    py::list found;
    py::str underscore("_");
    for (py::handle member : inspect.attr("getmembers")(mod)) {
        py::object name = member[py::int_(0)], value = member[py::int_(1)];
        if (starts_with(name, underscore)) continue;
        if (!PyType_Check(value.ptr())) continue;
        // A class without a source file of its own (compiled, or from a module without a file) is
        // no parser of this module.
        py::object source;
        try {
            source = inspect.attr("getfile")(value);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            continue;
        }
        if (!source.equal(mod_file)) continue;
        int sub = PyObject_IsSubclass(value.ptr(), lexica.ptr());
        if (sub < 0) throw py::error_already_set();
        if (!sub) continue;
        if (!pn::hasattr(value, "cli_command")) continue;
        found.append(value);
    }
    return found;
}

py::object MakeParsers_add_parser(pn::Call &c) {
    py::handle self = c.self();
    py::handle parser = c["parser"], cli = c["cli"], tokens = c["tokens"], mod = c["mod"];
    py::object output = self.attr("output");
    if (!pn::contains(output, cli)) output[cli] = py::dict();
    py::object level = level_of(output, cli, "the command " + pn::repr(cli));
    py::object listed = output[py::str("tokens")];
    for (py::handle token : tokens) {
        if (!pn::contains(level, token)) level[token] = py::dict();
        level = level_of(level, token, "the command " + pn::repr(cli));
        if (!pn::contains(listed, token)) listed.attr("append")(token);
    }
    level["module_name"] = py::str(mod.attr("__name__")).attr("rsplit")(".", 1)[py::int_(-1)];
    level["package"] = self.attr("package");
    level["class"] = parser.attr("__name__");
    level["doc"] = parser.attr("__dict__").attr("get")("__doc__");
    level["schema"] = self.attr("_format_schema")(parser.attr("schema"));
    level["uid"] =
        py::str(cli).attr("replace")(" ", "_").attr("replace")("{", "").attr("replace")("}", "").attr(
            "replace")("|", "_");
    level["url"] = module_link(self, mod, "pelorinparser", source_line(parser), cli);
    return py::none();
}

py::object MakeParsers_add_parsers(pn::Call &c) {
    py::handle self = c.self();
    py::handle tokens = c["tokens"];
    py::object mod = import_item(self, c["item"]);
    for (py::handle parser : self.attr("_find_parsers")(mod)) {
        py::object commands = parser.attr("cli_command");
        if (PyList_Check(commands.ptr())) {
            for (py::handle cli : py::list(commands)) self.attr("_add_parser")(parser, cli, tokens, mod);
        } else {
            self.attr("_add_parser")(parser, commands, tokens, mod);
        }
    }
    return py::none();
}

// Every sub-directory is a token (one directory per operating system, then platforms).
py::object MakeParsers_recursive_find(pn::Call &c) {
    return walk_tree(c, "_add_parsers", " while walking a parser library", true);
}

py::object MakeParsers_make(pn::Call &c) {
    walk_roots(c, true);
    return py::none();
}

// ----------------------------------------------------------------------------------------------
// MakeModels

py::object MakeModels_init(pn::Call &c) {
    py::handle self = c.self();
    self.attr("output") = py::dict();
    py::object doc = load_yaml(c["datafile"]);
    self.attr("datafile") = doc;
    if (!pn::is_instance(doc, G["Mapping"]))
        pn::raise(PyExc_TypeError, "the models datafile must hold a mapping, not " + pn::type_name(doc));
    self.attr("conf_repo") = doc[py::str("repo_path_conf")];
    self.attr("ops_repo") = doc[py::str("repo_path_ops")];
    self.attr("branch") = doc[py::str("branch")];
    self.attr("style") = doc[py::str("style")];
    return py::none();
}

py::object MakeModels_make(pn::Call &c) {
    py::handle self = c.self();
    logger.info("Learning 'Models'");
    py::object style = self.attr("style"), branch = self.attr("branch");
    const char *conf_form = nullptr, *ops_form = nullptr;
    if (style.equal(py::str("bitbucket"))) {
        conf_form = "{path}/conf/{feature}{branch}";
        ops_form = "{path}/ops/{feature}{branch}";
    } else if (style.equal(py::str("github"))) {
        py::dict fill;
        fill["branch"] = branch;
        self.attr("conf_repo") = self.attr("conf_repo").attr("format")(**fill);
        self.attr("ops_repo") = self.attr("ops_repo").attr("format")(**fill);
        conf_form = "{path}/conf/{feature}";
        ops_form = "{path}/ops/{feature}";
    } else {
        pn::raise(PyExc_ValueError, "unsupported link style " + pn::repr(style) +
                                        " of the models datafile (the styles are 'bitbucket' and 'github')");
    }
    py::object output = self.attr("output");
    auto link = [&](const char *form, const char *repo, py::handle feature) {
        py::dict kw;
        kw["path"] = self.attr(repo);
        kw["feature"] = feature;
        kw["branch"] = branch;
        return py::str(form).attr("format")(**kw);
    };
    auto add = [&](const char *list, bool conf, bool ops) {
        for (py::handle feature : py::list(self.attr(list))) {
            py::dict record;
            record["file"] = py::str("_models/{}.pdf").attr("format")(feature);
            record["conf"] = conf ? link(conf_form, "conf_repo", feature) : py::str("");
            record["ops"] = ops ? link(ops_form, "ops_repo", feature) : py::str("");
            output[feature] = record;
        }
    };
    add("AVAILABLE_OPS_CONF_FEATURES", true, true);
    add("MODELS_ONLY", false, false);
    add("ONLY_CONF", true, false);
    add("ONLY_OPS", false, true);
    return py::none();
}

}  // namespace

void register_MakeParsers(py::module_ m) {
    pn::ClassBuilder b(m, "MakeParsers");
    b.doc(
         "Builds the parser index: every command of every parser class of the parser libraries "
         "that the build datafile names, filed by command and by the directories around it.")
        .attr("IGNORE_DIR", texts({".git", "__pycache__", "template", "tests"}))
        .attr("IGNORE_FILE", texts({"__init__.py", "base.py", "utils.py"}))
        .def("__init__", "(self, datafile)", init_from_datafile)
        .def("_format_schema", "(self, d, tab=0)", MakeParsers_format_schema,
             "The schema `d` as indented text, nested mappings expanded; None for None.")
        .def_static("_find_parsers", "(mod)", MakeParsers_find_parsers,
                    "The parser classes that the module `mod` defines, by member name.")
        .def("_add_parser", "(self, parser, cli, tokens, mod)", MakeParsers_add_parser,
             "Record the parser class for the command `cli` under `tokens`.")
        .def("_add_parsers", "(self, item, tokens)", MakeParsers_add_parsers,
             "Import the module file `item` and record its parsers under `tokens`.")
        .def("_recursive_find", "(self, item, token)", MakeParsers_recursive_find,
             "Walk the directory `item`, whose token list is `token`.")
        .def("make", "(self)", MakeParsers_make, "Walk every root directory of the datafile into `output`.");
    b.finish();
}

void register_MakeModels(py::module_ m) {
    pn::ClassBuilder b(m, "MakeModels");
    b.doc(
         "Builds the feature-model index: each feature's model document and the links to its "
         "configuration and ops directories.")
        .attr("AVAILABLE_OPS_CONF_FEATURES",
              texts({"acl",   "arp",         "bgp",       "dot1x",        "eigrp",   "fdb",
                     "hsrp",  "igmp",        "interface", "isis",         "lisp",    "lldp",
                     "mcast", "mld",         "msdp",      "nd",           "ntp",     "ospf",
                     "pim",   "prefix_list", "rip",       "route_policy", "routing", "static_routing",
                     "stp",   "vlan",        "vrf",       "vxlan"}))
        .attr("MODELS_ONLY", py::list())
        .attr("ONLY_CONF", texts({"l2vpn", "segment_routing"}))
        .attr("ONLY_OPS", texts({"lag", "platform"}))
        .def("__init__", "(self, datafile)", MakeModels_init)
        .def("make", "(self)", MakeModels_make, "Fill `output` with the record of every feature.");
    b.finish();
}

}  // namespace pelorin::indexwrite
