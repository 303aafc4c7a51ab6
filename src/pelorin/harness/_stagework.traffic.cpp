// `initialize_traffic` and `stop_traffic`: bring every mapped traffic generator to running,
// checked traffic (connect, configuration, protocols, streams, ARP/NS, traffic, statistics, the
// statistics view, the loss check) and, in the cleanup, to rest again; one engine step per stage
// and generator. Also the helpers that every traffic section shares.
#include "_stagework.traffic.hpp"

namespace pelorin::harness::stagework {

namespace traffic {

// The script must have a `url` attribute; without it the section ends in a Python error before any
// generator is touched.
void log_doc_pointer(py::handle script) {
    logger.info(
        py::str(
            "For more information visit Pelorin traffic section {url}/userguide/harness/user/traffic.html")
            .attr("format")(py::arg("url") = script.attr("url")));
}

// Uses Python's `str.format` with a single positional argument, so `text` may hold one `{}` and no
// other braces; texts with a named `{d}` have to be formatted by the caller.
py::str fmt(const char *text, py::handle arg) { return py::str(text).attr("format")(arg); }

// Does by hand what a Python `with` statement does around `steps.start(title)`, and maps the C++
// control exceptions onto it. StepEnded is absorbed here, whereas SectionEnded and Python errors
// close the step and travel on. Callers that throw either control exception rely on `__exit__`
// being called first.
void run_step(py::handle steps, py::handle title, const std::function<void(py::handle)> &body) {
    py::object manager = steps.attr("start")(title);
    py::object type = pn::borrow(reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())));
    // Fetched from the type and before `__enter__`, as the `with` statement does: a manager
    // without `__exit__` fails before the step is entered. Taken from the type, the method is
    // unbound, so `manager` is passed explicitly in each call.
    py::object exit = type.attr("__exit__");
    py::object step = type.attr("__enter__")(manager);
    try {
        body(step);
    } catch (StepEnded &) {
        // a result call that returned: the step's own result stands
    } catch (py::error_already_set &e) {
        // an error raised from C++ may come without a traceback: None then, as Python passes it
        py::object trace = e.trace() ? pn::borrow(e.trace()) : py::none();
        // Gives the engine the same three values Python would, so it can record the error on the
        // step and decide whether to swallow it.
        py::object swallowed = exit(manager, e.type(), e.value(), trace);
        // A truthy answer suppresses only errors that `pn::is_exception` accepts; others are
        // rethrown whatever `__exit__` says. Returning here also keeps the final `exit` call from
        // closing the step twice.
        if (pn::is_exception(e) && pn::truthy(swallowed)) return;
        throw;
    } catch (SectionEnded &) {
        // Ending the section is no error of the step, so `__exit__` sees None three times, and the
        // exception then continues to the section body.
        exit(manager, py::none(), py::none(), py::none());
        throw;
    }
    // Reached both when the body returned normally and when it left through StepEnded.
    exit(manager, py::none(), py::none(), py::none());
}

// Never returns normally: either the engine's `passed` raises its own Python error, which goes on
// as it is, or StepEnded is thrown. Code after a call is therefore skipped, which the step bodies
// use as an early exit. Call it only inside a `run_step` body, where StepEnded is caught.
void step_passed(py::handle step, py::handle text) {
    step.attr("passed")(text);
    throw StepEnded{};
}

// Ends the step like `step_passed`, with the causing exception attached. StepEnded stops only this
// step; whether later steps still run depends on what the engine's `failed` and `__exit__` calls
// raise.
void step_failed(py::handle step, py::handle reason, py::handle exc) {
    py::dict kw;
    kw["reason"] = reason;
    kw["from_exception"] = exc;
    pn::call(step.attr("failed"), py::tuple(), kw);
    throw StepEnded{};
}

// For failures without an exception behind them: `from_exception` is left out, not passed as None.
void step_failed(py::handle step, py::handle reason) {
    py::dict kw;
    kw["reason"] = reason;
    pn::call(step.attr("failed"), py::tuple(), kw);
    throw StepEnded{};
}

// Records a tolerated error and ends the step in the same way; here the reason goes in by position
// and only the exception by keyword.
void step_passx(py::handle step, py::handle reason, py::handle exc) {
    py::dict kw;
    kw["from_exception"] = exc;
    pn::call(step.attr("passx"), py::make_tuple(reason), kw);
    throw StepEnded{};
}

// `result` is the name of the method called on the section, such as "skipped" or "failed". It does
// not return normally, so it can stand as a bare guard. The caller must run under a handler for
// SectionEnded; thrown inside a step, it passes through `run_step`, which closes the step first.
void section_result(py::handle self, const char *result, py::handle reason) {
    self.attr(result)(reason);
    throw SectionEnded{};
}

// The same exit with the causing exception handed to the engine as `from_exception`.
void section_result(py::handle self, const char *result, py::handle reason, py::handle exc) {
    py::dict kw;
    kw["from_exception"] = exc;
    pn::call(self.attr(result), py::make_tuple(reason), kw);
    throw SectionEnded{};
}

// Matches as a Python `except` clause would, so subclasses of PelorinTgnError count too.
bool is_tgn_error(py::error_already_set &e) { return e.matches(G["PelorinTgnError"]); }

// Calls a device method by name and returns its result, or ends the current step as failed. Both
// error branches throw, so a caller that gets control back knows the operation raised nothing and
// needs no check of its own.
py::object tgn_op(py::handle step, py::handle device, const char *op, const py::dict &kw, py::handle reason) {
    try {
        return pn::call(device.attr(op), py::tuple(), kw);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        // Throws for a PelorinTgnError, so the lines below see only other errors. For those the
        // type and text are added: reason R with a ValueError "bad" becomes "R (ValueError: bad)".
        if (is_tgn_error(e)) step_failed(step, reason, e.value());
        py::str full = py::str("{} ({}: {})").attr("format")(reason, pn::type_name(e.value()), e.value());
        step_failed(step, full, e.value());
    }
}

// Wrapping the result in a list gives callers something they can both measure and walk, whatever
// iterable the testbed returns.
py::list generators(py::handle testbed) {
    py::dict kw;
    kw["type"] = "tgn";
    return py::list(pn::call(testbed.attr("find_devices"), py::tuple(), kw));
}

namespace {

// Whether the mapping datafile of the testscript names the device.
bool is_mapped(py::handle script, py::handle name) {
    // Reads `mapping_data` directly: a script without it, or a mapping without 'devices', raises a
    // Python error here and does not count as unmapped.
    return pn::contains(script.attr("mapping_data")[py::str("devices")], name);
}

}  // namespace

// Treats None, a key with nothing under it, like an empty entry, so callers need one test for
// zero: None gives 0, {} gives 0, and an entry with one item gives 1.
Py_ssize_t item_count(py::handle entry) {
    if (entry.is_none()) return 0;
    return static_cast<Py_ssize_t>(py::len(entry));
}

// Requires an entry with at least one item; callers first make sure through `item_count` that
// there is exactly one. For {'x': {'config': 'y'}} it returns 'y', and the key 'x' itself plays no
// part.
py::object single_config(py::handle entry) {
    // Making a list of the entry yields its keys, and the first key then selects the item.
    py::object item = entry[py::list(pn::borrow(entry))[0]];
    return item[py::str("config")];
}

// First step of both the start and the stop section. The device is connected under the fixed `via`
// "tgn", unlike the alias taken from the mapping in the older form.
void connect_step(py::handle steps, py::handle device) {
    py::object name = device.attr("name");
    run_step(steps, fmt("Connect to traffic generator device '{}'", name), [&](py::handle step) {
        py::dict kw;
        kw["via"] = "tgn";
        tgn_op(step, device, "connect", kw,
               fmt("Error while connecting to traffic generator device '{}'", name));
        step_passed(step, fmt("Successfully connected to traffic generator device '{}'", name));
    });
}

// Shared frame of the start and stop sections: it logs the opening, finds the generators and runs
// `each` on them in turn. It catches SectionEnded, so `each` may end the section from any depth,
// and the result is None either way. Python errors are not caught here.
py::object for_each_generator(py::handle self, py::handle testbed, const char *opening,
                              const std::function<void(py::handle)> &each) {
    try {
        py::object script = self.attr("parent");
        logger.info(opening);
        log_doc_pointer(script);
        py::list devices = generators(testbed);
        if (py::len(devices) == 0)
            section_result(self, "skipped", py::str("Traffic generator devices not found in testbed YAML"));
        for (py::handle device : devices) {
            // Tested just before each generator's turn, not for all in advance, so generators
            // ahead of an unmapped one have already been worked on when the section is skipped.
            if (!is_mapped(script, device.attr("name")))
                section_result(self, "skipped",
                               py::str("Traffic generator devices not specified in --devices"));
            each(device);
        }
    } catch (SectionEnded &) {}
    return py::none();
}

}  // namespace traffic

using namespace traffic;

namespace {

// A switch or wait time of the testscript, read when it is used.
py::object setting(py::handle script, const char *name) { return script.attr(name); }
// Uses Python truth, so False, 0, None and an empty string all mean off. A script without the
// attribute raises an error and is not read as off.
bool is_set(py::handle script, const char *name) { return pn::truthy(script.attr(name)); }

// Arguments for the operations whose only parameter is `wait_time`; the value is passed through
// unconverted, and the waiting is left to the operation.
py::dict wait_time(py::handle script, const char *name) {
    py::dict kw;
    kw["wait_time"] = setting(script, name);
    return kw;
}

// A step with one switch and one operation taking `wait_time`.
struct SimpleStep {
    // Filled by position, so the order matters. `title`, `passed` and `failed` are `fmt` texts
    // with one `{}` for the device name; `disable` and `wait` name attributes of the script, and
    // `op` names a device method. `disable` may be null, the others may not.
    const char *title, *disable, *wait, *op, *passed, *failed;
};

// Runs one table-driven step: the skip test, then the operation, then the result. It serves the
// stages that need nothing but a wait time; stages with more arguments or several operations have
// functions of their own.
void simple_step(py::handle script, py::handle steps, py::handle device, const SimpleStep &s) {
    py::object name = device.attr("name");
    run_step(steps, fmt(s.title, name), [&](py::handle step) {
        // The null test comes first because stop steps have no switch. `step_passed` throws, so a
        // set switch keeps the operation below from running, and the step counts as passed.
        if (s.disable && is_set(script, s.disable))
            step_passed(step, py::str("SKIP: '{}' set to True.").attr("format")(s.disable));
        tgn_op(step, device, s.op, wait_time(script, s.wait), fmt(s.failed, name));
        step_passed(step, fmt(s.passed, name));
    });
}

// Loads the one configuration file and then assigns ports, both within a single step. Problems
// with the datafile end the whole section through `section_result`, while errors of the device
// operations only fail the step through `tgn_op`.
void load_configuration_step(py::handle self, py::handle script, py::handle steps, py::handle device) {
    py::object name = device.attr("name");
    run_step(
        steps, fmt("Load configuration and assign ports on traffic generator device '{}'", name),
        [&](py::handle step) {
            // Ends the step at once, so this switch also leaves out the port assignment further
            // down, whatever 'tgn_disable_assign_ports' says.
            if (is_set(script, "tgn_disable_load_configuration"))
                step_passed(step, py::str("SKIP: 'tgn_disable_load_configuration' set to True."));
            py::object configs = pn::getattr_or(script, "config_data", py::none());
            if (!pn::truthy(configs))
                section_result(self, "skipped",
                               py::str("Argument 'config_datafile' is not provided in the jobfile or the "
                                       "command line arguments."));
            py::object devices = configs[py::str("devices")];
            if (!pn::contains(devices, name))
                section_result(
                    self, "skipped",
                    fmt("Device '{}' configuration information not provided in config_datafile", name));
            py::object entry = devices[name];
            // Zero and several items are both ruled out before `single_config` is called, which
            // would fail on the first and silently take one file of the second.
            Py_ssize_t count = item_count(entry);
            // an entry without items is reported as what it is, not as several files
            if (count == 0)
                section_result(self, "failed",
                               fmt("No configuration file found for device '{}' in config_datafile\n"
                                   "Exactly one configuration file must be given",
                                   name));
            if (count > 1)
                section_result(self, "failed",
                               fmt("Multiple configuration files found for device '{}'\nOnly single "
                                   "configuration file loading is supported",
                                   name));
            py::dict kw;
            kw["configuration"] = single_config(entry);
            kw["wait_time"] = setting(script, "tgn_load_configuration_time");
            tgn_op(
                step, device, "load_configuration", kw,
                py::str("Error while loading static configuration file onto traffic generator device '{d}'")
                    .attr("format")(py::arg("d") = name));
            // Only logged, because `step_passed` would end the step before the ports are assigned.
            logger.info(
                fmt("Successfully loaded static configuration file onto traffic generator device '{}'",
                    name));

            // The configuration is already loaded at this point, so the step passes with only its
            // second half left out.
            if (is_set(script, "tgn_disable_assign_ports"))
                step_passed(step, py::str("SKIP: 'tgn_disable_assign_ports' set to True."));
            tgn_op(step, device, "assign_ixia_ports", wait_time(script, "tgn_assign_ports_time"),
                   fmt("Error while assigning physical ports to virtual ports in configuration on traffic "
                       "generator device '{}'",
                       name));
            logger.info(
                fmt("Successfully assigned physical ports to virtual ports in configuration on traffic "
                    "generator device '{}'",
                    name));
            step_passed(step, fmt("Successfully loaded static configuration file onto traffic generator "
                                  "device '{}' and assigned ports",
                                  name));
        });
}

void regenerate_step(py::handle script, py::handle steps, py::handle device) {
    py::object name = device.attr("name");
    run_step(
        steps, fmt("Regenerate traffic streams on traffic generator device '{}'", name),
        [&](py::handle step) {
            if (is_set(script, "tgn_disable_regenerate_traffic"))
                step_passed(step, py::str("SKIP: 'tgn_disable_regenerate_traffic' set to True."));
            // The names are fetched from the device at this moment, so regeneration covers the
            // streams the device itself reports. If the query fails, the step ends and nothing is
            // regenerated.
            py::object streams = tgn_op(
                step, device, "get_traffic_stream_names", py::dict(),
                fmt("Error while getting all traffic streams configured on traffic generator device '{}'",
                    name));
            py::dict kw;
            kw["traffic_streams"] = streams;
            kw["wait_time"] = setting(script, "tgn_regenerate_traffic_time");
            tgn_op(step, device, "generate_traffic_streams", kw,
                   fmt("Error while regenerating traffic items on traffic generator device '{}'", name));
            step_passed(
                step,
                fmt("Successfully regenerated all traffic streams on traffic generator device '{}'", name));
        });
}

// Two operations in one step, each with its own switch. If sending ARP fails, `tgn_op` ends the
// step and NS is not tried.
void arp_ns_step(py::handle script, py::handle steps, py::handle device) {
    py::object name = device.attr("name");
    run_step(steps, fmt("Send ARP/NS packet from traffic generator device '{}'", name), [&](py::handle step) {
        // Unlike in the other steps, a set switch is only logged: `step_passed` would throw and
        // leave out the NS half too.
        if (is_set(script, "tgn_disable_send_arp")) {
            logger.info("SKIP: 'tgn_disable_send_arp' set to True.");
        } else {
            tgn_op(step, device, "send_arp", wait_time(script, "tgn_arp_wait_time"),
                   fmt("Error while sending ARP from traffic generator device '{}'", name));
            logger.info(fmt("Successfully sent ARP from traffic generator device '{}'", name));
        }
        if (is_set(script, "tgn_disable_send_ns")) {
            logger.info("SKIP: 'tgn_disable_send_ns' set to True.");
        } else {
            tgn_op(step, device, "send_ns", wait_time(script, "tgn_ns_wait_time"),
                   fmt("Error while sending NS packet from traffic generator device '{}'", name));
            logger.info(fmt("Successfully sent NS packet from traffic generator device '{}'", name));
        }
        step_passed(step, fmt("Successfully sent ARP/NS packet from traffic generator device '{}", name));
    });
}

// Has no skip switch of its own. The two `disable_` values are handed to the device as arguments
// and do not decide whether the step runs.
void statistics_view_step(py::handle script, py::handle steps, py::handle device) {
    py::object name = device.attr("name");
    run_step(
        steps, fmt("Create custom traffic items view 'PELORIN' on traffic generator '{}'", name),
        [&](py::handle step) {
            py::dict kw;
            kw["view_create_interval"] = setting(script, "tgn_view_create_interval");
            kw["view_create_iteration"] = setting(script, "tgn_view_create_iteration");
            kw["disable_tracking"] = setting(script, "tgn_disable_tracking_filter");
            kw["disable_port_pair"] = setting(script, "tgn_disable_port_pair_filter");
            tgn_op(
                step, device, "create_pelorin_statistics_view", kw,
                fmt("Unable to created custom traffic items view 'PELORIN' on traffic generator device '{}'",
                    name));
            step_passed(step,
                        fmt("Successfully created custom traffic items view 'PELORIN'on traffic generator "
                            "device '{}'",
                            name));
        });
}

// Collects the tolerances, with optional limits per stream from a data file, and leaves the
// judgement to the device's `check_traffic_loss`. Loss is signalled by an exception; a normal
// return means the step passes.
void traffic_loss_step(py::handle script, py::handle steps, py::handle device) {
    py::object name = device.attr("name");
    run_step(
        steps,
        fmt("Verify traffic loss (if any) within expected tolerance on traffic generator device '{}'", name),
        [&](py::handle step) {
            if (is_set(script, "tgn_disable_check_traffic_loss"))
                step_passed(step, py::str("SKIP: 'tgn_disable_check_traffic_loss' set to True."));
            logger.info(G["banner"]("Checking for traffic outage/loss on all configured traffic streams"));
            // Stays an empty dict when no data file is given, so `outage_dict` is always passed as
            // a dict or as what the file loader returned.
            py::object outage = py::dict();
            py::object data_file = setting(script, "tgn_traffic_streams_data");
            if (pn::truthy(data_file)) {
                py::dict rkw;
                rkw["file"] = data_file;
                rkw["copy"] = true;
                rkw["copy_file"] = "initialize_traffic_stream_data";
                outage = pn::call(G["unpickle_stream_data"], py::tuple(), rkw);
                logger.info("User has provided outage/tolerance values for the following streams:");
                // snapshots: the walks call into Python
                for (py::handle stream : py::list(outage[py::str("traffic_streams")]))
                    logger.info(fmt("-> {}", stream));
                for (py::handle stream : py::list(outage[py::str("traffic_streams")])) {
                    // Asked again for each stream in the file. A failing query ends the step
                    // before the loss check has run.
                    py::object names = tgn_op(
                        step, device, "get_traffic_stream_names", py::dict(),
                        fmt("Error while getting all traffic streams configured on traffic generator "
                            "device '{}'",
                            name));
                    // A name the device does not know is only logged and does not fail the step;
                    // the data is still passed on whole as `outage_dict`.
                    if (!pn::contains(names, stream))
                        logger.error(
                            fmt("WARNING: Traffic item '{}' was not found in configuration but provided in "
                                "traffic streams YAML",
                                stream));
                }
            }
            py::dict kw;
            kw["max_outage"] = setting(script, "tgn_traffic_outage_tolerance");
            kw["loss_tolerance"] = setting(script, "tgn_traffic_loss_tolerance");
            kw["rate_tolerance"] = setting(script, "tgn_traffic_rate_tolerance");
            kw["check_iteration"] = setting(script, "tgn_stabilization_iteration");
            kw["check_interval"] = setting(script, "tgn_stabilization_interval");
            kw["traffic_streams"] = setting(script, "tgn_check_traffic_streams");
            kw["outage_dict"] = outage;
            py::str reason("Traffic outage/loss observed for configured traffic streams.");
            // Handled here and not through `tgn_op`, because the exception itself is logged as an
            // error before the step is failed.
            try {
                pn::call(device.attr("check_traffic_loss"), py::tuple(), kw);
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                logger.error(e.value());
                // Throws for a PelorinTgnError, leaving the call below, with type and text added
                // to the reason, for other ordinary errors.
                if (is_tgn_error(e)) step_failed(step, reason, e.value());
                step_failed(
                    step, py::str("{} ({}: {})").attr("format")(reason, pn::type_name(e.value()), e.value()),
                    e.value());
            }
            step_passed(
                step, py::str("Traffic outage/loss is within expected thresholds for all traffic streams."));
        });
}

// The body's frame: opening lines, the generators, the mapping test; `each` runs the steps of one
// generator. Returns the section's end (None).
}  // namespace

// The calls in the lambda fix the order of the stages for each generator, and one generator
// finishes all of them before the next begins. A failed step does not by itself stop the sequence,
// since `run_step` absorbs StepEnded; it stops on SectionEnded or on a Python error that leaves
// `run_step`.
py::object initialize_traffic(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"], steps = c["steps"];
    return for_each_generator(
        self, testbed, "Connect to traffic generator device and configure/start traffic",
        [&](py::handle device) {
            py::object script = self.attr("parent");
            connect_step(steps, device);
            load_configuration_step(self, script, steps, device);
            simple_step(script, steps, device,
                        {"Start protocols on traffic generator device '{}'", "tgn_disable_start_protocols",
                         "tgn_protocols_convergence_time", "start_all_protocols",
                         "Successfully started all protocols on traffic generator device '{}'",
                         "Error while starting all protocols on traffic generator device '{}'"});
            regenerate_step(script, steps, device);
            simple_step(script, steps, device,
                        {"Apply L2/L3 traffic on traffic generator device '{}'", "tgn_disable_apply_traffic",
                         "tgn_apply_traffic_time", "apply_traffic",
                         "Successfully applied L2/L3 traffic on traffic generator device '{}'",
                         "Error while applying L2/L3 traffic on traffic generator device '{}'"});
            arp_ns_step(script, steps, device);
            simple_step(script, steps, device,
                        {"Start L2/L3 traffic on traffic generator device '{}'", "tgn_disable_start_traffic",
                         "tgn_steady_state_convergence_time", "start_traffic",
                         "Successfully started L2/L3 traffic on traffic generator device '{}'",
                         "Unable to start L2/L3 traffic on traffic generator device '{}'"});
            simple_step(script, steps, device,
                        {"Clear all traffic, port, protocol statistics on traffic generator device '{}'",
                         "tgn_disable_clear_statistics", "tgn_clear_stats_time", "clear_statistics",
                         "Successfully cleared statistics on traffic generator device '{}'",
                         "Error while clear statistics on traffic generator device '{}'"});
            statistics_view_step(script, steps, device);
            traffic_loss_step(script, steps, device);
        });
}

// Uses the same frame as the start section, so the same skip rules apply for missing or unmapped
// generators. It connects again first and does not rely on a connection left by the start section.
py::object stop_traffic(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"], steps = c["steps"];
    return for_each_generator(
        self, testbed, "Stop protocols and traffic on traffic generator", [&](py::handle device) {
            py::object script = self.attr("parent");
            connect_step(steps, device);
            // steps without a switch of their own: nullptr
            simple_step(
                script, steps, device,
                {"Stop protocols on traffic generator device '{}'", nullptr, "tgn_stop_protocols_time",
                 "stop_all_protocols", "Successfully stopped all protocols on traffic generator device '{}'",
                 "Error while stoping all protocols on traffic generator device '{}'"});
            simple_step(
                script, steps, device,
                {"Stop L2/L3 traffic on traffic generator device '{}'", nullptr, "tgn_stop_traffic_time",
                 "stop_traffic", "Successfully stopped L2/L3 traffic on traffic generator device '{}'",
                 "Unable to stop L2/L3 traffic on traffic generator device '{}'"});
            // Tested outside the step, so with the setting off no removal step appears in the
            // results at all, whereas a `disable` switch would show a passed step marked SKIP. It
            // comes last, after protocols and traffic have had their stop steps.
            if (is_set(script, "tgn_remove_configuration"))
                simple_step(script, steps, device,
                            {"Remove configuration on traffic generator device '{}'", nullptr,
                             "tgn_remove_configuration_time", "remove_configuration",
                             "Successfully removed configuration on traffic generator device '{}'",
                             "Unable to remove configuration on traffic generator device '{}'"});
        });
}

}  // namespace pelorin::harness::stagework
