// pelorin.json.indexwrite: the API, clean-stage and ops builders.
//
// They walk a plug-in package's directory tree in which a sub-directory is a token only when its
// package declares the module variable `__abstract_token`, and record what every module defines:
// public functions filed by function name (`MakeApis`; `MakeClean` only for stages.stages), or
// public classes filed by module stem with the record on every level of the token path (`MakeOps`).
// `MakeApis` and `MakeOps` are twins, not base and subclass.
#include <pelorin/native/native.hpp>

#include "indexwrite.hpp"

namespace pelorin::json::indexwrite {

namespace {

// Raises ValueError and never returns, so callers go on as if the check had passed. The message
// names the member, its module, the token path and, in `what`, the two things that want the same
// key.
[[noreturn]] void clash(py::handle name, py::handle mod, py::handle tokens, const py::str &what) {
    pn::raise(PyExc_ValueError,
              pn::concat_str({"cannot record ", py::repr(name), " of module ", mod.attr(PN_STR("__name__")),
                              " under the tokens ", tokens, ": ", what}));
}

// The level of `token` below `level`, made when missing, the token listed in the output; a
// non-mapping there is a clash of the record of `name`.
py::object token_level(py::handle output, py::handle level, py::handle token, py::handle name, py::handle mod,
                       py::handle tokens) {
    // A missing level starts as an empty mapping and an existing one is kept, so records whose
    // paths share leading tokens end up in the same branch.
    if (!pn::contains(level, token)) level[token] = py::dict();
    py::object listed = output[PN_STR("tokens")];
    // The list under "tokens" is shared by the whole output, so each token goes in once, in the
    // order first met, however many records use it.
    if (!pn::contains(listed, token)) listed.attr(PN_STR("append"))(token);
    py::object next = level[token];
    // A level holds record fields and deeper tokens side by side. With a record already at this
    // level, a token called "uid" would find that record's text here, and descending into it is
    // impossible.
    if (!PyDict_Check(next.ptr()))
        clash(name, mod, tokens, pn::concat_str({"the token '", token, "' is also a record field"}));
    return next;
}

// The members of `mod` that it defines itself and that are public, by name.
template <class Body>
void each_own_member(py::handle mod, const char *test, Body body) {
    // `test` is the name of an `inspect` predicate, "isfunction" or "isclass" here. `getmembers`
    // sorts by name, so `body` runs in name order and the index does not depend on the order of
    // definitions.
    py::object inspect = G["inspect"];
    py::object is_kind = inspect.attr(test);
    py::object mod_name = mod.attr(PN_STR("__name__"));
    py::str underscore("_");
    for (py::handle member : inspect.attr(PN_STR("getmembers"))(mod)) {
        py::object name = member[py::int_(0)], value = member[py::int_(1)];
        if (starts_with(name, underscore)) continue;
        if (!pn::truthy(is_kind(value))) continue;
        // Imported members carry the name of the module that defined them, so they are left to
        // that module's own visit. A member without `__module__` compares as None and is passed
        // over too.
        if (!pn::getattr_or(value, "__module__", py::none()).equal(mod_name)) continue;
        body(name, value);
    }
}

// A class's own docstring (a base class's is not taken).
py::object own_doc(py::handle cls) {
    py::object d = cls.attr(PN_STR("__dict__"));
    return d.attr(PN_STR("get"))("__doc__");
}

// Shared by MakeApis and MakeClean: `clean` files only stages.stages, without `package` and
// without summary lines.
py::object find_functions(pn::Call &c, bool clean) {
    py::handle self = c.self();
    py::handle mod = c["mod"];
    // Held as an object of its own because the lambda below may rebind it to the default list; the
    // caller's list stays as it was.
    py::object tokens = pn::borrow(c["tokens"]);
    py::object abs_mod_name = self.attr(PN_STR("_get_mod_name"))(mod);
    // The compared name has already lost its token packages, so a stages.stages module below a
    // token directory matches as well. Any other module leaves here before the output is touched.
    if (clean && !abs_mod_name.equal(py::str("stages.stages"))) return py::none();
    py::object output = self.attr(PN_STR("output"));
    py::str extend_key("extend_info");
    static const char *const FIELDS[] = {"module_name", "package", "doc", "uid", "url"};

    each_own_member(mod, "isfunction", [&](py::object name, py::object value) {
        // Function names are top-level keys of the output, next to the builder's own entries such
        // as "tokens". A function called `tokens` would therefore find a list here instead of a
        // mapping, which the check below turns into a clash.
        if (!pn::contains(output, name)) output[name] = py::dict();
        py::object level = output[name];
        if (!PyDict_Check(level.ptr()))
            clash(name, mod, tokens,
                  pn::concat_str({"the index keeps its own '", name, "' under that name"}));
        // The lambda captures `tokens` by reference, so the first function sets the default and
        // the module's later functions file under "com" too.
        if (!pn::truthy(tokens)) tokens = texts({"com"});
        // Only the deepest level receives the record: for tokens ["a", "b"] the fields go to
        // output[name]["a"]["b"], and the level of "a" merely leads there.
        for (py::handle token : tokens) level = token_level(output, level, token, name, mod, tokens);
        // The reverse of the check in `token_level`: a mapping under a field name is a token
        // branch, which the assignments below would overwrite. All fields are tested before the
        // first is written, so a clash leaves no half-written record.
        for (const char *field : FIELDS)
            if (pn::contains(level, py::str(field)) && PyDict_Check(py::object(level[field]).ptr()))
                clash(name, mod, tokens, pn::concat_str({"the record field '", field, "' is also a token"}));

        level["module_name"] = abs_mod_name;
        if (!clean) level["package"] = self.attr(PN_STR("package"));
        level["doc"] = pn::getattr_or(value, "__doc__", py::none());
        level["uid"] = name;
        level["url"] = module_link(self, mod, "pelorinlibs", source_line(value), name);
        // Summary lines are collected only when the output already has an "extend_info" entry;
        // nothing here creates one.
        if (!clean && pn::contains(output, extend_key)) {
            py::object text = py::str("api name: '{}', tokens {}, module name: {}")
                                  .attr(PN_STR("format"))(name, tokens, abs_mod_name);
            output[extend_key].attr(PN_STR("append"))(text);
        }
    });
    return py::none();
}

py::object MakeApis_find_functions(pn::Call &c) { return find_functions(c, false); }
py::object MakeClean_find_functions(pn::Call &c) { return find_functions(c, true); }

// Imports the module file `item` and hands it to `method`.
py::object add_module(pn::Call &c, const char *method) {
    py::handle self = c.self();
    // The method is looked up on the instance, so an override takes effect: MakeClean inherits
    // `_add_functions` yet reaches its own `_find_functions` through this call.
    self.attr(method)(import_item(self, c["item"]), c["tokens"]);
    return py::none();
}

py::object MakeApis_add_functions(pn::Call &c) { return add_module(c, "_find_functions"); }
py::object MakeOps_add_ops(pn::Call &c) { return add_module(c, "_find_ops"); }

// A sub-directory is a token only when its package declares one.
py::object MakeApis_recursive_find(pn::Call &c) {
    return walk_tree(c, "_add_functions", " while walking a plug-in library", false);
}
py::object MakeOps_recursive_find(pn::Call &c) {
    return walk_tree(c, "_add_ops", " while walking a plug-in library", false);
}

py::object make(pn::Call &c, bool with_package) {
    // A datafile without root directories gives an empty mapping as the return value. After a real
    // walk the result is None, and the records are in `output`.
    if (!walk_roots(c, with_package)) return py::dict();
    return py::none();
}

py::object MakeApis_make(pn::Call &c) { return make(c, true); }
py::object MakeOps_make(pn::Call &c) { return make(c, false); }

// The record of a module's classes, written on every level of its token path.
py::object MakeOps_find_ops(pn::Call &c) {
    py::handle self = c.self();
    py::handle mod = c["mod"], tokens = c["tokens"];
    py::object output = self.attr(PN_STR("output"));
    // The last dotted part of the module name is the top-level key: "lib.ops.a.vlan" files under
    // "vlan", and a name without a dot is used whole.
    py::object stem = py::str(mod.attr(PN_STR("__name__"))).attr(PN_STR("rsplit"))(".", 1)[py::int_(-1)];
    // Stays null until the first class that gets past the mapping check, so a module without
    // public classes of its own never causes the package imports of `_get_mod_name`.
    py::object abs_mod_name;
    each_own_member(mod, "isclass", [&](py::object name, py::object value) {
        if (!pn::contains(output, stem)) output[stem] = py::dict();
        py::object level = output[stem];
        if (!PyDict_Check(level.ptr())) {
            // Without tokens the loop below writes no record, so a stem that meets one of the
            // index's own entries does no harm and the class is skipped. With tokens it is a
            // clash.
            if (!pn::truthy(tokens)) return;
            clash(name, mod, tokens,
                  pn::concat_str({"the index keeps its own '", stem, "' under the module's stem"}));
        }
        if (!abs_mod_name) abs_mod_name = self.attr(PN_STR("_get_mod_name"))(mod);
        // Unlike the functions index, each level on the way down gets the full record: tokens
        // ["a", "b"] fill both output[stem]["a"] and output[stem]["a"]["b"]. Fields already on a
        // level are replaced.
        for (py::handle token : tokens) {
            level = token_level(output, level, token, name, mod, tokens);
            level["module_name"] = abs_mod_name;
            level["doc"] = own_doc(value);
            level["uid"] = name.attr(PN_STR("lower"))();
            level["class_name"] = name;
            level["url"] = module_link(self, mod, "pelorinlibs", source_line(value), name);
        }
    });
    return py::none();
}

py::object get_mod_name(pn::Call &c) {
    py::handle self = c.self();
    py::object root = self.attr(PN_STR("root"))[PN_STR("root")];
    // With root "lib.ops" and module "lib.ops.a.vlan.vlan", the rest is ".a.vlan.vlan" and the
    // parts are "", "a", "vlan", "vlan". If only package "a" declares a token, the kept parts join
    // to ".vlan.vlan" and the result is "vlan.vlan".
    py::str rest(strip_prefix(c["mod"].attr(PN_STR("__name__")), root));
    py::list parts(rest.attr(PN_STR("split"))("."));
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
        // Each part is judged by the package at its full path, dropped tokens included, because
        // the import needs the real dotted name and not the shortened one.
        py::list upto;
        for (size_t j = 0; j <= i; ++j) upto.append(parts[j]);
        py::object package = import_module(root + dot.attr(PN_STR("join"))(upto));
        if (!pn::hasattr(package, "__abstract_token")) kept.append(part);
    }
    py::str joined(dot.attr(PN_STR("join"))(kept));
    // Drops the leading dot that the kept empty part produces. For the root package itself the
    // joined text is empty, and the slice stays empty.
    return joined[py::slice(1, py::len(joined), 1)];
}

py::object is_abstract_dir(pn::Call &c) {
    py::handle self = c.self();
    // With `module_loc` "/x/ops", the directory "/x/ops/a/b" becomes ".a.b", a relative name
    // resolved against the root package. The test imports that package, so its `__init__` code
    // runs.
    py::object rel =
        strip_prefix(c["dir"], self.attr(PN_STR("module_loc"))).attr(PN_STR("replace"))("/", ".");
    py::object package = import_relative(rel, self.attr(PN_STR("root"))[PN_STR("root")]);
    // Only the presence of the variable counts, not its value. `get_mod_name` applies the same
    // test, which keeps the token path and the shortened module name in step.
    return py::bool_(pn::hasattr(package, "__abstract_token"));
}

// The classes' bodies: what they share, under each class's own name.
py::object MakeApis_init(pn::Call &c) { return init_from_datafile(c); }
py::object MakeApis_expand(pn::Call &c) { return expand(c); }
py::object MakeApis_get_mod_name(pn::Call &c) { return get_mod_name(c); }
py::object MakeApis_is_abstract_dir(pn::Call &c) { return is_abstract_dir(c); }

py::object MakeClean_init(pn::Call &c) {
    // Arguments pass through unchanged to the next `__init__` after MakeClean in the instance's
    // method order, so the base class alone decides what they mean.
    return pn::call(pn::super(G["MakeClean"], c.self()).attr(PN_STR("__init__")), c["args"], c["kwargs"]);
}

py::object MakeOps_init(pn::Call &c) { return init_from_datafile(c); }
py::object MakeOps_expand(pn::Call &c) { return expand(c); }
py::object MakeOps_get_mod_name(pn::Call &c) { return get_mod_name(c); }
py::object MakeOps_is_abstract_dir(pn::Call &c) { return is_abstract_dir(c); }

}  // namespace

void register_MakeApis(py::module_ m) {
    pn::ClassBuilder b(m, "MakeApis");
    b.doc(
         "Builds the API index: every public function of the API libraries that the build "
         "datafile names, filed by name and by the tokens of the token packages around it.")
        .attr("IGNORE_DIR", texts({".git", "__pycache__", "template", "tests"}))
        .attr("IGNORE_FILE", texts({"__init__.py", "base.py", "common.py"}))
        .def("__init__", "(self, datafile)", MakeApis_init)
        .def("_expand", "(self, name)", MakeApis_expand,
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

void register_MakeClean(py::module_ m) {
    // The base class is fetched while this runs, so MakeApis has to be registered first. The tree
    // walk, the ignore lists, the name shortening and `make` are all inherited; only the filing of
    // functions differs.
    pn::ClassBuilder b(m, "MakeClean", py::make_tuple(G["MakeApis"]));
    b.doc(
         "Builds the clean-stage index: the public functions of the modules stages.stages of the "
         "clean libraries that the build datafile names.")
        .def("__init__", "(self, *args, **kwargs)", MakeClean_init)
        .def("_find_functions", "(self, mod, tokens)", MakeClean_find_functions,
             "Record the public functions of the module stages.stages under `tokens`.");
    b.finish();
}

void register_MakeOps(py::module_ m) {
    // Built without a base class, so a change to a MakeApis method or ignore list does not reach
    // MakeOps. What they have in common lies in the functions that both sets of wrappers call.
    pn::ClassBuilder b(m, "MakeOps");
    b.doc(
         "Builds the ops index: the public classes of the ops libraries that the build datafile "
         "names, filed by module stem and by the tokens of the token packages around them.")
        .attr("IGNORE_DIR", texts({".git", "__pycache__", "template", "tests", "utils"}))
        .attr("IGNORE_FILE", texts({"__init__.py", "base.py", "common.py"}))
        .def("__init__", "(self, datafile)", MakeOps_init)
        .def("_expand", "(self, name)", MakeOps_expand,
             "`name` with every \"$env(VIRTUAL_ENV)\" replaced by the environment path.")
        .def("_find_ops", "(self, mod, tokens)", MakeOps_find_ops,
             "Record the public classes that `mod` defines on every level of `tokens`.")
        .def("_get_mod_name", "(self, mod)", MakeOps_get_mod_name,
             "The module's dotted name below the root package, less its token packages.")
        .def("_add_ops", "(self, item, tokens)", MakeOps_add_ops,
             "Import the module file `item` and record its classes under `tokens`.")
        .def("_is_abstract_dir", "(self, dir)", MakeOps_is_abstract_dir,
             "True when the directory's package declares an abstraction token.")
        .def("_recursive_find", "(self, item, token)", MakeOps_recursive_find,
             "Walk the directory `item`, whose token list is `token`.")
        .def("make", "(self)", MakeOps_make, "Walk every root directory of the datafile into `output`.");
    b.finish();
}

}  // namespace pelorin::json::indexwrite
