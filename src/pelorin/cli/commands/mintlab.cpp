// pelorin.cli.commands.mintlab: `pelorin create testbed`, a testbed file written by a topology-loader
// plug-in.
//
// The plug-ins are the entry points of the group "olvane.topology.loader"; the one whose name is
// the source given on the command line is loaded, creates the file named by --output and reports.
// A source that no plug-in bears fails with the list of the installed ones.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/warn.hpp>

namespace {

pn::Holder MintlabCls;

obj Mintlab_init(Call &c) {
    py::handle self = c.self();
    pn::call(pn::super(MintlabCls.get(), self).attr("__init__"), c.args(), c.kwargs());
    obj add = self.attr(PN_STR("parser")).attr(PN_STR("add_argument"));
    {
        py::dict kw;
        kw["metavar"] = "[source]";
        kw["help"] = "Source of where to retrieve device data.";
        pn::call(add, py::make_tuple("source"), kw);
    }
    {
        py::dict kw;
        kw["action"] = "store";
        kw["required"] = true;
        kw["help"] = "File location to output the created testbed yaml.";
        pn::call(add, py::make_tuple("--output"), kw);
    }
    return py::none();
}

obj Mintlab_run(Call &c) {
    py::handle args = c["args"];
    obj source = args.attr(PN_STR("source"));
    py::list sources;
    py::dict kw;
    kw["group"] = G["TOPOLOGY_LOADER_GROUP"];
    obj entries = pn::steal(PyObject_GetIter(pn::call(G["iter_entry_points"], py::tuple(), kw).ptr()));
    while (obj entry = pn::next_of(entries)) {
        obj name = entry.attr(PN_STR("name"));
        sources.append(name);
        if (pn::equal(name, source)) {
            obj creator = entry.attr(PN_STR("load"))();
            obj instance = creator();
            instance.attr(PN_STR("to_testbed_file"))(args.attr(PN_STR("output")));
            instance.attr(PN_STR("print_result"))();
            return py::none();
        }
    }
    obj suggestions = py::str("");
    if (PyList_GET_SIZE(sources.ptr()) > 0) {
        py::list lines;
        for (py::handle name : sources) lines.append(pn::concat_str({"- ", name}));
        suggestions = pn::concat_str({"\n\nvalid options:\n", py::str("\n").attr("join")(lines)});
    }
    obj message = pn::concat_str(
        {"please make sure olvane.contrib is installed. If not, please do 'pip install olvane.contrib'.\n",
         "\ninvalid option: ", source, suggestions});
    pn::raise_exc(pn::call(PyExc_Exception, py::make_tuple(message), py::dict()));
}

// Without setuptools' registry (removed from recent setuptools), the same entry points from the
// standard library's package metadata.
obj metadata_entry_points(Call &c) {
    py::dict kw;
    kw["group"] = c["group"];
    return pn::call(py::module_::import("importlib.metadata").attr("entry_points"), py::tuple(), kw);
}

// setuptools' registry, its own deprecation notice silenced: the program reads it, the user cannot act on it.
obj import_iter_entry_points(py::module_ m) {
    obj found = pn::without_warnings(
        {{pn::borrow(PyExc_DeprecationWarning)}, {obj(), "pkg_resources is deprecated"}}, []() -> obj {
            try {
                return pn::import_attr("pkg_resources", "iter_entry_points");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ImportError)) throw;
                return obj();
            }
        });
    if (found) return found;
    return pn::make_function(m, "iter_entry_points", "(group, name=None)", metadata_entry_points);
}

void register_Mintlab(py::module_ m) {
    pn::ClassBuilder b(m, "Mintlab", py::make_tuple(G["Subcommand"]));
    b.attr("name", py::str("testbed"))
        .attr("help", py::str("create a testbed file automatically"))
        .attr("usage", py::str("{prog} [source] [arguments]"))
        .def("__init__", "(self, *args, **kwargs)", Mintlab_init)
        .def("run", "(self, args)", Mintlab_run);
    MintlabCls.set(b.finish());
}

}  // namespace

PN_MODULE(mintlab, m) {
    G.bind(m);
    m.doc() = "The create subcommand 'testbed': a testbed file from a topology-loader plug-in.";
    m.attr("Subcommand") = py::module_::import("olvane.cli.base").attr("Subcommand");
    m.attr("iter_entry_points") = import_iter_entry_points(m);
    m.attr("TOPOLOGY_LOADER_GROUP") = py::str("olvane.topology.loader");
    register_Mintlab(m);
}
