// The traffic-generator sections' shared helpers (_stagework.traffic.cpp defines them; the
// traffic, traffic-profile and Tcl units use them): engine steps run as `with` blocks, step and
// section results that end what they report on, and generator operations whose failures fail
// their step.
#pragma once

#include "_stagework.hpp"

#include <functional>

namespace pelorin::harness::stagework::traffic {

// Thrown after a result call that returned instead of ending its step (or section), so that
// nothing after it runs either way.
struct StepEnded {};
struct SectionEnded {};

// "For more information visit Pelorin traffic section {url}/userguide/harness/user/traffic.html"
void log_doc_pointer(py::handle script);

// `text.format(*args)`.
py::str fmt(const char *text, py::handle arg);

// The block `with steps.start(title) as step: body(step)`: whatever leaves the block is handed to
// the step's exit, which decides whether the body goes on (it returns) or not (the error goes on).
void run_step(py::handle steps, py::handle title, const std::function<void(py::handle)> &body);

// Step results; each ends the step (StepEnded when the result call itself returns).
[[noreturn]] void step_passed(py::handle step, py::handle text);
[[noreturn]] void step_failed(py::handle step, py::handle reason, py::handle exc);
[[noreturn]] void step_failed(py::handle step, py::handle reason);
[[noreturn]] void step_passx(py::handle step, py::handle reason, py::handle exc);
// Section results; each ends the section (SectionEnded when the result call returns).
[[noreturn]] void section_result(py::handle self, const char *result, py::handle reason);
[[noreturn]] void section_result(py::handle self, const char *result, py::handle reason, py::handle exc);

// True for a PelorinTgnError (the module's name, read now).
bool is_tgn_error(py::error_already_set &e);

// `device.<op>(**kw)`. A PelorinTgnError fails the step with `reason` and the error; any other
// ordinary error of the generator fails it too, its type and text added to the reason, so that one
// generator's fault is reported with its cause and the others are still handled.
py::object tgn_op(py::handle step, py::handle device, const char *op, const py::dict &kw, py::handle reason);

// The traffic generators of the testbed: find_devices(type="tgn"), as a list.
py::list generators(py::handle testbed);
// Connect to the generator through its "tgn" connection, as a step of its own.
void connect_step(py::handle steps, py::handle device);
// The frame of a traffic section: log `opening`, skip the section when the testbed has no generator
// or the mapping leaves one out, else run `each` on every generator; a section result ends it.
py::object for_each_generator(py::handle self, py::handle testbed, const char *opening,
                              const std::function<void(py::handle)> &each);
// The number of items of a configuration datafile entry (None counts as none).
Py_ssize_t item_count(py::handle entry);
// The `config` of the entry's single item.
py::object single_config(py::handle entry);

}  // namespace pelorin::harness::stagework::traffic
