// `configure` and its helpers: find the file-transfer server, give the mapped devices their
// file-transfer settings, build the template and copy items of the configuration datafile, apply
// them in rounds and verify them.
#include "_stagework.hpp"

namespace pelorin::harness::stagework {

namespace {

py::str fmt(const char *text) { return py::str(text); }

py::object sorted(py::handle iterable) { return py::module_::import("builtins").attr("sorted")(iterable); }

// end is passed only when false, so otherwise summarize_section's own default applies.
void summarize(py::handle summary, py::handle message, const char *level, bool end = true) {
    py::dict kw;
    kw["message"] = message;
    kw["level"] = level;
    if (!end) kw["end"] = false;
    pn::call(summary.attr("summarize_section"), py::tuple(), kw);
}

// Calls the section's result method named by which and never comes back: either that method raises
// or the RuntimeError below does. Callers rely on this and have no handling after the call. With
// to_cleanup, goto is a list holding just "common_cleanup".
[[noreturn]] void result(py::handle self, const char *which, py::handle reason, bool to_cleanup) {
    py::dict kw;
    if (to_cleanup) kw["goto"] = py::list(py::make_tuple("common_cleanup"));
    pn::call(self.attr(which), py::make_tuple(reason), kw);
    // a result call ends the section; one that returns is the engine's fault
    pn::raise(PyExc_RuntimeError, std::string("the section's '") + which + "' result call returned");
}

void report_and_end(py::handle self, py::handle summary, py::handle line, const char *level,
                    const char *which, py::handle reason, bool to_cleanup, bool end = true) {
    // The summary has to be printed before result, which does not return.
    summarize(summary, line, level, end);
    summary.attr("print")();
    logger.info("\n");
    result(self, which, reason, to_cleanup);
}

// None stands alike for an absent key, an empty or None mapping and a stored None, so callers
// cannot tell these apart. The truth test comes first so that a None mapping is not searched for
// the key.
py::object get_or_none(py::handle mapping, const char *key) {
    if (!pn::truthy(mapping) || !pn::contains(mapping, py::str(key))) return py::none();
    return mapping[py::str(key)];
}

// Whether any entry of any device of the datafile holds `key` (the entries' own keys, not a text
// match anywhere: a device named "config" is no copy entry).
bool any_entry_has(py::handle configs, const char *key) {
    // Read without a check, so callers test for the "devices" key first. Levels that are not dicts
    // are passed over, not reported.
    py::object devices = configs[py::str("devices")];
    if (!PyDict_Check(devices.ptr())) return false;
    for (py::handle entries : py::list(devices.attr("values")())) {
        if (!PyDict_Check(entries.ptr())) continue;
        for (py::handle entry : py::list(entries.attr("values")()))
            if (PyDict_Check(entry.ptr()) && pn::contains(entry, py::str(key))) return true;
    }
    return false;
}

}  // namespace

// Returns the pair (address, protocol). A protocol asked for by name must have a server with an
// address, or the section ends as errored. With none asked for, servers are tried in sorted name
// order and the first valid one with an address wins: if ftp and tftp both qualify, ftp is chosen.
py::object find_protocol(pn::Call &c) {
    py::handle self = c["self"], protocol = c["protocol"], testbed = c["testbed"], summary = c["summary"];
    if (pn::truthy(protocol)) {
        py::object servers = testbed.attr("servers");
        if (!pn::contains(servers, protocol))
            report_and_end(self, summary,
                           fmt("'{p}' protocol server is missing from the testbed file")
                               .attr("format")(py::arg("p") = protocol),
                           "error", "errored",
                           fmt("\n'{p}' protocol server must be provided in the testbed file")
                               .attr("format")(py::arg("p") = protocol),
                           false);
        py::object address = pn::getattr_opt(servers[protocol], "address");
        if (address) return py::make_tuple(address, protocol);
        report_and_end(
            self, summary,
            fmt("'{p}' protocol server is missing the address in the testbed yaml file")
                .attr("format")(py::arg("p") = protocol),
            "error", "errored",
            fmt("A file transfer protocol '{p}' has been provided, but no server info found in the "
                "testbed yaml datafile.Example;\nservers:\n    {p}:\n        server: 'server_name'\n"
                "        address: 'server address'\n        username: 'username accessing the server'\n"
                "        password: 'password when accessinhg the server'\n"
                "        path: 'default path on the server'")
                .attr("format")(py::arg("p") = protocol),
            false);
    }
    py::object servers = pn::getattr_opt(testbed, "servers");
    // Having no servers is not an error at this point: the address goes back as None and configure
    // decides whether a server is needed at all.
    if (!servers || !pn::truthy(servers)) return py::make_tuple(py::none(), protocol);
    py::object valid = G["VALID_FILE_TRANSFER_PROTOCOL"];
    for (py::handle name : sorted(servers)) {
        if (!pn::contains(valid, name)) continue;
        py::object address = pn::getattr_opt(servers[name], "address");
        if (address) return py::make_tuple(address, name);
    }
    return py::make_tuple(py::none(), protocol);
}

// Has to run before build_items, which reads the username stored here when it forms a junos
// source. It covers the devices of the script's mapping_data, not just those named in the
// configuration datafile.
py::object set_filetransfer_argument(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"], address = c["address"], protocol = c["protocol"];
    py::object script = self.attr("parent");
    py::object names = sorted(script.attr("mapping_data")[py::str("devices")]);
    for (py::handle name : names) {
        py::object device = device_of(testbed, name);
        if (is_excluded(device)) {
            log_excluded(device);
            continue;
        }
        py::object utility = G["FileUtils"].attr("from_device")(device);
        device.attr("filetransfer") = utility;
        py::dict attributes;
        device.attr("filetransfer_attributes") = attributes;
        attributes["server_address"] = address;
        attributes["protocol"] = protocol;
        py::object server = testbed.attr("servers")[protocol];
        // the password is kept on the device for the copies only; no log line or box shows it
        for (const char *key : {"path", "username", "password"}) attributes[key] = get_or_none(server, key);
        py::object plugin = pn::getattr_or(script, "debug_plugin", py::none());
        if (!pn::truthy(plugin)) continue;
        bool local = pn::truthy(py::module_::import("os.path").attr("isfile")(plugin));
        py::object custom = pn::getattr_or(device, "custom", py::none());
        // Without a local plugin file, a device still goes on if its custom data has a
        // debug_plugin key; other devices stop here with only the transfer settings.
        if (!local && !(pn::truthy(custom) && pn::contains(custom, py::str("debug_plugin")))) continue;
        py::dict packages;
        packages["sdk"] = G["sdk"];
        py::dict kw;
        kw["packages"] = packages;
        py::object lookup = pn::call(G["Lookup"].attr("from_device"), py::make_tuple(device), kw);
        py::object ha_cls = lookup.attr("sdk").attr("libs").attr("abstracted_libs").attr("ha").attr("HA");
        py::dict hkw;
        hkw["device"] = device;
        hkw["filetransfer"] = utility;
        py::object ha = pn::call(ha_cls, py::tuple(), hkw);
        device.attr("debug_plugin") = ha.attr("get_debug_plugin")(plugin);
    }
    return py::none();
}

namespace {

// The items of one device for the running section, in entry-key order (Algorithms of the items).
py::list build_items(py::handle self, py::handle device, py::handle entries, py::handle address,
                     py::handle protocol, py::handle summary) {
    py::list items;
    // Both are false in a section that is neither of the two, and then entries of both types are
    // kept.
    bool in_setup = pn::is_instance(self, G["CommonSetup"]),
         in_cleanup = pn::is_instance(self, G["CommonCleanup"]);
    py::object keys = sorted(entries);
    for (py::handle key : keys) {
        py::object entry = entries[key];
        py::object type = get_or_none(entry, "type");
        // An entry with no type counts as setup, so CommonCleanup leaves it out.
        if (type.is_none()) type = py::str("setup");
        bool setup = PyUnicode_Check(type.ptr()) && pn::equal(type, py::str("setup"));
        bool cleanup = PyUnicode_Check(type.ptr()) && pn::equal(type, py::str("cleanup"));
        // Checked before the section filter below, so a bad type fails the section whichever one
        // is running.
        if (!setup && !cleanup)
            result(self, "failed",
                   fmt("Configuration 'type' must be either setup or cleanup - not '{t}'")
                       .attr("format")(py::arg("t") = py::str(type)),
                   false);
        if ((setup && in_cleanup) || (cleanup && in_setup)) continue;
        py::dict item;
        item["device"] = device;
        py::object sleep = get_or_none(entry, "sleep");
        item["sleep"] = sleep.is_none() ? py::int_(0) : sleep;
        py::object jinja = get_or_none(entry, "jinja2_config");
        // A truthy jinja2_config takes precedence: the entry's config key is then not read.
        if (pn::truthy(jinja)) {
            // The template is read and rendered while the items are being built, so a bad one ends
            // the section before pcall_configure has applied anything to any device.
            try {
                py::object text = py::module_::import("pathlib").attr("Path")(jinja).attr("read_text")();
                py::object args = get_or_none(entry, "jinja2_arguments");
                if (args.is_none()) args = py::dict();
                item["rendered"] = G["Template"](text).attr("render")(args);
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                report_and_end(self, summary, py::str("Provided Jinja2 file is not valid"), "error", "failed",
                               py::str(e.value()), true, false);
            }
            item["type"] = "jinja";
            item["config_file"] = jinja;
        } else {
            py::object config = entry[py::str("config")];
            py::object os = pn::getattr_or(device, "os", py::none());
            // A junos source starts with the user name, carries no protocol and has an empty
            // destination; other systems get a URL that starts with the protocol, and
            // running-config as the destination.
            if (PyUnicode_Check(os.ptr()) && pn::equal(os, py::str("junos"))) {
                py::object user = device.attr("filetransfer_attributes")[py::str("username")];
                item["source"] = fmt("{username}@{address}:/{config_file}")
                                     .attr("format")(py::arg("username") = user, py::arg("address") = address,
                                                     py::arg("config_file") = config);
                item["destination"] = "";
            } else {
                item["source"] = fmt("{e}://{address}/{config_file}")
                                     .attr("format")(py::arg("e") = protocol, py::arg("address") = address,
                                                     py::arg("config_file") = config);
                item["destination"] = "running-config";
            }
            py::object invalid = get_or_none(entry, "invalid");
            item["invalid"] = invalid.is_none() ? py::list() : invalid;
            item["config_file"] = config;
        }
        // verify is set in each item, as None when the entry has none, while vrf is set only if
        // the entry has it, so a reader of the item has to test for vrf first.
        item["verify"] = get_or_none(entry, "verify");
        if (pn::contains(entry, py::str("vrf"))) item["vrf"] = entry[py::str("vrf")];
        items.append(item);
    }
    return items;
}

}  // namespace

// Works in a fixed order: find a server, give the devices their transfer settings, build each
// device's items, apply them all through pcall_configure, then report. The steps fetched from G
// are looked up when they are called, so a replaced module global takes effect.
py::object configure(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"];
    py::object script = self.attr("parent");
    logger.info("Configure each device with the configuration provided in the 'Config datafile'");
    logger.info(
        fmt("For more information visit Pelorin configure section "
            "{url}/harness/user/gettingstarted.html#configuration")
            .attr("format")(py::arg("url") = script.attr("url")));
    py::object configs = pn::getattr_or(script, "config_data", py::none());
    py::object protocol = pn::getattr_or(script, "filetransfer_protocol", py::none());
    if (!pn::truthy(protocol)) protocol = py::none();
    py::object summary = new_summary("Configuration Summary");
    py::tuple found = G["_configure_find_protocol"](self, protocol, testbed, summary);
    py::object address = found[0];
    protocol = found[1];
    bool has_devices = pn::truthy(configs) && pn::contains(configs, py::str("devices"));
    // Does not return, since report_and_end raises; the code after the last has_devices test can
    // therefore read the "devices" key unchecked.
    auto skip = [&] {
        report_and_end(self, summary, py::str("No configuration to apply on any device"), "warning",
                       "skipped", py::str("No configuration to be applied on any device"), false);
    };
    // No usable server was found. A copy entry anywhere in the datafile then ends the section,
    // even one meant for another section, because the search does not look at type. Template
    // entries need no server, so a datafile with only those goes on.
    if (!pn::truthy(protocol)) {
        if (has_devices && any_entry_has(configs, "config")) {
            py::object valid = G["VALID_FILE_TRANSFER_PROTOCOL"];
            report_and_end(
                self, summary,
                py::str(
                    "Can't proceed with configuration, Server info is missing from the testbed yaml file"),
                "error", "errored",
                fmt("To copy the configuration to the devices, a server must be provided in the testbed "
                    "datafile. Supported types: {ps}")
                    .attr("format")(py::arg("ps") = py::str(", ").attr("join")(valid)),
                false);
        }
        if (!(has_devices && any_entry_has(configs, "jinja2_config"))) skip();
    } else {
        // Comes before the final has_devices test, so devices get their transfer settings even
        // when this section is then skipped.
        G["set_filetransfer_argument"](self, testbed, address, protocol);
    }
    if (!has_devices) skip();

    py::list functions_list;
    py::dict device_dict;
    py::object devices = configs[py::str("devices")];
    // Sorting fixes the order of device_dict, and so the order of the names in the summary and the
    // log.
    for (py::handle name : sorted(devices)) {
        py::object device;
        try {
            device = device_of(testbed, name);
        } catch (py::error_already_set &e) {
            // Only a KeyError is taken as an unknown device and reworded with its name; other
            // errors pass through.
            if (!e.matches(PyExc_KeyError)) throw;
            pn::raise(
                PyExc_Exception,
                pn::concat_str({"Couldn't configure '", name,
                                "' as it does notexists in the testbed file but is defined in the config "
                                "datafile"}));
        }
        if (is_excluded(device)) continue;
        functions_list.append(G["FileUtils"].attr("from_device")(device).attr("copyfile"));
        py::list items = build_items(self, device, devices[name], address, protocol, summary);
        // A device with no items for this section is left out, so the summary does not name it as
        // configured.
        if (py::len(items)) device_dict[name] = items;
    }

    py::list names(device_dict);
    py::str joined = py::str(", ").attr("join")(names);
    // One call applies the items of all the devices, so the failure text lists every name in
    // joined, not the one that failed. The failed result also asks to go on to common_cleanup.
    try {
        G["pcall_configure"](functions_list, device_dict);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        report_and_end(self, summary,
                       fmt("Failed in applying configuration(s) on one of the devices '{d}'")
                           .attr("format")(py::arg("d") = joined),
                       "error", "failed", py::str(e.value()), true, false);
    }
    // Reached only if pcall_configure returned without an error. With an empty device_dict the
    // loop adds nothing and the section still ends normally.
    for (py::handle name : names) {
        summary.attr("add_message")(
            py::arg("msg") = fmt("Successfully applied the following configuration(s) on device: {}")
                                 .attr("format")(name));
        summary.attr("add_sep_line")();
        for (py::handle item : py::list(device_dict[name]))
            summary.attr("add_message")(py::arg("msg") = py::str(item[py::str("config_file")]));
        summary.attr("add_subtitle_line")();
    }
    summary.attr("print")();
    logger.info("\n");
    // This datafile-level wait comes once, after all the devices, and is separate from the sleep
    // each item carries.
    if (pn::contains(configs, py::str("sleep"))) {
        py::object seconds = configs[py::str("sleep")];
        logger.info(
            fmt("Sleeping for '{s}' seconds to make sure the configuration is stable. Sleeping time can "
                "be adjusted in the configuration datafile")
                .attr("format")(py::arg("s") = seconds));
        G["time"].attr("sleep")(seconds);
    }
    logger.info(fmt("Configuration applied on the following devices: {devs}")
                 .attr("format")(py::arg("devs") = joined));
    return py::none();
}

}  // namespace pelorin::harness::stagework
