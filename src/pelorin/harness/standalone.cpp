// The stand-alone trigger runner: a plain testscript, run by the test engine without a harness
// job, runs triggers and verifications by name from the trigger and verification datafiles.
//
// Two roads lead here. A section body calls `run_pelorin_sdk`, which loads each named item and
// runs its sections as one step of that section (standalone.run.cpp). Or the testscript declares
// a testcase class derived from `PelorinStandalone`, whose creation hands the engine a
// `PelorinStandalones` container that loads and runs the items as its own sections
// (standalone.container.cpp). Both first prepare the testscript and the device under test
// through `Standalone._new_check_datafile` (this unit), which reads the datafile options that
// `CmdArgs` takes off the command line.
#include <pelorin/native/native.hpp>

#include "standalone.hpp"

namespace pelorin::harness::standalone {

pn::Globals G;
pn::Logger logger("pelorin.harness.standalone");

bool holds(py::handle mapping, py::handle key) {
    if (mapping.is_none()) return false;
    return pn::contains(mapping, key);
}

py::object lookup(py::handle mapping, py::handle key) {
    try {
        return mapping[key];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return py::object();
    }
}

py::object device_name(py::handle device) {
    if (PyUnicode_Check(device.ptr())) return pn::borrow(device);
    py::object name = pn::getattr_opt(device, "name");
    return name ? name : pn::borrow(device);
}

bool is_key(py::handle key, std::initializer_list<const char *> names) {
    if (!PyUnicode_Check(key.ptr())) return false;
    for (const char *name : names)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) return true;
    return false;
}

namespace {

// ---------------------------------------------------------------------------------------------
// CmdArgs: the two datafile options, taken off the process's command line

bool legacy_cli() {
    py::object style = G["os"].attr("environ").attr("get")("OLVANE_CLI_STYLE");
    return style.is_none() || pn::equal(style, PN_STR("legacy"));
}

bool not_given(py::handle value) {
    // the parser's default for an option that did not appear is a mapping, never a path or null
    return PyDict_Check(value.ptr());
}

py::object CmdArgs_get_argument(Call &c) {
    py::handle cls = c["cls"];
    py::object trigger = cls.attr("trigger_datafile_opt");
    py::object verification = cls.attr("verification_datafile_opt");
    if (pn::truthy(trigger) && pn::truthy(verification)) return py::make_tuple(trigger, verification);

    bool legacy = pn::truthy(G["LEGACY_CLI"]);
    py::object parser = G["argparse"].attr("ArgumentParser")();
    py::object group = parser.attr("add_argument_group")("cli_standalone");
    struct Option {
        const char *legacy, *modern, *dest, *help;
    };
    for (const Option &o :
         {Option{"-trigger_datafile", "--trigger-datafile", "trigger_datafile", "Trigger datafile"},
          Option{"-verification_datafile", "--verification-datafile", "verification_datafile",
                 "Verification datafile"}}) {
        py::dict kw;
        kw["dest"] = o.dest;
        kw["nargs"] = "?";
        kw["metavar"] = "FILE";
        kw["type"] = py::module_::import("builtins").attr("str");
        kw["default"] = py::dict();
        kw["help"] = o.help;
        pn::call(group.attr("add_argument"), py::make_tuple(legacy ? o.legacy : o.modern), kw);
    }
    py::object argv = G["sys"].attr("argv");
    py::list rest = pn::steal(PySequence_List(argv.ptr()));
    py::list args;
    for (size_t i = 1; i < rest.size(); ++i) args.append(rest[i]);
    auto parsed = pn::unpack(parser.attr("parse_known_args")(args), 2);
    py::list argv_new;
    if (rest.size() > 0) argv_new.append(rest[0]);
    for (py::handle unknown : py::iter(parsed[1])) argv_new.append(unknown);
    G["sys"].attr("argv") = argv_new;

    // The options leave the command line with the first parse, so a later parse no longer sees
    // them: an option found once stays on record, and only an option that appears again replaces
    // it.
    py::object found_trigger = parsed[0].attr("trigger_datafile");
    py::object found_verification = parsed[0].attr("verification_datafile");
    if (!not_given(found_trigger) || not_given(trigger)) cls.attr("trigger_datafile_opt") = found_trigger;
    if (!not_given(found_verification) || not_given(verification))
        cls.attr("verification_datafile_opt") = found_verification;
    return py::make_tuple(cls.attr("trigger_datafile_opt"), cls.attr("verification_datafile_opt"));
}

// ---------------------------------------------------------------------------------------------
// Standalone: preparing the testscript and the device under test

py::object packages() {
    py::dict out;
    for (const char *name : {"sdk", "conf", "ops", "parser"}) out[name] = G[name];
    return out;
}

py::object Standalone_new_check_datafile(Call &c) {
    py::handle holder = c["cls"];
    py::handle parent = c["parent"];
    auto options = pn::unpack(G["CmdArgs"].attr("get_argument")(), 2);

    py::object params = parent.attr("parameters");
    if (!pn::contains(params, PN_STR("testbed")))
        pn::raise(PyExc_Exception, "Pelorin Verification requires a Testbed");
    py::object testbed = params[PN_STR("testbed")];
    py::dict kw;
    kw["module"] = parent.attr("module");
    py::object TestScript = G["TestScript"];
    py::object harness_script = pn::call(TestScript, py::tuple(), kw);
    testbed = harness_script.attr("organize_testbed")(testbed, py::none(), py::none());
    params[PN_STR("testbed")] = testbed;

    py::object name = pn::getattr_or(holder, "uut", PN_STR("uut"));
    py::object devices = testbed.attr("devices");
    if (!pn::contains(devices, name))
        pn::raise(PyExc_Exception, pn::concat_str({"Device '", name, "' does not exists"}));
    py::object device = devices[name];

    if (!pn::hasattr(parent, "triggers")) {
        py::object partial = G["partial"];
        parent.attr("_validate_datafiles") = partial(TestScript.attr("_validate_datafiles"), parent);
        parent.attr("_load") = partial(TestScript.attr("_load"), parent);
        // the datafiles name the device under test "uut" whatever its own alias
        py::object alias = device.attr("alias");
        bool renamed = false;
        if (!(PyUnicode_Check(alias.ptr()) && pn::equal(alias, PN_STR("uut")))) {
            device.attr("alias") = "uut";
            renamed = true;
        }
        // a failed load must not leave the device under another name
        pn::undo_on_error(
            [&] {
                TestScript.attr("load_pelorin_datafiles")(parent, testbed, py::dict(), options[0], options[1],
                                                          py::none(), py::dict(), py::none());
            },
            [&] {
                if (renamed) device.attr("alias") = alias;
            });
        if (renamed) device.attr("alias") = alias;
    }

    if (!pn::truthy(device.attr("is_connected")())) device.attr("connect")();

    if (!pn::contains(params, PN_STR("abstract"))) {
        py::dict lk;
        lk["packages"] = packages();
        params[PN_STR("abstract")] = pn::call(G["Lookup"].attr("from_device"), py::make_tuple(device), lk);
    }
    return py::none();
}

}  // namespace

py::object Standalone_update_parameters(Call &c) {
    py::handle data = c["data"];
    py::handle dev = c["dev"];
    py::object attributes = get(data, "devices_attributes", py::dict());
    py::object values = attributes.attr("get")(dev, py::dict());
    py::list layers;
    if (pn::truthy(values)) layers.append(values);
    layers.append(data);
    return pn::call(G["ChainMap"], py::tuple(layers), py::dict());
}

namespace {

py::object Standalone_add_parameters(Call &c) {
    py::handle self = c.self();
    py::handle data = c["data"];
    py::handle parameters = c["parameters"];
    py::list items = pn::steal(PySequence_List(data.attr("items")().ptr()));
    for (size_t i = 0; i < items.size(); ++i) {
        auto pair = pn::unpack(items[i], 2);
        py::object key = pair[0], value = pair[1];
        if (is_key(key, {"source", "devices", "devices_attributes", "count", "parameters", "processors"}))
            continue;
        if (PyUnicode_Check(key.ptr())) {
            if (py::object mine = pn::getattr_opt(self, key)) value = mine;
        }
        if (is_key(key, {"groups"}))
            self.attr("groups") = value;
        else
            parameters[key] = value;
    }
    return pn::borrow(parameters);
}

void register_standalone(py::module_ &m) {
    pn::ClassBuilder b(m, "Standalone");
    b.doc("Class containing useful funcs for Pelorin Standalone mode");
    b.attr("__module__", py::str("pelorin.harness.standalone"));
    b.def("_new_check_datafile", "(cls, parent)", Standalone_new_check_datafile,
          "Prepare the testscript `parent` for triggers and verifications run by name: organise its\n"
          "testbed, load the trigger and verification datafiles once, connect the device under test\n"
          "(the holder's `uut`, \"uut\" by default) and give the testscript its abstraction lookup.");
    b.def("_update_parameters", "(self, data, dev)", Standalone_update_parameters,
          "A view of the entry `data` under the values its `devices_attributes` gives for `dev`.");
    b.def("_add_parameters", "(self, data, parameters)", Standalone_add_parameters,
          "Copy the keys of `data` into `parameters` (`groups` onto this object) and return it.");
    b.finish();
}

void register_cmdargs(py::module_ &m) {
    pn::ClassBuilder b(m, "CmdArgs");
    b.attr("__module__", py::str("pelorin.harness.standalone"));
    b.attr("trigger_datafile_opt", py::dict());
    b.attr("verification_datafile_opt", py::dict());
    b.def_class("get_argument", "(cls)", CmdArgs_get_argument,
                "The pair (trigger datafile, verification datafile) given on the command line: a path,\n"
                "None for an option without a value, an empty dict for an option not given. The\n"
                "options are taken off sys.argv.");
    b.finish();
}

}  // namespace

}  // namespace pelorin::harness::standalone

namespace py = pybind11;
namespace standalone = pelorin::harness::standalone;

PN_MODULE(standalone, m) {
    standalone::G.bind(m);
    for (const char *name : {"os", "sys", "logging", "argparse"}) m.attr(name) = py::module_::import(name);
    m.attr("partial") = py::module_::import("functools").attr("partial");
    m.attr("ChainMap") = py::module_::import("collections").attr("ChainMap");
    m.attr("Pelorin") = py::module_::import("pelorin.conf").attr("Pelorin");
    m.attr("Lookup") = py::module_::import("pelorin.abstract").attr("Lookup");
    m.attr("load_class") = py::module_::import("pelorin.harness.utils").attr("load_class");
    m.attr("Testbed") = py::module_::import("pelorin.conf.base.testbed").attr("Testbed");
    for (const char *name : {"conf", "ops", "sdk", "parser"})
        m.attr(name) = py::module_::import((std::string("pelorin.libs.") + name).c_str());
    m.attr("Timeout") = py::module_::import("pelorin.utils.timeout").attr("Timeout");
    m.attr("TestScript") = py::module_::import("pelorin.harness.script").attr("TestScript");
    py::module_ base = py::module_::import("pelorin.harness.base");
    m.attr("TestcaseVerificationOps") = base.attr("TestcaseVerificationOps");
    m.attr("Template") = base.attr("Template");
    m.attr("Testcase") = py::module_::import("olvane.caseloom").attr("Testcase");
    m.attr("CaseloomInternalSignals") =
        py::module_::import("olvane.caseloom.signals").attr("CaseloomInternalSignals");

    standalone::logger.publish(m, "log");
    // fixed for the life of the process: later changes of the variable are not seen
    m.attr("LEGACY_CLI") = py::bool_(standalone::legacy_cli());

    standalone::register_run(m);
    standalone::register_standalone(m);
    standalone::register_standalones(m);
    standalone::register_standalone_testcase(m);
    standalone::register_cmdargs(m);
}
