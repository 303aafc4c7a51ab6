// The device of the network object model: creation, identity, platform, connection, parsing,
// learning, features, interface search and management interface learning.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/objmodel.hpp>

namespace {

// Level 10 in the logger.enabled(10) checks below is Python's DEBUG. The module start-up publishes
// this same logger as the module attribute `logger`.
pn::Logger logger("pelorin.conf.base.device");
// Filled at the end of register_Device, once the class exists. The methods read it when they are
// called, which is why they can be compiled and registered before it is set.
pn::Holder DeviceCls;

// A shallow copy: the new dict can be updated or popped without touching the source, but the
// values are shared. Callers below use it wherever a callee may change its keyword dict.
// PyDict_Copy accepts real dicts only and fails on any other mapping.
py::dict copy_dict(py::handle d) {
    PyObject *r = PyDict_Copy(d.ptr());
    if (!r) throw py::error_already_set();
    return pn::own<py::dict>(r);
}

// The text is meant for debug logs, hence the indent. `sort_keys` is passed on only when wanted,
// so without it the keys keep the order of the data.
py::object json_dumps(py::handle data, bool sort_keys) {
    py::dict kw;
    kw["indent"] = 2;
    if (sort_keys) kw["sort_keys"] = true;
    return pn::call(G["json"].attr("dumps"), py::make_tuple(data), kw);
}

// What _parse_all and _learn_all record for one that failed.
py::dict errored(py::error_already_set &e) {
    py::dict failed;
    // The exception object itself is stored, not its text, so a caller can still inspect its type
    // and arguments. A result of the form {"errored": exc} is what tells a failed entry from a
    // good one.
    failed["errored"] = e.value();
    return failed;
}

// ---------------------------------------------------------------------------------------------
// Creation, identity, platform, testbed hooks

py::object Device_new(Call &c) {
    // The warning class is given as a lambda, so the module global is looked up when the helper
    // asks for it and not on each creation of a device.
    return pn::new_or_extended(c, DeviceCls.get(), "pelorin.libs.conf.device", "Device", "Device",
                               [] { return G["PelorinLibsConfNotAvailableWarning"]; });
}

// The device's own attributes come first, then the two base initialisers, then the features and
// the connection defaults. The API object is thus built on a device whose bases are not
// initialised yet, so its constructor cannot count on anything they set. The fresh list, set and
// dict give each device its own containers in place of the class-level None.
py::object Device_init(Call &c) {
    py::handle self = c.self();
    self.attr("context") = c["context"];
    self.attr("aliases") = py::list();
    self.attr("features") = py::set();
    self.attr("_name") = c["name"];
    self.attr("roles") = py::list();
    self.attr("mapping") = py::dict();
    self.attr("api") = G["API"](self);

    py::object interfaces = pn::borrow(c["interfaces"]);
    // A new dictionary for each device; a shared default would make devices see each other's
    // interfaces.
    if (interfaces.is_none()) interfaces = G["TopologyDict"]();
    py::dict extra = c.kwargs();
    py::dict kw;
    kw["alias"] = c["alias"];
    kw["tacacs"] = c["tacacs"];
    kw["connections"] = c["connections"];
    kw["passwords"] = c["passwords"];
    kw["clean"] = c["clean"];
    kw["interfaces"] = interfaces;
    kw["custom"] = c["custom"];
    kw["credentials"] = c["credentials"];
    // `context` and `features` are absent from these keywords because this method deals with them
    // itself. Any further keyword of the caller goes to both bases, here and in the next call.
    for (auto item : extra) kw[item.first] = item.second;
    pn::call(G["OlvaneDevice"].attr("__init__"), py::make_tuple(self, c["name"]), kw);
    // Each base is initialised by name rather than through super(), so both calls are needed. The
    // second base gets its own copy of the extra keywords.
    pn::call(G["ConfigurableBase"].attr("__init__"), py::make_tuple(self), copy_dict(extra));

    // Features are attached after both bases are set up, and through the object, so a subclass
    // that overrides add_feature sees these as well.
    for (py::handle feature : c["features"]) self.attr("add_feature")(feature);

    py::object connections = self.attr("connections");
    py::str defaults("defaults");
    // A `defaults` entry supplied by the caller is kept with its other keys, but its alias is set
    // to "cli" in either case. With {"defaults": {"alias": "x", "via": "y"}} the result holds
    // alias "cli" and via "y".
    if (!pn::contains(connections, defaults)) connections[defaults] = G["AttrDict"]();
    connections[defaults][py::str("alias")] = py::str("cli");
    return py::none();
}

// Two devices are equal when both name and testbed are. For a foreign object the answer is
// NotImplemented rather than False, which lets Python ask the other operand before it falls back
// on identity.
py::object Device_eq(Call &c) {
    py::handle self = c.self(), other = c["other"];
    if (!pn::is_instance(other, DeviceCls.get())) return pn::not_implemented();
    return pn::rich_compare(py::make_tuple(self.attr("name"), self.attr("testbed")),
                            py::make_tuple(other.attr("name"), other.attr("testbed")), Py_EQ);
}

// Order goes by name alone; the testbed counts for equality but not here.
py::object Device_lt(Call &c) {
    py::handle self = c.self(), other = c["other"];
    if (!pn::is_instance(other, DeviceCls.get())) return pn::not_implemented();
    return pn::rich_compare(self.attr("name"), other.attr("name"), Py_LT);
}

// Hashing the name alone agrees with __eq__, since equal devices have equal names. Devices "R1" of
// two testbeds share a hash and are then told apart by __eq__. A device must not be renamed while
// it is a key of a dict or a member of a set, or lookups will miss it.
py::object Device_hash(Call &c) { return py::int_(py::hash(c.self().attr("name"))); }

py::object Device_platform_get(Call &c) {
    py::handle self = c.self();
    py::object platform = self.attr(PN_STR("_platform"));
    // Only None means unset here: an empty text stored as the platform is returned as it is and
    // stops the fallback.
    if (!platform.is_none()) return platform;
    py::object series = pn::getattr_or(self, PN_STR("series"), py::none());
    // The warning depends on `series` being present, the return on its being non-empty. With
    // series "" and type "router" the caller gets the deprecation warning and the value "router";
    // with neither attribute the result is None.
    if (!series.is_none())
        pn::warn(py::handle(PyExc_DeprecationWarning),
                 "The 'series' key has been deprecated, it is replaced by the 'platform' key.", 1);
    if (pn::truthy(series)) return series;
    return pn::getattr_or(self, PN_STR("type"), py::none());
}

py::object Device_platform_set(Call &c) {
    // Storing None brings back the fallback on `series` and `type`, because the getter treats None
    // as unset.
    c.self().attr("_platform") = c["value"];
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Features and interface search

py::object Device_find_interfaces(Call &c) {
    return pn::find_objects(c, pn::search_iterable(c, "interfaces", true), true);
}

py::object Device_add_feature(Call &c) {
    pn::attach_feature(c, G["DeviceFeature"], "_on_added_from_device");
    return py::none();
}

py::object Device_remove_feature(Call &c) {
    pn::detach_feature(c, "_on_removed_from_device");
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Management interface

py::object Device_learn_management(Call &c) {
    // The finder class is reached through a Lookup made from this device, then asked about the
    // addresses one by one. That lookup stands outside the try below, so an error in finding the
    // class reaches the caller even if it is an AttributeError.
    py::handle self = c.self(), connection_ip = c["connection_ip"];
    py::dict packages;
    packages["sdk"] = G["sdk"];
    py::dict kw;
    kw["packages"] = packages;
    py::object lookup = pn::call(G["Lookup"].attr("from_device"), py::make_tuple(self), kw);
    py::object cls = lookup.attr("sdk")
                         .attr("libs")
                         .attr("abstracted_libs")
                         .attr("management_interface")
                         .attr("ManagementInterface");
    py::object finder = cls();
    py::list addresses;
    // Only a list counts as several addresses. Any other value, a tuple included, is handed to the
    // finder as one address.
    if (PyList_Check(connection_ip.ptr()))
        addresses = pn::borrow<py::list>(connection_ip);
    else
        addresses.append(connection_ip);
    // The attribute is overwritten after each address and the first answer that is not None ends
    // the search. For answers None, "Mgmt0" the second is kept and a third address is never tried;
    // if every answer is None the attribute ends as None. An empty list leaves the attribute as it
    // was.
    try {
        for (py::handle address : addresses) {
            py::dict args;
            args["device"] = self;
            args["ipaddress"] = address;
            self.attr("management_interface") =
                pn::call(finder.attr("get_interface_name"), py::tuple(), args);
            if (!self.attr("management_interface").is_none()) break;
        }
    } catch (py::error_already_set &e) {
        // An AttributeError counts as "no interface found" and resets the attribute, even if an
        // earlier address had stored None already. Other errors are passed on.
        if (!e.matches(PyExc_AttributeError)) throw;
        self.attr("management_interface") = py::none();
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Parsing

py::object Device_get_parser_output(Call &c) {
    // `copy` is changed in place: the parser's own keywords are merged over the caller's and
    // `context` is taken out. The caller must therefore hand over a dict it no longer needs, as
    // the fuzzy loop in Device_parse does with a fresh copy for each command.
    py::handle self = c.self(), copy = c["copy"], parser = c["parser"], alias = c["alias"];
    copy.attr("update")(c["parser_kwargs"]);
    py::object context = py::str("cli");
    py::str context_key("context");
    // The context belongs to the parser's constructor, so it is popped to keep it out of the
    // arguments of parse(). When neither the caller nor the lookup gave one it is "cli".
    if (pn::contains(copy, context_key)) context = copy.attr("pop")(context_key);
    py::dict ctor_kw;
    ctor_kw["context"] = context;
    py::dict conn_kw;
    conn_kw["alias"] = alias;
    py::object instance;
    // Connected on this alias, the parser is built on the connection object, found as the device
    // attribute of that name. Otherwise it is built on the device itself, which is accepted only
    // if the caller supplied `output` for it to work on; `output` stays in `copy` and so reaches
    // parse().
    if (pn::truthy(pn::call(self.attr("is_connected"), py::tuple(), conn_kw))) {
        instance = pn::call(parser, py::make_tuple(py::getattr(self, alias)), ctor_kw);
    } else if (!pn::contains(copy, py::str("output"))) {
        pn::raise(PyExc_TypeError, "device is not connected, output must be provided.");
    } else {
        instance = pn::call(parser, py::make_tuple(self), ctor_kw);
    }
    py::dict parse_kw;
    // Whatever mapping was passed as `copy` becomes a real dict here, which the keyword call
    // needs.
    for (py::handle key : copy) parse_kw[key] = copy[key];
    py::object output = pn::call(instance.attr("parse"), py::tuple(), parse_kw);
    // The level is tested first because turning a large result into JSON costs time that is wasted
    // when nothing would be logged.
    if (logger.enabled(10)) logger.debug(json_dumps(output, false).cast<std::string>().c_str());
    return G["QDict"](output);
}

// One failing command does not stop the others: its exception takes the place of its result. There
// is no connection check here, so if the device has no attribute named by `alias`, each command
// whose parser is found gets that error recorded.
py::object Device_parse_all(Call &c) {
    py::handle self = c.self(), alias = c["alias"];
    py::dict kwargs = c.kwargs();
    py::object commands = G["get_parser_commands"](self);
    py::dict ret;
    py::object get_parser = G["get_parser"];
    for (py::handle cmd : commands) {
        try {
            std::vector<py::object> found = pn::unpack(get_parser(cmd, self), 2);
            // A new copy for each command, because the update and the pop below would otherwise
            // carry one parser's keywords over to the next.
            py::dict copy = copy_dict(kwargs);
            copy.attr("update")(found[1]);
            py::object context = py::str("cli");
            py::str context_key("context");
            if (pn::contains(copy, context_key)) context = copy.attr("pop")(context_key);
            py::dict ctor_kw;
            ctor_kw["context"] = context;
            py::object instance = pn::call(found[0], py::make_tuple(py::getattr(self, alias)), ctor_kw);
            ret[cmd] = pn::call(instance.attr("parse"), py::tuple(), copy);
        } catch (py::error_already_set &e) {
            // Exceptions that pn::is_exception does not accept end the whole run instead of being
            // recorded.
            if (!pn::is_exception(e)) throw;
            ret[cmd] = errored(e);
        }
    }
    return ret;
}

py::object Device_parse(Call &c) {
    py::handle self = c.self(), command = c["command"], alias = c["alias"];
    py::dict kwargs = c.kwargs();
    // These commands are answered before any parser is looked up, with the running configuration
    // from the API; alias, fuzzy and the other keywords have no effect on them.
    if (pn::contains(G["CONFIG_CMDS"], command)) return self.attr("api").attr("get_running_config_dict")();
    if (command.equal(py::str("all"))) {
        py::dict kw = copy_dict(kwargs);
        kw["alias"] = alias;
        // Goes through the object, so an override of _parse_all is used. The fuzzy and
        // continue_on_failure arguments are not passed on, since _parse_all records failures in
        // any case.
        return pn::call(self.attr("_parse_all"), py::tuple(), kw);
    }
    bool fuzzy = pn::truthy(c["fuzzy"]);
    py::object parsers = G["get_parser"](command, self, c["fuzzy"]);
    // The shape of the lookup's answer depends on `fuzzy`: without it a parser and its keywords,
    // with it an iterable of triples of command, parser and keywords. Errors of an exact lookup or
    // its parse go straight to the caller, empty output included.
    if (!fuzzy)
        return self.attr("_get_parser_output")(kwargs, parsers[py::int_(0)], parsers[py::int_(1)], alias);

    bool keep_going = pn::truthy(c["continue_on_failure"]);
    py::dict result;
    py::object get_output = self.attr("_get_parser_output");
    // Suppose the lookup matches A, B and C, and B fails. With continue_on_failure the result is
    // {A: ..., "exceptions": {B: text}, C: ...}; without it an Exception with B's text is raised
    // and the result of A is lost.
    for (py::handle item : parsers) {
        std::vector<py::object> found = pn::unpack(item, 3);
        py::object &found_command = found[0];
        try {
            result[found_command] = get_output(copy_dict(kwargs), found[1], found[2], alias);
        } catch (py::error_already_set &e) {
            // Empty output is not a failure in a fuzzy parse: the command gets an empty QDict even
            // when continue_on_failure is off. This test must come before the general one, which
            // would otherwise report it as an error.
            if (e.matches(G["SchemaEmptyParserError"])) {
                result[found_command] = G["QDict"](py::dict());
                continue;
            }
            if (!pn::is_exception(e)) throw;
            py::str text = pn::text_of(e.value());  // kept as Python text: it may quote the device's output
            // The caller sees a plain Exception carrying the text; the original exception is
            // attached as its context.
            if (!keep_going) pn::raise_with_context(PyExc_Exception, text, e.value());
            py::str key("exceptions");
            // The "exceptions" entry is made at the first failure, so its absence tells a caller
            // that no command failed. If a command turns up twice, its first error text is the one
            // kept.
            if (!pn::contains(result, key)) result[key] = py::dict();
            py::object failures = result[key];
            if (!pn::contains(failures, found_command)) failures[found_command] = text;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Learning

// The keywords of learn(): those of the ops object's creation less the ones only it takes.
py::dict learn_kwargs(py::handle kwargs) {
    // Works on a copy because the callers pass the full keywords to the ops constructor. From
    // commands=[...] and vrf="red" the constructor gets both and learn() gets vrf alone. The
    // presence test is needed since deleting a missing key raises a KeyError.
    py::dict kw = copy_dict(kwargs);
    for (const char *k : {"connections", "attributes", "commands"})
        if (pn::contains(kw, py::str(k))) PyDict_DelItemString(kw.ptr(), k);
    return kw;
}

py::object Device_learn_all(Call &c) {
    py::handle self = c.self();
    py::dict kwargs = c.kwargs();
    // Computed once for all features, then copied for each learn() call so that one ops object
    // cannot alter what the next one receives.
    py::dict learn_kw = learn_kwargs(kwargs);
    py::object features = G["get_ops_features"]();
    py::object get_ops = G["get_ops"];
    py::dict ret;
    for (py::handle feature : features) {
        try {
            py::object ops = get_ops(feature, self);
            py::object instance = pn::call(ops, py::make_tuple(self), copy_dict(kwargs));
            pn::call(instance.attr("learn"), py::tuple(), copy_dict(learn_kw));
            // The ops object itself is stored, and only after learn() has returned. If learn()
            // fails, the half-filled object is dropped and the entry holds the error dict instead,
            // so callers must be ready for both kinds of value.
            ret[feature] = instance;
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            ret[feature] = errored(e);
        }
    }
    return ret;
}

py::object Device_learn(Call &c) {
    py::handle self = c.self(), feature = c["feature"];
    py::dict kwargs = c.kwargs();
    // Both special names are handled before the ops lookup. "all" passes the keywords on, while
    // "config" ignores them.
    if (feature.equal(py::str("all"))) return pn::call(self.attr("_learn_all"), py::tuple(), kwargs);
    if (feature.equal(py::str("config"))) return self.attr("api").attr("get_running_config_dict")();
    // A failed lookup, construction or learn() raises to the caller here, unlike in _learn_all,
    // which records it.
    py::object ops = G["get_ops"](feature, self);
    py::object instance = pn::call(ops, py::make_tuple(self), copy_dict(kwargs));
    pn::call(instance.attr("learn"), py::tuple(), learn_kwargs(kwargs));
    if (logger.enabled(10))
        logger.debug(json_dumps(instance.attr("to_dict")(), true).cast<std::string>().c_str());
    return instance;
}

// ---------------------------------------------------------------------------------------------
// Connection

// Appends to the setting's own list the patterns that it does not hold yet, so that connecting
// again adds nothing. A setting that is not a list (a tuple, a single pattern text) is left alone:
// its missing `append` ends the adaptation, instead of the text being split into characters.
void add_patterns(py::handle settings, const char *name, py::handle patterns) {
    py::object current = settings.attr(name);
    // Fetched before the loop, so a setting without `append` fails before anything is changed,
    // even when there are no patterns to add.
    py::object append = current.attr("append");
    for (py::handle p : patterns)
        if (!pn::contains(current, p)) append(p);
    settings.attr(name) = current;
}

// The device's own time-outs (`custom: execute_timeout`, ...) on its services, whatever kind of
// connection was opened: a REST connection reads them from the services as a cli connection does.
void apply_timeouts(py::handle self) {
    py::object custom = pn::getattr_or(self, "custom", py::none());
    // A device without `custom`, or with None, keeps the services' own time-outs.
    if (custom.is_none()) return;
    const char *keys[][2] = {{"execute_timeout", "execute"},
                             {"configure_timeout", "configure"},
                             {"traceroute_timeout", "traceroute"}};
    for (auto &k : keys) {
        py::str key(k[0]);
        // A listed time-out whose service is missing on the device raises here, and the keys after
        // it are not applied; Device_connect turns that into a warning.
        if (pn::contains(custom, key)) self.attr(k[1]).attr("timeout") = custom[key];
    }
}

// The patterns compiled once in this process for the connections' checks, rather than by each
// process forked later to run commands (a worker of a parallel call); a connection library
// without the compiled forms compiles them itself.
void compile_patterns(py::handle patterns) {
    static bool compiled = false;
    if (compiled) return;
    // Set before the attempt, so a failed import or compilation is not tried again on later
    // connections. The first list of patterns is thus the only one compiled ahead in a process.
    compiled = true;
    try {
        py::object compile = py::module_::import("wirelet.connection").attr("error_regex");
        for (py::handle p : patterns) compile(p);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
}

// The "cli" connection's error patterns: a device without one (one that speaks REST only) has
// nothing to adapt.
void adapt_cli(py::handle self) {
    // Read from the module at each connect, so patterns added to that list later reach the devices
    // that connect afterwards.
    py::object patterns = G["WIRELET_ERROR_PATTERNS"];
    py::object cli = pn::getattr_opt(self, "cli");
    // A null object means that the attribute does not exist, which is different from an attribute
    // holding None.
    if (!cli) return;
    py::object subconnections;
    try {
        subconnections = pn::getattr_opt(cli, "subconnections");
    } catch (py::error_already_set &e) {
        // If `subconnections` cannot be read, the connection is treated as a single one and
        // adapted itself below.
        if (!pn::is_exception(e)) throw;
    }
    auto adapt = [&](py::handle connection) {
        py::object settings = connection.attr("settings");
        // The two settings are extended in turn; if the first cannot be, the second is left as it
        // was and the precompilation is not reached.
        add_patterns(settings, "CONFIGURE_ERROR_PATTERN", patterns);
        add_patterns(settings, "ERROR_PATTERN", patterns);
        compile_patterns(patterns);
    };
    // Each subconnection is adapted as it comes: a failure further on keeps what was done.
    if (subconnections) {
        for (py::handle sub : subconnections) adapt(sub);
    } else {
        adapt(cli);
    }
}

py::object Device_connect(Call &c) {
    py::handle self = c.self();
    // Outside the try on purpose: a failure to connect must reach the caller, while a failure to
    // adapt an open connection is merely logged. The arguments are forwarded unchanged and the
    // manager's return value is dropped.
    pn::call(self.attr("connectionmgr").attr("connect"), c.args(), c.kwargs());
    try {
        // Time-outs come first because they apply to every kind of connection, whereas adapt_cli
        // stops early without a "cli" one. An error in this step also skips the error patterns, as
        // both share one try.
        apply_timeouts(self);
        adapt_cli(self);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        logger.warning(
            "Device %s: the error patterns and time-outs could not all be applied to the "
            "connection: %s: %s",
            pn::getattr_or(self, "name", py::none()), pn::type_name(e.value()), e.value());
    }
    return py::none();
}

// Regular expressions, not plain texts: a literal caret has to be escaped, which the raw strings
// do without doubling the backslash. "% ?Insertion failed .*" matches the message with or without
// a space after the percent sign. A new entry needs no other change, since the module start-up
// copies the whole array into a Python list.
const char *WIRELET_ERROR_PATTERNS[] = {
    R"(% Invalid command at '\^' marker.)",
    R"(% Invalid input detected at '\^' marker.)",
    R"(% String is invalid, 'all' is not an allowed string at '\^' marker.)",
    "Incomplete command",
    "overlaps with",
    "% Class-map .* is being used",
    "% ?Insertion failed .*",
    "%Failed to add ace to access-list",
    "% Unrecognized host or address.",
    "Error: Could not open file .*",
    "Unable to deactivate Capture.",
    "Insufficient bandwidth .*",
    "BGP is already running; AS is .*",
    "% Failed to commit one or more configuration items.*",
    "% Configuring IP routing on a LAN subinterface is only allowed if that subinterface is already "
    "configured as part of an IEEE 802.10, IEEE 802.1Q, or ISL vLAN.",
    "% OSPF: Please enable segment-routing globally",
};

const char *DEVICE_DOC =
    "Device class\n"
    "\n"
    "A network device of the testbed: a topology device that is also a configurable object\n"
    "carrying device features.\n"
    "\n"
    "Args:\n"
    "    name (str): the device name.\n"
    "    alias, tacacs, connections, passwords, clean, custom, credentials: the topology\n"
    "        device's arguments.\n"
    "    context (str): the default context ('cli').\n"
    "    interfaces (TopologyDict): the device's interfaces (a new one by default).\n"
    "    features (iterable): device features to attach.\n"
    "    kwargs: attributes passed on to the base classes.\n";

// Needs OlvaneDevice, ConfigurableBase and log_it to be module attributes already. The base order
// matters: a method that both bases define is taken from OlvaneDevice.
void register_Device(py::module_ m) {
    pn::ClassBuilder b(m, "Device", py::make_tuple(m.attr("OlvaneDevice"), m.attr("ConfigurableBase")));
    b.doc(DEVICE_DOC);
    b.attr("__module__", py::str("pelorin.conf.base.device"));
    // Class-level defaults, seen until __init__ stores the instance's own values. The container
    // attributes are None here rather than an empty list or set, which all devices would share.
    b.attr("_platform", py::none());
    b.attr("_os", py::none());
    b.attr("aliases", py::none());
    b.attr("features", py::none());
    b.attr("obj_state", py::str("active"));
    b.attr("roles", py::none());
    b.def_static("__new__", "(cls, *args, **kwargs)", Device_new);
    b.def("__init__",
          "(self, name, alias=None, tacacs=None, connections=None, passwords=None, clean=None, "
          "custom=None, credentials=None, context='cli', interfaces=None, features=(), **kwargs)",
          Device_init);
    // Python makes a class that defines __eq__ without __hash__ unhashable, so the two have to
    // stay together.
    b.def("__eq__", "(self, other)", pn::guarded(" while comparing a Device", Device_eq));
    b.def("__lt__", "(self, other)", pn::guarded(" while comparing a Device", Device_lt));
    b.def("__hash__", "(self)", pn::guarded(" while hashing a Device", Device_hash));
    b.def("find_interfaces",
          "(self, *rs, iterable=None, count=None, cls=BaseInterface, obj_state='active', **kwargs)",
          Device_find_interfaces,
          "Find the interfaces of this device that match the requirements.\n\n"
          "Args:\n"
          "    rs: requirement objects that an interface must all meet.\n"
          "    iterable: the objects to search instead of the device's own interfaces.\n"
          "    count: the largest number of objects to return, all when None.\n"
          "    cls: the class of which a returned object must be an instance.\n"
          "    obj_state: the state wanted, a value or a callable test.\n"
          "    kwargs: attribute filters (a value or a callable test; a__b filters on b of a).");
    b.def("add_feature", "(self, feature)", Device_add_feature, "Attach a device feature.");
    b.def("remove_feature", "(self, feature)", Device_remove_feature, "Detach a device feature.");
    b.def("find_features", "(self, *rs, iterable=None, count=None, cls=DeviceFeature, **kwargs)",
          pn::find_features, "Find the features of this device that match the requirements.");
    b.def("_on_added_from_testbed", "(self, testbed)", [](Call &c) -> py::object {
        c.self().attr("testbed") = c["testbed"];
        return py::none();
    });
    b.def("_on_removed_from_testbed", "(self)", [](Call &c) -> py::object {
        c.self().attr("testbed") = py::none();
        return py::none();
    });
    b.def_property("platform", Device_platform_get, Device_platform_set, nullptr,
                   "The device platform (falls back on the deprecated 'series', then on 'type').");
    b.def("learn_management", "(self, connection_ip)", Device_learn_management,
          "Learn the name of the management interface from one address or a list of addresses.");
    b.def("_parse_all", "(self, alias='cli', **kwargs)", Device_parse_all);
    b.def("parse", "(self, command, alias='cli', fuzzy=False, continue_on_failure=False, **kwargs)",
          Device_parse,
          "Parse a show command into a dictionary.\n\n"
          "Args:\n"
          "    command (str): the show command, 'all' for every command with a parser.\n"
          "    alias (str): the connection to parse on ('cli').\n"
          "    fuzzy (bool): parse every command the fuzzy lookup matches.\n"
          "    continue_on_failure (bool): with fuzzy, record failures under 'exceptions'.\n"
          "    kwargs: parser arguments ('context' for the parser, 'output' to parse given\n"
          "        output, anything else for the parser's parse).");
    b.def("_get_parser_output", "(self, copy, parser, parser_kwargs, alias)", Device_get_parser_output);
    b.def("_learn_all", "(self, **kwargs)", Device_learn_all);
    b.def("learn", "(self, feature, **kwargs)", Device_learn,
          "Learn a feature ('config' for the running configuration, 'all' for every feature).");
    b.def("connect", "(self, *args, **kwargs)", Device_connect,
          "Connect to the device and add the error patterns and custom time-outs.");
    pn::decorate(b, G["log_it"],
                 {"find_interfaces", "add_feature", "remove_feature", "find_features",
                  "_on_added_from_testbed", "_on_removed_from_testbed"});
    py::object cls = b.finish();
    pn::complete_ordering(m, cls, "Device");
    // Done last, with the finished class; the comparison methods rely on it for their type test.
    DeviceCls.set(cls);
}

}  // namespace

PN_MODULE(device, m) {
    m.doc() = "Device module";
    // The methods look up their collaborators through G by name when they run, so the attributes
    // set below are what they use. Replacing one on the module, such as get_parser, changes what
    // existing devices call.
    G.bind(m);

    for (const char *n : {"inspect", "json", "logging", "weakref", "warnings", "functools"})
        m.attr(n) = py::module_::import(n);

    m.attr("sdk") = py::module_::import("pelorin.libs.sdk");
    py::module_ ops_utils = py::module_::import("pelorin.ops.utils");
    m.attr("get_ops") = ops_utils.attr("get_ops");
    m.attr("get_ops_features") = ops_utils.attr("get_ops_features");
    py::module_ parser_utils = py::module_::import("pelorin.libs.parser.utils");
    m.attr("get_parser") = parser_utils.attr("get_parser");
    m.attr("get_parser_commands") = parser_utils.attr("get_parser_commands");
    m.attr("SchemaEmptyParserError") =
        py::module_::import("pelorin.lexica.util.exceptions").attr("SchemaEmptyParserError");

    py::module_ logic = py::module_::import("olvane.datastructures.logic");
    for (const char *n : {"And", "Not", "Or"}) m.attr(n) = logic.attr(n);
    m.attr("AttrDict") = py::module_::import("olvane.datastructures").attr("AttrDict");
    py::module_ texc = py::module_::import("olvane.topology.exceptions");
    m.attr("UnknownInterfaceError") = texc.attr("UnknownInterfaceError");
    m.attr("DuplicateInterfaceError") = texc.attr("DuplicateInterfaceError");
    m.attr("OlvaneDevice") = py::module_::import("olvane.topology.device").attr("Device");
    m.attr("TopologyDict") = py::module_::import("olvane.topology.bases").attr("TopologyDict");

    m.attr("Lookup") = py::module_::import("pelorin.abstract").attr("Lookup");
    m.attr("Config") = py::module_::import("pelorin.utils.config").attr("Config");

    py::module_ base = py::module_::import("pelorin.conf.base.base");
    m.attr("ConfigurableBase") = base.attr("ConfigurableBase");
    m.attr("DeviceFeature") = base.attr("DeviceFeature");
    m.attr("log_it") = py::module_::import("pelorin.conf.base.decorator").attr("log_it");
    m.attr("API") = py::module_::import("pelorin.conf.base.api").attr("API");
    m.attr("BaseInterface") = py::module_::import("pelorin.conf.base.interface").attr("BaseInterface");
    m.attr("PelorinLibsConfNotAvailableWarning") =
        py::module_::import("pelorin.conf.base.warnings").attr("PelorinLibsConfNotAvailableWarning");
    m.attr("QDict") = py::module_::import("pelorin.conf.base.utils").attr("QDict");

    logger.publish(m, "logger");
    // The module attribute keeps the set alive after the temporary owner is gone, which is why the
    // raw pointer can still be used to fill it. Matching against it is exact: "show
    // running-config" is found, "show running-config interface" is not and goes to the parser
    // lookup.
    PyObject *cmds = PySet_New(nullptr);
    if (!cmds) throw py::error_already_set();
    m.attr("CONFIG_CMDS") = pn::own(cmds);
    PySet_Add(cmds, py::str("show running-config").ptr());
    PySet_Add(cmds, py::str("show configuration").ptr());
    py::list patterns;
    for (const char *p : WIRELET_ERROR_PATTERNS) patterns.append(py::str(p));
    m.attr("WIRELET_ERROR_PATTERNS") = patterns;

    // Has to follow the imports above, because creating the class reads its bases and the log_it
    // decorator from the module.
    register_Device(m);
    // Device.parse as the class was made: who answers a command the way Device.parse does (the
    // parse command) does so only while a device's parse is still this one
    m.attr("_own_parse") = pn::borrow(
        PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(m.attr("Device").ptr())->tp_dict, "parse"));
}
