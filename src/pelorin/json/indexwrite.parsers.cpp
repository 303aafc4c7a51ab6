// pelorin.json.indexwrite: the parser builder and the feature-model builder.
//
// `MakeParsers` walks the parser libraries, where every sub-directory is a token (one directory per
// operating system, then platforms), and files one record per command of every parser class under
// the command text and the tokens. `MakeModels` walks nothing: it turns a fixed feature list into
// the links of each feature's configuration and ops directories.
#include <pelorin/native/native.hpp>

#include "indexwrite.hpp"

namespace pelorin::json::indexwrite {

namespace {

// ----------------------------------------------------------------------------------------------
// MakeParsers

// The schema mappings being written on this thread, from the outermost one: a mapping met again
// below itself is a cycle, which would otherwise be expanded until the recursion limit (and, with
// a mapping holding itself twice, take time exponential in that limit).
thread_local pn::PathSet schema_path;

// The builder's own `_format_schema`, to tell whether a subclass or the instance replaces it.
pn::Holder OwnFormatSchema;

py::object format_schema(py::handle self, py::handle d, py::handle tab, bool direct);

// A schema as indented text: nested mappings expanded, every other value by its repr. A nested
// mapping is written by `self._format_schema`; while that is still this method, the call is made
// here directly.
py::object format_schema(py::handle self, py::handle d, py::handle tab, bool direct) {
    pn::RecursionGuard guard(" while writing a parser schema");
    // The caller holds `d` for as long as it is on the path, so its address names it.
    pn::OnPath on_path(schema_path, d);
    py::object indent = pn::steal(PyNumber_Multiply(PN_STR("  ").ptr(), tab.ptr()));
    if (!PyUnicode_Check(indent.ptr())) indent = py::str(indent);
    py::object deeper;
    py::list parts;
    parts.append(PN_STR("{\n"));
    auto one = [&](py::handle key, py::handle value) {
        py::object text;
        if (PyDict_Check(value.ptr())) {
            if (!deeper) deeper = pn::borrow(tab) + py::int_(1);
            text = direct ? format_schema(self, value, deeper, true)
                          : py::object(self.attr(PN_STR("_format_schema"))(value, deeper));
        } else {
            text = pn::steal(PyObject_Repr(value.ptr()));
        }
        py::object key_text = pn::steal(PyObject_Repr(key.ptr()));
        if (!PyUnicode_Check(text.ptr())) text = py::str(text);
        parts.append(
            pn::steal(PyUnicode_FromFormat("%U%U: %U,\n", indent.ptr(), key_text.ptr(), text.ptr())));
    };
    if (PyDict_CheckExact(d.ptr())) {
        // The items as they are now; a value written by a nested call cannot change the walk.
        py::list items = pn::steal(PyDict_Items(d.ptr()));
        for (py::handle item : items) one(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
    } else {
        for (py::handle item : py::list(d.attr(PN_STR("items"))())) {
            py::object key = item[py::int_(0)], value = item[py::int_(1)];
            one(key, value);
        }
    }
    parts.append(pn::steal(PyUnicode_Concat(indent.ptr(), PN_STR("}").ptr())));
    return pn::steal(PyUnicode_Join(PN_STR("").ptr(), parts.ptr()));
}

py::object MakeParsers_format_schema(pn::Call &c) {
    py::handle d = c["d"];
    if (d.is_none()) return py::none();
    py::handle self = c.self();
    bool direct = pn::is_own_method(self.ptr(), PN_STR("_format_schema").ptr(), OwnFormatSchema.ptr());
    return format_schema(self, d, c["tab"], direct);
}

py::object MakeParsers_find_parsers(pn::Call &c) {
    py::handle mod = c["mod"];
    py::object lexica = G["Lexica"];
    py::object mod_file = pn::getattr_or(mod, "__file__", py::none());
    py::object modules = G["sys"].attr(PN_STR("modules"));
    py::list found;
    // The members as the inspection lists them (dir() order, a name that cannot be read left out).
    py::list names = pn::steal(PyObject_Dir(mod.ptr()));
    for (py::handle name : names) {
        py::object value = pn::getattr_opt(mod, name);
        if (!value) continue;
        if (PyUnicode_Check(name.ptr())) {
            if (PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') continue;
        } else if (starts_with(name, py::str("_"))) {
            continue;
        }
        if (!PyType_Check(value.ptr())) continue;
        // A class without a source file of its own (built in, or from a module without a file) is
        // no parser of this module; its file is its module's, as the inspection finds it.
        py::object source;
        try {
            py::object owner = pn::getattr_opt(value, "__module__");
            if (!owner) continue;
            source = pn::getattr_or(modules.attr(PN_STR("get"))(owner), "__file__", py::none());
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            continue;
        }
        if (!pn::truthy(source) || !source.equal(mod_file)) continue;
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
    py::object output = self.attr(PN_STR("output"));
    if (!pn::contains(output, cli)) output[cli] = py::dict();
    py::object level = level_of(output, cli, "the command ", cli);
    py::object listed = output[PN_STR("tokens")];
    for (py::handle token : tokens) {
        if (!pn::contains(level, token)) level[token] = py::dict();
        level = level_of(level, token, "the command ", cli);
        if (!pn::contains(listed, token)) listed.attr(PN_STR("append"))(token);
    }
    level["module_name"] = py::str(mod.attr(PN_STR("__name__"))).attr(PN_STR("rsplit"))(".", 1)[py::int_(-1)];
    level["package"] = self.attr(PN_STR("package"));
    level["class"] = parser.attr(PN_STR("__name__"));
    level["doc"] = parser.attr(PN_STR("__dict__")).attr(PN_STR("get"))("__doc__");
    level["schema"] = self.attr(PN_STR("_format_schema"))(parser.attr(PN_STR("schema")));
    level["uid"] = py::str(cli)
                       .attr(PN_STR("replace"))(" ", "_")
                       .attr(PN_STR("replace"))("{", "")
                       .attr(PN_STR("replace"))("}", "")
                       .attr("replace")("|", "_");
    level["url"] = module_link(self, mod, "pelorinparser", source_line(parser), cli);
    return py::none();
}

py::object MakeParsers_add_parsers(pn::Call &c) {
    py::handle self = c.self();
    py::handle tokens = c["tokens"];
    py::object mod = import_item(self, c["item"]);
    for (py::handle parser : self.attr(PN_STR("_find_parsers"))(mod)) {
        py::object commands = parser.attr(PN_STR("cli_command"));
        if (PyList_Check(commands.ptr())) {
            for (py::handle cli : py::list(commands))
                self.attr(PN_STR("_add_parser"))(parser, cli, tokens, mod);
        } else {
            self.attr(PN_STR("_add_parser"))(parser, commands, tokens, mod);
        }
    }
    return py::none();
}

// Every sub-directory is a token (one directory per operating system, then platforms).
py::object MakeParsers_recursive_find(pn::Call &c) {
    return walk_tree(c, "_add_parsers", " while walking a parser library", true);
}

py::object MakeParsers_make(pn::Call &c) {
    walk_roots(c, true, share_out);
    return py::none();
}

// ----------------------------------------------------------------------------------------------
// MakeModels

py::object MakeModels_init(pn::Call &c) {
    py::handle self = c.self();
    self.attr(PN_STR("output")) = py::dict();
    py::object doc = load_yaml(c["datafile"]);
    self.attr(PN_STR("datafile")) = doc;
    if (!pn::is_instance(doc, G["Mapping"]))
        pn::raise(PyExc_TypeError, "the models datafile must hold a mapping, not " + pn::type_name(doc));
    self.attr(PN_STR("conf_repo")) = doc[PN_STR("repo_path_conf")];
    self.attr(PN_STR("ops_repo")) = doc[PN_STR("repo_path_ops")];
    self.attr(PN_STR("branch")) = doc[PN_STR("branch")];
    self.attr(PN_STR("style")) = doc[PN_STR("style")];
    return py::none();
}

py::object MakeModels_make(pn::Call &c) {
    py::handle self = c.self();
    logger.info("Learning 'Models'");
    py::object style = self.attr(PN_STR("style")), branch = self.attr(PN_STR("branch"));
    const char *conf_form = nullptr, *ops_form = nullptr;
    if (style.equal(py::str("bitbucket"))) {
        conf_form = "{path}/conf/{feature}{branch}";
        ops_form = "{path}/ops/{feature}{branch}";
    } else if (style.equal(py::str("github"))) {
        py::dict fill;
        fill["branch"] = branch;
        self.attr(PN_STR("conf_repo")) = self.attr(PN_STR("conf_repo")).attr(PN_STR("format"))(**fill);
        self.attr(PN_STR("ops_repo")) = self.attr(PN_STR("ops_repo")).attr(PN_STR("format"))(**fill);
        conf_form = "{path}/conf/{feature}";
        ops_form = "{path}/ops/{feature}";
    } else {
        pn::raise(PyExc_ValueError,
                  pn::concat_str({"unsupported link style ", py::repr(style),
                                  " of the models datafile (the styles are 'bitbucket' and 'github')"}));
    }
    py::object output = self.attr(PN_STR("output"));
    auto link = [&](const char *form, const char *repo, py::handle feature) {
        py::dict kw;
        kw["path"] = self.attr(repo);
        kw["feature"] = feature;
        kw["branch"] = branch;
        return py::str(form).attr(PN_STR("format"))(**kw);
    };
    auto add = [&](const char *list, bool conf, bool ops) {
        for (py::handle feature : py::list(self.attr(list))) {
            py::dict record;
            record["file"] = py::str("_models/{}.pdf").attr(PN_STR("format"))(feature);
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

py::object MakeParsers_init(pn::Call &c) { return init_from_datafile(c); }

}  // namespace

void register_MakeParsers(py::module_ m) {
    pn::ClassBuilder b(m, "MakeParsers");
    b.doc(
         "Builds the parser index: every command of every parser class of the parser libraries "
         "that the build datafile names, filed by command and by the directories around it.")
        .attr("IGNORE_DIR", texts({".git", "__pycache__", "template", "tests"}))
        .attr("IGNORE_FILE", texts({"__init__.py", "base.py", "utils.py"}))
        .def("__init__", "(self, datafile)", MakeParsers_init)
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
    py::object cls = b.finish();
    OwnFormatSchema.set(cls.attr(PN_STR("__dict__"))["_format_schema"]);
    register_share_out(cls);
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

}  // namespace pelorin::json::indexwrite
