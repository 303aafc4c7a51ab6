// `initialize_traffic_tcl` and `stop_traffic_tcl`: the older traffic form, in which each generator
// is connected under the alias of its mapping entry (loading its configuration while connecting)
// and the traffic work is done by that connection.
#include "_stagework.traffic.hpp"

namespace pelorin::harness::stagework {

using namespace traffic;

namespace {

// One step of a generator's connection. A PelorinTgnError (or any other ordinary error of the
// generator, its type and text added) gives the step `on_error` with `reason`; a failed step ends
// the section, which its "Aborting subsection" text announces.
struct TclStep {
    // A borrowed handle with no reference of its own, so the object passed as `steps` has to
    // outlive the struct.
    py::handle steps;
    // Carries the failure out of the step body: `run_step` absorbs StepEnded, so without this flag
    // `run` could not tell a failed step from a passed one.
    bool aborted = false;

    // Runs `action` inside one engine step and returns only when the following steps may go on.
    // With `passx` set, an ordinary error is recorded as passx and the section continues. Without
    // it, the step is failed and SectionEnded is thrown once `run_step` has closed the step.
    void run(py::handle title, const std::function<py::object()> &action, py::handle passed,
             py::handle reason, bool passx = false) {
        run_step(steps, title, [&](py::handle step) {
            try {
                action();
            } catch (py::error_already_set &e) {
                // Whatever `pn::is_exception` does not accept is passed on untouched, so it
                // reaches `run_step` as a Python error and is never turned into a step result.
                if (!pn::is_exception(e)) throw;
                py::object text = pn::borrow(reason);
                // For a reason R and a ValueError with the text "bad", the step text becomes "R
                // (ValueError: bad)"; a PelorinTgnError leaves R as it is.
                if (!is_tgn_error(e))
                    text = py::str("{} ({}: {})").attr("format")(reason, pn::type_name(e.value()), e.value());
                // `step_passx` throws StepEnded, so the two lines below are not reached for a
                // tolerated error and `aborted` stays false.
                if (passx) step_passx(step, text, e.value());
                // Must be set before `step_failed`, which does not return normally; set
                // afterwards, the flag would stay false and the section would run on.
                aborted = true;
                step_failed(step, text, e.value());
            }
            // Stands outside the try block, so an error raised by the engine's own `passed` call
            // is not mistaken for a failure of `action`.
            step_passed(step, passed);
        });
        // Thrown only after `run_step` has called the step's `__exit__`, so the step is already
        // closed when the section ends.
        if (aborted) throw SectionEnded{};
    }
};

py::object call0(py::handle target, const char *op) { return target.attr(op)(); }

// Logs the duration and then blocks for it. `text` needs one `{}` for the seconds. The call is
// made between steps, so an error raised here leaves as a plain Python error and not as a step
// result.
void wait(py::handle seconds, const char *text) {
    logger.info(py::str(text).attr("format")(seconds));
    G["time"].attr("sleep")(seconds);
}

}  // namespace

// Takes the generators one after another through the full sequence, from connecting to the loss
// check. Every `section_result` call throws SectionEnded, which is why the guards below have no
// return or else branch. The catch at the end turns that into a normal return of None, while
// Python errors go on to the caller.
py::object initialize_traffic_tcl(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"], steps = c["steps"];
    try {
        py::object script = self.attr("parent");
        logger.info("Starts the traffic");
        log_doc_pointer(script);
        // A missing attribute comes back as an empty object, which must be tested before the table
        // is indexed on the next check.
        py::object keys = pn::getattr_opt(script, "tgn_keys");
        if (!keys) section_result(self, "skipped", py::str("TGN arguments not configured."));
        if (!pn::truthy(keys[py::str("tgn_enable")]))
            section_result(self, "skipped", py::str("Traffic not enabled; 'tgn_enable' is set to False"));
        // The generator list is a temporary of the loop and cannot be measured afterwards, so this
        // flag remembers whether the loop body ran at all.
        bool taken = false;
        for (py::handle device : generators(testbed)) {
            taken = true;
            py::object name = device.attr("name");
            py::object mapping = pn::getattr_opt(script, "mapping_data");
            // One unmapped generator ends the whole section: if the first of two is mapped and the
            // second is not, the first is fully started before the section is marked skipped.
            if (!mapping || !pn::contains(mapping[py::str("devices")], name))
                section_result(self, "skipped",
                               fmt("TGN '{}' information not found in mapping datafile", name));
            py::object entry = mapping[py::str("devices")][name];
            // The alias is looked up first because it is also the key for `via`: an entry
            // {context: 'a', mapping: {'a': 'b'}} gives alias 'a' and via 'b'.
            py::object alias = entry[py::str("context")];
            py::object via = entry[py::str("mapping")][alias];
            // the whole table goes onto the device, which the steps read their settings from
            keys = script.attr("tgn_keys");
            // Has to come before any `device.attr("tgn_...")` read below, such as the skip switch,
            // the two wait times and the loss tolerance. An attribute of the same name already on
            // the device is overwritten.
            for (py::handle key : py::list(keys)) py::setattr(device, key, keys[key]);

            // Stays None when loading is skipped, and the connect step then leaves the `config`
            // argument out altogether.
            py::object config = py::none();
            py::str title;
            if (pn::truthy(device.attr("tgn_skip_configuration"))) {
                logger.info(G["banner"](
                    py::str(
                        "User has elected to skip loading configuration on TGN '{d}'.\nContinuing execution "
                        "assuming that TGN '{d}' has been correctly\nconfigured by user prior to launching "
                        "Pelorin.")
                        .attr("format")(py::arg("d") = name)));
                title = fmt("Connect to TGN '{}'", name);
            } else {
                // A missing attribute, None and an empty table all take the same path here, so the
                // indexing below works on a table with content.
                py::object configs = pn::getattr_or(script, "config_data", py::none());
                if (!pn::truthy(configs))
                    section_result(self, "skipped", py::str("Device configuration datafile not provided."));
                py::object devices = configs[py::str("devices")];
                if (!pn::contains(devices, name))
                    section_result(self, "skipped",
                                   fmt("TGN '{}' information not found in configuration datafile", name));
                py::object items = devices[name];
                // Counted before `single_config` runs, since that helper takes the first item
                // without checking that there is one. Zero items and several items each fail the
                // section with their own text.
                Py_ssize_t count = item_count(items);
                // an entry without items is reported as what it is, not as several files
                if (count == 0)
                    section_result(
                        self, "failed",
                        fmt("No configuration file found for TGN '{}' in the configuration datafile. "
                            "Exactly one configuration file must be given.",
                            name));
                if (count > 1)
                    section_result(
                        self, "failed",
                        fmt("Multiple configuration files found for TGN '{}'. Only single configuration "
                            "file loading supported.",
                            name));
                config = single_config(items);
                title = fmt("Connect to TGN '{}' and load configuration", name);
            }

            // Created anew for each generator, so `aborted` starts out false every time.
            TclStep step{steps};
            // Filled by the connect step and used by all later ones. If connecting fails, `run`
            // throws SectionEnded, so no later lambda sees it empty.
            py::object connection;
            step.run(
                title,
                [&] {
                    py::dict kw;
                    kw["via"] = via;
                    kw["alias"] = alias;
                    if (pn::truthy(config)) kw["config"] = config;
                    pn::call(device.attr("connect"), py::tuple(), kw);
                    // Read inside the action on purpose: if the device has no attribute under the
                    // alias after connecting, that counts as a failed connection and is reported
                    // by this step.
                    connection = py::getattr(device, alias);
                    return py::object(py::none());
                },
                fmt("Successfully connected to TGN {}", name),
                py::str("Aborting subsection: Unable to connect to TGN '{d}'")
                    .attr("format")(py::arg("d") = name));
            // Fills the named `{d}` placeholder, which `fmt` cannot do because it passes its
            // argument by position.
            auto failure = [&](const char *text) {
                return py::str(text).attr("format")(py::arg("d") = name);
            };
            step.run(fmt("Learn traffic configuration on TGN '{}'", name),
                     [&] { return call0(connection, "learn_traffic_streams"); },
                     fmt("Successfully learnt traffic configuration on TGN {}", name),
                     failure("Aborting subsection: Unable to learn traffic configuration on TGN '{d}'"));
            step.run(
                fmt("Start routing engine on TGN '{}'", name),
                [&] { return call0(connection, "start_routing"); },
                fmt("Successfully started routing engine on TGN '{}'", name),
                failure("Aborting subsection: Unable to start routing engine on TGN '{d}'"));
            // Reached only when the routing engine was started, since a failed start has already
            // ended the section.
            wait(device.attr("tgn_routing_threshold"),
                 "Waiting {} seconds after starting TGN routing engine.");
            // The one step run with `passx`: an ordinary error here is recorded as passx, and
            // traffic is still started afterwards.
            step.run(
                fmt("Initialize TGN ARP, ND, PIM on TGN '{}'", name),
                [&] { return call0(connection, "initialize_tgn_ArpNdPim"); },
                fmt("Successfully initialized ARP, ND, PIM on TGN '{}'", name),
                failure("Warning - Unable to initialize ARP, ND, PIM on TGN {d} - continuing execution"),
                true);
            step.run(
                fmt("Start TGN traffic on TGN '{}'", name),
                [&] { return call0(connection, "start_traffic"); },
                fmt("Successfully started traffic on TGN '{}'", name),
                failure("Aborting subsection: Unable to start traffic on TGN '{d}'"));
            wait(device.attr("tgn_first_sample_threshold"),
                 "Waiting {} seconds after starting traffic for steady state to be reached");
            step.run(
                fmt("Collecting first sample of traffic rates on TGN '{}'", name),
                [&] {
                    py::dict kw;
                    kw["first_sample"] = true;
                    return pn::call(connection.attr("get_current_packet_rate"), py::tuple(), kw);
                },
                fmt("Successfully collected first sample of traffic rates on TGN '{}'", name),
                failure("Aborting subsection: Unable to colled first sample of traffic rates on TGN '{d}'"));
            step.run(fmt("Collect reference traffic rates on TGN '{}'", name),
                     [&] { return call0(connection, "get_reference_packet_rate"); },
                     fmt("Successfully collected reference traffic rates on TGN '{}'", name),
                     failure("Aborting subsection: Unable to collect reference traffic rates on TGN '{d}'"));
            // The title is built before `run` is entered, so a missing tolerance attribute raises
            // outside any step.
            step.run(
                py::str("Validate traffic loss (if any) is within expected tolerance: {num}% on TGN '{d}'")
                    .attr("format")(py::arg("num") = device.attr("tgn_traffic_loss_tolerance_percentage"),
                                    py::arg("d") = name),
                [&] { return call0(connection, "check_traffic_loss"); },
                fmt("Successfully validated traffic loss is within expected tolerance on TGN '{}'", name),
                failure("Aborting subsection: Unexpected traffic loss is observed on TGN '{d}'"));
        }
        if (!taken)
            section_result(self, "skipped",
                           py::str("No traffic generator devices has been found in the testbed."));
    } catch (SectionEnded &) {
    }
    return py::none();
}

// Stops the generators one by one and holds back a failure until the loop is over, so that one
// failing generator does not keep the next from being tried. It opens no engine steps; results go
// straight to the section.
py::object stop_traffic_tcl(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"];
    try {
        py::object script = self.attr("parent");
        logger.info("Stops the traffic");
        log_doc_pointer(script);
        py::list devices = generators(testbed);
        // every generator's traffic is stopped; the first failure is reported once all were tried
        py::object first_error;
        for (py::handle device : devices) {
            py::object name = device.attr("name");
            // a generator that ends the section still leaves an earlier failure reported
            auto skip = [&](py::handle reason) {
                // `section_result` throws, so "skipped" is reached only without an earlier
                // failure. If the first generator fails to stop and the second is not connected,
                // the section ends as failed with the first one's error.
                if (first_error)
                    section_result(self, "failed", py::str("Unable to stop traffic after Pelorin execution."),
                                   first_error);
                section_result(self, "skipped", reason);
            };
            py::object mapping = pn::getattr_opt(script, "mapping_data");
            if (!mapping || !pn::contains(mapping[py::str("devices")], name))
                skip(fmt("TGN '{}' information not found in mapping datafile", name));
            // Asked before the alias attribute is fetched, so an unconnected generator gives this
            // reason and not an attribute error.
            if (!pn::truthy(device.attr("is_connected")())) skip(fmt("TGN '{}' not connected.", name));
            py::object alias = mapping[py::str("devices")][name][py::str("context")];
            py::object connection = py::getattr(device, alias);
            // Tested only after the mapping and connection checks, so those reasons take
            // precedence over the user's choice to leave traffic running.
            if (!pn::truthy(script.attr("tgn_keys")[py::str("tgn_disable_traffic_post_execution")]))
                skip(py::str("User has elected *NOT* to stop traffic after Pelorin execution completes."));
            logger.info("Stopping traffic");
            try {
                connection.attr("stop_traffic")();
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                logger.error(py::str("Unable to stop traffic on TGN '{}': {}: {}")
                              .attr("format")(name, pn::type_name(e.value()), e.value()));
                // Takes its own reference to the exception value, which therefore outlives the
                // catch block. Later failures are only logged.
                if (!first_error) first_error = e.value();
            }
        }
        if (first_error)
            section_result(self, "failed", py::str("Unable to stop traffic after Pelorin execution."),
                           first_error);
        if (py::len(devices) == 0)
            section_result(self, "skipped",
                           py::str("No traffic generator devices has been found in the testbed."));
    } catch (SectionEnded &) {
    }
    return py::none();
}

}  // namespace pelorin::harness::stagework
