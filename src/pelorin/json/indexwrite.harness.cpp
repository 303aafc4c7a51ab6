// pelorin.json.indexwrite: the trigger and verification builder.
//
// The build datafile names, per plug-in library, a harness datafile (through the SDK library's
// `datafile(mode, name)`) and optional per-platform datafiles. Every testcase of the harness
// datafile names its class by dotted path; the index holds per testcase
//   - `top`: the class's doc, source path, link, schema text and `source` entry;
//   - token records: implementations of the same class in modules of the same file name in
//     sub-directories of the class's module directory, nested under the directory names;
//   - platform records: the testcase's entries in the platform datafiles, laid over the record of
//     that platform or (triggers) made from the `top` record.
// Every path in it is relative to the library (never the building machine's directories), and a
// platform record links to its own testcase's source.
#include <pelorin/native/native.hpp>

#include "indexwrite.hpp"

namespace pelorin::json::indexwrite {

namespace {

constexpr const char *TEMPLATE_CLASS = "pelorin.harness.base.Template";

py::object MakeTriggersVerifications_init(pn::Call &c) {
    py::handle self = c.self();
    py::dict output;
    output["tokens"] = py::list();
    output["testcases"] = py::list();
    self.attr("output") = output;
    self.attr("datafile") = load_yaml(c["datafile"]);
    self.attr("type_") = c["type_"];
    self.attr("mode") = py::str(pn::equal(c["type_"], py::str("triggers")) ? "trigger" : "verification");
    return py::none();
}

py::object MakeTriggersVerifications_find_diff(pn::Call &c) {
    py::list result;
    py::object pairs = py::module_::import("itertools").attr("zip_longest")(c["l1"], c["l2"]);
    for (py::handle pair : pairs) {
        py::object a = pair[py::int_(0)], b = pair[py::int_(1)];
        if (pn::truthy(pn::rich_compare(b, a, Py_NE))) result.append(b);
    }
    return result;
}

bool has_attr(py::handle obj, const char *name) {
    // A failing lookup counts as absent, whatever it raises.
    try {
        return pn::hasattr(obj, name);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        return false;
    }
}

// `__description__`, else the object's own docstring (a class's, not a base class's).
py::object class_doc(py::handle cls) {
    if (has_attr(cls, "__description__")) return cls.attr("__description__");
    if (!PyType_Check(cls.ptr())) return pn::getattr_or(cls, "__doc__", py::none());
    return cls.attr("__dict__").attr("get")("__doc__");
}

void set_schema(py::dict record, py::handle cls) {
    if (has_attr(cls, "schema"))
        record["schema"] = py::module_::import("builtins").attr("format")(cls.attr("schema"), "");
}

void note(py::handle list, py::handle item) {
    if (!pn::contains(list, item)) list.attr("append")(item);
}

// The mapping of one testcase's records, made when missing.
py::object testcase_records(py::handle output, py::handle tname) {
    note(output[py::str("testcases")], tname);
    if (!pn::contains(output, tname)) output[tname] = py::dict();
    return level_of(output, tname, "the testcase ", tname);
}

// What one testcase entry of a harness datafile hands from its `top` record to its token and
// platform records.
struct Testcase {
    py::object name, entry, values, extras;
    py::object path, cls;                 // module path (with its pkg prefix), class name
    py::object extracted, loc, root_dir;  // link prefix, expected module file, library root
};

struct Build {
    py::object self, output, type_;
    // Path of each testcase's `top` record below its library: the link of a platform record
    // that names no file of its own.
    py::dict top_paths;
};

// `file` below the link prefix, or below the library root; a file outside the library is an
// error naming the record (`what`).
template <class What>
py::object library_path(Build &b, const Testcase &t, py::handle file, What what) {
    py::object prefix = b.self.attr("_expand")(t.extracted);
    py::object path = below_library(file, prefix, t.values[py::str("root")]);
    if (!path) outside_library(file, t.values[py::str("root")], what());
    return path;
}

py::str top_name(const Testcase &t) {
    return pn::concat_str({"the top record of the testcase ", py::repr(t.name)});
}

void top_record(Build &b, const Testcase &t, py::handle module, py::handle cls_obj) {
    py::object records = testcase_records(b.output, t.name);
    py::object file = module.attr("__file__");
    py::dict record;
    record["doc"] = class_doc(cls_obj);
    // The file's path below the directory of the library's top-level package: the index names no
    // directory of the building machine, and only the library's own directories can make a
    // testcase a contributed one.
    py::object source_old = below_library(file, t.root_dir, t.values[py::str("root")]);
    if (!source_old) outside_library(file, t.values[py::str("root")], top_name(t));
    record["source_old"] = source_old;
    py::list parts(py::str(source_old).attr("split")("/"));
    record["contribute"] = py::bool_(pn::contains(parts, py::str("contrib")));
    py::object rel = library_path(b, t, file, [&] { return top_name(t); });
    b.top_paths[t.name] = rel;
    record["url"] = file_link(t.values[py::str("url")], rel, t.values[py::str("root")]);
    set_schema(record, cls_obj);
    record["source"] = t.entry[py::str("source")];
    records[py::str("top")] = record;
}

// Implementations of the class in sub-directories of its module directory, filed under the
// directory names below the module directory.
// False when the module directory cannot be listed: the testcase then has no further records.
bool token_records(Build &b, Testcase &t) {
    py::object os = G["os"];
    py::list split(py::str(t.path).attr("rsplit")(".", 1));
    if (split.size() != 2)
        pn::raise(PyExc_ValueError, pn::concat_str({"the class path of ", py::repr(t.name),
                                                    " names no package: ", py::repr(t.path)}));
    py::object package = split[0], file_name = split[1];
    py::object module_dir = py::object(py::str(t.loc).attr("rsplit")("/", 1)[py::int_(0)]);
    py::list directories;
    try {
        for (py::handle entry : os.attr("scandir")(module_dir))
            if (pn::truthy(entry.attr("is_dir")())) directories.append(entry.attr("name"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    directories.attr("sort")();
    py::object ignore = b.self.attr("IGNORE_DIR");
    py::str target(file_name + py::str(".py"));
    py::object tokens_list = b.output[py::str("tokens")];
    for (py::handle directory : directories) {
        if (pn::contains(ignore, directory)) continue;
        py::object full_path = module_dir + py::str("/") + pn::borrow(directory);
        py::object walk = os.attr("walk")(full_path);
        for (py::handle step : walk) {
            py::object dirname = step[py::int_(0)], subdirs = step[py::int_(1)], files = step[py::int_(2)];
            subdirs.attr("sort")();
            py::list toks(os.attr("path").attr("relpath")(dirname, module_dir).attr("split")(os.attr("sep")));
            bool ignored = false;
            for (py::handle tok : toks) ignored = ignored || pn::contains(ignore, tok);
            if (ignored) {
                subdirs.attr("clear")();
                continue;
            }
            py::object new_path = package + py::str(".") + py::str(".").attr("join")(toks);
            for (py::handle file : py::module_::import("builtins").attr("sorted")(files)) {
                if (!pn::equal(file, target)) continue;
                py::object module = import_module(new_path + py::str(".") + file_name);
                py::object cls_obj = pn::getattr_or(module, t.cls, py::none());
                if (!pn::truthy(cls_obj)) continue;
                py::object records = testcase_records(b.output, t.name);
                py::dict info;
                info["doc"] = class_doc(cls_obj);
                info["source"] = t.entry[py::str("source")];
                set_schema(info, cls_obj);
                py::object rel = library_path(b, t, module.attr("__file__"), [&] {
                    return pn::concat_str({"the ", py::str("/").attr("join")(toks),
                                           " record of the testcase ", py::repr(t.name)});
                });
                if (pn::equal(t.values[py::str("mod_name")], py::str("parser")))
                    rel = rel.attr("replace")("parser/", "", 1);
                info["url"] = file_link(t.values[py::str("url")], rel, t.values[py::str("root")]);
                info["groups"] = py::list();

                py::object level = records, hold = records;
                for (py::handle token : toks) {
                    if (!pn::contains(level, token)) level[token] = py::dict();
                    hold = level;
                    level = level_of(level, token, "the record of ", t.name);
                    note(tokens_list, token);
                }
                hold[toks[toks.size() - 1]] = info;
            }
        }
    }
    return true;
}

void platform_records(Build &b, const Testcase &t) {
    bool verifications = pn::equal(b.type_, py::str("verifications"));
    for (py::handle item : py::list(t.extras.attr("items")())) {
        py::object extra = item[py::int_(0)], extra_values = item[py::int_(1)];
        if (!pn::contains(extra_values, t.name)) continue;
        if (verifications && !pn::contains(b.output, t.name))
            pn::raise(PyExc_Exception,
                      pn::concat_str({"\n  The class used for '", t.name,
                                      "' does not exist.\n  Most likely scenario is it was renamed "
                                      "without updating the verification_datafiles."}));
        py::object entry = extra_values[t.name];
        py::object records = b.output[t.name];
        if (pn::contains(records, extra)) {
            py::object record = records[extra];
            record.attr("update")(entry);
            if (!pn::contains(record, py::str("groups"))) record[py::str("groups")] = py::list();
            continue;
        }
        if (verifications)
            pn::raise(PyExc_Exception,
                      pn::concat_str({"\n  The ", extra, " verification_datafile cannot have '", t.name,
                                      "'.\n  Details: The parser used by '", t.name, "' does not exist for ",
                                      extra, "\n"}));
        py::dict record;
        record["doc"] = py::str("");
        record["source"] = records[py::str("top")][py::str("source")];
        record.attr("update")(entry);
        if (!pn::contains(record, py::str("groups"))) record["groups"] = py::list();
        record["contribute"] = py::bool_(pn::contains(record["source"], py::str("contrib")));
        py::object rel;
        if (pn::contains(record, py::str("source_old"))) {
            // A path of the entry's own: below the link prefix; a relative path as it is given (it
            // names the file below the repository's root); an absolute path elsewhere below the
            // library root, and outside the library an error.
            py::str own = pn::as_str(record["source_old"], pn::concat_str({"the source_old of the ", extra,
                                                                            " record of the testcase ",
                                                                            py::repr(t.name)}));
            if (pn::contains(own, t.extracted))
                rel = own.attr("replace")(t.extracted, "");
            else if (!pn::truthy(G["os"].attr("path").attr("isabs")(own)))
                rel = own;
            else {
                rel = below_library(own, py::str(""), t.values[py::str("root")]);
                if (!rel)
                    outside_library(
                        own, t.values[py::str("root")],
                        pn::concat_str({"the ", extra, " record of the testcase ", py::repr(t.name)}));
            }
        } else
            rel = b.top_paths[t.name];
        py::object url = file_link(t.values[py::str("url")], rel, t.values[py::str("root")]);
        note(b.output[py::str("tokens")], extra);
        record["url"] = url;
        records[extra] = record;
    }
}

void one_testcase(Build &b, Testcase &t) {
    if (!pn::is_instance(t.entry, G["Mapping"]) || !pn::contains(t.entry, py::str("source"))) {
        logger.info("'%s' is missing 'source'", t.name);
        return;
    }
    py::object source = t.entry[py::str("source")];
    py::object class_entry = source;
    if (pn::equal(source[py::str("class")], py::str(TEMPLATE_CLASS)) && pn::contains(t.entry, py::str("cmd")))
        class_entry = t.entry[py::str("cmd")];
    if (!pn::contains(class_entry, py::str("class"))) return;
    // The testcase's dotted path is `pkg` (when given) and `class` joined, as the harness reads it:
    // a `pkg` naming the module itself and a bare class name are the same path as a package and
    // "module.Class".
    py::object full = class_entry[py::str("class")];
    if (pn::contains(class_entry, py::str("pkg")))
        full = py::str("{}.{}").attr("format")(class_entry[py::str("pkg")], full);
    py::list split(py::str(full).attr("rsplit")(".", 1));
    if (split.size() != 2)
        pn::raise(PyExc_ValueError, pn::concat_str({"the class of ", py::repr(t.name),
                                                    " is no dotted path: ", py::repr(full)}));
    t.path = split[0];
    t.cls = split[1];
    if (pn::contains(py::make_tuple("tokens", "testcases"), t.name))
        pn::raise(PyExc_ValueError,
                  pn::concat_str({"a testcase cannot be named ", py::repr(t.name),
                                  ": the index keeps its own ", py::repr(t.name), " list"}));

    py::object root = t.values[py::str("root")];
    py::str module_loc(first_path(import_module(root)));
    t.root_dir = root_dir_of(root);
    t.extracted = module_loc.attr("partition")(t.values[py::str("mod_name")])[py::int_(0)];
    t.loc = py::str("{}/{}.py").attr("format")(t.root_dir, py::str(t.path).attr("replace")(".", "/"));
    if (pn::truthy(G["os"].attr("path").attr("isfile")(t.loc))) {
        py::object module = import_module(t.path);
        py::object cls_obj = pn::getattr_or(module, t.cls, py::none());
        if (pn::truthy(cls_obj)) top_record(b, t, module, cls_obj);
    }
    if (token_records(b, t)) platform_records(b, t);
}

py::object MakeTriggersVerifications_make(pn::Call &c) {
    Build b;
    b.self = pn::borrow(c.self());
    b.output = b.self.attr("output");
    b.type_ = b.self.attr("type_");
    py::object datafile = b.self.attr("datafile");
    py::str key("root_directories");
    if (!has_root_directories(datafile)) return py::none();
    py::object mode = b.self.attr("mode");
    for (py::handle item : py::list(datafile[key].attr("items")())) {
        py::object name = item[py::int_(0)], values = item[py::int_(1)];
        learning(name);
        if (!pn::contains(values, py::str("yaml"))) continue;
        py::object content = load_yaml(G["datafile"](mode, values[py::str("yaml")]));
        py::dict extras;
        if (pn::contains(values, py::str("extra_yamls")))
            for (py::handle extra : py::list(values[py::str("extra_yamls")]))
                extras[extra] = load_yaml(G["datafile"](mode, extra));
        if (!pn::is_instance(content, G["Mapping"]))
            pn::raise(
                PyExc_TypeError,
                pn::concat_str({"the ", mode, " datafile ", py::repr(values[py::str("yaml")]),
                                " must hold a mapping of testcases, not ", pn::type_name(content).c_str()}));
        for (py::handle entry : py::list(content.attr("items")())) {
            Testcase t;
            t.name = entry[py::int_(0)];
            t.entry = entry[py::int_(1)];
            t.values = values;
            t.extras = extras;
            one_testcase(b, t);
        }
    }
    return py::none();
}

py::object MakeTriggersVerifications_expand(pn::Call &c) { return expand(c); }

}  // namespace

void register_MakeTriggersVerifications(py::module_ m) {
    pn::ClassBuilder b(m, "MakeTriggersVerifications");
    b.doc(
         "Builds the trigger or the verification index: every testcase of the harness datafiles "
         "of the plug-in libraries, with its class's documentation, source link and schema, its "
         "implementations per token, and its platform entries.")
        .attr("CONTEXTS", texts({"cli", "yang", "xml", "rest"}))
        .attr("IGNORE_DIR", texts({".git", "__pycache__", "tests"}))
        .attr("IGNORE_FILE", texts({"__init__.py"}))
        .def("__init__", "(self, datafile, type_)", MakeTriggersVerifications_init)
        .def_static("_find_diff", "(l1, l2)", MakeTriggersVerifications_find_diff,
                    "Difference between list1 and list2")
        .def("_expand", "(self, name)", MakeTriggersVerifications_expand,
             "`name` with every \"$env(VIRTUAL_ENV)\" replaced by the environment path.")
        .def("make", "(self)", MakeTriggersVerifications_make,
             "Index every testcase of the datafile's libraries into `output`.");
    b.finish();
}

}  // namespace pelorin::json::indexwrite
