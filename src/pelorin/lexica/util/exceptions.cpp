// The parser exception family: what schema validation and parser execution raise.
#include <pelorin/native/prelude.hpp>

namespace {

const pn::Logger logger(PELORIN_MODULE_NAME);
// The __init__ bodies need their own class object to call the base initialiser, and the table
// needs base classes that do not exist until the module loads. Both go through these holders,
// which register_parser_exceptions fills.
pn::Holder SchemaErrorCls, SchemaMissingKeyErrorCls, SchemaTypeErrorCls, SchemaValueErrorCls,
    SchemaUnsupportedKeyErrorCls, SchemaClassErrorCls, SchemaFallbackErrorCls, SchemaFallbackLoopErrorCls,
    SchemaFallbackCallCls, SchemaEmptyParserErrorCls, ParseSelectedKeysExceptionCls, InvalidCommandErrorCls;

// "a\nb": the lines of a message.
py::str join_lines(const py::list &lines) { return py::str("\n").attr("join")(lines); }

// The shared first line: "Show Command: {command}" when command is true.
void add_command_line(py::list &lines, py::handle command) {
    if (pn::truthy(command))
        lines.append(py::str("Show Command: {command}").attr("format")(py::arg("command") = command));
}

// printf-style: fmt % operand
py::str percent(const char *fmt, py::handle operand) {
    // A tuple operand is taken as the list of arguments. The key lists are therefore passed inside
    // a one-element tuple, so that a single %s prints the whole list.
    PyObject *r = PyUnicode_Format(py::str(fmt).ptr(), operand.ptr());
    if (!r) throw py::error_already_set();
    return pn::own<py::str>(r);
}

// super(<defining class>, self).__init__(*args)
void base_init(py::handle cls, py::handle self, py::handle arg) {
    // The defining class is passed explicitly. Starting from the type of self would make a further
    // subclass find this same __init__ again and recurse without end.
    pn::super(cls, self).attr("__init__")(arg);
}

// -- SchemaError ---------------------------------------------------------------------------------
py::object joinPath(pn::Call &c) {
    py::handle path = c["path"];
    // An empty or None path gives None, which the format methods take to mean that no location is
    // known. Items are converted first, so ["a", 1] becomes "a.1".
    if (!pn::truthy(path)) return py::none();
    py::list parts;
    for (py::handle item : path) parts.append(py::str(item));
    return py::str(".").attr("join")(parts);
}

// -- SchemaMissingKeyError -----------------------------------------------------------------------
py::object get_iter(py::handle o) { return pn::steal(PyObject_GetIter(o.ptr())); }

// Keeps the path unjoined, since Lexica_parse reads it from the caught error to decide which keys
// to select later. missing_list must be created before format is called, because format replaces
// it.
py::object MissingKey_init(pn::Call &c) {
    py::handle self = c.self();
    self.attr("path") = c["path"];
    self.attr("keys") = c["keys"];
    self.attr("missing_list") = py::list();
    // Called through self, so a subclass can change the wording by overriding format alone.
    py::object msg = self.attr("format")(c["path"], c["keys"], c["command"]);
    base_init(SchemaMissingKeyErrorCls.get(), self, msg);
    return py::none();
}

// Builds the message and, as a side effect, leaves the full list of missing paths on the
// exception.
py::object MissingKey_format(pn::Call &c) {
    py::handle path = c["path"], keys = c["keys"], command = c["command"];
    py::list result, lines;
    add_command_line(lines, command);
    // With no path the keys sit at the top level, so the result is just the keys, without repeats.
    if (!pn::truthy(path)) {
        py::object kit = get_iter(keys);
        while (py::object key = pn::next_of(kit.ptr()))
            if (!pn::contains(result, key)) result.append(key);
    } else {
        // Here the path is a list of paths, matched with the keys by position: [["a", "b"]] with
        // ["c"] gives [["a", "b", "c"]]. The shorter of the two ends the pairing.
        py::object pit = get_iter(path), kit = get_iter(keys);
        while (true) {
            py::object elem = pn::next_of(pit.ptr());
            if (!elem) break;
            py::object key = pn::next_of(kit.ptr());
            if (!key) break;
            // Extending a copy leaves the caller's path lists, also held in self.path, unchanged.
            // A key that already occurs in its path is not added again.
            py::object copy = elem.attr("copy")();
            if (!pn::contains(elem, key)) copy.attr("append")(key);
            result.append(copy);
        }
    }
    lines.append(percent("Missing keys: %s", py::make_tuple(result)));
    c.self().attr("missing_list") = result;
    return join_lines(lines);
}

// -- SchemaUnsupportedKeyError -------------------------------------------------------------------
py::object Unsupported_init(pn::Call &c) {
    py::handle self = c.self();
    self.attr("path") = c["path"];
    self.attr("keys") = c["keys"];
    self.attr("unsupported_keys") = py::list();
    // Unlike in the missing-key error, the path is a single one. It is joined for the message
    // only, while self.path keeps the original list for format to build on.
    py::object joined = self.attr("joinPath")(c["path"]);
    py::object msg = self.attr("format")(joined, c["keys"], c["command"]);
    base_init(SchemaUnsupportedKeyErrorCls.get(), self, msg);
    return py::none();
}

// Records the offending keys in two forms: text for the message, and full paths in
// unsupported_keys for handlers.
py::object Unsupported_format(pn::Call &c) {
    py::handle self = c.self();
    py::handle path = c["path"], keys = c["keys"], command = c["command"];
    py::list result, lines, as_text;
    add_command_line(lines, command);
    py::object kit = get_iter(keys);
    if (!pn::truthy(path)) {
        while (py::object key = pn::next_of(kit.ptr())) {
            // A repeated key is recorded once in unsupported_keys, while the message text lists
            // each occurrence.
            if (!pn::contains(result, key)) result.append(key);
            as_text.append(py::str(key));
        }
        lines.append(percent("Unsupported keys: %s", py::make_tuple(as_text)));
    } else {
        // The `path` argument is already dotted text, so full paths are built from self.path,
        // which must be set before this runs. For path ["a", "b"] and key "x", the message starts
        // with "a.b" and the recorded path is ["a", "b", "x"].
        py::object own_path = self.attr("path");
        while (py::object key = pn::next_of(kit.ptr())) {
            py::object copy = own_path.attr("copy")();
            if (!pn::contains(copy, key)) copy.attr("append")(key);
            result.append(copy);
            as_text.append(py::str(key));
        }
        lines.append(pn::concat_str({path, ": Unsupported keys: ", as_text}));
    }
    self.attr("unsupported_keys") = result;
    return join_lines(lines);
}

// -- SchemaEmptyParserError / InvalidCommandError / ParseSelectedKeysException -------------------
py::object Empty_init(pn::Call &c) {
    py::list lines;
    add_command_line(lines, c["command"]);
    lines.append(py::str("Parser Output is empty"));
    // The base initialiser here is that of Exception, as the class does not derive from
    // SchemaError; a handler for SchemaError will not see it.
    base_init(SchemaEmptyParserErrorCls.get(), c.self(), join_lines(lines));
    return py::none();
}

py::object Invalid_init(pn::Call &c) {
    py::list lines;
    add_command_line(lines, c["command"]);
    // Lexica_parse creates this error without a command, so there the message is this line alone.
    lines.append(py::str("Invalid command has been executed"));
    base_init(InvalidCommandErrorCls.get(), c.self(), join_lines(lines));
    return py::none();
}

// Takes no message, so the exception's text is empty; the key that failed is found on the parser.
py::object SelectedKeys_init(pn::Call &) { return py::none(); }

// -- value, type, class and fall-back errors ------------------------------------------------------
void add_details(py::list &lines, py::handle detail) {
    if (pn::truthy(detail)) lines.append(percent("Details: '%s'", detail));
}

// By the time it runs, the path is dotted text or None, and None selects the wording without a
// location.
py::object Value_format(pn::Call &c) {
    py::list lines;
    add_command_line(lines, c["command"]);
    py::handle path = c["path"], schema = c["schema"], data = c["data"];
    if (pn::truthy(path))
        lines.append(pn::concat_str({path, ": Expected '", schema, "' but got '", data, "'"}));
    else
        lines.append(pn::concat_str({"Expected '", schema, "' but got '", data, "'"}));
    add_details(lines, c["detail"]);
    return join_lines(lines);
}

py::object Type_format(pn::Call &c) {
    py::list lines;
    add_command_line(lines, c["command"]);
    py::handle path = c["path"], schema = c["schema"], data = c["data"];
    // The type is printed beside the value, because the value alone can mislead: the string 5
    // appears as '5'(<class 'str'>), which shows why it failed an int schema.
    py::handle ty((PyObject *)Py_TYPE(data.ptr()));
    if (pn::truthy(path))
        lines.append(
            pn::concat_str({path, ": Expected type '", schema, "' but got type '", data, "'(", ty, ")"}));
    else
        lines.append(pn::concat_str({"Expected type '", schema, "' but got type '", data, "'(", ty, ")"}));
    add_details(lines, c["detail"]);
    return join_lines(lines);
}

py::object Class_format(pn::Call &c) {
    py::list lines;
    add_command_line(lines, c["command"]);
    py::handle path = c["path"], cls = c["cls"];
    if (pn::truthy(path))
        lines.append(pn::concat_str(
            {path, ": Could not instantiate class '", cls.attr("__name__"), "' with '", c["data"], "'"}));
    else
        lines.append(pn::concat_str({"Could not instantiate class '", cls, "' with '", c["data"], "'"}));
    add_details(lines, c["detail"]);
    return join_lines(lines);
}

py::object Fallback_format(pn::Call &c) {
    py::list lines;
    add_command_line(lines, c["command"]);
    lines.append(pn::concat_str({c["path"], " not found in ", c["data"]}));
    return join_lines(lines);
}

py::object Loop_format(pn::Call &c) {
    py::list lines;
    add_command_line(lines, c["command"]);
    py::handle a = c["a"], b = c["b"];
    // Both values are compared as joined text, so "x.y" against "x.y" is reported as a fall-back
    // to self, and "x" against "y" as a loop between the two.
    if (pn::equal(a, b))
        lines.append(pn::concat_str({"cannot fallback to self: '", a, "'"}));
    else
        lines.append(pn::concat_str({"Detected infinite fallback loop: '", a, "' <---> '", b, "'"}));
    return join_lines(lines);
}

// path, schema|cls, data, detail, command
py::object four_init(pn::Call &c, pn::Holder &cls, const char *second) {
    // Shared by the value, type and class errors, which differ only in the name of their second
    // parameter, "schema" or "cls", and in the class whose base is initialised. The arguments go
    // to format by position, so the order here must match the signatures in the table.
    py::handle self = c.self();
    py::object joined = self.attr("joinPath")(c["path"]);
    py::object msg = self.attr("format")(joined, c[second], c["data"], c["detail"], c["command"]);
    base_init(cls.get(), self, msg);
    return py::none();
}

py::object Value_init(pn::Call &c) { return four_init(c, SchemaValueErrorCls, "schema"); }
py::object Class_init(pn::Call &c) { return four_init(c, SchemaClassErrorCls, "cls"); }
py::object Type_init(pn::Call &c) {
    // Keeps the raw path, data and expected type for handlers; four_init itself stores none of
    // them.
    py::handle self = c.self();
    self.attr("path") = c["path"];
    self.attr("data") = c["data"];
    self.attr("type") = c["schema"];
    return four_init(c, SchemaTypeErrorCls, "schema");
}

py::object Fallback_init(pn::Call &c) {
    py::handle self = c.self();
    py::object joined = self.attr("joinPath")(c["path"]);
    py::object msg = self.attr("format")(joined, c["data"], c["command"]);
    base_init(SchemaFallbackErrorCls.get(), self, msg);
    return py::none();
}

// Takes two paths, so each is joined separately before format compares them.
py::object Loop_init(pn::Call &c) {
    py::handle self = c.self();
    py::object a = self.attr("joinPath")(c["a"]);
    py::object b = self.attr("joinPath")(c["b"]);
    py::object msg = self.attr("format")(a, b, c["command"]);
    base_init(SchemaFallbackLoopErrorCls.get(), self, msg);
    return py::none();
}

py::object Call_init(pn::Call &c) {
    py::handle self = c.self();
    self.attr("path") = c["path"];
    // The base receives the path itself and not a message, so the exception's args carry the path;
    // the readable text goes only to the log below.
    base_init(SchemaFallbackCallCls.get(), self, c["path"]);
    py::list lines;
    add_command_line(lines, c["command"]);
    lines.append(percent("%s parser fallback type has been used", c["diff_context_retry"]));
    logger.info(join_lines(lines));
    return py::none();
}

// -- the family, as a table ------------------------------------------------------------------------
struct Method {
    // The defaults matter: a null name marks an unused slot, which registration skips.
    const char *name = nullptr;
    const char *sig = nullptr;
    py::object (*body)(pn::Call &) = nullptr;
};

// One row describes one class. The base is given as a pointer to a holder, because the table is
// built before any of the classes exist.
struct ExceptionClass {
    const char *name;
    pn::Holder *holder;
    pn::Holder *base;  // null: Exception
    const char *doc;
    // Room for two methods per class. A row that lists one leaves the other slot with a null name;
    // a class with three needs a larger array.
    Method methods[2];
};

// In the order the module defines them: a base comes before the classes that extend it.
const ExceptionClass FAMILY[] = {
    {"SchemaError",
     &SchemaErrorCls,
     nullptr,
     "Error during Schema validation.",
     {{"joinPath", "(self, path)", joinPath}}},
    {"SchemaMissingKeyError",
     &SchemaMissingKeyErrorCls,
     &SchemaErrorCls,
     nullptr,
     {{"__init__", "(self, path, keys, command='')", MissingKey_init},
      {"format", "(self, path, keys, command='')", MissingKey_format}}},
    {"SchemaTypeError",
     &SchemaTypeErrorCls,
     &SchemaErrorCls,
     nullptr,
     {{"__init__", "(self, path, schema, data, detail=None, command='')", Type_init},
      {"format", "(self, path, schema, data, detail, command='')", Type_format}}},
    {"SchemaValueError",
     &SchemaValueErrorCls,
     &SchemaErrorCls,
     nullptr,
     {{"__init__", "(self, path, schema, data, detail=None, command='')", Value_init},
      {"format", "(self, path, schema, data, detail=None, command='')", Value_format}}},
    {"SchemaUnsupportedKeyError",
     &SchemaUnsupportedKeyErrorCls,
     &SchemaErrorCls,
     nullptr,
     {{"__init__", "(self, path, keys, command='')", Unsupported_init},
      {"format", "(self, path, keys, command='')", Unsupported_format}}},
    {"SchemaClassError",
     &SchemaClassErrorCls,
     &SchemaErrorCls,
     nullptr,
     {{"__init__", "(self, path, cls, data, detail=None, command='')", Class_init},
      {"format", "(self, path, cls, data, detail, command='')", Class_format}}},
    {"SchemaFallbackError",
     &SchemaFallbackErrorCls,
     &SchemaErrorCls,
     nullptr,
     {{"__init__", "(self, path, data, command='')", Fallback_init},
      {"format", "(self, path, data, command='')", Fallback_format}}},
    {"SchemaFallbackLoopError",
     &SchemaFallbackLoopErrorCls,
     &SchemaErrorCls,
     nullptr,
     {{"__init__", "(self, a, b, command='')", Loop_init},
      {"format", "(self, a, b, command='')", Loop_format}}},
    {"SchemaFallbackCall",
     &SchemaFallbackCallCls,
     &SchemaErrorCls,
     nullptr,
     {{"__init__", "(self, path, diff_context_retry, command='')", Call_init}}},
    {"SchemaEmptyParserError",
     &SchemaEmptyParserErrorCls,
     nullptr,
     nullptr,
     {{"__init__", "(self, data, command='')", Empty_init}}},
    {"ParseSelectedKeysException",
     &ParseSelectedKeysExceptionCls,
     nullptr,
     nullptr,
     {{"__init__", "(self)", SelectedKeys_init}}},
    {"InvalidCommandError",
     &InvalidCommandErrorCls,
     nullptr,
     "Error during invalid command execution",
     {{"__init__", "(self, command='')", Invalid_init}}},
};

void register_parser_exceptions(py::module_ &m) {
    for (const ExceptionClass &e : FAMILY) {
        // The base's holder has to be filled by an earlier pass of this loop: SchemaError is
        // created first, and the eight classes that name it as their base read it from its holder
        // afterwards.
        py::handle base = e.base ? e.base->get() : py::handle(PyExc_Exception);
        pn::ClassBuilder b(m, e.name, py::make_tuple(base));
        if (e.doc) b.doc(e.doc);
        for (const Method &method : e.methods)
            if (method.name) b.def(method.name, method.sig, method.body);
        // The holder is set once the class is complete; the methods added above read it only when
        // an exception is created.
        e.holder->set(b.finish());
    }
}

}  // namespace

PN_MODULE(exceptions, m) {
    G.bind(m);
    py::module_ logging = py::module_::import("logging");
    m.attr("Logger") = logging.attr("Logger");
    // Outside logging's registry: its records reach no handler unless one is added to it.
    logger.publish(m, "log", logging.attr("Logger")(PELORIN_MODULE_NAME));

    register_parser_exceptions(m);
}
