// The create subcommands "trigger" and "parser": a project rendered from a template that ships
// inside the package, with values from the command line or asked for at the terminal.
//
// Both modules are built alike and differ only in their table of values (Value below). Every value,
// typed or given as an option, passes one check (`problem`): ASCII letters, digits, "_", "." and
// "-" only, and not starting with "." or "-", so no value names "." or "..", a hidden file, an
// option, or another directory. The values become file and directory names of the project, which
// therefore lands inside the working directory. A value that also names a Python class or method
// of the project (the template writes it with "-" and "." as "_", a method in lower case) must
// give an identifier that is no keyword, and the trigger's methods must differ from each other and
// from what its base class has: otherwise the generated files would not compile, or one method
// would silently replace another. The template library renders the local template
// without running template hooks, and keeps its replay record in a scratch directory that is
// removed afterwards, so nothing is fetched and nothing is written outside the working directory.
#pragma once

#include <pelorin/native/native.hpp>

#include <string>
#include <vector>

namespace pelorin::cli::commands::mint {

namespace pn = pelorin::native;
namespace py = pybind11;
using obj = py::object;

// What a value names in the generated Python files besides files and directories.
enum class Ident { none, class_name, method_name };

struct Value {
    const char *option;    // "--trigger-name"
    const char *dest;      // attribute of args
    const char *help;      // help of the option
    const char *prompt;    // shown when the option is not given
    bool lower;            // answers folded to lower case
    const char *key;       // template context key
    const char *what;      // what the error line calls it
    Ident ident;           // the Python name the template makes of it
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
    // method names of the generated class that a method value must not take (the template's own)
    std::vector<const char *> fixed_methods;
    // the module and class the generated class derives from (its attributes are taken too)
    const char *base_module;
    const char *base_class;
};

// The module's state: its globals, logger and class.
struct Module {
    const Spec &spec;
    pn::Globals G;
    pn::Logger logger;
    pn::Holder CommandCls;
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
    return !pn::truthy(pn::borrow(text).attr("startswith")(py::make_tuple(".", "-")));
}

inline std::string rule() {
    return "use only ASCII letters, digits, '_', '.' and '-', and do not start with '.' or '-'";
}

// The Python name the template makes of `text` for the value `v`, as its Jinja filters do.
inline obj identifier_of(const Value &v, py::handle text) {
    obj s = py::str(text);
    if (v.ident == Ident::method_name) s = s.attr("lower")();
    return s.attr("replace")("-", "_").attr("replace")(".", "_");
}

inline std::string str_of(py::handle o) { return py::str(o).cast<std::string>(); }

// Why `text` cannot be the value `v`, in a few words (empty when it can). `others` are the values
// it is compared with; those without a text on `args` are left out.
inline std::string problem(Module &md, const Value &v, py::handle text, py::handle args,
                           const std::vector<const Value *> &others) {
    if (!valid_name(md, text)) return rule();
    if (v.ident == Ident::none) return "";
    obj ident = identifier_of(v, text);
    std::string id = str_of(ident);
    std::string kind = v.ident == Ident::class_name ? "class" : "method";
    std::string gives = "it gives the Python " + kind + " name '" + id + "'";
    if (!pn::truthy(ident.attr("isidentifier")())) return gives + ", which starts with a digit";
    if (pn::truthy(py::module_::import("keyword").attr("iskeyword")(ident)))
        return gives + ", which is a Python keyword";
    if (v.ident != Ident::method_name) return "";
    // the method and its check, "verify_<method>"
    std::string mine[] = {id, "verify_" + id};
    for (const std::string &name : mine) {
        for (const char *fixed : md.spec.fixed_methods)
            if (name == fixed) return gives + ", which the template's method '" + name + "' already takes";
        if (md.spec.base_module) {
            obj base = py::module_::import(md.spec.base_module).attr(md.spec.base_class);
            if (pn::truthy(py::module_::import("builtins").attr("hasattr")(base, name)))
                return gives + ", which the base class " + md.spec.base_class + " already has ('" + name +
                       "')";
        }
    }
    for (const Value *other : others) {
        if (other == &v || other->ident != Ident::method_name) continue;
        obj given = pn::getattr_or(args, other->dest, py::none());
        if (given.is_none() || !pn::truthy(given)) continue;
        std::string theirs = str_of(identifier_of(*other, given));
        for (const std::string &name : mine) {
            if (name == theirs || name == "verify_" + theirs)
                return gives + ", and " + other->option + " " + str_of(py::repr(given)) +
                       " gives the method '" + name + "' too (method names ignore case)";
        }
    }
    return "";
}

inline obj init(Module &md, pn::Call &c) {
    py::handle self = c.self();
    pn::call(pn::super(md.CommandCls.get(), self).attr("__init__"), c.args(), c.kwargs());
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
    obj text =
        pn::concat_str({"cookiecutters_dir: ", json.attr("dumps")(path.attr("join")(scratch, "cache")),
                        "\nreplay_dir: ", json.attr("dumps")(path.attr("join")(scratch, "replay")), "\n"});
    obj fh = md.G["safe_open"](config, "w", py::arg("private") = false);
    pn::then_close(fh, [&] { fh.attr("write")(text); });
    return config;
}

inline obj run(Module &md, pn::Call &c) {
    py::handle self = c.self(), args = c["args"];
    md.G["checkCookiecutterStatus"]();

    // values given on the command line pass the same check as typed ones, each compared with those
    // before it
    std::vector<const Value *> earlier;
    for (const Value &v : md.spec.values) {
        obj given = pn::getattr_or(args, v.dest, py::none());
        if (!given.is_none() && pn::truthy(given)) {
            std::string why = problem(md, v, given, args, earlier);
            if (!why.empty())
                self.attr("parser").attr("error")(pn::concat_str(
                    {"argument ", v.option, ": invalid value ", py::repr(given), " (", why.c_str(), ")"}));
        }
        earlier.push_back(&v);
    }
    std::vector<const Value *> all;
    for (const Value &v : md.spec.values) all.push_back(&v);

    obj input = md.G["builtins"].attr("input");
    for (const Value &v : md.spec.values) {
        for (;;) {
            obj current = pn::getattr_or(args, v.dest, py::none());
            if (!current.is_none() && pn::truthy(current)) break;
            obj answer;
            try {
                answer = input(v.prompt);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_EOFError)) throw;
                // the prompt's line is ended, and the error names the value that was never given
                py::module_::import("sys").attr("stdout").attr("write")("\n");
                pn::raise_from_none(PyExc_EOFError,
                                    std::string("no ") + v.what +
                                        " was given: the input ended before one was "
                                        "typed (give it with " +
                                        v.option + ")",
                                    e.value());
            }
            answer = answer.attr("strip")();
            if (v.lower) answer = answer.attr("lower")();
            std::string why = problem(md, v, answer, args, all);
            if (why.empty()) {
                py::setattr(args, v.dest, answer);
                break;
            }
            md.logger.error("Invalid %s %r: %s. Please try again.", v.what, answer, why);
        }
    }

    md.logger.info("Generating your project...");
    py::dict context;
    for (const Value &v : md.spec.values) context[v.key] = py::getattr(args, v.dest);

    obj scratch_dir = md.G["tempfile"].attr("TemporaryDirectory")();
    obj scratch = scratch_dir.attr("__enter__")();
    pn::finally(
        [&] {
            py::dict kw;
            kw["no_input"] = true;
            kw["extra_context"] = context;
            kw["accept_hooks"] = false;
            kw["config_file"] = write_config(md, scratch);
            pn::call(md.G["cookiecutter"], py::make_tuple(md.G["DEFAULT_COOKIE"]), kw);
        },
        [&] { scratch_dir.attr("__exit__")(py::none(), py::none(), py::none()); });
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
    m.attr("safe_open") = py::module_::import("wirelet.files").attr("safe_open");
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
        .attr("description", pn::own(PyUnicode_Format(
                                 py::str(md.spec.description).ptr(), m.attr("DEFAULT_COOKIE").ptr())))
        .def("__init__", "(self, *args, **kwargs)", [&md](pn::Call &c) { return init(md, c); })
        .def("run", "(self, args)", [&md](pn::Call &c) { return run(md, c); });
    md.CommandCls.set(b.finish());
}

}  // namespace pelorin::cli::commands::mint
