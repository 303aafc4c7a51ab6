// pelorin.utils.sift: text queries. A chain of query calls written as text is checked and run;
// only the public query operations are called, with literal arguments.
#include "sift.hpp"

namespace pelorin::utils::sift {

// ---------------------------------------------------------------------------------------------
// Text queries.

namespace {

const char *const kQueryOperations[] = {"contains",
                                        "not_contains",
                                        "contains_key_value",
                                        "not_contains_key_value",
                                        "value_operator",
                                        "get_values",
                                        "count",
                                        "reconstruct",
                                        "raw"};

bool is_query_operation(py::handle name) {
    for (const char *op : kQueryOperations)
        if (pn::equal(name, py::str(op))) return true;
    return false;
}

py::object call_pattern() {
    return G["re"].attr("compile")(py::str(R"((?P<function>\w+)\((?P<arguments>[\S\s]+)\))"));
}

// Cut a query into call texts at ";" and at "." between ")" and a letter, outside quoted texts.
py::list split_query(py::handle query_in) {
    py::object query = borrow(query_in.ptr());
    if (!PyUnicode_Check(query.ptr())) {
        PyObject *it = PyObject_GetIter(query.ptr());
        if (it) {
            Py_DECREF(it);
            return py::list();
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
        PyErr_Clear();
        query = pn::text_of(query);
    }
    Py_ssize_t len = PyUnicode_GET_LENGTH(query.ptr());
    Py_UCS4 *chars = PyUnicode_AsUCS4Copy(query.ptr());
    if (!chars) fail();
    std::unique_ptr<Py_UCS4, decltype(&PyMem_Free)> hold(chars, &PyMem_Free);
    py::list pieces;
    Py_ssize_t start = 0;
    Py_UCS4 quote = 0;
    bool triple = false;
    auto cut = [&](Py_ssize_t at) {
        pieces.append(steal(PyUnicode_Substring(query.ptr(), start, at)));
        start = at + 1;
    };
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 ch = chars[i];
        if (quote) {
            if (ch == '\\') {
                ++i;
            } else if (ch == quote) {
                if (!triple) {
                    quote = 0;
                } else if (i + 2 < len && chars[i + 1] == quote && chars[i + 2] == quote) {
                    quote = 0;
                    i += 2;
                }
            }
            continue;
        }
        if (ch == '\'' || ch == '"') {
            quote = ch;
            triple = i + 2 < len && chars[i + 1] == ch && chars[i + 2] == ch;
            if (triple) i += 2;
            continue;
        }
        if (ch == ';') {
            cut(i);
        } else if (ch == '.' && i >= 1 && i + 1 < len && chars[i - 1] == ')' &&
                   Py_UNICODE_ISALPHA(chars[i + 1])) {
            cut(i);
        }
    }
    pieces.append(steal(PyUnicode_Substring(query.ptr(), start, len)));
    return pieces;
}

// The call of f that the template holds, or null when the arguments text makes it anything else
// (a call of some other thing, an attribute, a further expression). SyntaxError propagates.
py::object parse_call(py::handle arguments) {
    py::object ast = G["ast"];
    py::object text = py::str("f({})").format(arguments);
    py::object module = ast.attr("parse")(text);
    py::list body = module.attr("body");
    if (py::len(body) == 0) return py::object();
    py::object stmt = body[0];
    if (!py::isinstance(stmt, ast.attr("Expr"))) return py::object();
    py::object call = stmt.attr("value");
    if (!py::isinstance(call, ast.attr("Call"))) return py::object();
    py::object func = call.attr("func");
    if (!py::isinstance(func, ast.attr("Name")) || !pn::equal(func.attr("id"), py::str("f")))
        return py::object();
    return call;
}

}  // namespace

py::object Sift_splitted_query_list(pn::Call &c) { return split_query(c["query"]); }

py::object Sift_query_validator(pn::Call &c) {
    py::list calls = split_query(c["query"]);
    if (py::len(calls) == 0) return py::bool_(false);
    py::object match = call_pattern().attr("match");
    // The list's length is read at every step (the pattern module is the caller's to patch).
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(calls.ptr()); ++i) {
        py::object text = borrow(PyList_GET_ITEM(calls.ptr(), i));
        py::object m = match(text);
        if (m.is_none()) return py::bool_(false);
        if (!is_query_operation(m.attr("group")("function"))) return py::bool_(false);
        // A call text whose arguments turn the template into something other than one call of a
        // query operation (such as a chained private call) is refused; one that the parser cannot
        // read (bad syntax, nesting too deep for it) is left for the application to report.
        try {
            if (!parse_call(m.attr("group")("arguments"))) return py::bool_(false);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
        }
    }
    return py::bool_(true);
}

py::object Sift_str_to_sift_query(pn::Call &c) {
    py::handle output = c["output"];
    py::list calls = split_query(c["query"]);
    py::object sift_cls = SiftCls.obj();
    py::object current;
    try {
        current = sift_cls(output);
    } catch (py::error_already_set &e) {
        // output nested too deep is the caller's to tell apart: RecursionError passes as itself
        if (!pn::is_exception(e) || e.matches(PyExc_RecursionError)) throw;
        pn::raise_with_context(
            PyExc_Exception,
            pn::concat_str(
                {"Issue creating filtering object, as the output is not as expected, ", e.value()}),
            e.value());
    }
    py::object match = call_pattern().attr("match");
    py::object literal_eval = G["ast"].attr("literal_eval");
    py::object previous = py::none();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(calls.ptr()); ++i) {
        py::object text = borrow(PyList_GET_ITEM(calls.ptr(), i));
        int is_sift = PyObject_IsInstance(current.ptr(), sift_cls.ptr());
        if (is_sift < 0) fail();
        if (!is_sift)
            pn::raise(PyExc_Exception,
                      pn::concat_str({"The output of the previous function does not provide the appropriate "
                                      "input for the next function ==> ",
                                      previous}));
        py::object m = match(text);
        if (m.is_none())
            pn::raise(PyExc_AttributeError, pn::concat_str({"Query call ", py::repr(text),
                                                            " is not of the form operation(arguments)"}));
        py::object name = m.attr("group")("function");
        py::object call = parse_call(m.attr("group")("arguments"));
        if (!call)
            pn::raise(PyExc_AttributeError, pn::concat_str({"Query call ", py::repr(text),
                                                            " is not a single call of a query operation"}));
        py::list args;
        for (auto node : call.attr("args")) args.append(literal_eval(node));
        py::dict kwargs;
        for (auto node : call.attr("keywords")) {
            py::object value = literal_eval(node.attr("value"));
            if (PyDict_SetItem(kwargs.ptr(), node.attr("arg").ptr(), value.ptr()) < 0) fail();
        }
        if (!is_query_operation(name))
            pn::raise(PyExc_AttributeError,
                      pn::concat_str({"'", name, "' is not a query operation of Sift"}));
        py::object fn = current.attr(name);
        current = steal(PyObject_Call(fn.ptr(), py::tuple(args).ptr(), kwargs.ptr()));
        previous = name;
    }
    int is_sift = PyObject_IsInstance(current.ptr(), sift_cls.ptr());
    if (is_sift < 0) fail();
    if (is_sift) return current.attr("reconstruct")();
    return current;
}

}  // namespace pelorin::utils::sift
