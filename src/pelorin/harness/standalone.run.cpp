// `run_pelorin_sdk`: a section body runs triggers and verifications by name, each loaded testcase
// as one step of that section. A failing section of a loaded testcase fails its step only; the
// calling section goes on with the next one. A section that ends with a result call of its own
// (failed, skipped, ...) gives its step that result, rolled up with the others as the engine rolls
// up a testcase.
#include <pelorin/native/native.hpp>

#include "standalone.hpp"

namespace pelorin::harness::standalone {

namespace {

// The parameters of one named item: every top-level entry, then the item's own entry on top.
py::dict item_parameters(py::handle parameters, py::handle name) {
    py::dict out;
    if (PyDict_Merge(out.ptr(), parameters.ptr(), 1) < 0) throw py::error_already_set();
    if (!pn::contains(parameters, name)) return out;
    py::object own = parameters[name];
    if (!PyDict_Check(own.ptr())) {
        if (own.is_none() || !pn::hasattr(own, "keys"))
            pn::raise(PyExc_TypeError,
                      pn::concat_str({"The parameters of '", name, "' must be a mapping, not ",
                                      pn::type_name(own).c_str()}));
        own = py::dict(own);
    }
    for (auto item : own.cast<py::dict>()) {
        if (!PyUnicode_Check(item.first.ptr())) pn::raise(PyExc_TypeError, "keywords must be strings");
    }
    if (PyDict_Merge(out.ptr(), own.ptr(), 1) < 0) throw py::error_already_set();
    return out;
}

// What the sections of one testcase did.
struct SectionOutcomes {
    py::list raised;        // what ended sections early, in the order raised
    size_t failures = 0;    // how many of them are exceptions (the others are the engine's signals)
    bool returned = false;  // a section ran to its end
    size_t sections = 0;    // how many sections the testcase has
};

// The sections of one testcase inside the step `step`: what they raise is collected.
SectionOutcomes run_sections(py::handle testcase, py::handle step) {
    SectionOutcomes out;
    for (py::handle section : py::iter(testcase)) {
        ++out.sections;
        py::object params = section.attr("parameters");
        params[PN_STR("steps")] = step;
        params.attr("internal")[PN_STR("steps")] = step;
        try {
            section();
            out.returned = true;
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            // a section's own result call ends that section with its result, which the step takes
            if (!e.matches(G["CaseloomInternalSignals"])) ++out.failures;
            out.raised.append(e.value());
        }
    }
    return out;
}

// The step's result: the roll-up of its sections' results, as the engine rolls up a testcase (a
// section that raised has failed), with the reason of what gave that result. A testcase without
// sections ran nothing, so nothing passed: its step is skipped, as the engine skips such a testcase.
void end_step(py::handle step, const SectionOutcomes &out) {
    if (out.sections == 0) {
        // the reason the engine gives such a testcase
        step.attr("skipped")("no section to run");
        return;
    }
    py::handle signal_type = G["CaseloomInternalSignals"];
    if (out.failures == out.raised.size()) {
        if (out.failures == 0) return;
        for (py::handle failure : out.raised) logger.error(pn::text_of(failure));
        step.attr("failed")(out.raised);
        return;
    }
    py::module_ results = py::module_::import("olvane.caseloom.results");
    py::object failed = results.attr("Failed");
    py::list parts;
    if (out.returned) parts.append(results.attr("Passed"));
    for (py::handle raised : out.raised) {
        bool signal = pn::is_instance(raised, signal_type);
        parts.append(signal ? raised.attr("result") : failed);
        py::object text = signal ? raised.attr("reason") : py::object(pn::text_of(raised));
        if (text.is_none()) continue;
        // a result that does not count as passing is an error of the item; the others are news. The
        // text is logged as it is (a file name in it need not be UTF-8)
        py::str shown = pn::text_of(text);
        if (signal && pn::truthy(raised.attr("result")))
            logger.info(shown);
        else
            logger.error(shown);
    }
    py::object result = results.attr("roll_up")(*parts);
    std::string name = pn::str(result.attr("name"));
    if (name == "null" || name == "passed") return;
    py::object reason = py::none();
    if (name == "failed" && out.failures > 0) {
        // every failure of the item, raised and called alike
        py::list all;
        for (py::handle raised : out.raised) {
            if (!pn::is_instance(raised, signal_type))
                all.append(raised);
            else if (pn::equal(raised.attr("result"), failed))
                all.append(raised.attr("reason"));
        }
        reason = all;
    } else {
        for (py::handle raised : out.raised) {
            if (!pn::is_instance(raised, signal_type) || !pn::equal(raised.attr("result"), result)) continue;
            reason = raised.attr("reason");
            break;
        }
    }
    step.attr(name.c_str())(reason);
}

void run_step(py::handle steps, py::handle testcase) {
    py::dict kw;
    kw["continue_"] = true;
    py::object step = pn::call(steps.attr("start"), py::make_tuple(testcase.attr("uid")), kw);
    py::object type = pn::borrow(reinterpret_cast<PyObject *>(Py_TYPE(step.ptr())));
    py::object exit = type.attr("__exit__");
    py::object entered = type.attr("__enter__")(step);
    try {
        end_step(entered, run_sections(testcase, entered));
    } catch (py::error_already_set &e) {
        py::object swallowed = exit(step, e.type(), e.value(), e.trace());
        if (pn::truthy(swallowed)) return;
        throw;
    }
    exit(step, py::none(), py::none(), py::none());
}

py::object run_pelorin_sdk(Call &c) {
    py::handle section = c["section"];
    py::handle steps = c["steps"];
    py::handle uut = c["uut"];
    py::object parameters = pn::borrow(c["parameters"]);
    if (parameters.is_none() || !pn::truthy(parameters)) parameters = py::dict();

    py::object script = section.attr("parent");
    py::dict kw;
    kw["parent"] = script;
    py::object container = pn::call(G["PelorinStandalones"], py::make_tuple(section), kw);
    if (PyUnicode_Check(uut.ptr())) {
        container.attr("uut") = uut;
        container.attr("_new_check_datafile")(script);
        py::object testbed = section.attr("parameters")[PN_STR("testbed")];
        container.attr("parameters")[PN_STR("uut")] = testbed.attr("devices")[uut];
    } else {
        container.attr("uut") = uut.attr("name");
        container.attr("_new_check_datafile")(script);
        container.attr("parameters")[PN_STR("uut")] = uut;
    }

    for (py::handle name : py::iter(c["tests"])) {
        bool trigger;
        if (holds(script.attr("triggers"), name))
            trigger = true;
        else if (holds(script.attr("verifications"), name))
            trigger = false;
        else
            pn::raise(PyExc_Exception, pn::concat_str({"Cannot find '", name, "'"}));
        py::dict params = item_parameters(parameters, name);
        py::object loaded = container.attr(trigger ? "_load_trigger" : "_load_verification")(name, params);
        for (py::handle testcase : py::iter(loaded)) run_step(steps, testcase);
    }
    return py::none();
}

}  // namespace

void register_run(py::module_ &m) {
    pn::def_function(m, "run_pelorin_sdk", "(section, steps, tests, uut='uut', parameters=None)",
                     run_pelorin_sdk,
                     "Run the triggers and verifications named in `tests` from a section body, each loaded\n"
                     "testcase as one step of `steps`.\n\n"
                     "Args:\n"
                     "    section: the running section's object (its `parent` is the testscript).\n"
                     "    steps: the running section's steps.\n"
                     "    tests: names of triggers and verifications, in order.\n"
                     "    uut: the device under test: a device name or a device object.\n"
                     "    parameters: extra parameters for every item; an entry named after an item holds\n"
                     "        parameters for that item only.");
}

}  // namespace pelorin::harness::standalone
