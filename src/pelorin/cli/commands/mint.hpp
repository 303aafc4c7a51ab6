// The create subcommands "trigger" and "parser": a project rendered from a template that ships
// inside the package, with values from the command line or asked for at the terminal.
//
// Both modules are built alike and differ only in their table of values (Value below). Every value,
// typed or given as an option, passes one check (`valid_name`): ASCII letters, digits, "_", "." and
// "-" only, and not starting with "." or "-", so no value names "." or "..", a hidden file, an
// option, or another directory. The values become file and directory names of the project, which
// therefore lands inside the working directory. The template library renders the local template
// without running template hooks, and keeps its replay record in a scratch directory that is
// removed afterwards, so nothing is fetched and nothing is written outside the working directory.
#pragma once

#include <pelorin/native/native.hpp>

#include <string>
#include <vector>

namespace pelorin::cli::mint {

namespace pn = pelorin::native;
namespace py = pybind11;
using obj = py::object;

struct Value {
    const char *option;    // "--trigger-name"
    const char *dest;      // attribute of args
    const char *help;      // help of the option
    const char *prompt;    // shown when the option is not given
    bool lower;            // answers folded to lower case
    const char *key;       // template context key
    const char *what;      // what the error line calls it
};

struct Spec {
    const char *module;       // module name
    const char *class_name;   // "Mintact"
    const char *name;         // "trigger"
    const char *help;
    const char *description;  // printf template, %s = DEFAULT_COOKIE
    const char *doc;
    const char *template_dir;  // directory under the package's templates
    std::vector<Value> values;
};

// The module's state: its globals, logger and class.
struct Module {
    const Spec &spec;
    pn::Globals G;
    pn::Logger logger;
    pn::Holder cls;
    explicit Module(const Spec &s) : spec(s), logger(s.module) {}
};

// string_in(s, charset): every character of s is in charset, stopping at the first that is not.
inline obj string_in(pn::Call &c) {
    obj it = pn::steal(PyObject_GetIter(c["s"].ptr()));
    py::handle charset = c["charset"];
    while (obj ch = pn::next_of(it)) {
        if (!pn::contains(charset, ch)) return py::bool_(false);
    }
    return py::bool_(true);
}

// A usable name: not empty, made of the allowed characters, not starting with "." or "-".
inline bool valid_name(Module &md, py::handle text) {
    if (!pn::truthy(text)) return false;
    obj check = md.G["string_in"](text, md.G["ALLOWED_CHARSET"]);
    if (!pn::truthy(check)) return false;
    return !pn::truthy(py::reinterpret_borrow<obj>(text).attr("startswith")(py::make_tuple(".", "-")));
}

inline std::string rule() {
    return "use only ASCII letters, digits, '_', '.' and '-', and do not start with '.' or '-'";
}

inline obj init(Module &md, pn::Call &c) {
    py::handle self = c.self();
    pn::call(pn::super(md.cls.get(), self).attr("__init__"), c.args(), c.kwargs());
    obj add = self.attr("parser").attr("add_argument");
    obj str = py::module_::import("builtins").attr("str");
    for (const Value &v : md.spec.values) {
        py::dict kw;
        kw["type"] = str;
        kw["help"] = v.help;
        pn::call(add, py::make_tuple(v.option), kw);
    }
    return py::none();
}

// The template library's configuration for one rendering: its replay record and its cache go into
// `scratch`, never into the user's home directory.
inline obj write_config(Module &md, py::handle scratch) {
    obj path = md.G["os"].attr("path");
    obj json = md.G["json"];
    obj config = path.attr("join")(scratch, "config.yaml");
    obj text = pn::concat_str({"cookiecutters_dir: ", json.attr("dumps")(path.attr("join")(scratch, "cache")),
                               "\nreplay_dir: ", json.attr("dumps")(path.attr("join")(scratch, "replay")), "\n"});
    obj fh = md.G["builtins"].attr("open")(config, "w");
    try {
        fh.attr("write")(text);
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    return config;
}

inline obj run(Module &md, pn::Call &c) {
    py::handle self = c.self(), args = c["args"];
    md.G["checkCookiecutterStatus"]();

    // values given on the command line pass the same check as typed ones
    for (const Value &v : md.spec.values) {
        obj given = pn::getattr_or(args, v.dest, py::none());
        if (!given.is_none() && pn::truthy(given) && !valid_name(md, given))
            self.attr("parser").attr("error")(pn::concat_str(
                {"argument ", v.option, ": invalid value ", py::repr(given), " (", rule().c_str(), ")"}));
    }

    obj input = md.G["builtins"].attr("input");
    for (const Value &v : md.spec.values) {
        for (;;) {
            obj current = pn::getattr_or(args, v.dest, py::none());
            if (!current.is_none() && pn::truthy(current)) break;
            obj answer = input(v.prompt).attr("strip")();
            if (v.lower) answer = answer.attr("lower")();
            if (valid_name(md, answer)) {
                py::setattr(args, v.dest, answer);
                break;
            }
            md.logger.error("Invalid %s %r: %s. Please try again.", v.what, answer, rule());
        }
    }

    md.logger.info("Generating your project...");
    py::dict context;
    for (const Value &v : md.spec.values) context[v.key] = py::getattr(args, v.dest);

    obj scratch_dir = md.G["tempfile"].attr("TemporaryDirectory")();
    obj scratch = scratch_dir.attr("__enter__")();
    try {
        py::dict kw;
        kw["no_input"] = true;
        kw["extra_context"] = context;
        kw["accept_hooks"] = false;
        kw["config_file"] = write_config(md, scratch);
        pn::call(md.G["cookiecutter"], py::make_tuple(md.G["DEFAULT_COOKIE"]), kw);
    } catch (...) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            scratch_dir.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set &) {
        }
        PyErr_Restore(type, value, tb);
        throw;
    }
    scratch_dir.attr("__exit__")(py::none(), py::none(), py::none());
    return py::none();
}

// The template directory inside the package: the first directory of `pelorin.cli` that holds it.
inline obj template_location(const char *template_dir) {
    obj os_path = py::module_::import("os").attr("path");
    obj package = py::module_::import("pelorin.cli");
    obj found;
    for (py::handle base : package.attr("__path__")) {
        obj candidate = os_path.attr("join")(base, "templates", template_dir);
        if (pn::truthy(os_path.attr("isfile")(os_path.attr("join")(candidate, "cookiecutter.json")))) {
            found = candidate;
            break;
        }
    }
    if (!found) pn::raise(PyExc_ImportError, std::string("the project template '") + template_dir +
                                                 "' is missing from the installed package");
    return found;
}

inline void init_module(Module &md, py::module_ m) {
    md.G.bind(m);
    for (const char *n : {"os", "json", "tempfile", "builtins", "string", "logging"})
        m.attr(n) = py::module_::import(n);
    m.attr("Subcommand") = py::module_::import("olvane.cli.base").attr("Subcommand");
    m.attr("checkCookiecutterStatus") =
        py::module_::import("pelorin.cli.commands.create").attr("checkCookiecutterStatus");
    try {
        m.attr("cookiecutter") = py::module_::import("cookiecutter.main").attr("cookiecutter");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("cookiecutter") = py::none();
    }
    m.attr("DEFAULT_COOKIE") = template_location(md.spec.template_dir);
    obj string = m.attr("string");
    obj chars = pn::concat_str({string.attr("ascii_lowercase"), string.attr("ascii_uppercase"),
                                string.attr("digits"), "_.-"});
    m.attr("ALLOWED_CHARSET") = pn::steal(PySet_New(chars.ptr()));
    md.logger.publish(m, "logger");
    pn::def_function(m, "string_in", "(s, charset)", string_in);

    pn::ClassBuilder b(m, md.spec.class_name, py::make_tuple(md.G["Subcommand"]));
    b.doc(md.spec.doc)
        .attr("name", py::str(md.spec.name))
        .attr("help", py::str(md.spec.help))
        .attr("description", py::reinterpret_steal<obj>(PyUnicode_Format(
                                 py::str(md.spec.description).ptr(), m.attr("DEFAULT_COOKIE").ptr())))
        .def("__init__", "(self, *args, **kwargs)", [&md](pn::Call &c) { return init(md, c); })
        .def("run", "(self, args)", [&md](pn::Call &c) { return run(md, c); });
    md.cls.set(b.finish());
}

}  // namespace pelorin::cli::mint
