// The configuration snapshot of every mapped device in the common setup (`check_config`), taken
// again and compared with it in the common cleanup (`check_post_config`); both run the one
// per-device worker `asynchronous_configure_snapshot`, one worker process per device.
#include "_stagework.hpp"

namespace pelorin::harness::stagework {

namespace {

const char *const SNAPSHOT_OK = "Successfully saved configuration snapshot";

py::str fmt(const char *text) { return py::str(text); }

// list(obj): a snapshot of what the walk goes over, since the walk calls into Python.
py::list listed(py::handle obj) { return pn::steal(PySequence_List(obj.ptr())); }

// What a configuration keeps that changes by itself while a run lasts: the bookkeeping keys of
// the configuration object, the header lines, and the time stamp a device prints first
// ("Wed Mar 13 14:02:11.372 UTC"). Day and month are alternatives of whole names, so that no
// other line made of the same letters is taken for a time stamp.
const char *const FIXED_EXCLUDE[] = {
    "device",
    "maker",
    "diff_ignore",
    "callables",
    "(Current configuration.*)",
    "(.*Load for.*)",
    "(.*[tT]ime source.*)",
    "(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) +(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) +\\d{1,2} +"
    "\\d{1,2}:\\d{1,2}:\\d{1,2}\\.\\d{1,3} +[A-Z]{3})",
};

// The fixed exclusions, then the configuration datafile's `exclude_config_check`; a new list
// for every device, since the comparison may keep it.
py::list exclusions(py::handle script) {
    // The fixed entries come first and are present whatever the datafile holds; each early return
    // below hands back just these.
    py::list exclude;
    for (const char *entry : FIXED_EXCLUDE) exclude.append(py::str(entry));
    py::object data = pn::getattr_or(script, "config_data", py::none());
    // config_data may be missing, empty or an object without a membership test; none of these is
    // an error here.
    if (!pn::truthy(data) || !pn::hasattr(data, "__contains__")) return exclude;
    if (!pn::contains(data, py::str("exclude_config_check"))) return exclude;
    py::object extra = data[py::str("exclude_config_check")];
    // A list or tuple is added entry by entry and any other value as one entry, so a single
    // pattern can be written without a list: "ntp.*" adds one exclusion, ["ntp.*", "clock.*"] adds
    // two.
    if (PyList_Check(extra.ptr()) || PyTuple_Check(extra.ptr())) {
        for (py::handle e : listed(extra)) exclude.append(e);
    } else if (!extra.is_none()) {
        exclude.append(extra);
    }
    return exclude;
}

py::object summarize_section(py::handle summary, py::handle device, py::handle message, const char *level) {
    py::dict kw;
    kw["message"] = message;
    kw["device"] = device;
    // The key is left out when no level is given, so that summarize_section uses its own default.
    if (level) kw["level"] = level;
    return pn::call(summary.attr("summarize_section"), py::tuple(), kw);
}

// The SDK library's catalogue, learnt here once so that every worker process inherits it instead
// of walking the library again. A library that cannot be learnt is left to the workers, which
// report it against each device.
void learn_sdk_catalogue() {
    try {
        py::object catalogue = pn::getattr_opt(G["sdk"], "__abstract_pkg");
        // A catalogue that is absent, None or already learnt needs no work, so a second call, as
        // in the cleanup, costs only this test.
        if (catalogue && !catalogue.is_none() && !pn::truthy(catalogue.attr("learnt")))
            catalogue.attr("learn")();
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
}

// The parallel call of the worker: one process per device of `devices`.
py::object snapshot_devices(py::handle devices, py::dict ckwargs) {
    // Learning must come before the parallel call, as a worker can inherit only what the parent
    // holds when it starts. With no devices there is no worker to profit, and the walk is left
    // out.
    if (py::len(devices) > 0) learn_sdk_catalogue();
    py::dict kw;
    kw["ckwargs"] = ckwargs;
    // "device" varies from worker to worker, while ckwargs holds what they have in common. Both
    // names must match the parameters of asynchronous_configure_snapshot.
    kw["device"] = py::tuple(listed(devices));
    return pn::call(G["pcall"], py::make_tuple(G["asynchronous_configure_snapshot"]), kw);
}

// The (name, record) pairs of the workers' results, in the order they came back.
std::vector<std::pair<py::object, py::object>> records_of(py::handle outputs) {
    std::vector<std::pair<py::object, py::object>> out;
    for (py::handle result : listed(outputs)) {
        // A worker that gave back None contributes no pair, so its device is simply absent from
        // the records.
        if (result.is_none()) continue;
        for (py::handle name : listed(result)) out.emplace_back(pn::borrow(name), result[name]);
    }
    return out;
}

// The kind is the name of a method on the section: "errored", "skipped", "failed" or "passx".
py::object result_call(py::handle self, const char *kind, py::handle reason) {
    return self.attr(kind)(reason);
}

// One device's snapshot. Every ordinary failure, also one of finding the platform's libraries,
// ends up in the device's record with its cause, so that the other devices' snapshots are kept.
py::object configure_snapshot(pn::Call &c) {
    py::handle device = c["device"], configs = c["configs"], section = c["section"];
    py::dict record;
    // Entered before any work is done, so that the handler below can complete the same record. The
    // dictionary is also the return value: what a worker process writes to its own memory does not
    // reach the parent.
    configs[device.attr("name")] = record;
    try {
        py::dict packages;
        packages["sdk"] = G["sdk"];
        py::dict kw;
        kw["packages"] = packages;
        py::object abstract = pn::call(G["Lookup"].attr("from_device"), py::make_tuple(device), kw);
        py::object libs = abstract.attr("sdk").attr("libs").attr("abstracted_libs");
        py::object conf_command = libs.attr("configure_snapshot_command").attr("ConfigureSnapshotCommand")();
        py::object command = conf_command.attr("command");
        // A platform without a snapshot command is no failure. The text "N/A" stands in for the
        // configuration, and check_post_config recognises it by its being a string and does not
        // compare it.
        if (!pn::truthy(command)) {
            record["config"] = "N/A";
            record["summary_msg"] = SNAPSHOT_OK;
            return pn::borrow(configs);
        }
        py::object output = device.attr("execute")(command);
        py::object config = G["Config"](output);
        config.attr("tree")();
        // Recorded before the optional save: if that fails, the record holds both the
        // configuration and the failure mark, and check_config can still keep the former.
        record["config"] = config;
        record["summary_msg"] = SNAPSHOT_OK;
        // Only check_config passes a section, so the file is written in the setup and not again in
        // the cleanup. The device also needs a file_name, which check_config sets from the
        // options.
        if (pn::truthy(section) && pn::hasattr(device, "file_name")) {
            py::object default_dir = libs.attr("subsection").attr("get_default_dir")(device);
            py::object restore = libs.attr("restore").attr("Restore")();
            py::dict skw;
            skw["device"] = device;
            skw["file_name"] = device.attr("file_name");
            skw["default_dir"] = default_dir;
            pn::call(restore.attr("save_configuration_to_file"), py::tuple(), skw);
        }
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        // The key's presence is what the callers test. The message replaces a success text that
        // may already have been entered before the save failed.
        record["config_snapshot_failed"] = true;
        record["summary_msg"] = fmt("Failed to save configuration snapshot {}").attr("format")(e.value());
    }
    return pn::borrow(configs);
}

// Works in four steps: validate the optional device selection, sort the mapped devices into
// skipped and accepted, take the snapshots in parallel, then store and summarise them. Selection
// errors raise before any snapshot is taken, whereas a device's own failure only marks that device
// until the end.
py::object check_config(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"], testscript = c["testscript"];
    py::object devices = pn::borrow(c["devices"]);
    py::object script = self.attr("parent");
    logger.info(
        "Take a snapshot of the configuration of each device. In the Common Cleanup, the same process "
        "will be done to make sure no extra configuration remains on the devices");
    logger.info(fmt("For more information visit Pelorin check_config section "
                 "{url}/harness/user/gettingstarted.html#check-config")
                 .attr("format")(py::arg("url") = script.attr("url")));

    py::list accepted_devices, accepted_devices_name, device_list;
    py::dict check_config_summary;
    // The section holds the same dictionary, not a copy, so entries added further down are visible
    // through it.
    self.attr("check_config_summary") = check_config_summary;
    py::object table = testbed.attr("devices");
    // None, an empty string and an empty list all mean no selection, and then every mapped device
    // is considered.
    bool selection = pn::truthy(devices);
    if (selection) {
        // "R1,R2" becomes two names. Blanks stay part of a name, so "R1, R2" looks for " R2".
        if (PyUnicode_Check(devices.ptr())) devices = devices.attr("split")(",");
        // Tested after the split: options come only with a dictionary, whose keys are the device
        // names.
        bool options = PyDict_Check(devices.ptr());
        for (py::handle name : listed(devices)) {
            if (!pn::contains(table, name))
                pn::raise(
                    PyExc_ValueError,
                    py::str(fmt("'{dev}' is not a valid device").attr("format")(py::arg("dev") = name)));
            py::object device = table[name];
            accepted_devices.append(device);
            if (options) {
                py::object entry = devices[name];
                // An empty or None entry is accepted and selects the device without options; a
                // filled one must be a dictionary.
                if (pn::truthy(entry) && !PyDict_Check(entry.ptr()))
                    pn::raise(PyExc_ValueError,
                              py::str(fmt("The options of device '{dev}' must be a dictionary, not {kind}")
                                          .attr("format")(py::arg("dev") = name,
                                                          py::arg("kind") = pn::type_name(entry))));
                // Left on the device object, where the worker looks for it when it decides about
                // saving to a file.
                if (pn::truthy(entry) && pn::contains(entry, py::str("file_name")))
                    device.attr("file_name") = entry[py::str("file_name")];
            }
            accepted_devices_name.append(device.attr("name"));
        }
    }

    // Sorted so that the summary and the order of the workers' devices do not depend on the order
    // of the mapping.
    py::list names =
        py::module_::import("builtins").attr("sorted")(script.attr("mapping_data")[py::str("devices")]);
    for (py::handle name : names) {
        py::object device = table[name];
        // Compared as device objects, so it does not matter under which key of the table each was
        // found. A selected device that is not mapped gets no snapshot, as only mapped names are
        // walked.
        if (selection && !pn::contains(accepted_devices, device)) {
            check_config_summary[name] =
                fmt("Skipped configuration check, device is not in the provided devices list: '{devices}'")
                    .attr("format")(py::arg("devices") = py::str(", ").attr("join")(accepted_devices_name));
            continue;
        }
        if (is_excluded(device)) {
            check_config_summary[name] =
                "Skipped configuration check, subsection is not supported for TGN devices";
            continue;
        }
        device_list.append(device);
    }

    py::dict configs;
    py::dict ckwargs;
    ckwargs["configs"] = configs;
    ckwargs["section"] = script;
    py::object outputs = snapshot_devices(device_list, ckwargs);

    bool config_snapshot_failed = false;
    for (auto &[name, record] : records_of(outputs)) {
        if (pn::contains(record, py::str("config_snapshot_failed"))) {
            // The one-element list is a marker: the summary loop below shows a list as an error
            // and a plain string as a normal line.
            py::list message;
            message.append(record[py::str("summary_msg")]);
            check_config_summary[name] = message;
            config_snapshot_failed = true;
            // a snapshot taken before its optional file save failed is still the device's
            // configuration: the cleanup compares against it
            if (pn::contains(record, py::str("config"))) configs[name] = record[py::str("config")];
        } else {
            check_config_summary[name] = record[py::str("summary_msg")];
            // From here on the dictionary maps a name to the configuration itself, no longer to a
            // worker's record.
            configs[name] = record[py::str("config")];
        }
    }
    // Stored before the result call at the end, so that the snapshots that succeeded are available
    // even when one device failed.
    testscript.attr("parameters")[py::str("configs")] = configs;

    py::object summary = new_summary("Check config Summary");
    for (py::handle pair : py::list(check_config_summary.attr("items")())) {
        py::object name = pair[py::int_(0)], message = pair[py::int_(1)];
        if (PyList_Check(message.ptr()))
            summarize_section(summary, name, message[py::int_(0)], "error");
        else
            summarize_section(summary, name, message, nullptr);
    }
    summary.attr("print")();
    logger.info("\n");
    if (config_snapshot_failed) {
        result_call(self, "errored",
                    py::str("Issue while taking configuration snapshot on one of the devices, check summary "
                            "table for details"));
    }
    return py::none();
}

// The setup's snapshots decide what is checked: a device without one is neither learned again nor
// compared. Results are gathered per device first, and the section gets one verdict at the end,
// chosen by severity.
py::object check_post_config(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"], testscript = c["testscript"], configs = c["configs"];
    py::object script = self.attr("parent");
    logger.info(
        "Verify if the devices' configuration has been modified within the run. A new snapshot is taken "
        "and is compared with the one taken in Common Setup");
    logger.info(fmt("For more information visit Pelorin check_config section "
                 "{url}/harness/user/gettingstarted.html#check-config")
                 .attr("format")(py::arg("url") = script.attr("url")));
    // An empty dictionary ends here as well, for example when no device was accepted in the setup.
    if (!pn::truthy(configs)) {
        result_call(self, "skipped", py::str("No initial configuration was taken in Common Setup"));
        return py::none();
    }

    py::object summary = new_summary("Check Post configuration Summary");
    py::list device_list;
    py::object table = testbed.attr("devices");
    py::object sorted = py::module_::import("builtins").attr("sorted");
    for (py::handle name : py::list(sorted(configs))) {
        py::object device = table[name];
        if (is_excluded(device))
            summarize_section(summary, name,
                              py::str("Verify configuration snapshot is not supported for TGN device"),
                              nullptr);
        else
            device_list.append(device);
    }

    // No "section" is passed to the workers, so this pass writes no configuration file on the
    // devices.
    py::dict post_configs;
    py::dict ckwargs;
    ckwargs["configs"] = post_configs;
    py::object outputs = snapshot_devices(device_list, ckwargs);
    bool passx_result = false;
    for (auto &[name, record] : records_of(outputs)) {
        // A failed record holds no configuration here: it is entered as the last step before the
        // optional save, which does not run in the cleanup.
        if (pn::contains(record, py::str("config_snapshot_failed"))) {
            summarize_section(summary, name, record[py::str("summary_msg")], "error");
            // Only remembered for now; the remaining devices are still compared, and a difference
            // found among them outranks it.
            passx_result = true;
        } else {
            post_configs[name] = record[py::str("config")];
        }
    }
    testscript.attr("parameters")[py::str("post_configs")] = post_configs;

    std::vector<std::pair<py::object, py::object>> failed;
    py::list passed, broken;
    for (py::handle pair : py::list(configs.attr("items")())) {
        py::object name = pair[py::int_(0)], setup = pair[py::int_(1)];
        // The setup's names are walked, so a device that gave no second snapshot is noticed and
        // gets an error line instead of dropping out of the table.
        if (!pn::contains(post_configs, name)) {
            const char *message =
                passx_result ? "Configuration snapshot was taken in Common Setup but failed while taking "
                               "in the Common Cleanup"
                             : "Configuration snapshot was taken in Common Setup but no snapshot was taken "
                               "in the Common Cleanup";
            summarize_section(summary, name, py::str(message), "error");
            continue;
        }
        py::list exclude = exclusions(script);
        py::object now = post_configs[name];
        py::str not_compared =
            fmt("Could not diff configuration for device '{d}'").attr("format")(py::arg("d") = name);
        // A string is the "N/A" of a platform without a snapshot command. It has no tree to
        // compare, so the device gets a warning in the log and does not affect the verdict.
        if (PyUnicode_Check(setup.ptr()) || PyUnicode_Check(now.ptr())) {
            logger.warning(not_compared);
            continue;
        }
        // A comparison that cannot be made proves nothing: the device is reported with the
        // cause and the section does not pass.
        try {
            py::dict kw;
            kw["exclude"] = exclude;
            py::object diff = pn::call(G["Diff"], py::make_tuple(setup, now), kw);
            // The differences are computed by this call, so it has to come before "diffs" is read;
            // an empty result means unchanged.
            diff.attr("findDiff")();
            if (py::len(diff.attr("diffs")) > 0)
                failed.emplace_back(name, diff);
            else
                passed.append(name);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            logger.exception(e, not_compared);
            summarize_section(
                summary, name,
                fmt("Could not compare the configuration taken at common setup with the one taken "
                    "at common cleanup: {e}")
                    .attr("format")(py::arg("e") = e.value()),
                "error");
            // Kept apart from the failed devices: nothing is known about a change here, so the
            // verdict becomes errored, not failed.
            broken.append(name);
        }
    }

    // Only the names are compared, with Python's own "<", so the Diff objects need no order of
    // their own. This gives the same order as sorted() does for the passed devices.
    std::stable_sort(failed.begin(), failed.end(), [](const auto &a, const auto &b) {
        return pn::truthy(pn::rich_compare(a.first, b.first, Py_LT));
    });
    for (auto &[name, diff] : failed) {
        py::dict kw;
        kw["device"] = name;
        kw["diff"] = diff;
        kw["PTS"] = false;
        pn::call(summary.attr("summarize_profile"), py::tuple(), kw);
    }
    // No "diff" is passed for these, which sets an unchanged device apart from a changed one in
    // the same table.
    for (py::handle name : py::list(sorted(passed))) {
        py::dict kw;
        kw["device"] = name;
        kw["PTS"] = false;
        pn::call(summary.attr("summarize_profile"), py::tuple(), kw);
    }
    // Printed before the verdict, since each result message refers the reader to this table.
    summary.attr("print")();
    logger.info("\n");
    // The gravest outcome wins: failed, then errored, then passx. If R1 differs and R2 could not
    // be compared, the section fails and R2's trouble is seen only in the table.
    if (!failed.empty()) {
        result_call(
            self, "failed",
            py::str("Comparison of Configuration in Common Setup and Common Cleanup has been modified.  "
                    "Check the summary table for more details"));
        return py::none();
    }
    if (py::len(broken) > 0) {
        result_call(
            self, "errored",
            fmt("Could not compare the configuration taken in Common Setup and Common Cleanup for {d}. "
                "Check the summary table for details")
                .attr("format")(py::arg("d") = py::str(", ").attr("join")(broken)));
        return py::none();
    }
    // Reached only when every comparison that was made found no difference; missing second
    // snapshots then give passx in place of a plain pass.
    if (passx_result)
        result_call(
            self, "passx",
            py::str("Post configuration snapshot is missing for one of the devices but a snapshot was taken "
                    "in the Common Setup, Check summary table for details"));
    return py::none();
}

}  // namespace

// The worker is registered on the module beside the two sections, because snapshot_devices looks
// it up by name when it hands it to the parallel call.
void register_snapshot(py::module_ &m) {
    m.attr("Config") = py::module_::import("pelorin.utils.config").attr("Config");
    m.attr("Diff") = py::module_::import("pelorin.utils.diff").attr("Diff");
    m.attr("os") = py::module_::import("os");
    // The default None for section is what lets check_post_config leave it out and so skip the
    // file save.
    pn::def_function(m, "asynchronous_configure_snapshot", "(device, configs, section=None)",
                     configure_snapshot, "Use asynchronous execution when taking configuration snapshots");
    pn::def_function(m, "check_config", "(self, testbed, testscript, steps, devices=None)", check_config,
                     "Take snapshot of configuration for each devices");
    pn::def_function(m, "check_post_config", "(self, testbed, testscript, steps, configs)", check_post_config,
                     "Verify the configuration for the devices has not changed");
}

}  // namespace pelorin::harness::stagework
