// pelorin.cli.launcher: the entry of the program `pelorin` and its core commands.
//
// `main(argv)` hands the command classes of CORE_CMDS to the program's command-line class `CLI`,
// which selects one by its word and runs it.
//
// Start-up is kept short: the commands, whose modules pull in the device model, the harness, the
// plug-in libraries or the argument parser, stand in CORE_CMDS as small classes that carry the
// command's word and one-line help, and import their module only when the command is created, that
// is when it runs. `pelorin --help` and `pelorin parse --help` therefore load only what they
// show. The launcher's names LearnCommand, ParserCommand, ... give the commands' own classes, imported
// on first use.
#include <pelorin/native/native.hpp>

namespace pn = pelorin::native;
namespace py = pybind11;

namespace {

using obj = py::object;
using pn::Call;

pn::Globals G;

struct Core {
    const char *module;      // module in pelorin.cli.commands
    const char *class_name;  // the command's class
    const char *name;        // its word; null: the run command's, chosen from the program's path
    const char *help;        // its one-line help
};

// In the order the program lists them.
const Core CORE[] = {
    {"learn", "LearnCommand", "learn", "Command to learn device features and save to file"},
    {"diff", "DiffCommand", "diff", "Command to diff two Pelorin outputs"},
    {"parser", "ParserCommand", "parse", "Command to parse show commands"},
    {"run", "RunCommand", nullptr, "Run Pelorin triggers & verifications in Olvane runtime environment"},
    {"shell", "ShellCommand", "shell", "enter Python shell, loading a Olvane testbed file and/or pickled data"},
    {"kelmo", "KelmoCommand", "kelmo", "Command to learn KELMO features and save to file (Prototype)"},
    {"create", "CreateCommand", "create", "Create Testbed, new parsers or triggers"},
};

obj import_class(const char *module, const char *class_name) {
    return py::module_::import((std::string("pelorin.cli.commands.") + module).c_str()).attr(class_name);
}

// The run command's word, by the rule its module applies at import: "run" under the program
// `pelorin` (a path ending in "/pelorin"), or with no argument list at all; "pelorin" otherwise.
obj run_word() {
    // an embedded interpreter may have no argument list at all, or an empty one
    obj argv = pn::getattr_opt(G["sys"], "argv");
    if (!argv) return py::str("run");
    Py_ssize_t n = PyObject_Length(argv.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return py::str("run");
    obj first = argv[py::int_(0)];
    return py::str(pn::truthy(first.attr(PN_STR("endswith"))("/pelorin")) ? "run" : "pelorin");
}

// A command that imports its module when it is created: creating it creates the command's own class.
obj LazyCommand_new(Call &c) {
    obj cls = pn::borrow(c["cls"]);
    obj target = import_class(py::str(cls.attr("_module")).cast<std::string>().c_str(),
                              py::str(cls.attr("_class")).cast<std::string>().c_str());
    return pn::call(target, c.args(), c.kwargs());
}

obj lazy_command(py::module_ m, const Core &core) {
    pn::ClassBuilder b(m, core.class_name);
    b.doc("Stands for the command's class until the command runs.")
        .attr("name", core.name ? obj(py::str(core.name)) : run_word())
        .attr("help", py::str(core.help))
        .attr("_module", py::str(core.module))
        .attr("_class", py::str(core.class_name))
        .def_static("__new__", "(cls, *args, **kwargs)", LazyCommand_new);
    py::dict ns = b.ns();
    // built nested so that finish() does not bind it as a module name: the module name is the real class
    return pn::call(py::module_::import("builtins").attr("type"),
                    py::make_tuple(py::str(core.class_name), py::tuple(), ns), py::dict());
}

// Module attribute fallback: LearnCommand and the others are the commands' own classes.
obj module_getattr(Call &c) {
    std::string name = py::str(c["name"]).cast<std::string>();
    for (const Core &core : CORE) {
        if (name == core.class_name) {
            obj cls = import_class(core.module, core.class_name);
            G.module().attr(core.class_name) = cls;
            return cls;
        }
    }
    PyErr_Format(PyExc_AttributeError, "module 'pelorin.cli.launcher' has no attribute '%s'", name.c_str());
    throw py::error_already_set();
}

obj main_fn(Call &c) {
    obj cli = G["CLI"];
    py::dict kw;
    kw["prog"] = cli.attr(PN_STR("PROG"));
    kw["usage"] = cli.attr(PN_STR("USAGE"));
    kw["epilog"] = cli.attr(PN_STR("EPILOG"));
    kw["commands"] = G["CORE_CMDS"];
    obj program = pn::call(cli, py::tuple(), kw);
    return program.attr(PN_STR("main"))(c["argv"]);
}

}  // namespace

PN_MODULE(launcher, m) {
    G.bind(m);
    m.doc() = "The entry of the pelorin program: main() and the core commands.";
    // before the command-line core or any command reads it: the modern option spelling
    m.attr("os") = py::module_::import("os");
    m.attr("os").attr("environ")["OLVANE_CLI_STYLE"] = "modern";
    m.attr("sys") = py::module_::import("sys");
    m.attr("CLI") = py::module_::import("pelorin.cli.core").attr("CLI");

    py::list core_cmds;
    for (const Core &core : CORE) core_cmds.append(lazy_command(m, core));
    m.attr("CORE_CMDS") = core_cmds;
    pn::def_function(m, "__getattr__", "(name)", module_getattr);
    pn::def_function(m, "main", "(argv=None)", main_fn);
    if (pn::equal(m.attr("__name__"), py::str("__main__"))) G["main"]();
}
