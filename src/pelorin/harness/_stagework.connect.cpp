// `connect` and `disconnect`: open the connections of every mapped device (one worker thread per
// device, all at once) and close them again, each with its boxed summary.
#include "_stagework.hpp"

namespace pelorin::harness::stagework {

namespace {

// Turns a C++ literal into a Python string, so that `.attr("format")` runs Python's own formatting
// and a field can be filled with any Python object, such as a device name or an error.
py::str fmt(const char *text) { return py::str(text); }

// The formatted traceback of a caught error, as the interpreter prints it: Python text (the error
// may quote a device's name or output, which need not be UTF-8).
py::object traceback_of(py::handle exc) {
    // Passing the exception alone, without type and traceback, relies on the one-argument form
    // that Python accepts from 3.10 on. The result is a list of strings that carry their own
    // newlines, hence the join on an empty string.
    py::object lines = G["format_exception"](exc);
    return py::str("").attr("join")(lines);
}

// The mapping entry's value under `key`, or None.
py::object entry_value(py::handle entry, const char *key) {
    // The truth test comes first because an entry may be None, and asking None whether it contains
    // a key would raise. Both a missing entry and a missing key end up as None.
    if (!pn::truthy(entry) || !pn::contains(entry, py::str(key))) return py::none();
    return entry[py::str(key)];
}

// Learn the management interface over the first connection whose address yields one.
void learn_management(py::handle device) {
    logger.info("");
    logger.info(G["banner"](fmt("Identifying device '{d}' management interface")
                             .attr("format")(py::arg("d") = device.attr("name"))));
    py::object connections = device.attr("connections");
    py::list names(connections);  // a snapshot: the walk calls into Python
    for (py::handle name : names) {
        py::object description = connections[name];
        // A description that is empty or has no "ip" key offers no address to learn from, so the
        // walk moves on to the next connection.
        if (!pn::truthy(description) || !pn::contains(description, py::str("ip"))) continue;
        // `str` first lets the value be text or an address object. `exploded` writes IPv6 in full:
        // "2001:db8::1" becomes "2001:0db8:0000:0000:0000:0000:0000:0001", while IPv4 stays as it
        // is. Text that is not an address raises ValueError, which ends the walk and makes the
        // calling task record the device as failed.
        py::object address = G["ip_address"](py::str(description[py::str("ip")])).attr("exploded");
        device.attr("learn_management")(address);
        // Success is judged by the attribute on the device, not by what `learn_management`
        // returns. The first address that leaves it set ends the walk.
        py::object found = device.attr("management_interface");
        if (pn::truthy(found)) {
            logger.info("");
            logger.info(fmt("Device '{d}' management interface is '{m}'")
                         .attr("format")(py::arg("d") = device.attr("name"), py::arg("m") = found));
            return;
        }
    }
    // Reached only when no connection gave a result. This is logged and not raised, so the device
    // still counts as connected.
    logger.info("");
    logger.info(fmt("Device '{d}' does not have a management interface configured which could be found")
                 .attr("format")(py::arg("d") = device.attr("name")));
}

}  // namespace

// Works in three phases: pick the devices that are not excluded, run `task` for each of them, then
// build the table from the two dictionaries the tasks filled. The table is built only after all
// tasks have ended, so it needs no locking.
py::object connect(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"];
    bool parallel = pn::truthy(c["parallel"]);
    py::object mapping = self.attr("parent").attr("mapping_data")[py::str("devices")];
    std::vector<py::object> names = mapped_names(self);

    py::list devs, devs_as_provided;
    for (const py::object &name : names) {
        py::object device = device_of(testbed, name);
        // An excluded device gets no task and therefore no entry in either result dictionary. The
        // summary later shows it as "has not been established - This is expected".
        if (is_excluded(device)) {
            log_excluded(device);
            continue;
        }
        // The two lists run in step: `devs` supplies the names for the log line, while
        // `devs_as_provided` keeps the mapping's own keys, which `task` needs to look up both the
        // device and its mapping entry.
        devs.append(device);
        devs_as_provided.append(name);
    }
    py::list dev_names;
    for (py::handle d : devs) dev_names.append(d.attr("name"));
    py::str connecting =
        fmt("Connect to all the devices described in the 'Mapping Datafile' and 'Testbed file': {devs}");
    logger.info(connecting.attr("format")(py::arg("devs") = py::str(", ").attr("join")(dev_names)));
    logger.info(fmt("For more information visit Pelorin connection section documentation: "
                 "{url}/harness/user/gettingstarted.html#set-up\n")
                 .attr("format")(py::arg("url") = self.attr("parent").attr("url")));

    // Note the different keys: `summary_information` is keyed by device object, `errored_message`
    // by the name used in the mapping. The lambda copies its captures, but copies of a `py::dict`
    // refer to the same Python dictionary, so results are visible here. `testbed` is a bare handle
    // whose copy holds no reference, so the tasks must finish before this function returns.
    py::dict summary_information, errored_message;
    // One device's work. Every ordinary error of it, also one after the connection (learning the
    // management interface), is recorded against the device, so no device is ever reported as
    // connected when its work did not finish.
    py::object task = py::cpp_function([=](py::object dev) {
        try {
            py::object device = device_of(testbed, dev);
            py::object entry = mapping[dev];
            py::dict info;
            // Stored before connecting, and the same dictionary is then handed to `connect_device`
            // to fill. If that call returns without adding "connected", the summary below reports
            // the device as failed.
            summary_information[device] = info;
            G["connect_device"](device, entry_value(entry, "pool_size"),
                                entry_value(entry, "netconf_pool_size"), info);
            learn_management(device);
        } catch (py::error_already_set &e) {
            // Errors that are not ordinary exceptions leave the task. In the pool they are kept in
            // the future and raised again by `result()`; in the sequential loop they stop the walk
            // at once.
            if (!pn::is_exception(e)) throw;
            logger.error(traceback_of(e.value()));
            errored_message[dev] = e.value();
        }
    });
    size_t n = py::len(devs_as_provided);
    // `ThreadPoolExecutor` rejects a `max_workers` of 0, so an empty device list takes the other
    // branch, where the loop simply does nothing.
    if (parallel && n > 0) {
        py::dict kw;
        // As many workers as devices, so no device waits for another to finish: 5 devices give 5
        // threads.
        kw["max_workers"] = n;
        py::object pool = pn::call(G["ThreadPoolExecutor"], py::tuple(), kw);
        py::list futures;
        // `shutdown(True)` blocks until the submitted tasks have ended. Both result dictionaries
        // are therefore complete before the summary reads them.
        pn::finally(
            [&] {
                for (py::handle name : py::list(devs_as_provided))
                    futures.append(pool.attr("submit")(task, name));
            },
            [&] { pool.attr("shutdown")(true); });
        // the tasks catch every ordinary error; anything else (a stop request) is handed on
        for (py::handle f : futures) f.attr("result")();
    } else {
        for (py::handle name : py::list(devs_as_provided)) task(name);
    }
    logger.info("\n");

    py::object summary = new_summary("Connection Summary");
    // Walks every mapped name, excluded devices too, in sorted order, so the table does not depend
    // on which thread finished first.
    py::list ordered = py::module_::import("builtins").attr("sorted")(py::list(mapping));
    py::list failed;
    for (py::handle name : ordered) {
        py::object device = device_of(testbed, name);
        // Must be tested before the other cases. If connecting worked but learning the management
        // interface raised, `summary_information` already holds a "connected" entry, and the
        // device would otherwise be listed as connected.
        if (pn::contains(errored_message, name)) {
            failed.append(name);
            summary.attr("summarize_section")(
                py::arg("message") = fmt("Failed to establish connection, {e}. Scroll up for tracebacks.")
                                         .attr("format")(py::arg("e") = py::str(errored_message[name])),
                py::arg("device") = device.attr("name"), py::arg("level") = "error");
            continue;
        }
        // No error and no entry means that no task ran for this device, which is the case for the
        // excluded ones.
        if (!pn::contains(summary_information, device)) {
            summary.attr("summarize_section")(
                py::arg("message") = "Connection to this device has not been established - This is expected",
                py::arg("device") = device.attr("name"));
            continue;
        }
        py::object entry = summary_information[device];
        if (!pn::contains(entry, py::str("connected"))) {
            failed.append(name);
            summary.attr("summarize_section")(
                py::arg("message") =
                    fmt("Connection to '{d}' is not successfull").attr("format")(py::arg("d") = name),
                py::arg("device") = device.attr("name"), py::arg("level") = "error");
            continue;
        }
        // Each item holds alias, connection and pool, in that order. For example ("cli", "ssh", 3)
        // gives "Connected with alias 'cli' using connection 'ssh' with '3' connection pool"; with
        // None as the third value the text stops after 'ssh'.
        for (py::handle triple : py::list(entry[py::str("connected")])) {
            py::object parts = py::tuple(pn::borrow(triple));
            py::str message =
                fmt("Connected with alias '{a}' using connection '{v}'")
                    .attr("format")(py::arg("a") = parts[py::int_(0)], py::arg("v") = parts[py::int_(1)]);
            py::object pool = parts[py::int_(2)];
            if (!pool.is_none())
                message =
                    py::str(message + fmt(" with '{p}' connection pool").attr("format")(py::arg("p") = pool));
            summary.attr("summarize_section")(py::arg("message") = message,
                                              py::arg("device") = device.attr("name"));
        }
    }
    summary.attr("print")();
    logger.info(INFO_LINE);
    // Comes after the table has been printed, because the reason text sends the reader to it. With
    // R1 and R3 failed, the reason names "R1, R3", and `goto` asks for "common_cleanup" as the
    // next section.
    if (py::len(failed)) {
        py::dict kw;
        kw["goto"] = py::list(py::make_tuple("common_cleanup"));
        py::str reason =
            fmt("Failed to establish connection to {dev}. Please check summary table for details")
                .attr("format")(py::arg("dev") = py::str(", ").attr("join")(failed));
        pn::call(self.attr("errored"), py::make_tuple(reason), kw);
    }
    return py::none();
}

// Handles the devices one after another and only collects outcomes on the way. The table is
// printed next, and the first collected error is raised at the very end, so one failure does not
// stop the remaining connections from being closed.
py::object disconnect(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"];
    // The mapping keys that are tried, in this order for each device. Any other key in a device's
    // mapping is ignored.
    static const char *const allowed_mapping[] = {"cli", "yang",     "rest",    "xml",
                                                  "web", "restconf", "netconf", "gnmi"};
    py::list ordered =
        py::module_::import("builtins")
            .attr("sorted")(py::list(self.attr("parent").attr("mapping_data")[py::str("devices")]));
    py::dict summary_information;  // device -> kinds disconnected
    py::list failures;             // (device name, kind, error), in the order met
    py::list not_open;             // (device name, kind): described in the testbed, never opened
    py::object first_error;
    for (py::handle name : ordered) {
        py::object device = device_of(testbed, name);
        py::list done;
        // The list is stored while still empty and filled through `done` afterwards, as both refer
        // to the same Python list. An excluded device keeps its empty list, so the lookup in the
        // summary loop still succeeds.
        summary_information[device] = done;
        if (is_excluded(device)) {
            log_excluded(device);
            continue;
        }
        py::object mapping = device.attr("mapping");
        for (const char *kind : allowed_mapping) {
            if (!pn::contains(mapping, py::str(kind))) continue;
            py::object alias = mapping[py::str(kind)];
            try {
                py::dict kw;
                kw["alias"] = alias;
                pn::call(device.attr("disconnect"), py::tuple(), kw);
                // Records the mapping key, not the alias it points to. With a mapping of "cli" to
                // "ssh", the call uses alias "ssh" and the table row says 'cli'.
                done.append(kind);
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                // a connection that the testbed describes but that never opened (the device
                // failed to connect): nothing to close, and the mapping is not at fault
                py::object described = pn::getattr_opt(device, "connections");
                // All three conditions are needed: a ValueError, a `connections` attribute that is
                // a dictionary, and the alias present in it. If one does not hold, the error is
                // treated as a real failure below.
                if (e.matches(PyExc_ValueError) && described && PyDict_Check(described.ptr()) &&
                    pn::contains(described, alias)) {
                    // Leaves `failures` and `first_error` untouched, so a connection that never
                    // opened yields a warning row and does not make the section raise.
                    not_open.append(py::make_tuple(device.attr("name"), kind));
                    continue;
                }
                // one connection that cannot be closed does not keep the others open: the error
                // is reported after every device has been handled
                py::object error = e.value();
                // A ValueError that gets this far is replaced by one that names the mapping key,
                // for example 'yang', and the original is kept as its cause. Errors of other types
                // are recorded unchanged.
                if (e.matches(PyExc_ValueError)) {
                    error = pn::make_exc(
                        PyExc_ValueError,
                        std::string("'") + kind +
                            "' was provided in the mapping_datafile but does not exists in the testbed file");
                    error.attr("__cause__") = e.value();
                }
                // Only the first error is raised at the end; later ones appear just in the table.
                if (!first_error) first_error = error;
                failures.append(py::make_tuple(device.attr("name"), kind, error));
            }
        }
    }
    py::object summary = new_summary("Disconnection Summary");
    for (py::handle name : ordered) {
        py::object device = device_of(testbed, name);
        py::list done = summary_information[device];
        bool any = false;
        for (py::handle kind : done) {
            any = true;
            summary.attr("summarize_section")(
                py::arg("message") = fmt("Disconnected with alias '{a}'").attr("format")(py::arg("a") = kind),
                py::arg("device") = device.attr("name"));
        }
        // `not_open` and `failures` are flat lists over all devices, so each pass picks out the
        // rows of the current device by name.
        for (py::handle f : not_open) {
            py::tuple t = pn::borrow(f).cast<py::tuple>();
            if (!pn::equal(t[0], device.attr("name"))) continue;
            any = true;
            summary.attr("summarize_section")(
                py::arg("message") = fmt("Not connected with alias '{a}' - nothing to disconnect")
                                         .attr("format")(py::arg("a") = t[1]),
                py::arg("device") = device.attr("name"), py::arg("level") = "warning");
        }
        for (py::handle f : failures) {
            py::tuple t = pn::borrow(f).cast<py::tuple>();
            if (!pn::equal(t[0], device.attr("name"))) continue;
            any = true;
            summary.attr("summarize_section")(
                py::arg("message") = fmt("Failed to disconnect alias '{a}': {e}")
                                         .attr("format")(py::arg("a") = t[1], py::arg("e") = py::str(t[2])),
                py::arg("device") = device.attr("name"), py::arg("level") = "error");
        }
        // Still false when the device was excluded or its mapping has none of the kinds tried
        // above, so every device gets at least one row.
        if (!any)
            summary.attr("summarize_section")(
                py::arg("message") = "Disconnection to this device has not been executed - This is expected",
                py::arg("device") = device.attr("name"));
    }
    summary.attr("print")();
    logger.info(INFO_LINE);
    // `first_error` starts as a null object, which tests false, so this raises only if a failure
    // was recorded, and only after the table is in the log.
    if (first_error) {
        pn::raise_exc(first_error);
    }
    return py::none();
}

}  // namespace pelorin::harness::stagework
