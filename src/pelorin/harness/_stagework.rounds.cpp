// Applying the configuration items in rounds (templates over the device connection, copies in
// parallel workers), verifying them, and the alive check afterwards.
#include "_stagework.hpp"

namespace pelorin::harness::stagework {

namespace {

py::str fmt(const char *text) { return py::str(text); }

// `raise Exception(text) from cause`, the cause logged first.
[[noreturn]] void fail_from(const py::str &text, py::handle cause) {
    logger.error(py::str(cause));
    pn::raise_from(PyExc_Exception, text, cause);
}

// The copy operation of the item's own device: the one of `functions_list` made for that device,
// else a new one (a device's copy never runs through another device's utility).
py::object copy_for(py::handle functions_list, py::handle device) {
    for (py::handle f : py::list(pn::borrow(functions_list))) {
        py::object owner = pn::getattr_opt(f, "__self__");
        // Plain functions have no "__self__"; a bound method carries its object there, and that
        // object's "device" is matched by identity, not by equality.
        if (!owner) continue;
        py::object of = pn::getattr_opt(owner, "device");
        if (of && of.is(device)) return pn::borrow(f);
    }
    // Reached as well when functions_list is empty, so the caller need not supply a copy operation
    // for each device.
    return G["FileUtils"].attr("from_device")(device).attr("copyfile");
}

// A device as the log names it: its name (a device's own text form carries its address in memory).
py::object device_text(py::handle device) {
    py::object name = pn::getattr_or(device, "name", py::none());
    return name.is_none() ? py::object(py::str(device)) : py::object(py::str(name));
}

}  // namespace

// Round k takes the k-th item of each device and ends before round k+1 starts. A device's items
// are therefore applied in their listed order, while the copies of different devices may overlap.
// A failure in a round raises, so the later rounds, the verifications and the alive check do not
// run.
py::object pcall_configure(pn::Call &c) {
    py::handle functions_list = c["functions_list"], device_dict = c["device_dict"];
    py::list lists;
    for (py::handle key : py::list(pn::borrow(device_dict))) lists.append(device_dict[key]);
    // The longest list sets the number of rounds: R1 with three items and R2 with one give three
    // rounds, and R2 takes part in round 0 only.
    size_t rounds = 0;
    for (py::handle l : lists) rounds = std::max(rounds, static_cast<size_t>(py::len(l)));
    // verifications, grouped by device: one device's verifications run one after another
    py::dict verifications;
    for (size_t k = 0; k < rounds; ++k) {
        py::list round, pcall_list, targets;
        for (py::handle l : lists)
            if (static_cast<size_t>(py::len(l)) > k) round.append(l[py::int_(k)]);
        for (py::handle item : round) {
            py::object device = item[py::str("device")];
            py::object type = item.attr("get")("type");
            // Jinja items are configured right here, one after another, before the copies of the
            // same round start.
            if (!type.is_none() && pn::equal(type, py::str("jinja"))) {
                try {
                    device.attr("configure")(item[py::str("rendered")]);
                } catch (py::error_already_set &e) {
                    if (!pn::is_exception(e)) throw;
                    fail_from("Issue while applying the jinja2 configuration on the devices.", e.value());
                }
            } else {
                py::dict entry;
                // "sleep", "verify" and "type" steer this function and are left out; the remaining
                // keys are handed to the copy operation as its arguments.
                for (py::handle kv : item.attr("items")()) {
                    auto [name, value] = pn::pair(kv);
                    // the datafile's keys are compared as Python text: any str, lone surrogates too
                    if (pn::equal(name, PN_STR("sleep")) || pn::equal(name, PN_STR("verify")) ||
                        pn::equal(name, PN_STR("type")))
                        continue;
                    entry[name] = value;
                }
                // Both lists grow together, so that position i of the arguments belongs to
                // position i of the copy operations.
                pcall_list.append(entry);
                targets.append(copy_for(functions_list, device));
            }
            // Only collected here: verifications start after the last round, when the whole
            // configuration is in place.
            py::object verify = item.attr("get")("verify");
            if (pn::truthy(verify)) {
                py::object group = verifications.attr("setdefault")(device, py::list());
                py::dict args;
                args["device"] = device;
                args["args"] = verify;
                group.attr("append")(args);
            }
        }
        // A round made up of jinja items alone has been applied already and leaves nothing to
        // copy.
        if (!py::len(pcall_list)) continue;
        try {
            logger.info(G["banner"]("Applying configurations using asynchronous approach"));
            for (py::handle entry : pcall_list)
                logger.info(fmt("Applying '{p}' on '{d}'")
                             .attr("format")(py::arg("p") = entry[py::str("source")],
                                             py::arg("d") = device_text(entry[py::str("device")])));
            py::dict kw;
            kw["ikwargs"] = pcall_list;
            pn::call(G["pcall"], py::make_tuple(targets), kw);
            // Starting at 0 means that only values above 0 count. Items with sleeps of 5, 30 and
            // none lead to a single sleep of 30 seconds, not to one of 35.
            py::object sleep_time = py::int_(0);
            for (py::handle item : round) {
                py::object s = item.attr("get")("sleep");
                if (!s.is_none() && pn::truthy(pn::rich_compare(s, sleep_time, Py_GT))) sleep_time = s;
            }
            if (pn::truthy(sleep_time)) {
                logger.info(
                    fmt("Sleeping for the '{s}' seconds , the longest provided in the config datafile per "
                        "configuration file")
                        .attr("format")(py::arg("s") = sleep_time));
                G["time"].attr("sleep")(sleep_time);
            }
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            fail_from("Issue while applying the configuration on the devices.", e.value());
        }
    }
    if (py::len(verifications)) {
        py::list ikwargs;
        // One argument set per device: three verifications on R1 and one on R2 give two parallel
        // calls, the first of which works through its three in order.
        for (py::handle group : py::list(verifications.attr("values")())) {
            py::dict kw;
            kw["group"] = group;
            ikwargs.append(kw);
        }
        // The argument must keep the name "group", the key used in the argument sets above. An
        // exception from one verification ends the rest of its group.
        py::object run_group = py::cpp_function(
            [](py::list group) {
                for (py::handle v : group)
                    G["verify_configuration"](v[py::str("device")], v[py::str("args")]);
            },
            py::arg("group"));
        py::dict kw;
        kw["ikwargs"] = ikwargs;
        pn::call(G["pcall"], py::make_tuple(run_group), kw);
    }
    logger.info(G["banner"]("Checking devices are still alive after applying configuration"));
    for (py::handle l : lists) {
        // Each device's list needs at least one item, because the device is taken from the first;
        // an empty list raises IndexError here, outside the handler.
        py::object device = l[py::int_(0)][py::str("device")];
        try {
            logger.info(fmt("Sending empty command on device '{d}'")
                         .attr("format")(py::arg("d") = device.attr("name")));
            // The reply is not looked at: that the call returns without an exception is the proof
            // that the device still answers.
            device.attr("execute")("");
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            fail_from(
                pn::concat_str({device.attr("name"), " is not responding after applying configuration"}),
                e.value());
        }
    }
    return py::none();
}

// Success is a plain return and a failed verification is an exception; no status value tells them
// apart. The arguments and the method are checked before the first attempt, so a mistake in the
// datafile does not use up the waiting time.
py::object verify_configuration(pn::Call &c) {
    py::handle device = c["device"], args = c["args"];
    if (!pn::truthy(args)) return py::none();
    // An empty or zero value is treated like an absent key: a max_time of 0 is refused with the
    // same message.
    for (const char *key : {"method", "max_time", "interval"})
        if (!pn::contains(args, py::str(key)) || !pn::truthy(args[py::str(key)]))
            pn::raise(PyExc_Exception, std::string("timeout has been provided but '") + key + "' is missing");
    py::object method = args[py::str("method")];
    py::object module_path, name;
    try {
        // Split at the last dot: "checks.bgp.is_up" gives module "checks.bgp" and function
        // "is_up", while "is_up" alone gives one part.
        py::tuple parts = method.attr("rsplit")(".", 1);
        // Raised inside the try on purpose, so that a name without a dot gets the same "not a
        // valid one" message as a method that is no string.
        if (py::len(parts) != 2)
            pn::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
        module_path = parts[0];
        name = parts[1];
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        pn::raise(PyExc_Exception,
                  pn::concat_str({"Method name '", method, "' is not a valid one\n", e.value()}));
    }
    py::object func;
    try {
        // Import and lookup share one handler: a missing module and a missing function are both
        // reported as not loadable.
        func = py::module_::import("importlib").attr("import_module")(module_path).attr(name);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        pn::raise(PyExc_Exception,
                  pn::concat_str({"Could not find '", method, "' - It could not be loaded\n", e.value()}));
    }
    py::dict base;
    py::object parameters = args.attr("get")("parameters");
    if (pn::truthy(parameters)) base = py::dict(parameters);
    // Set after the parameters, so the device under verification wins over a "device" given among
    // them.
    base["device"] = device;
    logger.info(pn::concat_str({method, " has been provided to verify the configuration"}));
    py::dict tkw;
    tkw["max_time"] = args[py::str("max_time")];
    tkw["interval"] = args[py::str("interval")];
    py::object timeout = pn::call(G["Timeout"], py::tuple(), tkw);
    while (pn::truthy(timeout.attr("iterate")())) {
        try {
            // The first truthy result ends the polling. A falsy one is retried without a message,
            // an exception is logged and retried, and both go through the sleep below.
            if (pn::truthy(pn::call(func, py::tuple(), py::dict(base)))) return py::none();
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            logger.error(pn::concat_str({method, " has raised an exception - Trying again\n", e.value()}));
        }
        timeout.attr("sleep")();
    }
    // Reached only when iterate() allows no further attempt and none has succeeded.
    pn::raise(PyExc_Exception, pn::concat_str({method, " failed to verify the configuration"}));
}

}  // namespace pelorin::harness::stagework
