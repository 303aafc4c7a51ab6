// The show-output parser generator's front end: registrations per OS, the shared show-output cache,
// the checker `oper_check` (a predicate), the attribute filler `oper_fill` and the tabular filler
// `oper_fill_tabular`, over the parser-generator core `pelorin.textmine.core`.
//
// Output is keyed by device and command: the cache and the core's `text_to_parse` hold one entry per
// (device name, command text), so a check never reads the output of another command of its device;
// output text given by the caller goes under (device name, None) just before it is parsed, and the
// report of such an object shows its own text. Fills still land in the core's `ext_dictio` under the
// device name.
#include <pelorin/native/prelude.hpp>

#include <string>
#include <vector>

namespace {

// Published to Python as the module attribute `logger` by the init code at the end.
pn::Logger logger("pelorin.textmine._textmine");
// Set at module init to operator.itemgetter(0), the sort key with which oper_check_error orders
// the [line, message] entries by line alone, so two messages are never compared.
pn::Holder ItemGetter0;

// Module init publishes these names as `supported_oses` on the core, then takes the module's own
// `supported_oses` from there, so both names show the same list.
const char *const OSES[] = {"tarn",  "cirque",  "fjord", "moraine", "esker", "kame",
                            "scree", "drumlin", "talus", "butte",   "mesa",  "linux"};

// Looks the core up among the module's globals at each call; it works only once module init has
// set `core`.
py::object core() { return G["core"]; }

// ---------------------------------------------------------------------------------------------
// get_os_type

// One Tcl word holding `text` exactly: every character Tcl would read specially is escaped, so
// whatever the handle holds it cannot end the word or start a substitution or a command.
std::string tcl_word(const std::string &text) {
    // Without the braces an empty handle would leave no word at all, and get_os_type would itself
    // become the command name.
    if (text.empty()) return "{}";
    std::string out;
    for (char ch : text) {
        switch (ch) {
            case '\n':
                // A backslash before a real newline is a line continuation in Tcl and would turn
                // into a space, so control characters are written as letter escapes instead of
                // being prefixed.
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            case '\f':
                out += "\\f";
                break;
            case ' ':
            case ';':
            case '"':
            case '$':
            case '[':
            case ']':
            case '{':
            case '}':
            case '\\':
            case '#':
                out += '\\';
                out += ch;
                break;
            default:
                out += ch;
        }
    }
    return out;
}

// Step 3: the OS of a device that counts as connected.
py::object os_of_connected(py::handle device, py::handle conn) {
    // any failure to read `os` counts as absent (KeyboardInterrupt and the like pass)
    py::object os;
    try {
        os = pn::getattr_opt(device, "os");
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
    // Tests only that the attribute exists: an `os` that is None or an empty string is returned as
    // it stands, and the handle is not asked.
    if (os) return os;
    py::object handle;
    try {
        handle = pn::getattr_opt(conn, "handle");
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
    // A connection without a handle is no error; the OS is simply unknown.
    if (!handle) return py::str("unknown");
    // From here on a failure is reported, not swallowed: a missing bridge, a handle that cannot be
    // turned into text or a failing Tcl command all become one Exception naming the device, with
    // the original error chained as its cause.
    try {
        py::object tcl = G["tcl"];  // NameError when the Tcl bridge could not be imported
        // The handle is the command and get_os_type its argument, so a handle h1 gives the script
        // "h1 get_os_type"; the answer is lowercased to fit the lowercase OS names used here.
        py::str command = pn::text_of_utf8(tcl_word(pn::utf8_kept(pn::text_of(handle), "a device handle")) + " get_os_type");
        return tcl.attr("eval")(command).attr("lower")();
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        pn::raise_from(PyExc_Exception, pn::concat_str({"'", device, "' doesn't have 'os'"}), e.value());
    }
}

// Picks the connection, asks the device whether it is connected, and only then lets
// os_of_connected find the OS. The alias names an attribute of the device that holds the
// connection; without one the device serves as its own connection.
py::object f_get_os_type(pn::Call &c) {
    py::handle device = c["device"], alias = c["alias"];
    // Read outside the try block, so an alias the device has no attribute for raises to the caller
    // and does not end as 'unknown'.
    py::object conn = pn::truthy(alias) ? device.attr(alias) : pn::borrow(device);
    bool connected;
    try {
        py::dict kw;
        kw["alias"] = alias;
        connected = pn::truthy(pn::call(device.attr("is_connected"), py::tuple(), kw));
    } catch (py::error_already_set &e) {
        // Only a TypeError leads to the second way of reading `is_connected`; a device that fails
        // for another reason passes its error on.
        if (!e.matches(PyExc_TypeError)) throw;
        // devices whose is_connected takes no alias, or is a plain value
        if (!pn::hasattr(device, "name")) device.attr("name") = device.attr("hostname");
        if (!pn::truthy(device.attr("is_connected"))) return py::str("unknown");
        return os_of_connected(device, conn);
    }
    if (!connected) return py::str("unknown");
    return os_of_connected(device, conn);
}

// ---------------------------------------------------------------------------------------------
// extend, extend_markup, isstr

py::object f_extend(pn::Call &c) {
    core().attr("extend")(c["regex_ext"], c["show_cmds"], c["regex_tags"]);
    return py::none();
}

py::object f_extend_markup(pn::Call &c) {
    core().attr("extend_markup")(c["marked_up_input"]);
    return py::none();
}

// Subclasses of str count as text; bytes do not.
py::object f_isstr(pn::Call &c) { return py::bool_(PyUnicode_Check(c["s"].ptr())); }

// ---------------------------------------------------------------------------------------------
// CmdCache

// The key of a requester's output: (device name, command text).
py::tuple output_key(py::handle obj, py::handle command) {
    // place_output builds the same pair by hand when it looks into the cache. The two must stay
    // alike, or a refreshed output would never be found again.
    return py::make_tuple(obj.attr("_device").attr("name"), command);
}

// Runs the command of the requester `obj` and stores the output twice: in the core's
// `text_to_parse`, where the parser reads it, and in the cache, where later requesters find it.
py::object CmdCache_refresh_cache(pn::Call &c) {
    py::handle obj = c["obj"];
    // The requester holds a show command name; the core turns it into the command text for this
    // OS, and that text is both what is executed and half of the key.
    py::object command = core().attr("_get_show_command")(obj.attr("_device_os"), c["show_command"]);
    py::object alias = obj.attr("_device_conn_alias");
    py::object device = obj.attr("_device");
    // With an alias the command runs on that connection, but the key holds no alias: outputs of
    // one command over two connections of a device replace each other.
    py::object runner = pn::truthy(alias) ? device.attr(alias) : device;
    py::object output = runner.attr("execute")(command);
    py::tuple key = output_key(obj, command);
    py::object texts = core().attr("text_to_parse");
    texts[key] = output;
    // A refresh forced by a failed parse lasts for one run. A checker made with
    // refresh_cache=False has the flag set to True by the failure, collects anew on its next
    // parse, and is back to False here.
    obj.attr("_refresh_cache") = obj.attr("_refresh_cache_init");
    c.self().attr("cache")[key] = texts[key];
    return py::none();
}

void register_CmdCache(py::module_ m) {
    pn::ClassBuilder b(m, "CmdCache");
    // `cache` is an attribute of the class and is changed in place, so its entries are common to
    // all instances.
    b.doc("The latest output of each show command run on each device, shared by every checker and filler.")
        .attr("cache", py::dict())
        .def("refresh_cache", "(self, obj, show_command)", CmdCache_refresh_cache,
             "Run the show command on the requester's device and keep its output for parsing.");
    py::object cls = b.finish();
    // The one instance that place_output uses, looked up there by this name.
    m.attr("showCmdCache") = cls();
}

// Put the requester's output in place for the core and return its key: the given text, the cached
// output of its command, or the output of a fresh run.
py::tuple place_output(py::handle self, py::handle given) {
    // Whichever branch is taken, `text_to_parse` holds an entry under the returned key afterwards,
    // which is what the parser and the tabular core are then given.
    py::object name = self.attr("_device").attr("name");
    py::object texts = core().attr("text_to_parse");
    // Empty text counts as not given and leads on to the cache or to a run of the command.
    if (pn::truthy(given)) {
        // None stands where a command text would, so given text cannot overwrite collected output
        // of a device with the same name.
        py::tuple key = py::make_tuple(name, py::none());
        texts[key] = given;
        return key;
    }
    py::object show = self.attr("_show_command");
    py::object command = core().attr("_get_show_command")(self.attr("_device_os"), show);
    py::tuple key = py::make_tuple(name, command);
    py::object cache = G["showCmdCache"];
    // Tested before the cache is looked at, so a requester that wants fresh output runs the
    // command even when an entry exists.
    if (pn::truthy(self.attr("_refresh_cache"))) {
        cache.attr("refresh_cache")(self, show);
    } else if (!pn::contains(cache.attr("cache"), key)) {
        logger.warning("refresh_cache = False but no output found for %s => collect output", name);
        cache.attr("refresh_cache")(self, show);
    } else {
        // The core's entry may have changed since it was collected, as oper_fill_tabular rewrites
        // line ends there, so the cached text is put back before each parse.
        texts[key] = cache.attr("cache")[key];
    }
    return key;
}

// ---------------------------------------------------------------------------------------------
// oper_check

// The device, connection alias and OS of a checker or filler; false when it has neither a device
// nor output text.
bool resolve_device(py::handle self, py::handle device, py::handle alias, py::handle output, py::handle os) {
    // A device takes precedence over output text: when both are given the OS comes from
    // get_os_type and the `os` argument is ignored.
    if (pn::truthy(device)) {
        self.attr("_device") = device;
        self.attr("_device_conn_alias") = alias;
        py::dict kw;
        kw["device"] = device;
        kw["alias"] = alias;
        self.attr("_device_os") = pn::call(G["get_os_type"], py::tuple(), kw);
    } else if (pn::truthy(output)) {
        // Every object without a device gets this same name, so their texts share the key
        // ("device_name", None). That works because place_output stores the text again right
        // before each parse.
        self.attr("_device") = G["Device"]("device_name");
        self.attr("_device_conn_alias") = py::str("any");
        self.attr("_device_os") = os;
    } else {
        // The callers raise the error themselves, each with its own wording.
        return false;
    }
    return true;
}

// Uses the plain object repr because the messages are built during __init__: `__str__` of a
// checker reads `_attributes`, which is not set at that point.
std::string object_text(py::handle self) {
    return py::str(py::module_::import("builtins").attr("object").attr("__repr__")(self));
}

// The part of construction that oper_check and oper_fill share. It leaves `_fill`, `_skip`,
// `_negate` and the pairs to the caller, which needs the `_device_os` found here to process the
// pairs.
void check_init(py::handle self, pn::Call &c) {
    // The signature gives `attrvalpairs` a default only because optional parameters stand before
    // it, so its absence is caught here.
    if (c["attrvalpairs"].is_none())
        pn::raise(PyExc_TypeError,
                  "'" + object_text(self) + "' missing 1 required positional argument: 'attrvalpairs'");
    self.attr("raw_cli") = c["device_output"];
    self.attr("_errors") = py::list();
    self.attr("_show_command") = c["show_command"];
    self.attr("_refresh_cache") = c["refresh_cache"];
    // The caller's choice, kept apart because parse changes `_refresh_cache`; refresh_cache
    // restores it from here.
    self.attr("_refresh_cache_init") = c["refresh_cache"];
    if (!resolve_device(self, c["device"], c["device_conn_alias"], c["device_output"], c["device_os"]))
        pn::raise(
            PyExc_AttributeError,
            "Neither 'device' nor 'device_output' has been passed when calling '" + object_text(self) + "'");
}

py::object oper_check_init(pn::Call &c) {
    py::handle self = c.self();
    check_init(self, c);
    self.attr("_fill") = py::bool_(false);
    self.attr("_skip") = py::bool_(false);
    self.attr("_negate") = c["negate"];
    // Called through the object, so a subclass can override it; it must come after check_init,
    // which sets the OS whose tag order is used.
    self.attr("process_attrvalpairs")(c["attrvalpairs"], self.attr("_device_os"));
    return py::none();
}

// Validates the pairs, puts them into the declared order where possible, and splits them into the
// parallel lists `_attributes` and `_values`, where index i of both belongs to one pair.
py::object oper_check_process(pn::Call &c) {
    py::handle self = c.self(), pairs_in = c["attrvalpairs"], os = c["os"];
    py::object pairs = pn::borrow(pairs_in);
    // A pair list is a non-empty sequence of (attribute, value) pairs, the first one a tuple.
    auto invalid = [&] { pn::raise(PyExc_ValueError, py::str("attrvalpairs is invalid {}").format(pairs)); };
    // A str is a sequence too and would otherwise be taken apart into characters.
    if (!PySequence_Check(pairs.ptr()) || PyUnicode_Check(pairs.ptr())) invalid();
    py::object given = pn::steal(PySequence_List(pairs.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(given.ptr(), i);
        // An entry whose length cannot be read gives -1 and is refused like a short one; its
        // pending Python error is cleared so that the ValueError can be raised.
        if (!PySequence_Check(pair) || PyUnicode_Check(pair) || PyObject_Length(pair) < 2) {
            PyErr_Clear();
            invalid();
        }
    }
    py::object tags_registry = G["_glb_regex_tags"];
    // An empty registry leaves the pairs in the order given, as does reorder=False.
    if (pn::truthy(c["reorder"]) && pn::truthy(tags_registry)) {
        py::list reordered;
        py::object tags = pn::steal(PySequence_List(tags_registry[os].ptr()));
        std::vector<py::object> firsts;
        // Reads each attribute once here instead of once per tag in the loops below.
        for (py::handle pair : given) firsts.push_back(pair[py::int_(0)]);
        for (py::handle tag : tags)
            for (size_t i = 0; i < firsts.size(); ++i)
                if (pn::equal(tag, firsts[i])) reordered.append(given[py::int_(i)]);
        // The new order counts only if no pair was lost. With tags a, b, c the pairs (c, 1), (a,
        // 2) become (a, 2), (c, 1); with a further pair (x, 3) only two of three are found and the
        // given order stays.
        if (PyObject_Length(pairs.ptr()) == PyList_GET_SIZE(reordered.ptr())) pairs = reordered;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object items = pn::steal(PySequence_List(pairs.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    // Checked after reordering, so "first" means first in the final order. The test is exact: a
    // named tuple in that place is refused.
    if (n == 0 || !PyTuple_CheckExact(PyList_GET_ITEM(items.ptr(), 0))) invalid();
    py::list attributes, values;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::object pair = pn::borrow(PyList_GET_ITEM(items.ptr(), i));
        attributes.append(pair[py::int_(0)]);
        values.append(pair[py::int_(1)]);
    }
    self.attr("_attributes") = attributes;
    self.attr("_values") = values;
    // The same list object under a second name: parse reads `_values`, the report reads this one.
    self.attr("_values_debug") = values;
    return py::none();
}

py::object oper_check_result(pn::Call &c) {
    // A negated outcome is a plain bool; otherwise the value passes through unchanged.
    if (pn::truthy(c.self().attr("_negate"))) return py::bool_(!pn::truthy(c["result"]));
    return pn::borrow(c["result"]);
}

// Places the output, has the core parse it against the expected values, and on failure turns the
// core's findings into diagnosis entries for `__str__`. Errors of an earlier parse are dropped
// first.
py::object oper_check_parse(pn::Call &c) {
    py::handle self = c.self();
    self.attr("_errors") = py::list();
    py::object os = self.attr("_device_os");
    py::object attributes = self.attr("_attributes");
    py::object get_regex = core().attr("_get_regex");
    py::object attr_list = pn::steal(PySequence_List(attributes.ptr()));
    // All attributes are looked up before any output is collected, so an unknown one costs no
    // command run. This false is returned directly, not through `result`, and is therefore not
    // inverted by negation.
    for (py::handle attr : attr_list) {
        if (!pn::truthy(get_regex(os, attr))) {
            logger.warning("No regular expression defined for attribute %s", attr);
            return py::bool_(false);
        }
    }
    py::tuple key = place_output(self, self.attr("raw_cli"));
    // Lets report_output find the text of this parse later.
    self.attr("_text_key") = key;
    py::object parser = core().attr("_parser_gen_t")(os, attributes, self.attr("_values"), self.attr("_fill"),
                                                     key, self.attr("_skip"));
    // Three parts: whether everything matched, the findings per attribute, and the core's message.
    std::vector<py::object> verdict = pn::unpack(parser.attr("_parser_validate")(), 3);
    if (pn::truthy(verdict[0])) return self.attr("result")(py::bool_(true));
    py::object error = self.attr("error");
    error(verdict[2]);
    error(pn::concat_str({"Node: ", pn::text_of(self.attr("_device").attr("name")),
                          ", Show command: ", pn::text_of(self.attr("_show_command"))}));
    // Has two effects: the next parse collects the output anew, and the report lists the output,
    // which it does only while this flag equals True.
    self.attr("_refresh_cache") = py::bool_(true);
    py::object dictio = verdict[1];
    py::object values = self.attr("_values");
    Py_ssize_t i = 0;
    for (py::handle attr : attr_list) {
        if (!pn::contains(dictio, attr)) {
            error(
                py::str("Attribute %s not found in the show command (or textmine stopped before at an error)")
                    .attr("__mod__")(attr));
        } else {
            py::object entry = dictio[attr];
            if (pn::truthy(pn::rich_compare(entry, py::bool_(true), Py_NE))) {
                py::object expected = values[py::int_(i)];
                error(pn::concat_str({"Attribute ", pn::text_of(attr), " has value '",
                                      pn::text_of(entry["value"]), "' (expected '", pn::text_of(expected),
                                      "')"}),
                      entry["line"]);
            }
        }
        // Advances for matched and missing attributes too, to keep step with `_values`.
        ++i;
    }
    return self.attr("result")(py::bool_(false));
}

py::object oper_check_error(pn::Call &c) {
    py::object errors = c.self().attr("_errors");
    py::list entry;
    entry.append(c["line"]);
    entry.append(c["msg"]);
    errors.attr("append")(entry);
    py::dict kw;
    kw["key"] = ItemGetter0.obj();
    pn::call(errors.attr("sort"), py::tuple(), kw);
    return py::none();
}

// The output a report lists: the object's own text, or what the core holds for its last parse.
py::object report_output(py::handle self) {
    py::object raw = self.attr("raw_cli");
    if (pn::truthy(raw)) return raw;
    py::object key = pn::getattr_opt(self, "_text_key");
    // Nothing has been parsed yet, so there is no output to show.
    if (!key) return py::none();
    return core().attr("text_to_parse")[key];
}

// Builds the report in up to three parts: the attributes with their values, then the messages if
// there are errors, then the output with the failing lines marked.
py::object oper_check_str(pn::Call &c) {
    py::handle self = c.self();
    py::list pieces;
    pieces.append(py::str("Textmine attributes : "));
    py::object attributes = pn::steal(PySequence_List(self.attr("_attributes").ptr()));
    py::object values = self.attr("_values_debug");
    Py_ssize_t i = 0;
    for (py::handle attr : attributes) {
        pieces.append(pn::text_of(attr));
        pieces.append(py::str(" : "));
        pieces.append(pn::text_of(values[py::int_(i++)]));
        pieces.append(py::str(" - "));
    }
    py::object errors = pn::steal(PySequence_List(self.attr("_errors").ptr()));
    if (PyList_GET_SIZE(errors.ptr()) == 0) return py::str("").attr("join")(pieces);
    pieces.append(py::str("\n\n: Diagnosis : \n"));
    py::list messages;
    for (py::handle e : errors) messages.append(pn::text_of(e[py::int_(1)]));
    pieces.append(py::str("\n").attr("join")(messages));
    py::object text = report_output(self);
    if (text.is_none() || !pn::truthy(pn::rich_compare(self.attr("_refresh_cache"), py::bool_(true), Py_EQ)))
        return py::str("").attr("join")(pieces);
    pieces.append(py::str("\n"));
    py::object lines = text.attr("split")("\n");
    Py_ssize_t k = 0;
    for (py::handle line : lines) {
        py::object shown = pn::borrow(line);
        for (py::handle e : errors) {
            // Error lines count from 0, like k. An entry at sys.maxsize fits no line and shows up
            // among the messages only.
            if (pn::equal(e[py::int_(0)], py::int_(k))) {
                // Padding to 80 columns lines the markers up; a longer line is not cut. The loop
                // stops at the first error of a line, so further ones on it appear only in the
                // diagnosis above.
                shown = pn::concat_str({shown.attr("ljust")(80), "<=== ", pn::text_of(e[py::int_(1)])});
                break;
            }
        }
        pieces.append(shown);
        pieces.append(py::str("\n"));
        ++k;
    }
    pieces.append(py::str("\n"));
    return py::str("").attr("join")(pieces);
}

// Goes through the attribute, so an overridden `parse` is the one that runs.
py::object oper_check_test(pn::Call &c) { return c.self().attr("parse")(); }
py::object oper_check_dump(pn::Call &c) { return pn::text_of(c.self()); }

void register_oper_check(py::module_ m) {
    // The base class is read from the module's globals, so `Predicate` has to be set before this
    // runs.
    pn::ClassBuilder b(m, "oper_check", py::make_tuple(G["Predicate"]));
    b.doc("A predicate that checks attributes of a show command's output against expected values.")
        .def("__init__",
             "(self, device=None, show_command=None, attrvalpairs=None, refresh_cache=False, negate=False, "
             "device_conn_alias=None, device_output=None, device_os=None)",
             oper_check_init)
        .def("process_attrvalpairs", "(self, attrvalpairs, os, reorder=True)", oper_check_process,
             "Check the (attribute, value) pairs and order them as their attributes were declared.")
        .def("result", "(self, result)", oper_check_result,
             "The outcome, inverted when the check is negated.")
        .def("parse", "(self)", oper_check_parse,
             "Collect the output, parse it and compare; record the diagnosis of a failure.")
        .def("error", "(self, msg, line=sys.maxsize)", oper_check_error,
             "Record a diagnosis message, tied to an output line when given.")
        .def("__str__", "(self)", pn::guarded(" while getting the str of an oper_check", oper_check_str))
        .def("test", "(self)", oper_check_test)
        .def("dump", "(self)", oper_check_dump);
    b.finish();
}

// ---------------------------------------------------------------------------------------------
// oper_fill

py::object oper_fill_init(pn::Call &c) {
    // Same construction as a checker, but `_fill` is true and negation is off. A tag pattern adds
    // pairs for the attributes that it matches, each with the value None, which asks for a fill.
    py::handle self = c.self();
    check_init(self, c);
    self.attr("_fill") = py::bool_(true);
    self.attr("_skip") = c["skip"];
    self.attr("_negate") = py::bool_(false);
    py::handle pairs = c["attrvalpairs"], pattern = c["regex_tag_fill_pattern"];
    py::object os = self.attr("_device_os");
    py::dict kw;
    if (pn::truthy(pattern)) {
        py::list user;
        py::object given = pn::steal(PySequence_List(pairs.ptr()));
        for (py::handle pair : given) user.append(pair[py::int_(0)]);
        // re.match anchors at the start of the tag; the prefix lets the pattern match anywhere in
        // it, so mtu also finds intf.mtu.
        py::object regex = py::str(".*") + pn::borrow(pattern);
        py::object match = G["re"].attr("match");
        py::object tags = pn::steal(PySequence_List(G["_glb_regex_tags"][os].ptr()));
        py::list added;
        // An attribute the caller listed keeps the value given with it and is not added a second
        // time.
        for (py::handle tag : tags)
            if (pn::truthy(match(regex, tag)) && !pn::contains(user, tag))
                added.append(py::make_tuple(tag, py::none()));
        // The pairs go into the caller's own object, which must therefore have `append`; a tuple
        // of pairs fails here when there is something to add.
        for (py::handle pair : added) pairs.attr("append")(pair);
        // The caller's pairs stay in front, followed by the added ones in their declared order.
        kw["reorder"] = py::bool_(false);
    } else {
        kw["reorder"] = py::bool_(true);
    }
    pn::call(self.attr("process_attrvalpairs"), py::make_tuple(pairs, os), kw);
    return py::none();
}

void register_oper_fill(py::module_ m) {
    pn::ClassBuilder b(m, "oper_fill", py::make_tuple(G["oper_check"]));
    b.doc(
         "Reads attribute values out of a show command's output into the core's ext_dictio: a value "
         "None asks for a fill, a given value selects the entry to read.")
        .def("__init__",
             "(self, device=None, show_command=None, attrvalpairs=None, refresh_cache=False, "
             "regex_tag_fill_pattern='', skip=False, device_conn_alias=None, device_output=None, "
             "device_os=None)",
             oper_fill_init);
    b.finish();
}

// ---------------------------------------------------------------------------------------------
// oper_fill_tabular

py::object oper_fill_tabular_init(pn::Call &c) {
    // Does all its work during construction: resolve the device, place the output, tidy its line
    // ends, then hand over to the core's own __init__. It does not use check_init, as there are no
    // attribute pairs.
    py::handle self = c.self();
    self.attr("entries") = py::dict();
    self.attr("_refresh_cache") = c["refresh_cache"];
    self.attr("_refresh_cache_init") = c["refresh_cache"];
    self.attr("_show_command") = c["show_command"];
    py::handle device = c["device"], output = c["device_output"];
    if (!resolve_device(self, device, c["device_conn_alias"], output, c["device_os"]))
        pn::raise(PyExc_AttributeError,
                  pn::concat_str({"Neither 'device' nor 'device_output' (device output might be empty) has "
                                  "been passed when calling '",
                                  self, "'"}));
    py::handle index = c["index"];
    // A single column number is wrapped, so 2 becomes [2] and `index` is a list in either case.
    // The elements of a given list are not checked.
    if (PyLong_Check(index.ptr()))
        self.attr("index") = pn::steal(Py_BuildValue("[O]", index.ptr()));
    else if (PyList_Check(index.ptr()))
        self.attr("index") = index;
    else
        pn::raise(PyExc_ValueError, pn::concat_str({index, " is not an int or list of ints"}));
    py::tuple key = place_output(self, output);
    py::object texts = core().attr("text_to_parse");
    py::object text = texts[key];
    // Changes only the core's entry: a str is immutable, so the cached output keeps its original
    // line ends.
    text = text.attr("replace")("\r\n", "\n");
    texts[key] = text;
    // The core finds the text with a newline added at its end: a\r\nb is stored as a\nb\n.
    texts[key] = text + py::str("\n");
    // Called on the class with `self` passed by hand, since this __init__ replaces the inherited
    // one. It comes last because the text must already lie under `key`.
    G["core"]
        .attr("column_table_result_core_t")
        .attr("__init__")(self, c["header_fields"], c["table_terminal_pattern"], index, c["skip_header"],
                          c["table_title_pattern"], c["right_justified"], c["label_fields"], c["skip_line"],
                          key, c["delimiter"]);
    return py::none();
}

void register_oper_fill_tabular(py::module_ m) {
    pn::ClassBuilder b(m, "oper_fill_tabular", py::make_tuple(core().attr("column_table_result_core_t")));
    b.doc("Reads a tabular show output by its column headers into `entries`, keyed by the index columns.")
        .def("__init__",
             "(self, device=None, show_command=None, refresh_cache=True, header_fields=None, "
             "table_terminal_pattern=None, index=0, skip_header=None, table_title_pattern=None, "
             "right_justified=False, label_fields=None, is_run_command=False, skip_line=None, "
             "device_conn_alias=None, device_output=None, device_os=None, delimiter='')",
             oper_fill_tabular_init);
    b.finish();
}

// ---------------------------------------------------------------------------------------------
// Device

py::object Device_init(pn::Call &c) {
    // Further arguments are accepted by the signature and ignored.
    c.self().attr("name") = c["name"];
    return py::none();
}
py::object Device_execute(pn::Call &) { return py::none(); }
py::object Device_is_connected(pn::Call &) { return py::bool_(true); }

void register_Device(py::module_ m) {
    pn::ClassBuilder b(m, "Device");
    b.doc(
         "A minimal device standing for output text given without a device: it has a name, runs "
         "nothing and counts as connected.")
        .def("__init__", "(self, name, *args, **kwargs)", Device_init)
        .def("execute", "(self, *args, **kwargs)", Device_execute)
        .def("is_connected", "(self, alias, *args, **kwargs)", Device_is_connected);
    b.finish();
}

}  // namespace

PN_MODULE(_textmine, m) {
    G.bind(m);
    m.doc() = "Show-output checkers and fillers over the parser-generator core.";
    m.attr("logging") = py::module_::import("logging");
    m.attr("re") = py::module_::import("re");
    m.attr("sys") = py::module_::import("sys");
    // The bridge is optional: without it `tcl` stays undefined, and only a device whose OS has to
    // be asked through its handle fails, in os_of_connected.
    try {
        m.attr("tcl") = py::module_::import("olvane.tcl");
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
    py::module_ core = py::module_::import("pelorin.textmine.core");
    m.attr("core") = core;
    // These are the core's own objects under a second name, so changes made to them in place are
    // seen from both modules.
    for (const char *name : {"ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags"})
        m.attr(name) = core.attr(name);
    // Must be set before register_oper_check, which takes it as base class.
    m.attr("Predicate") = py::module_::import("pelorin.truthkit").attr("Predicate");
    py::list oses;
    for (const char *os : OSES) oses.append(os);
    core.attr("supported_oses") = oses;
    m.attr("supported_oses") = core.attr("supported_oses");
    logger.publish(m, "logger");
    ItemGetter0.set(py::module_::import("operator").attr("itemgetter")(0));
    pn::def_function(m, "get_os_type", "(device, alias=None)", f_get_os_type,
                     "The OS name of a device: its `os`, else what its connection's Tcl handle reports, "
                     "else 'unknown' (also when it is not connected).");
    pn::def_function(m, "extend_markup", "(marked_up_input)", f_extend_markup,
                     "Register the expressions, tags and show commands of marked-up output with the core.");
    pn::def_function(m, "extend", "(regex_ext=None, show_cmds=None, regex_tags=None)", f_extend,
                     "Register expressions, show commands and tag orders, per OS, with the core.");
    pn::def_function(m, "isstr", "(s)", f_isstr, "True when `s` is a text string.");
    register_CmdCache(m);
    // Order matters: oper_fill looks up the finished `oper_check` in the module's globals as its
    // base class.
    register_oper_check(m);
    register_oper_fill(m);
    register_oper_fill_tabular(m);
    register_Device(m);
}
