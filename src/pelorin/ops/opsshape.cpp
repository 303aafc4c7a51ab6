// pelorin.ops.opsshape: the ops schema generator, a developer command.
//
// Save the documentation page of each ops model as an HTML file named after its ops feature
// (Acl.htm, Arp.htm, Bgp.htm, ...) into one folder, then run the command with --html_path naming
// that folder: it writes ops_schema.py into the working directory, a class Ops_structure whose
// ops_schema holds, per feature, the ops structure of the page with every leaf value and every
// variable key written as the schema engine's Any().
//
// The pages are outside input that becomes Python source which is later imported, so the text
// is checked before anything is written: each page's part must read as literal dictionaries whose
// keys and values are texts, nested dictionaries or Any() calls, and the whole file must read as
// the expected module. A page that fails is named in the error, and the old file stays as it was.
#include <pelorin/native/prelude.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

const char *const Header = "from pelorin.lexica.util.schemaengine import Any\n\n";
const char *const ClassHead = "class Ops_structure:\n\n    ops_schema = {\n    ";

// The rewriting of a code block, in this order: (pattern, replacement taken literally).
std::vector<std::pair<const char *, std::string>> rewrites() {
    return {
        {R"(\t)", "    "},                                // tabs
        {R"( *\#[\S ]+)", ""},                            // comments
        {R"(\[[\S ]+\]: {)", "Any(): {"},                 // [bracketed] variable keys
        {R"(((?!\')\S)((?!\')[\S ])+: *{)", "Any(): {"},  // unquoted variable keys
        {R"(\= *\n *{)", "= {"},                          // "=" with its brace on the next line
        {R"((\} *(?!\,)))", "},"},                        // closing braces
        {R"(\n)", "\n" + std::string(12, ' ')},           // indentation
        {R"( *self\.)", std::string(12, ' ') + "'"},      // attribute names
        {R"( *=)", "':"},                                 // attribute assignment
        {R"((\: *(?!\{)\S+\,{0,1}))", ": Any(),"},        // leaf values
    };
}

obj convert_block(py::handle text, const std::vector<std::pair<obj, obj>> &patterns) {
    obj out = pn::borrow(text);
    // no replacement holds a backslash, so each is inserted as it stands
    for (auto &p : patterns) out = p.first.attr("sub")(p.second, out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// What the generated source may hold

bool is_text_constant(py::handle node) {
    return pn::is_instance(node, G["ast"].attr("Constant")) && PyUnicode_Check(obj(node.attr("value")).ptr());
}

bool is_any_call(py::handle node) {
    obj ast = G["ast"];
    if (!pn::is_instance(node, ast.attr("Call"))) return false;
    obj func = node.attr("func");
    return pn::is_instance(func, ast.attr("Name")) && pn::equal(func.attr("id"), py::str("Any")) &&
           PyObject_Length(obj(node.attr("args")).ptr()) == 0 &&
           PyObject_Length(obj(node.attr("keywords")).ptr()) == 0;
}

// A literal dictionary whose keys are texts or Any() and whose values are texts, Any() or such
// dictionaries: a null object; the offending construct otherwise, as Python text (it quotes the page).
obj check_dict(py::handle node) {
    pn::RecursionGuard guard(" while checking an ops schema");
    obj ast = G["ast"];
    if (!pn::is_instance(node, ast.attr("Dict"))) return pn::text_of(ast.attr("dump")(node));
    for (py::handle key : node.attr("keys")) {
        if (key.is_none()) return py::str("a '**' expansion");
        if (!is_text_constant(key) && !is_any_call(key)) return pn::text_of(ast.attr("unparse")(key));
    }
    for (py::handle value : node.attr("values")) {
        if (is_text_constant(value) || is_any_call(value)) continue;
        if (!pn::is_instance(value, ast.attr("Dict"))) return pn::text_of(ast.attr("unparse")(value));
        obj bad = check_dict(value);
        if (bad) return bad;
    }
    return obj();
}

// The source read back: the import of Any, then the class with its one dictionary. A null object,
// or what is wrong.
obj check_module(py::handle source) {
    obj ast = G["ast"];
    obj tree = ast.attr("parse")(source);
    py::list body = tree.attr("body");
    if (PyList_GET_SIZE(body.ptr()) != 2)
        return py::str("the module holds more than the import and the class");
    obj imp = body[0], cls = body[1];
    if (!pn::is_instance(imp, ast.attr("ImportFrom")) ||
        !pn::equal(imp.attr("module"), py::str("pelorin.lexica.util.schemaengine")) ||
        PyObject_Length(obj(imp.attr("names")).ptr()) != 1 ||
        !pn::equal(imp.attr("names")[py::int_(0)].attr("name"), py::str("Any")))
        return py::str("the import is not the import of Any");
    if (!pn::is_instance(cls, ast.attr("ClassDef")) || pn::truthy(cls.attr("bases")) ||
        pn::truthy(cls.attr("keywords")) || pn::truthy(cls.attr("decorator_list")) ||
        PyObject_Length(obj(cls.attr("body")).ptr()) != 1)
        return py::str("the class is not a plain class with one attribute");
    obj assign = cls.attr("body")[py::int_(0)];
    if (!pn::is_instance(assign, ast.attr("Assign")) ||
        PyObject_Length(obj(assign.attr("targets")).ptr()) != 1)
        return py::str("the class body is not one assignment");
    return check_dict(assign.attr("value"));
}

[[noreturn]] void refuse(py::handle path, const py::str &why) {
    pn::raise(PyExc_ValueError,
              pn::concat_str({"'", path, "' does not give an ops schema of literal dictionaries: ", why}));
}

// ---------------------------------------------------------------------------------------------
// Bounds on a page, checked before any expression runs over it: the rewriting expressions cost
// time that grows with the square of a line's length, so a hostile page (thousands of levels,
// each indented further) would hold the command for many minutes.

Py_ssize_t bound(const char *name) {
    obj value = G[name];
    if (!PyLong_Check(value.ptr())) pn::raise(PyExc_TypeError, std::string(name) + " is an integer");
    return value.cast<Py_ssize_t>();
}

// The page refused for passing one bound: `what` is completed by the bound's value and `unit`.
[[noreturn]] void refused(py::handle path, const std::string &what, const char *name, const char *unit) {
    pn::raise(PyExc_ValueError,
              pn::concat_str({"'", path, "' is refused: ", what.c_str(), " ",
                              std::to_string(bound(name)).c_str(), " ", unit, " (", name, ")"}));
}

// A code block's lines and the nesting of its braces within the module's bounds; `code`, the
// characters of the page's code blocks so far, within MAX_CODE.
void check_block(py::handle path, py::handle text, Py_ssize_t &code) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(pn::as_str(text, "the text of a code block").ptr());
    code += length;
    if (code > bound("MAX_CODE")) refused(path, "its code blocks are longer than", "MAX_CODE", "characters");
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    Py_ssize_t max_line = bound("MAX_LINE"), max_depth = bound("MAX_DEPTH");
    Py_ssize_t line = 0, depth = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\n') {
            line = 0;
            continue;
        }
        if (++line > max_line) refused(path, "a line of its code is longer than", "MAX_LINE", "characters");
        if (c == '{' && ++depth > max_depth)
            refused(path, "its code nests braces deeper than", "MAX_DEPTH", "levels");
        if (c == '}' && depth > 0) --depth;
    }
}

obj read_page(py::handle path) {
    obj fh = G["open"](path);
    try {
        return pn::then_close(fh, [&]() -> obj {
            // one character more than the bound tells a page that is too large, without reading it all
            Py_ssize_t limit = bound("MAX_PAGE");
            obj text = fh.attr("read")(limit + 1);
            if (PyObject_Length(text.ptr()) > limit)
                refused(path, "the page is longer than", "MAX_PAGE", "characters");
            return G["BeautifulSoup"](text, "lxml");
        });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        pn::raise_from(PyExc_ValueError,
                       pn::concat_str({"Cannot read the documentation page '", path, "': ", e.value()}),
                       e.value());
    }
}

obj opsshape_main(pn::Call &) {
    obj parser = G["argparse"].attr("ArgumentParser")();
    parser.attr("add_argument")("--html_path", py::arg("help") = "path to the folder of html files",
                                py::arg("required") = true);
    obj html_path = parser.attr("parse_args")().attr("html_path");

    std::vector<std::pair<obj, obj>> patterns;
    for (auto &r : rewrites()) patterns.emplace_back(G["re"].attr("compile")(r.first), py::str(r.second));

    obj os = G["os"];
    obj ignore = G["IGNORE"];
    py::list pieces;
    pieces.append(py::str(Header));
    pieces.append(py::str(ClassHead));
    for (py::handle name : obj(os.attr("listdir")(html_path))) {
        if (pn::contains(ignore, name)) continue;
        obj path = os.attr("path").attr("join")(html_path, name);
        obj page = read_page(path);
        obj key = obj(name.attr("split")(".")[py::int_(0)]).attr("lower")();
        py::list own, texts;
        Py_ssize_t code = 0;
        for (py::handle element : obj(page.attr("select")(".syntaxhighlighter-pre"))) {
            obj text = element.attr("get_text")();
            if (!pn::truthy(text.attr("lstrip")().attr("startswith")("self"))) continue;
            check_block(path, text, code);
            texts.append(text);
        }
        // the key is written into the module's source, which is UTF-8 text: a file name that is not
        // (its bytes kept as lone surrogates) cannot give one
        if (!PyUnicode_AsUTF8(key.ptr())) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
            refuse(path, py::str("its file name is not UTF-8 text, and the name gives the feature's key"));
        }
        own.append(py::str("    '"));
        own.append(key);
        own.append(py::str("': {\n"));
        for (py::handle text : texts) {
            own.append(convert_block(text, patterns));
            own.append(py::str("\n"));
        }
        own.append(py::str("        },\n\n    "));
        // this page's part, read back on its own, so that a refusal names the page
        obj part = py::str("").attr("join")(own);
        obj wrapped = pn::concat_str({"{\n", part, "\n}"});
        try {
            obj tree = G["ast"].attr("parse")(wrapped, py::arg("mode") = "eval");
            obj bad = check_dict(tree.attr("body"));
            if (bad) refuse(path, pn::concat_str({"it holds ", bad}));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_SyntaxError)) throw;
            refuse(path, pn::concat_str({"its text is not Python source (", e.value(), ")"}));
        }
        for (py::handle p : own) pieces.append(p);
    }
    Py_ssize_t last = PyList_GET_SIZE(pieces.ptr()) - 1;
    pieces[py::int_(last)] = obj(pieces[py::int_(last)]).attr("rstrip")();
    pieces.append(py::str("\n    }"));
    obj text = py::str("").attr("join")(pieces);

    obj bad;
    try {
        bad = check_module(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        bad = pn::text_of(e.value());
    }
    if (bad) pn::raise(PyExc_ValueError, pn::concat_str({"The generated ops schema is refused: ", bad}));

    obj out = G["safe_open"](G["DESTFILE"], "w", py::arg("private") = false);
    pn::then_close(out, [&] { out.attr("write")(text); });
    return py::none();
}

}  // namespace

PN_MODULE(opsshape, m) {
    G.bind(m);
    m.doc() =
        "Ops schema generator.\n\n"
        "Save the documentation page of each ops model as an HTML file named after its ops feature "
        "(such as Acl.htm, Arp.htm and Bgp.htm) into one folder by hand, then run this command with "
        "--html_path naming that folder; ops_schema.py is written into the working directory.";
    m.attr("re") = py::module_::import("re");
    m.attr("os") = py::module_::import("os");
    m.attr("argparse") = py::module_::import("argparse");
    m.attr("ast") = py::module_::import("ast");
    m.attr("open") = py::module_::import("builtins").attr("open");
    m.attr("safe_open") = py::module_::import("wirelet.files").attr("safe_open");
    m.attr("BeautifulSoup") = py::module_::import("bs4").attr("BeautifulSoup");
    py::list ignore;
    ignore.append("AAA.htm");
    ignore.append("Template.htm");
    m.attr("IGNORE") = ignore;
    m.attr("DESTFILE") = py::str("ops_schema.py");
    // what a documentation page may hold: characters in the page, in its code blocks together and
    // in one line of a code block, and levels of braces in a code block
    m.attr("MAX_PAGE") = py::int_(16 * 1024 * 1024);
    m.attr("MAX_CODE") = py::int_(1024 * 1024);
    m.attr("MAX_LINE") = py::int_(400);
    m.attr("MAX_DEPTH") = py::int_(100);
    pn::def_function(m, "main", "()", opsshape_main,
                     "Write ops_schema.py from the documentation pages of the folder given by --html_path.");
}
