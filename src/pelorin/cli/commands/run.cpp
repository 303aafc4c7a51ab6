// pelorin.cli.commands.run: `pelorin run`, a harness job handed to the job runner.
//
// The command parses nothing itself: `main` gives the whole argument list to the job runner's
// `main`, with a configuration naming `PelorinJob` as the runner's job component, and returns the
// runner's result. Before that it replaces the runner's help printer with one that first lets the
// harness main program register its options on the runner's parser, so that the runner's help
// lists them too, and gives that parser the words that started the command ("pelorin run") as its
// program name, so that its usage and errors name what the user typed.
//
// Before the job starts (and before it makes a run directory) the command line is checked as a
// whole: a parser like the runner's, with the harness options registered on it as the help shows
// them, reads it, so that a harness option without its value or with a bad one is a usage error of
// the command (its usage and one error line, exit status 2) rather than the failure of a task; and
// the testbed that --testbed-file names is loaded, so that one that cannot be read fails the
// command in the words of the other commands, with no run directory made (a job file reads the
// testbed as it chooses: its testbed is left to it).
//
// The command's word is chosen once, at import: "run" under the program `pelorin` (or when the
// process has no argument list at all, as in an embedded interpreter), "pelorin" under the
// framework's own program, which offers it beside its other jobs.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/lazy.hpp>

#include "../notice.hpp"
#include "../runword.hpp"

namespace {

constexpr const char *DEPRECATION =
    "Starting v20.1, 'pelorin run' command is deprecated. Please use 'olvane run pelorin' command instead.";

// The command's word (runword.hpp); warns when started as `pelorin run`.
obj get_cmd() {
    bool typed_run = false;
    obj word = pelorin::cli::run_word(G["sys"], &typed_run);
    if (typed_run) pelorin::cli::deprecation_notice(G.module(), DEPRECATION);
    return word;
}

obj get_cmd_fn(Call &) { return get_cmd(); }

// The runner's help, with the harness options registered on its parser first. Looks everything up
// in the module when it runs and keeps nothing of the call of `main` that made it.
obj print_help(Call &) {
    obj runtime = G["runtime"];
    py::dict kw;
    kw["parser"] = runtime.attr(PN_STR("parser"));
    pn::call(G["Pelorin"], py::tuple(), kw);
    obj type = pn::borrow(reinterpret_cast<PyObject *>(Py_TYPE(runtime.ptr())));
    type.attr(PN_STR("print_help"))(runtime);
    return py::none();
}

// The command line checked before the job starts (see the top): raises SystemExit(2) after the
// usage and one error line for a line that cannot be used, the loader's error for a testbed that
// cannot be loaded (without a job file). Help is left to the runner.
void check_command_line(py::handle argv, py::handle prog) {
    // the runner's own reading: the process's arguments when none are given
    py::slice after_first(py::int_(1), py::none(), py::none());
    py::list words = argv.is_none() ? py::list(G["sys"].attr("argv")[after_first])
                                    : py::list(pn::borrow(argv));
    bool jobfile = false;
    if (py::len(words) > 0) {
        obj first = words[0];
        // the runner's own rule: a first word that is no option is the job file
        jobfile = !PyUnicode_Check(first.ptr()) || !pn::truthy(first.attr("startswith")("-"));
    }
    obj rest = jobfile ? obj(words[after_first]) : obj(words);
    obj parser = G["make_parser"]();
    if (prog) parser.attr(PN_STR("prog")) = prog;
    py::dict kw;
    kw["parser"] = parser;
    pn::call(G["Pelorin"], py::tuple(), kw);
    obj options = parser.attr(PN_STR("parse_known_args"))(rest)[py::int_(0)];
    if (pn::truthy(options.attr(PN_STR("help")))) return;
    // a job file reads the testbed (or not) as it chooses; the built-in harness run needs one
    if (jobfile) return;
    obj testbed = options.attr(PN_STR("testbed_file"));
    if (testbed.is_none())
        parser.attr(PN_STR("error"))(
            py::str("No job file and no --testbed-file given: the harness needs a testbed"));
    G["load_testbed"](testbed);
}

obj RunCommand_main(Call &c) {
    obj runtime = G["runtime"];
    // the runner's usage and errors name the words the user typed to start the command
    obj prog = pn::getattr_opt(c.self(), "prog");
    if (prog && !PyUnicode_Check(prog.ptr())) prog = obj();
    if (prog) runtime.attr(PN_STR("parser")).attr(PN_STR("prog")) = prog;
    check_command_line(c["argv"], prog);
    pn::FunctionOptions opts;
    opts.qualname = "RunCommand.main.<locals>.print_help";
    runtime.attr(PN_STR("print_help")) = pn::make_function(G.module(), "print_help", "()", print_help, opts);

    obj job = G["job"];
    obj module = job.attr(PN_STR("__name__"));
    obj class_ = job.attr(PN_STR("PelorinJob")).attr(PN_STR("__qualname__"));
    py::dict inner;
    inner["class"] = py::str("{module}.{class_}").attr("format")(py::arg("module") = module,
                                                                 py::arg("class_") = class_);
    py::dict components, configuration;
    components["job"] = inner;
    configuration["components"] = components;

    py::dict kw;
    kw["argv"] = c["argv"];
    kw["configuration"] = configuration;
    return pn::call(runtime.attr(PN_STR("main")), py::tuple(), kw);
}

constexpr const char *USAGE =
    "{prog} [options]\n"
    "\n"
    "Example\n"
    "-------\n"
    "  {prog} --trigger-uids \"Or('Sleep')\" --testbed-file /path/to/testbed.yaml\n"
    "  {prog} --trigger-uids \"Or('Sleep')\" --verification-uids \"Or('Ospf')\" --testbed-file "
    "/path/to/testbed.yaml --html-logs .\n";

void register_RunCommand(py::module_ m) {
    obj word = get_cmd();
    pn::ClassBuilder b(m, "RunCommand", py::make_tuple(G["Command"]));
    b.attr("run_cmd_name", word)
        .attr("name", word)
        .attr("help", py::str("Run Pelorin triggers & verifications in Olvane runtime environment"))
        .attr("usage", py::str(USAGE))
        .attr("description", py::str("\n"))
        .attr("standard_logging", py::bool_(false))
        .def("main", "(self, argv)", RunCommand_main);
    b.finish();
}

}  // namespace

PN_MODULE(run, m) {
    G.bind(m);
    m.doc() = "The run command: harness jobs handed to the job runner.";
    m.attr("sys") = py::module_::import("sys");
    m.attr("Command") = py::module_::import("olvane.cli.base").attr("Command");
    m.attr("runtime") = py::module_::import("olvane.taskwell").attr("runtime");
    m.attr("job") = py::module_::import("pelorin.cli.commands.job");
    m.attr("Pelorin") = py::module_::import("pelorin.harness.main").attr("Pelorin");
    m.attr("make_parser") = py::module_::import("olvane.taskwell").attr("make_parser");
    // only a run needs it: `run --help` does not load the testbed loader
    pn::lazy_globals(m, {{"load_testbed", "olvane.topology.loader", "load"}});
    pn::def_function(m, "_get_cmd", "()", get_cmd_fn);
    register_RunCommand(m);
}
