// pelorin.json.indexwrite: the index builders of the plug-in libraries (parsers, APIs, ops, clean
// stages, feature models, triggers, verifications) and the driver that runs each builder in a
// worker process of its own and writes its `output` as a JSON index file.
//
// This unit: module init, the helpers the builders share, the environment path, the worker and
// the entry functions. The builders are in indexwrite.{libs,parsers,harness}.cpp (indexwrite.hpp).
#include <pelorin/native/native.hpp>

#include "indexwrite.hpp"

#include <pelorin/native/files.hpp>
#include <pelorin/native/lazy.hpp>

namespace pelorin::json::indexwrite {

pn::Globals G;
pn::Logger logger("pelorin.json.indexwrite");

namespace {
constexpr const char *ENV_MARKER = "$env(VIRTUAL_ENV)";
}

bool starts_with(py::handle text, py::handle prefix) {
    return pn::truthy(text.attr(PN_STR("startswith"))(prefix));
}

py::object strip_prefix(py::handle text, py::handle prefix) {
    py::str t(text), p(prefix);
    if (py::len(p) != 0 && starts_with(t, p)) return t[py::slice(py::len(p), py::len(t), 1)];
    return t.attr(PN_STR("replace"))(p, "");
}

namespace {

// The error of an import, kept as it is, tells which plug-in module the build was importing: the
// error of a module's own top-level code would not say.
[[noreturn]] void rethrow_naming(py::error_already_set &e, py::handle name) {
    if (pn::is_exception(e) && pn::hasattr(e.value(), "add_note"))
        e.value().attr(PN_STR("add_note"))(
            py::str("while importing the plug-in module '{}' for the index").attr(PN_STR("format"))(name));
    throw;
}

}  // namespace

py::object import_module(py::handle name) {
    try {
        return G["importlib"].attr(PN_STR("import_module"))(name);
    } catch (py::error_already_set &e) {
        rethrow_naming(e, name);
    }
}

py::object import_relative(py::handle name, py::handle package) {
    py::dict kw;
    kw["package"] = package;
    try {
        return G["importlib"].attr(PN_STR("import_module"))(name, **kw);
    } catch (py::error_already_set &e) {
        rethrow_naming(e, py::str(package) + py::str(name));
    }
}

py::object first_path(py::handle package) { return package.attr(PN_STR("__path__"))[py::int_(0)]; }

py::object fresh_list(py::handle items) { return pn::steal(PySequence_List(items.ptr())); }

namespace {

// The entries of the directory `item` (os.scandir's) by name, and their names in sorted order: for
// the entries of one directory, the order of their paths.
py::dict directory_entries(py::handle item) {
    py::dict found;
    py::object listing = G["os"].attr(PN_STR("scandir"))(item);
    then_close(listing, [&] {
        for (py::handle entry : listing) found[entry.attr(PN_STR("name"))] = entry;
    });
    return found;
}

py::list sorted_names(py::handle entries) {
    py::list names = pn::steal(PyDict_Keys(entries.ptr()));
    names.attr(PN_STR("sort"))();
    return names;
}

}  // namespace

py::list texts(std::initializer_list<const char *> items) {
    py::list l;
    for (const char *s : items) l.append(s);
    return l;
}

py::object load_yaml(py::handle path) {
    // read as every YAML file is: a regular file, within the limits of size, nesting and aliases
    return py::module_::import("olvane.utils.yaml").attr(PN_STR("load_file"))(path, "Datafile");
}

py::object root_dir_of(py::handle root) {
    py::str loc(first_path(import_module(root)));
    py::str rel(py::str(root).attr(PN_STR("replace"))(".", "/"));
    if (pn::truthy(loc.attr(PN_STR("endswith"))(rel)))
        return loc[py::slice(0, py::len(loc) - py::len(rel), 1)];
    return loc.attr(PN_STR("partition"))(rel)[py::int_(0)];
}

namespace {

// `file` less `prefix` when it starts with it (a non-empty prefix); null otherwise.
py::object after(py::handle file, py::handle prefix) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(prefix.ptr());
    if (length == 0 || PyUnicode_Tailmatch(file.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1) != 1)
        return py::object();
    return pn::steal(PyUnicode_Substring(file.ptr(), length, PyUnicode_GET_LENGTH(file.ptr())));
}

// The directory that holds the library's top-level package, and that package's own directory.
std::pair<py::object, py::object> library_dirs(py::handle root) {
    py::str top(root_dir_of(root));
    py::str package(top + py::str(root).attr(PN_STR("split"))(".", 1)[py::int_(0)] + py::str("/"));
    return {top, package};
}

py::object below_library(py::handle file, py::handle base, const std::pair<py::object, py::object> &dirs) {
    py::str f(file), b(base);
    if (py::object rest = after(f, b)) return rest;
    if (!after(f, dirs.second)) return py::object();
    return after(f, dirs.first);
}

}  // namespace

py::object below_library(py::handle file, py::handle base, py::handle root) {
    return below_library(file, base, library_dirs(root));
}

void outside_library(py::handle file, py::handle root, const py::str &what) {
    py::str top(root_dir_of(root));
    pn::raise(PyExc_ValueError,
              pn::concat_str({"cannot link ", what, ": its source file ", py::repr(file),
                              " is outside the library ", py::repr(root), " (below ", py::repr(top), ")"}));
}

// What one walk has learnt of the source files of the modules it imported.
//
// The source inspection (inspect.findsource) reads a file's lines again for every definition it
// is asked about, and for a class parses the whole module again; a walk asks about every class
// and function of thousands of modules. Per file (the inspection's own file name of a
// definition), a walk keeps the lines and, once a class is asked about, the first line of every
// class statement by qualified name, read in one pass over the file's text; and per module file,
// the path its links carry.
struct SourceFile {
    bool lines_read = false;
    py::object lines;  // the inspection's lines, None when it finds none
    bool classes_read = false;
    ClassLines classes;
};

struct WalkCache {
    std::unordered_map<std::string, SourceFile> files;  // by file name (UTF-8)
    py::dict paths;  // (module file, root, checkout) -> path in a link
    py::dict prefixes;  // (root, checkout) -> (checkout directory, library directories)
    py::object definition;  // the inspection's pattern of a function's first line
};

namespace {

thread_local WalkCache *current_walk = nullptr;

// The walk's record of the file `file`; null for a name that is no text of UTF-8 (the
// inspection is then asked itself).
SourceFile *source_file(WalkCache &w, py::handle file) {
    if (!PyUnicode_Check(file.ptr())) return nullptr;
    Py_ssize_t size = 0;
    const char *name = PyUnicode_AsUTF8AndSize(file.ptr(), &size);
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    return &w.files[std::string(name, static_cast<size_t>(size))];
}

// The lines of the source file as the inspection reads them for `obj`; None when it would find
// none (the inspection is then asked itself, and raises its own error).
py::object file_lines(SourceFile &entry, py::handle obj) {
    if (entry.lines_read) return entry.lines;
    py::object lines = py::none();
    try {
        py::object inspect = G["inspect"], linecache = G["linecache"];
        py::object source = inspect.attr(PN_STR("getsourcefile"))(obj);
        if (pn::truthy(source)) {
            linecache.attr(PN_STR("checkcache"))(source);
            py::object module = inspect.attr(PN_STR("getmodule"))(obj, source);
            py::object found = pn::truthy(module) ? linecache.attr(PN_STR("getlines"))(
                                                        source, module.attr(PN_STR("__dict__")))
                                                  : linecache.attr(PN_STR("getlines"))(source);
            if (PyList_Check(found.ptr()) && pn::truthy(found)) lines = found;
        }
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
    entry.lines = lines;
    entry.lines_read = true;
    return lines;
}

// Whether the inspection reads the module file `file` from the disk as it is: a source file
// (".py") that its line cache does not hold. The inspection then reads the file's text itself.
bool read_from_disk(py::handle file) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(file.ptr());
    if (length < 4 || PyUnicode_Tailmatch(file.ptr(), PN_STR(".py").ptr(), 0, length, 1) != 1) return false;
    py::object cache = pn::getattr_opt(G["linecache"], "cache");
    if (!cache || !PyDict_Check(cache.ptr())) return false;
    int held = PyDict_Contains(cache.ptr(), file.ptr());
    if (held < 0) throw py::error_already_set();
    return held == 0;
}

// The first line of every class statement of the module file `file`, by qualified name.
const ClassLines &class_lines(SourceFile &entry, py::handle file, py::handle cls) {
    if (entry.classes_read) return entry.classes;
    entry.classes_read = true;
    std::string text;
    if (read_from_disk(file) && read_utf8_source(py::str(file).cast<std::string>(), text)) {
        scan_class_lines(text, entry.classes);
        return entry.classes;
    }
    py::object lines = file_lines(entry, cls);
    if (lines.is_none()) return entry.classes;
    try {
        py::object joined = py::str("").attr(PN_STR("join"))(lines);
        Py_ssize_t size = 0;
        const char *utf8 =
            PyUnicode_Check(joined.ptr()) ? PyUnicode_AsUTF8AndSize(joined.ptr(), &size) : nullptr;
        if (utf8) scan_class_lines(std::string_view(utf8, static_cast<size_t>(size)), entry.classes);
        else if (PyErr_Occurred()) throw py::error_already_set();
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;  // the inspection raises its own error for it
    }
    return entry.classes;
}

// The line of the class `cls`, null when the walk's tables do not have it.
py::object class_line(WalkCache &w, py::handle cls) {
    py::object module =
        G["sys"].attr(PN_STR("modules")).attr(PN_STR("get"))(pn::getattr_or(cls, "__module__", py::none()));
    if (module.is_none()) return py::object();
    py::object file = pn::getattr_opt(module, "__file__");
    if (!file || !PyUnicode_Check(file.ptr())) return py::object();
    SourceFile *entry = source_file(w, file);
    if (!entry) return py::object();
    const ClassLines &table = class_lines(*entry, file, cls);
    py::object qualname = pn::getattr_opt(cls, "__qualname__");
    if (!qualname || !PyUnicode_Check(qualname.ptr())) return py::object();
    Py_ssize_t size = 0;
    const char *name = PyUnicode_AsUTF8AndSize(qualname.ptr(), &size);
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    auto found = table.find(std::string(name, static_cast<size_t>(size)));
    if (found == table.end()) return py::object();
    return py::int_(found->second);
}

// The line of the function `fn`: its code's first line, or the nearest line above it that starts
// a definition (the inspection's own rule), null when the walk's tables do not have it.
py::object function_line(WalkCache &w, py::handle fn) {
    py::object code = pn::borrow(PyFunction_GET_CODE(fn.ptr()));
    py::object file = code.attr(PN_STR("co_filename"));
    SourceFile *entry = source_file(w, file);
    if (!entry) return py::object();
    py::object found = file_lines(*entry, fn);
    if (found.is_none()) return py::object();
    py::list lines(found);
    Py_ssize_t index = code.attr(PN_STR("co_firstlineno")).cast<Py_ssize_t>() - 1;
    if (!w.definition) w.definition = G["re"].attr(PN_STR("compile"))(
        R"(^(\s*def\s)|(\s*async\s+def\s)|(.*(?<!\w)lambda(:|\s))|^(\s*@))");
    while (index > 0) {
        if (index >= static_cast<Py_ssize_t>(lines.size())) return py::object();
        if (pn::truthy(w.definition.attr(PN_STR("match"))(lines[index]))) break;
        --index;
    }
    return py::int_(index + 1);
}

}  // namespace

WalkScope::WalkScope(bool join) : previous_(current_walk) {
    if (join && previous_) return;
    cache_ = new WalkCache();
    current_walk = cache_;
}

WalkScope::~WalkScope() {
    if (!cache_) return;
    current_walk = previous_;
    delete cache_;
}

namespace {

// The source path of a module file in a line link: below <environment>/pypi/<checkout>/, else
// below the directory of the library's top-level package; outside both an error naming `record`.
py::object checkout_path(py::handle file, const char *checkout, py::handle root, py::handle record) {
    WalkCache *w = current_walk;
    py::object key;
    if (w) {
        key = py::make_tuple(file, root, checkout);
        PyObject *known = PyDict_GetItemWithError(w->paths.ptr(), key.ptr());
        if (known) return pn::borrow(known);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    auto where = [&] {
        py::object prefix =
            G["os"].attr(PN_STR("path")).attr(PN_STR("join"))(G["get_environment_path"](), "pypi", checkout);
        auto dirs = library_dirs(root);
        return py::make_tuple(prefix + py::str("/"), dirs.first, dirs.second);
    };
    py::tuple places;
    if (w) {
        py::object at = py::make_tuple(root, checkout);
        PyObject *known = PyDict_GetItemWithError(w->prefixes.ptr(), at.ptr());
        if (!known && PyErr_Occurred()) throw py::error_already_set();
        if (known) {
            places = pn::borrow<py::tuple>(known);
        } else {
            places = where();
            w->prefixes[at] = places;
        }
    } else {
        places = where();
    }
    py::object path = below_library(file, places[0], {py::object(places[1]), py::object(places[2])});
    if (!path) outside_library(file, root, pn::concat_str({"the record ", py::repr(record)}));
    if (w) w->paths[key] = path;
    return path;
}

[[noreturn]] void unsupported_style(py::handle style, py::handle root_name) {
    pn::raise(PyExc_ValueError,
              pn::concat_str({"unsupported source link style ", py::repr(style), " of the root package ",
                              py::repr(root_name), " (the styles are 'bitbucket' and 'github')"}));
}

// format(p=p, t=t, l=l) of "{p}{t}<mark>{l}": for texts and an integer of the exact types (what
// the walks pass) their concatenation, written here.
py::object link_text(const char *form, const char *mark, py::handle p, py::handle t, py::handle l) {
    if (PyUnicode_CheckExact(p.ptr()) && PyUnicode_CheckExact(t.ptr()) && PyLong_CheckExact(l.ptr())) {
        py::object number = pn::steal(PyObject_Str(l.ptr()));
        return pn::steal(PyUnicode_FromFormat("%U%U%s%U", p.ptr(), t.ptr(), mark, number.ptr()));
    }
    py::dict kw;
    kw["p"] = p;
    kw["t"] = t;
    kw["l"] = l;
    return py::str(form).attr(PN_STR("format"))(**kw);
}

// "{p}{t}#L{l}" (github) or "{p}{t}#{l}" (bitbucket) from the root entry's `url` settings.
py::object line_link(py::handle root_entry, py::handle path, py::handle line) {
    py::object url = root_entry[PN_STR("url")];
    py::object style = url[PN_STR("style")];
    if (style.equal(PN_STR("bitbucket")))
        return link_text("{p}{t}#{l}", "#", url[PN_STR("link")], path, line);
    if (style.equal(PN_STR("github"))) {
        py::object link = url[PN_STR("link")];
        py::dict branch;
        branch["branch"] = url[PN_STR("branch")];
        return link_text("{p}{t}#L{l}", "#L", link.attr(PN_STR("format"))(**branch), path, line);
    }
    unsupported_style(style, root_entry.attr(PN_STR("get"))("root"));
}

}  // namespace

py::object file_link(py::handle url, py::handle path, py::handle root_name) {
    py::object branch = url[PN_STR("branch")];
    py::object style = url[PN_STR("style")];
    py::dict kw;
    kw["t"] = path;
    if (style.equal(py::str("bitbucket"))) {
        kw["p"] = url[PN_STR("link")];
        kw["b"] = branch;
        return py::str("{p}{t}{b}").attr(PN_STR("format"))(**kw);
    }
    if (style.equal(py::str("github"))) {
        py::dict fill;
        fill["branch"] = branch;
        kw["p"] = url[PN_STR("link")].attr(PN_STR("format"))(**fill);
        return py::str("{p}{t}").attr(PN_STR("format"))(**kw);
    }
    unsupported_style(style, root_name);
}

py::object source_line(py::handle obj) {
    py::object inspect = G["inspect"];
    py::object target = pn::borrow(obj);
    if (pn::hasattr(target, "__wrapped__")) target = inspect.attr(PN_STR("unwrap"))(target);
    if (WalkCache *w = current_walk) {
        py::object line;
        if (PyType_Check(target.ptr()))
            line = class_line(*w, target);
        else if (PyFunction_Check(target.ptr()))
            line = function_line(*w, target);
        if (line) return line;
    }
    return py::object(inspect.attr(PN_STR("findsource"))(target)[py::int_(1)]) + py::int_(1);
}

py::object level_of(py::handle level, py::handle key, const char *what, py::handle named) {
    py::object value = level[key];
    if (!PyDict_Check(value.ptr()))
        pn::raise(PyExc_ValueError,
                  pn::concat_str({"cannot file ", what, py::repr(named), " under the key ", py::repr(key),
                                  ": the index holds its own ", pn::type_name(value).c_str(), " there"}));
    return value;
}

void learning(py::handle name) { logger.info("Learning '%s'", name); }

// ----------------------------------------------------------------------------------------------
// Walks of the plug-in libraries

py::object init_from_datafile(pn::Call &c) {
    py::handle self = c.self();
    self.attr(PN_STR("datafile")) = load_yaml(c["datafile"]);
    py::dict output;
    output["tokens"] = py::list();
    self.attr(PN_STR("output")) = output;
    return py::none();
}

py::object import_item(py::handle self, py::handle item) {
    py::object text = py::str(item).attr(PN_STR("rsplit"))(".", 1)[py::int_(0)];
    py::object rel = strip_prefix(text, self.attr(PN_STR("module_loc"))).attr(PN_STR("replace"))("/", ".");
    return import_module(py::object(self.attr(PN_STR("root"))[PN_STR("root")]) + rel);
}

// Entries in name order, so that an index built on any machine lists its tokens, and keeps the
// record of a place written twice, the same way.
void each_library_entry(py::handle item, py::handle ignore_dir, py::handle ignore_file,
                        const std::function<void(py::handle name, py::object path)> &directory,
                        const std::function<void(py::object path)> &module) {
    py::dict found = directory_entries(item);
    py::list names = sorted_names(found);
    for (py::handle name : names) {
        py::object entry = found[name];
        if (pn::truthy(entry.attr(PN_STR("is_dir"))())) {
            if (pn::contains(ignore_dir, name)) continue;
            directory(name, pn::steal(PyNumber_TrueDivide(item.ptr(), name.ptr())));
        } else if (pn::truthy(entry.attr(PN_STR("is_file"))())) {
            // The suffix ".py": a name ending in it with something before the dot.
            py::str text = pn::as_str(name, "a file name of the directory listing");
            Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
            if (length < 4 || PyUnicode_Tailmatch(text.ptr(), PN_STR(".py").ptr(), 0, length, 1) != 1)
                continue;
            if (pn::contains(ignore_file, name)) continue;
            module(pn::steal(PyNumber_TrueDivide(item.ptr(), name.ptr())));
        }
    }
}

py::object walk_tree(pn::Call &c, const char *add, const char *what, bool every_dir_a_token) {
    pn::RecursionGuard guard(what);
    WalkScope scope(true);
    py::handle self = c.self();
    py::handle item = c["item"], token = c["token"];
    py::object ignore_dir = self.attr(PN_STR("IGNORE_DIR")), ignore_file = self.attr(PN_STR("IGNORE_FILE"));
    each_library_entry(
        item, ignore_dir, ignore_file,
        [&](py::handle name, py::object path) {
            if (every_dir_a_token ||
                pn::truthy(self.attr(PN_STR("_is_abstract_dir"))(path.attr(PN_STR("as_posix"))()))) {
                py::object deeper = fresh_list(token);
                deeper.attr(PN_STR("append"))(name);
                self.attr(PN_STR("_recursive_find"))(path, deeper);
            } else {
                self.attr(PN_STR("_recursive_find"))(path, token);
            }
        },
        [&](py::object path) { self.attr(add)(path, token); });
    return py::none();
}

bool has_root_directories(py::handle datafile) {
    // An empty datafile loads as None: no build of any kind takes it for an empty index.
    if (!pn::is_instance(datafile, G["Mapping"]))
        pn::raise(PyExc_TypeError, "the build datafile must hold a mapping with 'root_directories', not " +
                                       pn::type_name(datafile));
    return pn::contains(datafile, py::str("root_directories"));
}

bool walk_roots(pn::Call &c, bool with_package, bool (*share_out)(py::handle self, py::handle top)) {
    py::handle self = c.self();
    py::object datafile = self.attr(PN_STR("datafile"));
    py::str key("root_directories");
    if (!has_root_directories(datafile)) return false;
    WalkScope scope(false);
    for (py::handle item : py::list(datafile[key].attr(PN_STR("items"))())) {
        py::object name = item[py::int_(0)], entry = item[py::int_(1)];
        learning(name);
        self.attr(PN_STR("root")) = entry;
        if (with_package) self.attr(PN_STR("package")) = entry[PN_STR("root")];
        self.attr(PN_STR("module_loc")) = first_path(import_module(entry[PN_STR("root")]));
        py::object top = G["Path"](self.attr(PN_STR("module_loc")));
        if (share_out && share_out(self, top)) continue;
        self.attr(PN_STR("_recursive_find"))(top, py::list());
    }
    return true;
}

py::object module_link(py::handle self, py::handle mod, const char *checkout, py::handle line,
                       py::handle record) {
    py::object root = self.attr(PN_STR("root"));
    return line_link(
        root, checkout_path(mod.attr(PN_STR("__file__")), checkout, root[PN_STR("root")], record), line);
}

// ----------------------------------------------------------------------------------------------
// Environment path

namespace {

bool is_in_virtual_env() {
    py::object sys = G["sys"];
    if (pn::hasattr(sys, "real_prefix")) return true;
    py::object base = pn::getattr_opt(sys, "base_prefix");
    return base && base.not_equal(sys.attr(PN_STR("prefix")));
}

py::object get_environment_path(pn::Call &) {
    py::object sys = G["sys"];
    if (is_in_virtual_env()) {
        // A virtual environment's interpreter run without activating it has no $VIRTUAL_ENV; its
        // prefix is the environment's directory.
        py::object value = G["os"].attr(PN_STR("environ")).attr(PN_STR("get"))("VIRTUAL_ENV");
        if (!value.is_none()) return value;
    }
    return sys.attr(PN_STR("prefix"));
}

}  // namespace

py::object expand(pn::Call &c) {
    py::handle name = c["name"];
    py::str marker(ENV_MARKER);
    if (!pn::contains(name, marker)) return pn::borrow(name);
    return name.attr(PN_STR("replace"))(marker, G["get_environment_path"]());
}

// ----------------------------------------------------------------------------------------------
// The worker and the entry functions

namespace {

// The `json` module the worker writes like, to tell whether the module's `json` was replaced.
pn::Holder JsonModule;

// The rename of an index reaches the disk too (where the system lets a directory be synced).
void sync_directory(py::handle directory) {
    py::object os = G["os"];
    try {
        py::object fd =
            os.attr(PN_STR("open"))(directory, os.attr(PN_STR("O_RDONLY")) | os.attr(PN_STR("O_DIRECTORY")));
        pn::finally(
            [&] {
                try {
                    os.attr(PN_STR("fsync"))(fd);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_OSError)) throw;
                }
            },
            [&] { os.attr(PN_STR("close"))(fd); });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// A writer holds an exclusive lock on its temporary file until the file is renamed over the
// index; a temporary of ours that nobody holds was left by a writer that was killed (up to a
// whole index in size), and the next build of that index removes it. Only names of the writer's
// own pattern are looked at, a symbolic link never followed, and a failure to sweep never fails
// the build.
void sweep_stale_temporaries(py::handle directory, py::handle name) {
    py::object os = G["os"], fcntl = G["fcntl"];
    py::object pattern = G["re"].attr(PN_STR("compile"))(
        py::str("\\.") + G["re"].attr(PN_STR("escape"))(name) + py::str("\\.[a-z0-9_]{8}\\.tmp\\Z"));
    py::list entries;
    try {
        entries = py::list(os.attr(PN_STR("listdir"))(directory));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    py::object flags =
        os.attr(PN_STR("O_RDONLY")) | os.attr(PN_STR("O_NOFOLLOW")) | os.attr(PN_STR("O_NONBLOCK"));
    for (py::handle entry : entries) {
        if (!PyUnicode_Check(entry.ptr()) || !pn::truthy(pattern.attr(PN_STR("match"))(entry))) continue;
        py::object path = os.attr(PN_STR("path")).attr(PN_STR("join"))(directory, entry);
        py::object fd;
        try {
            fd = os.attr(PN_STR("open"))(path, flags);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            continue;
        }
        pn::finally(
            [&] {
                try {
                    fcntl.attr(PN_STR("flock"))(
                        fd, fcntl.attr(PN_STR("LOCK_EX")) | fcntl.attr(PN_STR("LOCK_NB")));
                    py::object held = os.attr(PN_STR("fstat"))(fd);
                    py::dict nofollow;
                    nofollow["follow_symlinks"] = false;
                    py::object named = os.attr(PN_STR("stat"))(path, **nofollow);
                    // Still the file that was locked, and a plain file.
                    if (pn::truthy(G["stat"].attr(PN_STR("S_ISREG"))(held.attr(PN_STR("st_mode")))) &&
                        pn::equal(held.attr(PN_STR("st_ino")), named.attr(PN_STR("st_ino"))) &&
                        pn::equal(held.attr(PN_STR("st_dev")), named.attr(PN_STR("st_dev"))))
                        os.attr(PN_STR("unlink"))(path);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_OSError)) throw;
                }
            },
            [&] { os.attr(PN_STR("close"))(fd); });
    }
}

// Encodes first and writes through a temporary file renamed into place, so that a failure at any
// step leaves an existing index as it was and never an empty or partial one. The data reaches the
// disk before the rename, so that a crash of the machine cannot leave an index that is empty.
py::object worker(pn::Call &c) {
    std::vector<py::object> parts = pn::unpack(c["payload"], 2);
    py::object builder = parts[0], path = parts[1];
    py::object os = G["os"], ospath = os.attr(PN_STR("path"));
    py::object directory = ospath.attr(PN_STR("dirname"))(path);
    py::object place = pn::truthy(directory) ? directory : py::str(".");
    py::object name = ospath.attr(PN_STR("basename"))(path);
    if (pn::truthy(ospath.attr(PN_STR("isdir"))(place))) sweep_stale_temporaries(place, name);

    builder.attr(PN_STR("make"))();
    // The text json.dumps gives: written here for the plain data an index holds, by `json` itself
    // for anything else or when the module's `json` is replaced.
    py::object output = builder.attr(PN_STR("output"));
    py::object text;
    std::string encoded;
    if (G["json"].is(JsonModule.get()) && pn::json_dumps_indented(output, 2, true, encoded)) {
        text = pn::steal(
            PyUnicode_DecodeASCII(encoded.data(), static_cast<Py_ssize_t>(encoded.size()), "strict"));
    } else {
        py::dict kw;
        kw["sort_keys"] = true;
        kw["indent"] = 2;
        kw["separators"] = py::make_tuple(",", ": ");
        text = G["json"].attr(PN_STR("dumps"))(output, **kw);
    }

    if (pn::truthy(directory)) {
        py::dict exist;
        exist["exist_ok"] = true;
        os.attr(PN_STR("makedirs"))(directory, **exist);
    }
    py::dict tmpkw;
    tmpkw["dir"] = place;
    tmpkw["prefix"] = py::str(".") + name + py::str(".");
    tmpkw["suffix"] = ".tmp";
    py::object made = G["tempfile"].attr(PN_STR("mkstemp"))(**tmpkw);
    py::object fd = made[py::int_(0)], tmp = made[py::int_(1)];
    py::object f;
    pn::undo_on_error([&] {
        py::object fcntl = G["fcntl"];
        fcntl.attr(PN_STR("flock"))(fd, fcntl.attr(PN_STR("LOCK_EX")));
        f = py::module_::import("builtins").attr(PN_STR("open"))(fd, "w");
        // Renamed while still open and locked: a sweep of another build never takes it for stale.
        then_close(f, [&] {
            f.attr(PN_STR("write"))(text);
            f.attr(PN_STR("flush"))();
            os.attr(PN_STR("fsync"))(fd);
            // mkstemp makes the file private; an index is as readable as any file the user writes.
            py::object mask = os.attr(PN_STR("umask"))(0);
            os.attr(PN_STR("umask"))(mask);
            os.attr(PN_STR("fchmod"))(fd, py::int_(0666) & ~mask);
            os.attr(PN_STR("replace"))(tmp, path);
        });
    }, [&] {
        // The temporary goes with the failure; the failure is what the caller sees.
        if (!f) pn::cleanup([&] { os.attr(PN_STR("close"))(fd); });
        os.attr(PN_STR("unlink"))(tmp);
    });
    sync_directory(place);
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
        for (py::handle item : py::list(table[py::str(kind)].attr(PN_STR("items"))())) {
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

}  // namespace pelorin::json::indexwrite

namespace indexwrite = pelorin::json::indexwrite;
namespace pn = pelorin::native;
namespace py = pybind11;

PN_MODULE(indexwrite, m) {
    indexwrite::G.bind(m);
    m.doc() =
        "Index builders of the plug-in libraries (parsers, APIs, ops, clean stages, "
        "feature models, triggers, verifications).";
    for (const char *mod : {"os", "sys", "json", "logging", "inspect", "importlib", "tempfile", "yaml", "ast",
                            "linecache", "re", "fcntl", "stat"})
        m.attr(mod) = py::module_::import(mod);
    indexwrite::JsonModule.set(m.attr(PN_STR("json")));
    m.attr(PN_STR("Path")) = py::module_::import("pathlib").attr(PN_STR("Path"));
    m.attr(PN_STR("Mapping")) = py::module_::import("collections.abc").attr(PN_STR("Mapping"));

    // Services of the parser framework, the SDK library and the framework, bound as the module loads.
    m.attr(PN_STR("Lexica")) = py::module_::import("pelorin.lexica").attr(PN_STR("Lexica"));
    m.attr(PN_STR("datafile")) =
        py::module_::import("pelorin.libs.sdk.pelorin_yamls").attr(PN_STR("datafile"));
    pn::lazy_pcall(m);

    indexwrite::logger.publish(m, "log");
    m.attr(PN_STR("DATAFILES")) = indexwrite::datafiles();
    pn::def_function(m, "get_environment_path", "()", indexwrite::get_environment_path,
                     "The directory of the interpreter environment: $VIRTUAL_ENV inside a virtual "
                     "environment (its prefix when the variable is unset), the installation prefix "
                     "otherwise.");

    indexwrite::register_MakeParsers(m);
    indexwrite::register_MakeApis(m);
    indexwrite::register_MakeClean(m);
    indexwrite::register_MakeOps(m);
    indexwrite::register_MakeModels(m);
    indexwrite::register_MakeTriggersVerifications(m);

    pn::def_function(m, "_worker", "(payload)", indexwrite::worker,
                     "Make the builder of the pair (builder, path) and write its index file.");
    pn::def_function(m, "make_pelorinparser", "()", indexwrite::make_pelorinparser);
    pn::def_function(m, "make_pelorinlibs", "()", indexwrite::make_pelorinlibs);
    pn::def_function(m, "make_pelorin", "()", indexwrite::make_pelorin);
    pn::def_function(m, "make_all", "()", indexwrite::make_all);
}
