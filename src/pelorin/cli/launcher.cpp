// pelorin.cli.launcher: the entry of the program `pelorin` and its core commands.
//
// `main(argv)` hands the command classes of CORE_CMDS to the program's command-line class `CLI`,
// which selects one by its word and runs it.
//
// Start-up is kept short: the commands, whose modules pull in the device model, the harness, the
// plug-in libraries or the argument parser, stand in CORE_CMDS as lazy subclasses of the framework's
// `Command` that carry the command's word and one-line help, and import their module only when
// something needs more: creating the command (that is, running it) gives an instance of the
// command's own class, and reading its `usage` or `description`, or `isinstance`/`issubclass`
// against it, consults that class. `pelorin --help` and `pelorin parse --help` therefore load only
// what they show. The launcher's names LearnCommand, ParserCommand, ... are the commands' own
// classes, imported on first read.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/lazy.hpp>

#include "runword.hpp"

namespace {

struct Core {
    const char *module;      // module in pelorin.cli.commands
    const char *class_name;  // the command's class
    const char *name;        // its word; null: the run command's, chosen from the program's path
    const char *help;        // its one-line help
};

// The one table of the program's commands, in the order the program lists them: the lazy commands
// of CORE_CMDS and the launcher's names of the commands' own classes are made from it.
const Core CORE[] = {
    {"learn", "LearnCommand", "learn", "Command to learn device features and save to file"},
    {"diff", "DiffCommand", "diff", "Command to diff two Pelorin outputs"},
    {"parser", "ParserCommand", "parse", "Command to parse show commands"},
    {"run", "RunCommand", nullptr, "Run Pelorin triggers & verifications in Olvane runtime environment"},
    {"shell", "ShellCommand", "shell",
     "enter Python shell, loading a Olvane testbed file and/or pickled data"},
    {"kelmo", "KelmoCommand", "kelmo", "Command to learn KELMO features and save to file (Prototype)"},
    {"create", "CreateCommand", "create", "Create Testbed, new parsers or triggers"},
};

obj import_class(const char *module, const char *class_name) {
    return py::module_::import((std::string("pelorin.cli.commands.") + module).c_str()).attr(class_name);
}

// The command's own class behind a lazy one, imported on first need.
obj real_class(py::handle cls) {
    return import_class(py::str(cls.attr("_module")).cast<std::string>().c_str(),
                        py::str(cls.attr("_class")).cast<std::string>().c_str());
}

// A command that imports its module when it is created: creating it creates the command's own class.
obj LazyCommand_new(Call &c) {
    return pn::call(real_class(c["cls"]), c.args(), c.kwargs());
}

// The metaclass of the lazy commands: what the lazy class does not carry is the real class's.
obj LazyCommandType_instancecheck(Call &c) {
    return py::bool_(pn::is_instance(c["instance"], real_class(c.self())));
}

obj LazyCommandType_subclasscheck(Call &c) {
    if (c["subclass"].is(c.self())) return py::bool_(true);
    return py::bool_(pn::is_subclass(c["subclass"], real_class(c.self())));
}

obj LazyCommandType_usage(Call &c) { return real_class(c.self()).attr("usage"); }
obj LazyCommandType_description(Call &c) { return real_class(c.self()).attr("description"); }

obj LazyCommandType_getattr(Call &c) {
    py::handle name = c["name"];
    // the lazy class's own machinery is never looked up on the real class
    if (pn::truthy(py::str(name).attr("startswith")("_")))
        pn::raise(PyExc_AttributeError, pn::concat_str({"type object '", c.self().attr("__name__"),
                                                        "' has no attribute '", name, "'"}));
    return pn::steal(PyObject_GetAttr(real_class(c.self()).ptr(), name.ptr()));
}

obj lazy_command_type(py::module_ m) {
    obj type = py::module_::import("builtins").attr("type");
    pn::ClassBuilder b(m, "_LazyCommandType", py::make_tuple(type));
    b.doc("The metaclass of the commands that stand for their own class until they are needed.")
        .def("__instancecheck__", "(self, instance)", LazyCommandType_instancecheck)
        .def("__subclasscheck__", "(self, subclass)", LazyCommandType_subclasscheck)
        .def_property("usage", LazyCommandType_usage)
        .def_property("description", LazyCommandType_description)
        .def("__getattr__", "(self, name)", LazyCommandType_getattr);
    // made by `type` itself, as a class statement deriving from `type` makes it (finish() would go
    // through types.new_class, and the types module has no other use at the program's start)
    obj cls =
        pn::call(type, py::make_tuple(py::str("_LazyCommandType"), py::make_tuple(type), b.ns()), py::dict());
    m.attr("_LazyCommandType") = cls;
    return cls;
}

obj lazy_command(py::module_ m, py::handle meta, py::handle command_base, const Core &core) {
    pn::ClassBuilder b(m, core.class_name);
    b.doc("Stands for the command's class until the command runs.")
        .attr("name", core.name ? obj(py::str(core.name)) : pelorin::cli::run_word(G["sys"]))
        .attr("help", py::str(core.help))
        .attr("_module", py::str(core.module))
        .attr("_class", py::str(core.class_name))
        .def_static("__new__", "(cls, *args, **kwargs)", LazyCommand_new);
    py::dict ns = b.ns();
    // built here, not by finish(), which would bind it as a module name: the module name is the real class
    return pn::call(meta, py::make_tuple(py::str(core.class_name), py::make_tuple(command_base), ns),
                    py::dict());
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

    obj meta = lazy_command_type(m);
    obj command_base = py::module_::import("olvane.cli.base").attr("Command");
    py::list core_cmds;
    for (const Core &core : CORE) core_cmds.append(lazy_command(m, meta, command_base, core));
    m.attr("CORE_CMDS") = core_cmds;
    // the commands' own classes, under their class names, imported on first read
    for (const Core &core : CORE)
        pn::lazy_global(m, core.class_name, [&core] { return import_class(core.module, core.class_name); });
    pn::def_function(m, "main", "(argv=None)", main_fn);
}
