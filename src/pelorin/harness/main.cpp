// The harness main program: `Pelorin` (the run start-up and its command-line options), and the
// entry points `main` and `pelorinRun`.
//
// A run turns keyword parameters and command-line options into one set of settings, prepares the
// test engine, has the testscript loaded with its testbed and datafiles, hands the settings to it,
// installs the harness discoverers and runs it. The settings table and the options live in
// main.options.cpp.
#include "main.hpp"

#include <string>

namespace pelorin::harness::main {

// Gives access by name to objects such as `Task` or `PelorinLoader`. The module start-up binds it
// first and then sets those names on the module, so nothing may read from it before that.
pn::Globals G;

namespace {

pn::Logger logger("pelorin.harness.main");

// Returning an object makes pybind11 do the lookup at once, where `o.attr(name)` alone is a lazy
// accessor. A missing attribute therefore raises here.
py::object attr(py::handle o, const char *name) { return o.attr(name); }

// The text form of run's parameter list, built from the settings table.
std::string run_signature() {
    // Each default is inserted as text. One parameter `x` with the default text `None` would give
    // `(self, testable, x=None, **script_args)`. Names and defaults come from the table that
    // `Pelorin_run` walks, so the two cannot drift apart.
    std::string sig = "(self, testable";
    for (const Param &p : run_params()) sig += std::string(", ") + p.name + "=" + p.dflt;
    return sig + ", **script_args)";
}

// Step 3: a selection given as text becomes a logic test, or its words when it is no logic text.
void normalise_selection(py::handle self, const char *name) {
    // Values that are not text are left alone. If `logic_str` refuses the text, it is split at
    // white space, so "one two" would become the list ['one', 'two']. `check_selection` accepts
    // such a list for the uid selections.
    py::object value = attr(self, name);
    if (!PyUnicode_Check(value.ptr())) return;
    py::object out;
    try {
        out = G["logic_str"](value);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        out = value.attr("split")();
    }
    self.attr(name) = out;
}

// Anything that tests false means no selection and passes. `list_ok` is set for the uid
// selections, because `normalise_selection` can produce a list for them; the group selections must
// be callable.
void check_selection(py::handle self, const char *name, bool list_ok) {
    py::object value = attr(self, name);
    if (!pn::truthy(value) || PyCallable_Check(value.ptr())) return;
    if (list_ok && PyList_Check(value.ptr())) return;
    pn::raise(PyExc_TypeError, std::string(name) + " must be a callable object");
}

// One line for a settings file that cannot be used: the error's kind and its text, which names the
// file and what is wrong with it (a limit of the YAML loader, say). A traceback would only show our
// own frames.
py::str error_line(py::error_already_set &e) {
    return pn::concat_str({pn::type_name(e.value()).c_str(), ": ", pn::text_of(e.value())});
}

// Does what Python does for `**mapping`: it accepts a dict or an object with `keys`, and refuses
// the rest with the TypeError that `prepend` would give. The result is a new dict, so the caller's
// setting is not touched.
py::dict as_keywords(py::handle mapping) {
    py::dict out;
    if (!PyDict_Check(mapping.ptr()) && !pn::hasattr(mapping, "keys"))
        pn::raise(PyExc_TypeError,
                  "prepend() argument after ** must be a mapping, not " + pn::type_name(mapping));
    if (PyDict_Merge(out.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
    return out;
}

// Step 23: run the testscript inside its context; an error handed to the context's exit is
// swallowed when the exit says so.
py::object run_in_context(py::handle script, py::handle reporter, const py::dict &script_args) {
    // Both methods are looked up on the type, as Python's `with` statement does. `__exit__` is
    // fetched before `__enter__` is called, so a script without it fails before its context is
    // opened.
    py::object type = pn::borrow(reinterpret_cast<PyObject *>(Py_TYPE(script.ptr())));
    py::object exit = type.attr("__exit__");
    type.attr("__enter__")(script);
    py::object result;
    try {
        result = pn::call(script, py::tuple(), script_args);
        // Inside the `try`, so an error while logging the summary also reaches the context's exit.
        // It is skipped when the script itself raises.
        reporter.attr("log_summary")();
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) {
            // For these the context is still closed, but the answer of its exit is ignored and the
            // error always goes on.
            exit(script, e.type(), e.value(), e.trace());
            throw;
        }
        py::object swallowed = exit(script, e.type(), e.value(), e.trace());
        // No result exists after a swallowed error, so the run returns None.
        if (pn::truthy(swallowed)) return py::none();
        throw;
    }
    // Placed after the `try`, so an error raised by this exit is not passed to the exit a second
    // time.
    exit(script, py::none(), py::none(), py::none());
    return result;
}

// Collects the settings on `self` first, then reads them back from there, so that values from the
// command line and the normalised selections are the ones used. `uid` and `reporter` are the
// exceptions and come straight from the call. Returns the script's result, or None when the pause
// or step-debug input cannot be loaded or the context swallowed an error.
py::object Pelorin_run(pn::Call &c) {
    py::handle self = c.self();

    // 1. The settings on the object.
    self.attr("testable") = c["testable"];
    for (const Param &p : run_params()) {
        std::string name = p.name;
        // These two are not copied to the object here; the steps for the reporter and the loader
        // read them from the arguments.
        if (name == "uid" || name == "reporter") continue;
        py::handle value = c[p.name];
        if (name == "uids" || name == "groups") {
            self.attr(p.name) = py::none();
        } else if (name == "processors") {
            // An absent or empty value becomes a new dict, which `as_keywords` can later expand;
            // None would be refused there.
            self.attr(p.name) = pn::truthy(value) ? pn::borrow(value) : py::dict();
        } else if (name == "tgn_check_traffic_streams" && value.is_none()) {
            self.attr(p.name) = py::list();  // a list of the run's own
        } else {
            self.attr(p.name) = value;
        }
    }
    // The extra keywords are copied because the testbed in them is replaced further down.
    py::dict script_args;
    if (PyDict_Update(script_args.ptr(), c.kwargs().ptr()) < 0) throw py::error_already_set();

    // 2. The command line wins; written straight into the object's own attributes.
    py::object given = self.attr("parse_args")();
    PyObject *own = pn::instance_dict(self.ptr());
    if (!own) pn::raise(PyExc_TypeError, "Pelorin object without an attribute dictionary");
    // Runs after the arguments were stored, so an option in `given` replaces the argument of the
    // same name, and parameters without an option keep their value.
    if (PyDict_Update(own, given.ptr()) < 0) throw py::error_already_set();

    // 3. Selections given as text.
    normalise_selection(self, "trigger_uids");
    normalise_selection(self, "verification_uids");

    // 4. The older option names; each one on its own.
    if (pn::contains(given, py::str("trigger_file"))) self.attr("trigger_datafile") = given["trigger_file"];
    if (pn::contains(given, py::str("verification_file")))
        self.attr("verification_datafile") = given["verification_file"];

    // 5-7.
    self.attr("configure_logging")();
    py::object url = G["get_url"]();
    py::handle reporter_arg = c["reporter"];
    // A reporter that tests false is replaced by a new `StandaloneReporter`. The same reporter
    // goes to the loader and later logs the summary.
    py::object reporter = pn::truthy(reporter_arg) ? pn::borrow(reporter_arg) : G["StandaloneReporter"]();
    self.attr("reporter") = reporter;

    // 8. The executer.
    py::object executer = G["executer"];
    // The executer belongs to the engine module and is the same object for each run in the
    // process, so it is reset before this run's settings are written to it.
    executer.attr("reset")();
    for (const char *name : {"uids", "groups", "pdb", "max_failures"}) executer.attr(name) = attr(self, name);

    // 9, 10. Pause on phrase and step debugging; a failure ends the run.
    try {
        py::dict kw;
        kw["pause_on"] = attr(self, "pause_on");
        G["PauseOnPhrase"].attr("init")(**kw);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        logger.error("Caught error while loading pause on phrase input %s: %s", attr(self, "pause_on"),
                     error_line(e));
        return py::none();
    }
    try {
        py::dict kw;
        kw["stepDebugFile"] = attr(self, "step_debug");
        kw["testable"] = attr(self, "testable");
        G["Steps"].attr("init")(**kw);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        logger.error("Caught error while loading step debug file %s: %s", attr(self, "step_debug"),
                     error_line(e));
        return py::none();
    }

    // 11, 12. The testscript.
    py::dict load_kw;
    load_kw["uid"] = c["uid"];
    load_kw["reporter"] = reporter;
    py::object script = G["PelorinLoader"]().attr("load")(attr(self, "testable"), **load_kw);
    script.attr("datafile") = attr(self, "datafile");

    // 13. The testbed.
    if (!pn::contains(script_args, py::str("testbed"))) {
        pn::raise(PyExc_KeyError, "testbed");
    }
    {
        py::dict kw;
        kw["testbed"] = script_args["testbed"];
        kw["mapping_datafile"] = attr(self, "mapping_datafile");
        kw["devices"] = attr(self, "devices");
        // The organised testbed replaces the given one, so the datafile loading below and the
        // script call both receive it.
        script_args["testbed"] = script.attr("organize_testbed")(**kw);
    }

    // 14-16. Datafiles, two settings, random order.
    {
        py::dict kw;
        kw["testbed"] = script_args["testbed"];
        // The setting and the loader's keyword have the same name for each of these, so a renamed
        // setting must be changed on both sides.
        for (const char *name : {"datafile", "verification_datafile", "trigger_datafile", "pts_datafile",
                                 "config_datafile", "subsection_datafile"})
            kw[name] = attr(self, name);
        script.attr("load_pelorin_datafiles")(**kw);
    }
    script.attr("pts_golden_config") = attr(self, "pts_golden_config");
    script.attr("debug_plugin") = attr(self, "debug_plugin");
    {
        py::dict kw;
        kw["flag"] = attr(self, "random");
        kw["seed"] = attr(self, "random_seed");
        script.attr("randomize")(**kw);
    }

    // 17. Selection types.
    check_selection(self, "trigger_uids", true);
    check_selection(self, "verification_uids", true);
    check_selection(self, "trigger_groups", false);
    check_selection(self, "verification_groups", false);

    // 18-21. The settings on the testscript.
    for (const char *name : {"verification_uids", "verification_groups", "trigger_uids", "trigger_groups",
                             "uids", "groups", "pts_features", "config_datafile", "filetransfer_protocol"})
        script.attr(name) = attr(self, name);
    script.attr("url") = url;
    // The mapping is expanded into keywords, so each of its keys must be a keyword that `prepend`
    // accepts.
    pn::call(script.attr("processors").attr("prepend"), py::tuple(), as_keywords(attr(self, "processors")));
    py::dict tgn_keys;
    // These settings travel together as one dict, while those from `tgn_attribute_names` below
    // become separate attributes of the script.
    for (const char *name : tgn_keys_names()) tgn_keys[name] = attr(self, name);
    script.attr("tgn_keys") = tgn_keys;
    for (const char *name : tgn_attribute_names()) script.attr(name) = attr(self, name);

    // 22. The harness discoverers.
    G["runtime"].attr("discoverer").attr("testcase") = G["PelorinTestcasesDiscover"];
    py::object engine = G["caseloom"];
    engine.attr("CommonSetup").attr("discoverer") = G["PelorinCommonSetupDiscover"];
    engine.attr("CommonCleanup").attr("discoverer") = G["PelorinCommonCleanupDiscover"];

    // 23. Run.
    return run_in_context(script, reporter, script_args);
}

void register_Pelorin(py::module_ &m) {
    // Static, so the text behind `c_str()` stays valid after this function returns, whether or not
    // the builder keeps the pointer.
    static const std::string sig = run_signature();
    pn::ClassBuilder b(m, "Pelorin", py::make_tuple(G["Caseloom"]));
    b.def("run", sig.c_str(), Pelorin_run)
        .def("configure_parser", "(self, commandline, parser, legacy)", Pelorin_configure_parser);
    b.finish();
}

// ----------------------------------------------------------------------------------------------
// Entry points

py::object main_fn(pn::Call &c) {
    // `testable` and the extra keywords are merged into one dict and passed on to `run`, which
    // sorts settings from script arguments by its own signature.
    py::dict kw;
    kw["testable"] = c["testable"];
    if (PyDict_Update(kw.ptr(), c.kwargs().ptr()) < 0) throw py::error_already_set();
    py::object pelorin = G["Pelorin"]();
    return pn::call(pelorin.attr("run"), py::tuple(), kw);
}

// Runs the harness's own testscript as a separate task and waits for it. A caller may therefore
// not name a testscript; positional arguments and the other keywords go to `Task`.
py::object pelorinRun(pn::Call &c) {
    // a real check, not an assertion: it holds when the interpreter runs optimised
    if (!c["testscript"].is_none())
        pn::raise(PyExc_AssertionError, "Pelorin does not require any 'testscript'");
    py::object path = G["os"].attr("path");
    // The testscript is expected in the directory of this module. A module at `/opt/h/main.so`
    // gives `/opt/h/pelorin_testscript.py`.
    py::object here = path.attr("dirname")(path.attr("normpath")(path.attr("abspath")(G["__file__"])));
    py::object testscript = path.attr("join")(here, "pelorin_testscript.py");
    py::dict kw;
    kw["testscript"] = testscript;
    kw["test_harness"] = "pelorin.harness";
    py::dict extra = c.kwargs();
    // `PyDict_Update` would silently replace the two values set above, so duplicates are refused
    // with the message Python uses for a repeated keyword. If both are present, `test_harness` is
    // the one named.
    if (pn::contains(extra, py::str("test_harness")) || pn::contains(extra, py::str("testscript")))
        pn::raise(
            PyExc_TypeError,
            "pelorinRun() got multiple values for keyword argument '" +
                std::string(pn::contains(extra, py::str("test_harness")) ? "test_harness" : "testscript") +
                "'");
    if (PyDict_Update(kw.ptr(), extra.ptr()) < 0) throw py::error_already_set();
    py::object task = pn::call(G["Task"], c.args(), kw);
    task.attr("start")();
    // The result is read after the wait returns. If the wait raises, for instance on a time limit,
    // the error goes to the caller and no result is returned.
    task.attr("wait")(c["max_runtime"]);
    return task.attr("result");
}

const char *MAIN_DOC =
    "Shortcut call to run Caseloom Main Program\n\n"
    "Lets a testscript run as a standalone script: it creates a Pelorin main\n"
    "program and runs the testscript with it.\n\n"
    "Arguments\n"
    "---------\n"
    "    kwargs (dict): all arguments, passed through to the run\n";

const char *RUN_DOC =
    "run api\n\n"
    "Shortcut function to start a Task(), wait for it to finish, and return\n"
    "its result to the caller, without handling task objects.\n\n"
    "Arguments\n"
    "---------\n"
    "    max_runtime (int): maximum time to wait for the task to run and\n"
    "                       finish before the task is terminated and errors\n"
    "                       are raised; no limit when not given\n"
    "    args (tuple): positional arguments passed on to the task\n"
    "    kwargs (dict): keyword arguments passed on to the task\n\n"
    "Returns\n"
    "-------\n"
    "    the task's result code\n";

}  // namespace

}  // namespace pelorin::harness::main

namespace harness = pelorin::harness;
namespace pn = pelorin::native;
namespace py = pybind11;

PN_MODULE(main, m) {
    using harness::main::G;
    // Comes first, because the registration below already reads names through `G`.
    G.bind(m);
    m.doc() = "The harness main program and its entry points.";
    m.attr("os") = py::module_::import("os");
    m.attr("argparse") = py::module_::import("argparse");
    // Must be set before `register_Pelorin`, which takes this class from `G` as the base of
    // `Pelorin`.
    m.attr("Caseloom") = py::module_::import("olvane.caseloom.main").attr("Caseloom");
    m.attr("caseloom") = py::module_::import("olvane.caseloom");
    py::module_ engine = py::module_::import("olvane.caseloom");
    m.attr("executer") = engine.attr("executer");
    m.attr("runtime") = engine.attr("runtime");
    m.attr("StandaloneReporter") = py::module_::import("olvane.caseloom.reporter").attr("StandaloneReporter");
    m.attr("Steps") = py::module_::import("olvane.caseloom.steps").attr("Steps");
    m.attr("PauseOnPhrase") = py::module_::import("olvane.caseloom.utils.pause").attr("PauseOnPhrase");
    m.attr("logic_str") = py::module_::import("olvane.datastructures.logic").attr("logic_str");
    m.attr("Task") = py::module_::import("olvane.taskwell.tasks").attr("Task");
    py::module_ discovery = py::module_::import("pelorin.harness.discovery");
    // Copied under their own names so that the run can find them in `G` when it installs the
    // discoverers.
    for (const char *name :
         {"PelorinTestcasesDiscover", "PelorinCommonSetupDiscover", "PelorinCommonCleanupDiscover"})
        m.attr(name) = discovery.attr(name);
    m.attr("PelorinLoader") = py::module_::import("pelorin.harness.loader").attr("PelorinLoader");
    m.attr("get_url") = py::module_::import("pelorin.harness.utils").attr("get_url");

    harness::main::logger.publish(m, "logger");
    m.attr("__pelorin_infra__") = py::bool_(true);
    m.attr("CLI_DESCRIPTION") = py::str("\n" + std::string(80, '-') + "\n");
    harness::main::register_converters(m);
    harness::main::register_Pelorin(m);
    pn::def_function(m, "main", "(testable='__main__', **kwargs)", harness::main::main_fn,
                     harness::main::MAIN_DOC);
    pn::def_function(m, "pelorinRun", "(testscript=None, *args, max_runtime=None, **kwargs)",
                     harness::main::pelorinRun, harness::main::RUN_DOC);
}
