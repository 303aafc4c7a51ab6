// pelorin.cli.commands.shell: `pelorin shell`, an interactive shell with a testbed and pickled data.
//
// The testbed is loaded while the arguments are parsed (the loader is the option's type); the
// pickled data file is read in `run`. The shell is IPython's when it and traitlets import and the
// user did not turn it off, else the interpreter's plain console; both start with the same banner
// and the namespace {"testbed": ..., "pickle_data": ...}.
#include <pelorin/native/prelude.hpp>

namespace {

pn::Holder ShellCommandCls;

obj kwcall(py::handle fn, py::tuple args, py::dict kw) { return pn::call(fn, args, kw); }

// The option's type: the testbed loader. Its failure ends the command as a failure with the
// loader's own message, as in the other commands, rather than argparse's "invalid init value".
obj load_testbed(Call &c) {
    try {
        return G["Pelorin"].attr(PN_STR("init"))(c["path"]);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        pn::raise_exc_from(pn::make_exc(PyExc_RuntimeError, py::str(e.value())), e.value());
    }
}

obj ShellCommand_init(Call &c) {
    py::handle self = c.self();
    pn::call(pn::super(ShellCommandCls.get(), self).attr("__init__"), c.args(), c.kwargs());
    obj add = self.attr(PN_STR("parser")).attr(PN_STR("add_argument"));
    {
        py::dict kw;
        kw["dest"] = "testbed";
        kw["metavar"] = "FILE";
        kw["type"] = G["load_testbed"];
        kw["default"] = py::none();
        kw["help"] = "testbed file to load";
        kwcall(add, py::make_tuple("--testbed-file"), kw);
    }
    {
        py::dict kw;
        kw["dest"] = "pickle_file";
        kw["metavar"] = "FILE";
        kw["type"] = G["builtins"].attr(PN_STR("str"));
        kw["default"] = py::none();
        // unpickling runs whatever code the file names: users must be told before they load one
        kw["help"] =
            "input file to unpickled into usable data; loading it runs code stored in the file, so only "
            "load files you trust";
        kwcall(add, py::make_tuple("--pickle-file"), kw);
    }
    {
        py::dict kw;
        kw["action"] = "store_false";
        kw["dest"] = "ipython";
        kw["default"] = true;
        kw["help"] = "do not use IPython (when installed)";
        kwcall(add, py::make_tuple("--no-ipython"), kw);
    }
    return py::none();
}

obj ShellCommand_parse_args(Call &c) {
    py::handle self = c.self();
    obj parser = self.attr(PN_STR("parser"));
    self.attr(PN_STR("add_general_opts"))(parser);
    auto parsed = pn::unpack(parser.attr(PN_STR("parse_known_args"))(c["argv"]), 2);
    obj sys = G["sys"];
    obj argv = sys.attr(PN_STR("argv"));
    py::list fresh = pn::own<py::list>(PySequence_List(obj(argv[py::slice(0, 1, 1)]).ptr()));
    for (py::handle a : parsed[1]) fresh.append(a);
    sys.attr(PN_STR("argv")) = fresh;
    return parsed[0];
}

// One object read with dill from the file; the file is closed whatever happens.
obj load_pickle(py::handle path) {
    obj fh = G["builtins"].attr(PN_STR("open"))(path, "rb");
    return pn::then_close(fh, [&] { return G["dill"].attr(PN_STR("load"))(fh); });
}

obj ShellCommand_run(Call &c) {
    py::handle args = c["args"];
    obj testbed = args.attr(PN_STR("testbed"));
    obj testbed_file = pn::truthy(testbed) ? testbed.attr(PN_STR("testbed_file")) : obj(py::none());

    obj sys = G["sys"];
    obj banner = pn::concat_str({"Welcome to Olvane Interactive Shell\n"
                                 "==================================\n"
                                 "Python ",
                                 py::str(sys.attr(PN_STR("version"))),
                                 "\n\n>>> from pelorin.testbed import load\n>>> testbed = load('",
                                 py::str(testbed_file), "')"});
    obj pickle_file = args.attr(PN_STR("pickle_file"));
    obj pickle_data = py::none();
    if (pn::truthy(pickle_file)) {
        pickle_data = load_pickle(pickle_file);
        banner = pn::concat_str({banner, "\n>>> with open('", py::str(pickle_file),
                                 "', 'rb') as f:\n>>>     pickle_data = dill.load(f)"});
    }
    const std::string dashes = "\n" + std::string(79, '-') + std::string(12, ' ');
    banner = pn::concat_str({banner, dashes.c_str()});

    py::dict ns;
    ns["testbed"] = testbed;
    ns["pickle_data"] = pickle_data;

    obj start_ipython = G["start_ipython"];
    if (pn::truthy(args.attr(PN_STR("ipython"))) && !start_ipython.is_none()) {
        obj argv = sys.attr(PN_STR("argv"));
        py::list only;
        only.append(obj(argv[py::int_(0)]));
        sys.attr(PN_STR("argv")) = only;
        obj config = G["Config"]();
        config.attr(PN_STR("TerminalInteractiveShell")).attr(PN_STR("banner1")) = banner;
        py::dict kw;
        kw["config"] = config;
        kw["user_ns"] = ns;
        return pn::call(start_ipython, py::tuple(), kw);
    }
    py::dict kw;
    kw["banner"] = banner;
    kw["local"] = ns;
    return pn::call(G["code"].attr(PN_STR("interact")), py::tuple(), kw);
}

void register_ShellCommand(py::module_ m) {
    pn::ClassBuilder b(m, "ShellCommand", py::make_tuple(G["Command"]));
    b.doc("\n    Simple command to enter python shell and load Pelorin testbed yaml file a\n"
          "    testbed variable.\n    ")
        .attr("name", py::str("shell"))
        .attr("help", py::str("enter Python shell, loading a Olvane testbed file and/or pickled data"))
        .attr("description",
              py::str("\nEnters typical python interactive shell, setting global variable 'testbed' and\n"
                      "'pickle_data', containing the loaded testbed objects, and unpickled data.\n"))
        .def("__init__", "(self, *args, **kwargs)", ShellCommand_init)
        .def("parse_args", "(self, argv)", ShellCommand_parse_args)
        .def("run", "(self, args)", ShellCommand_run);
    ShellCommandCls.set(b.finish());
}

// IPython's shell when both it and traitlets import; an import error of either leaves the plain
// console, any other error fails the import.
void import_ipython(py::module_ m) {
    try {
        obj start = py::module_::import("IPython").attr("start_ipython");
        obj config = py::module_::import("traitlets.config.loader").attr("Config");
        m.attr("start_ipython") = start;
        m.attr("Config") = config;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("start_ipython") = py::none();
    }
}

}  // namespace

PN_MODULE(shell, m) {
    G.bind(m);
    m.doc() = "The shell command: an interactive shell with a testbed and pickled data.";
    m.attr("sys") = py::module_::import("sys");
    m.attr("code") = py::module_::import("code");
    m.attr("builtins") = py::module_::import("builtins");
    m.attr("dill") = py::module_::import("dill");
    import_ipython(m);
    m.attr("Pelorin") = py::module_::import("pelorin.conf").attr("Pelorin");
    m.attr("Command") = py::module_::import("olvane.cli.base").attr("Command");
    pn::def_function(m, "load_testbed", "(path)", load_testbed);
    register_ShellCommand(m);
}
