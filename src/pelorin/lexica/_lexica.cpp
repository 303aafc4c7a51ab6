// Lexica: the base class of every show-command parser; the Tcl parser library loader; the two
// key-usage processors.
#include <pelorin/native/prelude.hpp>

#include <string>
#include <vector>

namespace {

const pn::Logger logger(PELORIN_MODULE_NAME);
// Both holders are filled once, at registration. ClassPropertyCls has to be set first, because
// register_Lexica calls it to build the `tracer` attribute. The free functions below reach the
// finished Lexica class through LexicaCls.
pn::Holder LexicaCls, ClassPropertyCls;

// Reads the name from the object's own type, so a parser derived from Lexica is reported under its
// own class name in errors and in the tracing key.
py::object class_name(py::handle self) {
    return py::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__");
}

// ---------------------------------------------------------------------------------------------
// classproperty

py::object classproperty_get(pn::Call &c) {
    // For `tracer`, fget is a classmethod object, not a plain function. Its own __get__ must run
    // first to bind it to the owner class; only the bound result can be called with no arguments.
    // The instance is not used, so access through the class and through an instance give the same
    // value.
    py::object fget = c.self().attr("fget");
    py::object bound = fget.attr("__get__")(py::none(), c["type_"]);
    return bound();
}

// ---------------------------------------------------------------------------------------------
// Lexica

py::object Lexica_init(pn::Call &c) {
    py::handle self = c.self();
    py::object context = pn::borrow(c["context"]);
    // A lone string is wrapped in a list, because iterating it directly would yield its
    // characters: "cli" would become the contexts "c", "l" and "i".
    if (PyUnicode_Check(context.ptr())) {
        py::list one;
        one.append(context);
        context = one;
    }
    self.attr("device") = c["device"];
    py::list contexts;
    bool check = pn::assertions_enabled();
    py::object allowed = self.attr("CONTEXT_LIST");
    py::object it = pn::steal(PyObject_GetIter(context.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object item = pn::own(raw);
        // Repeats are dropped and the first position is kept, so ["cli", "xml", "cli"] is stored
        // as ["cli", "xml"]. Lexica_parse relies on this: it recognises the last context by object
        // identity, and a repeated entry could end its fall-back too early.
        if (!pn::contains(contexts, item)) contexts.append(item);
        // CONTEXT_LIST is read through self, so a subclass can widen the accepted names. The test
        // behaves like a Python assert and is skipped when assertions are off; an unknown name
        // then surfaces later, in call_parser.
        if (check && !pn::contains(allowed, item)) {
            py::object msg = py::str("unknown context {context} supplied in parser")
                                 .attr("format")(py::arg("context") = item);
            pn::raise_exc(pn::borrow(PyExc_AssertionError)(msg));
        }
    }
    // PyIter_Next returns null both at the end and on an error, so the pending exception is what
    // tells the two apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    self.attr("context") = contexts;
    // Extra keywords become instance attributes and can shadow class defaults such as `schema` or
    // `command` for this one parser. parsed_output is reset afterwards, so a keyword of that name
    // does not survive.
    for (auto kv : c.kwargs()) {
        if (PyObject_SetAttr(self.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) throw py::error_already_set();
    }
    self.attr("parsed_output") = py::none();
    return py::none();
}

// Resolves a context name to the parser method of the same name and returns it without running it;
// Lexica_parse makes the call, so the caller's keywords go to the method and not through here.
py::object Lexica_call_parser(pn::Call &c) {
    py::handle self = c.self(), context = c["context"];
    if (!PyUnicode_Check(context.ptr())) {
        // getattr() refuses a name that is not text with its own TypeError.
        return pn::borrow(
            py::module_::import("builtins").attr("getattr")(self, context));
    }
    if (py::object method = pn::getattr_opt(self, context)) return method;
    py::object msg = py::str(
                         "'{context}' has not been defined in class '{cls}'.Make sure the parser object "
                         "has correct context method associate with.")
                         .attr("format")(py::arg("context") = context, py::arg("cls") = class_name(self));
    // The failed lookup is suppressed: no cause, no context, and nothing chained on display.
    pn::raise_exc_from_none(pn::borrow(PyExc_AttributeError)(msg), py::none());
}

// Works on flat rows whose element 0 is the key path. Each selected key is compared with every
// row, the matching rows are collected, and a nested result is rebuilt from them. One key may
// match several rows and keeps them all, in the order of the selected keys and not that of the
// output.
py::object Lexica_parse_selected_keys(pn::Call &c) {
    py::handle self = c.self();
    py::object ListDict = G["ListDict"], Path = G["Path"];
    py::object rows = ListDict(c["output"]);
    py::object selected = ListDict(py::dict());
    py::object append = selected.attr("append");
    for (py::handle key : c["selected_keys"]) {
        py::object path = Path(key);
        bool matched = false;
        for (py::handle row : rows) {
            py::object key_path = row[py::int_(0)];
            py::object other = Path(key_path);
            if (pn::equal(path, other)) {
                append(row);
                matched = true;
            }
        }
        if (!matched) {
            // The exception carries no text, so the offending key is left on the parser, where
            // Lexica_parse reads it for its KeyError message. One unmatched key discards the rows
            // collected so far.
            self.attr("key_unmatched") = key;
            pn::raise_exc(G["ParseSelectedKeysException"]());
        }
    }
    return selected.attr("reconstruct")();
}

// Returns the list's own object, which lets Lexica_parse compare by identity. An empty context
// list raises IndexError here, but the callers run only inside a loop over at least one context.
py::object last_context(py::handle self) {
    py::object contexts = self.attr("context");
    return contexts[py::int_(-1)];
}

// Tries the contexts in order and normally returns from the first pass. Only a missing-key error
// from the schema moves on to the next context, whose result is merged into the earlier one before
// validation runs again. With contexts ["cli", "xml"], "xml" therefore runs only when the "cli"
// output lacks a required key.
py::object Lexica_parse(pn::Call &c) {
    py::handle self = c.self();
    py::dict kwargs = c.kwargs();
    py::handle selected_keys = c["selected_keys"];
    py::handle ignore_update = c["ignore_update"];
    py::list missing_keys_list;
    py::object output = py::none();

    py::object contexts = self.attr("context");
    py::object it = pn::steal(PyObject_GetIter(contexts.ptr()));
    Py_ssize_t indx = -1;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object contxt = pn::own(raw);
        ++indx;
        // 1-2: run the context method; merge what later contexts give into what came before.
        py::object call = self.attr("call_parser")(contxt);
        if (indx == 0) {
            try {
                output = pn::call(call, py::tuple(), kwargs);
            } catch (py::error_already_set &e) {
                // Looked up only on failure. A failed device command in the first context is
                // turned into InvalidCommandError with the original as its cause; the same failure
                // in a later context is passed on unchanged.
                py::object failure = G["wirelet"].attr("core").attr("errors").attr("SubCommandFailure");
                if (e.matches(failure)) {
                    py::object exc = G["InvalidCommandError"]();
                    pn::raise_exc_from(exc, e.value());
                }
                throw;
            }
        } else {
            py::object new_output = pn::call(call, py::tuple(), kwargs);
            // The merge writes into the earlier dictionary. With ignore_update true, the default,
            // the earlier context wins a conflict: {"a": 1} merged with {"a": 2, "b": 3} gives
            // {"a": 1, "b": 3}. After a failed validation `output` is still the raw result, since
            // the assignment below was never reached.
            output = G["merge_dict"](output, new_output, py::arg("ignore_update") = ignore_update);
        }
        // 3
        self.attr("parsed_output") = output;
        // 4: validation, with fall-back to the next context on missing keys.
        py::object schema = self.attr("schema");
        // Without a schema there is nothing to report missing keys, so the fall-back never starts
        // and the first context's output is final.
        if (pn::truthy(schema)) {
            try {
                py::object validator = G["Schema"](schema);
                output = validator.attr("validate")(output, py::arg("command") = self.attr("command"));
                self.attr("parsed_output") = output;
                self.attr("schema_validated") = py::bool_(true);
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                // These two leave unchanged. Another context could not cure an unsupported key,
                // since merging adds keys and never removes them. SchemaEmptyParserError does not
                // derive from SchemaError, so it is named here to keep it from being wrapped
                // further down.
                if (e.matches(G["SchemaEmptyParserError"]) || e.matches(G["SchemaUnsupportedKeyError"]))
                    throw;
                if (e.matches(G["SchemaMissingKeyError"])) {
                    py::object err = e.value();
                    // The parser is attached before any rethrow, so whoever catches the error from
                    // the last context can get at it.
                    err.attr("parser") = self;
                    py::object path = err.attr("path");
                    if (!pn::contains(missing_keys_list, path)) missing_keys_list.append(path);
                    // Identity is enough because both objects come from the same context list.
                    // This test must precede the lookup of indx + 1, which would be out of range
                    // for the last context.
                    if (contxt.ptr() == last_context(self).ptr()) throw;
                    py::object next = self.attr("context")[py::int_(indx + 1)];
                    logger.info("Context '%s' did not satisfy all the schema keys checking now with '%s'",
                             contxt, next);
                    continue;
                }
                // The headline, then what failed and where: a schema error's own text names the
                // key path (and the command); any other error is shown with its type.
                py::object msg = py::str("Parser {cls} schema checking failed")
                                     .attr("format")(py::arg("cls") = class_name(self));
                py::object cause = e.value();
                // SchemaError is not among the names bound when the module loads, so it is
                // imported at the point of use.
                py::object schema_error =
                    py::module_::import("pelorin.lexica.util.exceptions").attr("SchemaError");
                // For example, a ValueError("bad") contributes "ValueError: bad", while a schema
                // error contributes just its own message.
                py::str detail =
                    e.matches(schema_error)
                        ? py::str(cause)
                        : pn::concat_str({py::handle((PyObject *)Py_TYPE(cause.ptr())).attr("__name__"), ": ",
                                          py::str(cause)});
                msg = pn::concat_str({msg, "\n", detail});
                // The result is a plain Exception, so a handler for SchemaError does not catch it;
                // the original stays reachable as its cause.
                pn::raise_exc_from(pn::borrow(PyExc_Exception)(msg), cause);
            }
        }
        // 5-6: key selection.
        py::object keys;
        // The caller's selection takes precedence. Failing that, the paths that earlier contexts
        // lacked are used as the selection, so a parse that needed no fall-back and was given no
        // selection skips this step.
        if (pn::truthy(selected_keys))
            keys = pn::borrow(selected_keys);
        else if (PyList_GET_SIZE(missing_keys_list.ptr()) > 0)
            keys = missing_keys_list;
        if (keys) {
            try {
                // Only the returned value is narrowed; self.parsed_output keeps the full output.
                output = pn::call(self.attr("parse_selected_keys"), py::make_tuple(keys, output), kwargs);
            } catch (py::error_already_set &e) {
                if (!e.matches(G["ParseSelectedKeysException"])) throw;
                // schema_validated is set only once a validation has succeeded, hence the default.
                // A parser without a schema therefore records schema_not_validated as true.
                py::object validated = pn::getattr_or(self, "schema_validated", py::bool_(false));
                self.attr("schema_not_validated") = py::bool_(!pn::truthy(validated));
                py::object ctx = self.attr("context");
                py::object last_pos = ctx.attr("index")(last_context(self));
                // The last context has position 0 only when it is the sole one: ["cli"] gives 0
                // and raises KeyError, ["cli", "xml"] gives 1 and goes on with the output as it
                // was before selection.
                if (last_pos.cast<Py_ssize_t>() == 0) {
                    py::object msg =
                        py::str(
                            "The selected key '{key}' is not found in parser output, key selection failed")
                            .attr("format")(py::arg("key") = self.attr("key_unmatched"));
                    pn::raise_exc_with_context(pn::borrow(PyExc_KeyError)(msg),
                                               e.value());
                }
            }
        }
        // 7: the output must be a dictionary.
        py::object parsed = self.attr("parsed_output");
        // Tests the stored output, not the selection. Empty results such as None or [] pass, a
        // non-empty list or string is refused, and subclasses of dict are accepted.
        if (pn::truthy(parsed) && !PyDict_Check(parsed.ptr())) {
            py::str text = pn::concat_str({"Output of parser '", self, "'.'", contxt, "' is of type '",
                                           py::handle((PyObject *)Py_TYPE(parsed.ptr())),
                                           "' while the parser output should be a 'dict'."});
            pn::raise_exc(pn::borrow(PyExc_TypeError)(text));
        }
        // 8: key-usage tracing. Output that cannot be converted (None, an empty list: no `items`) is
        // handed back as it is, as with tracing off.
        if (pn::truthy(LexicaCls.get().attr("key_traceable")) &&
            (PyDict_Check(output.ptr()) || pn::hasattr(output, "items"))) {
            // Usage is recorded per class and not per instance, under a key of the form
            // "package.module.ClassName".
            py::str key = pn::concat_str({self.attr("__module__"), py::str("."), class_name(self)});
            py::object ledger = G["KeyLedger"];
            py::object tracer = ledger.attr("tracer");
            if (PyDict_Check(tracer.ptr())) {
                py::object fresh = pn::steal(PySet_New(nullptr));
                // An existing set is kept, so usage adds up over repeated parses.
                // PyDict_SetDefault returns a borrowed reference, so the result is only tested for
                // null and never released.
                if (!PyDict_SetDefault(tracer.ptr(), key.ptr(), fresh.ptr())) throw py::error_already_set();
            } else {
                tracer.attr("setdefault")(key, pn::steal(PySet_New(nullptr)));
            }
            return ledger.attr("convert")(output, key);
        }
        return output;
    }
    // Reached when the iterator fails or the context list is empty; with no contexts, parse
    // returns None.
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

// Fetched from KeyLedger on each access, so it is the same mapping that Lexica_parse adds its sets
// to.
py::object Lexica_tracer(pn::Call &) { return G["KeyLedger"].attr("tracer"); }

// ---------------------------------------------------------------------------------------------
// tclparser

// One Tcl word that stands for `text` literally.
std::string tcl_quote(const std::string &text) {
    std::string out;
    // The byte must be unsigned: a signed one would be negative for UTF-8 bytes from 0x80 up, pass
    // the `< 0x80` test and be escaped byte by byte.
    for (unsigned char ch : text) {
        // These need the letter forms, because Tcl treats a backslash before a real newline as a
        // line continuation and turns it into a space.
        if (ch == '\n')
            out += "\\n";
        else if (ch == '\t')
            out += "\\t";
        else if (ch == '\r')
            out += "\\r";
        else if (ch < 0x80 && !std::isalnum(ch) && ch != '/' && ch != '.' && ch != '-' && ch != '_') {
            out += '\\';
            out += static_cast<char>(ch);
        } else {
            out += static_cast<char>(ch);
        }
    }
    // An empty word would vanish from the command, so it is written as a pair of braces.
    if (out.empty()) out = "{}";
    return out;
}

// The elements of a Tcl list given as text.
std::vector<std::string> tcl_split(const std::string &s) {
    std::vector<std::string> out;
    size_t i = 0, n = s.size();
    auto space = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
    };
    // Undoes what tcl_quote writes. Other escapes simply yield the character after the backslash,
    // so numeric forms are not decoded.
    auto unescape = [](char ch) {
        switch (ch) {
            case 'n':
                return '\n';
            case 't':
                return '\t';
            case 'r':
                return '\r';
            default:
                return ch;
        }
    };
    while (true) {
        while (i < n && space(s[i])) ++i;
        if (i >= n) break;
        std::string elem;
        if (s[i] == '{') {
            int depth = 1;
            ++i;
            while (i < n) {
                char ch = s[i];
                // Tcl substitutes nothing inside braces, so the pair is copied with its backslash,
                // and an escaped brace does not change the depth.
                if (ch == '\\' && i + 1 < n) {
                    elem += ch;
                    elem += s[i + 1];
                    i += 2;
                    continue;
                }
                if (ch == '{') ++depth;
                // Only the outermost pair is dropped: {a {b c}} gives "a {b c}", since the inner
                // closing brace brings the depth to 1 and is copied.
                if (ch == '}' && --depth == 0) {
                    ++i;
                    break;
                }
                elem += ch;
                ++i;
            }
        } else if (s[i] == '"') {
            ++i;
            while (i < n && s[i] != '"') {
                if (s[i] == '\\' && i + 1 < n) {
                    elem += unescape(s[i + 1]);
                    i += 2;
                } else {
                    elem += s[i++];
                }
            }
            // Steps over the closing quote. If the quote was never closed, i ends at n + 1, which
            // the bounds tests above still handle.
            ++i;
        } else {
            while (i < n && !space(s[i])) {
                if (s[i] == '\\' && i + 1 < n) {
                    elem += unescape(s[i + 1]);
                    i += 2;
                } else {
                    elem += s[i++];
                }
            }
        }
        // Empty elements are kept too, so {} yields an empty string.
        out.push_back(elem);
    }
    return out;
}

// FIELDKIT wins and is returned as given, without checking that it exists. Otherwise the directory
// is built from HARROW and must exist: HARROW=/opt/h gives /opt/h/fieldKit.
py::object find_library_dir() {
    py::object environ = G["os"].attr("environ");
    try {
        return environ[py::str("FIELDKIT")];
    } catch (py::error_already_set &first) {
        if (!pn::is_exception(first)) throw;
        py::object root;
        try {
            root = environ[py::str("HARROW")];
        } catch (py::error_already_set &second) {
            if (!pn::is_exception(second)) throw;
            // Links the two failed lookups, so the traceback shows both. PyException_SetContext
            // steals its argument's reference, which is why one is added first.
            PyException_SetContext(second.value().ptr(), first.value().inc_ref().ptr());
            pn::raise_with_context(
                PyExc_KeyError,
                "'HARROW' and 'FIELDKIT'                               are not defined under user environ",
                second.value());
        }
        py::object ospath = G["os"].attr("path");
        py::object dir = ospath.attr("join")(root, "fieldKit");
        if (!pn::truthy(ospath.attr("isdir")(dir))) {
            py::object msg =
                py::str("{path} is not an accessible path").attr("format")(py::arg("path") = dir);
            pn::raise_exc_with_context(pn::borrow(PyExc_ValueError)(msg),
                                       first.value());
        }
        return dir;
    }
}

// The interpreter may answer with list text or with a sequence, and both are handled. Paths are
// compared as exact text, so "/a" and "/a/" count as different directories.
bool on_search_path(py::handle result, py::handle dir) {
    // The commands are built over UTF-8 bytes with lone surrogates kept, so that a directory whose name
    // is not UTF-8 (os.environ keeps its bytes as lone surrogates) reaches the interpreter as the same
    // Python text and is found again on its search path.
    std::string want = pn::utf8_kept(dir, "a Tcl text");
    if (PyUnicode_Check(result.ptr())) {
        for (const std::string &e : tcl_split(pn::utf8_kept(result, "a Tcl text")))
            if (e == want) return true;
        return false;
    }
    // Iterating bytes would give integers, not paths. Reporting no match merely makes evaluation
    // append the directory.
    if (PyBytes_Check(result.ptr())) return false;
    for (py::handle e : result)
        if (pn::utf8_kept(pn::text_of(e), "a Tcl text") == want) return true;
    return false;
}

// Runs once when the decorator is applied, not at each call of the decorated object, and returns
// that object itself without a wrapper. The package request comes from the data that tclparser
// attached.
py::object evaluation(pn::Call &c) {
    py::handle function = c["function"];
    py::handle pkgrequire = c.data();
    py::object loader = G["tclparser"];
    // The record of finished requests is an attribute of the tclparser function, so all decorators
    // share it. Requests are compared as whole text, so two spellings of one package count as two.
    py::object loaded = pn::getattr_opt(loader, "loaded");
    if (!loaded) {
        loaded = pn::steal(PySet_New(nullptr));
        loader.attr("loaded") = loaded;
    }
    if (pn::contains(loaded, pkgrequire)) return pn::borrow(function);

    py::object dir = find_library_dir();
    py::object tcl = G["tcl"];
    py::object result = tcl.attr("eval")("set auto_path");
    if (!on_search_path(result, dir)) {
        // The directory has to be on auto_path before the request below runs, since Tcl looks for
        // packages there.
        tcl.attr("eval")(pn::text_of_utf8("lappend ::auto_path " + tcl_quote(pn::utf8_kept(dir, "a Tcl text"))));
    }
    tcl.attr("eval")(pkgrequire);
    // Recorded only after the request has succeeded, so a failed one is tried again by the next
    // decorator that asks for it.
    loaded.attr("add")(pkgrequire);
    loader.attr("ran") = py::bool_(true);
    return pn::borrow(function);
}

py::object tclparser(pn::Call &c) {
    pn::FunctionOptions o;
    o.qualname = "tclparser.<locals>.evaluation";
    o.data = c["pkgrequire"];
    return pn::make_function(G.module(), "evaluation", "(function)", evaluation, o);
}

// ---------------------------------------------------------------------------------------------
// Processors

py::object enable_key_usage_trace(pn::Call &) {
    // Set on the base class, and Lexica_parse reads it from there and not through self, so a
    // subclass cannot opt out by redefining it.
    LexicaCls.get().attr("key_traceable") = py::bool_(true);
    return py::none();
}

py::object log_key_usage_trace(pn::Call &) {
    logger.info(G["banner"]("Lexica Key Usage"));
    logger.info(G["pprint"].attr("pformat")(LexicaCls.get().attr("tracer")));
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Registration: one function per class, in the order the module defines them.

void register_classproperty(py::module_ &m) {
    // Deriving from property leaves fget storage and the constructor to Python; only the read
    // access is replaced.
    pn::ClassBuilder b(m, "classproperty", py::make_tuple(py::handle((PyObject *)&PyProperty_Type)));
    b.doc(" decorator class to access the class property");
    b.def("__get__", "(self, obj, type_)", classproperty_get);
    ClassPropertyCls.set(b.finish());
}

void register_Lexica(py::module_ &m) {
    pn::ClassBuilder b(m, "Lexica");
    b.attr("schema", py::none());
    b.attr("command", py::none());
    b.attr("key_traceable", py::bool_(false));
    b.attr("CONTEXT_LIST", py::make_tuple("cli", "xml", "yang", "rest"));
    b.attr("DEFAULT_CONTEXT", py::str("cli"));
    b.def("__init__", "(self, device, *, context='cli', **kwargs)", Lexica_init);
    b.def("call_parser", "(self, context)", Lexica_call_parser);
    b.def("parse_selected_keys", "(self, selected_keys, output, **kwargs)", Lexica_parse_selected_keys);
    b.def("parse", "(self, *, selected_keys=None, context=None, ignore_update=True, **kwargs)", Lexica_parse);
    py::object getter = b.function("tracer", "(cls)", Lexica_tracer);
    // The wrapping order matters: classmethod goes inside, so that classproperty_get can bind it
    // and Lexica.tracer yields a value and not a method.
    py::object cm = py::module_::import("builtins").attr("classmethod")(getter);
    b.attr("tracer", ClassPropertyCls.obj()(cm));
    LexicaCls.set(b.finish());
}

}  // namespace

PN_MODULE(_lexica, m) {
    G.bind(m);
    m.attr("os") = py::module_::import("os");
    m.attr("pprint") = py::module_::import("pprint");
    m.attr("logging") = py::module_::import("logging");
    py::module_ engine = py::module_::import("pelorin.lexica.util.schemaengine");
    for (const char *name : {"Schema", "Path", "Any"}) m.attr(name) = engine.attr(name);
    m.attr("merge_dict") = py::module_::import("pelorin.lexica.util").attr("merge_dict");
    m.attr("KeyLedger") = py::module_::import("pelorin.lexica.util.keyledger").attr("KeyLedger");
    py::module_ exc = py::module_::import("pelorin.lexica.util.exceptions");
    for (const char *name : {"SchemaEmptyParserError", "SchemaMissingKeyError", "ParseSelectedKeysException",
                             "InvalidCommandError", "SchemaUnsupportedKeyError"}) {
        m.attr(name) = exc.attr(name);
    }
    m.attr("ListDict") = py::module_::import("olvane.datastructures.listdict").attr("ListDict");
    m.attr("banner") = py::module_::import("olvane.log.utils").attr("banner");
    try {
        // A `tcl` already present in olvane's namespace is preferred; the submodule is imported
        // only when that entry is absent or None.
        m.attr("tcl") = py::module_::import("olvane").attr("__dict__").attr("get")("tcl", py::none());
        if (m.attr("tcl").is_none()) m.attr("tcl") = py::module_::import("olvane.tcl");
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        // Without Tcl support the module still loads. The name is removed so that no None remains;
        // it may not have been set at all, so a failed removal is ignored.
        if (PyObject_DelAttrString(m.ptr(), "tcl") < 0) PyErr_Clear();
    }
    // Importing the submodule first makes wirelet.core.errors reachable by attribute access from
    // the top package, as Lexica_parse needs.
    py::module_::import("wirelet.core.errors");
    m.attr("wirelet") = py::module_::import("wirelet");

    logger.publish(m, "logger");

    register_classproperty(m);
    register_Lexica(m);
    pn::def_function(m, "tclparser", "(pkgrequire)", tclparser,
                     "Decorator factory: load the shared Tcl parser library and the package `pkgrequire`\n"
                     "names (once per distinct request), then hand the decorated object back unchanged.");
    pn::def_function(m, "enable_key_usage_trace", "(section)", enable_key_usage_trace,
                     "Pre-processor: switch key-usage tracing on for every parser.");
    pn::def_function(m, "log_key_usage_trace", "(section)", log_key_usage_trace,
                     "Post-processor: log the key-usage record of every traced parser.");
}
