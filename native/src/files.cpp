// Reading and writing files the way the modules' Python counterparts would.
#include "pelorin/native/files.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace pelorin::native {

py::object load_json_file(py::handle json, py::handle path, const std::string &what) {
    py::object f = py::module_::import("builtins").attr("open")(path);
    try {
        return then_close(f, [&] { return json.attr("load")(f); });
    } catch (py::error_already_set &e) {
        py::object err = e.value();
        py::object decode_error = json.attr("JSONDecodeError");
        if (e.matches(decode_error)) {
            py::str msg = concat_str({what.c_str(), " ", path, " is not valid JSON: ", err.attr("msg")});
            raise_exc_from(decode_error(msg, err.attr("doc"), err.attr("pos")), err);
        }
        throw;
    }
}

namespace {

// Thrown inside the writer when the value leaves what it covers; never escapes it.
struct Unsupported {};

const char HEX[] = "0123456789abcdef";

// The text being written: room is made ahead (`room`) and filled through a pointer (`done`), so
// that the many short pieces of a JSON text cost a few stores each. `text` is longer than what is
// written until `finish` cuts it.
struct Out {
    std::string &text;
    size_t length;

    explicit Out(std::string &t) : text(t), length(t.size()) {}
    // Room for `n` more characters at the end of what is written.
    char *room(size_t n) {
        if (length + n > text.size())
            text.resize(std::max({text.size() * 2, length + n + 256, size_t(1024)}));
        return &text[length];
    }
    void done(char *end) { length = static_cast<size_t>(end - text.data()); }
    void put(const char *piece, size_t n) {
        char *p = room(n);
        std::memcpy(p, piece, n);
        done(p + n);
    }
    void finish() { text.resize(length); }
};

// Whether json writes the byte (a character below 256) escaped.
struct EscapeTable {
    bool escaped[256];
    constexpr EscapeTable() : escaped() {
        for (int c = 0; c < 256; ++c) escaped[c] = c < ' ' || c > '~' || c == '\\' || c == '"';
    }
};
constexpr EscapeTable ESCAPED;

// The longest escape of one character: a surrogate pair, "\ud83d\ude00".
constexpr size_t LONGEST_ESCAPE = 12;

char *escape_unit(char *p, unsigned unit) {
    *p++ = '\\';
    *p++ = 'u';
    *p++ = HEX[(unit >> 12) & 0xf];
    *p++ = HEX[(unit >> 8) & 0xf];
    *p++ = HEX[(unit >> 4) & 0xf];
    *p++ = HEX[unit & 0xf];
    return p;
}

// A character that json writes escaped: a named escape, or its UTF-16 units in hexadecimal.
char *escape_char(char *p, Py_UCS4 c) {
    char named = 0;
    switch (c) {
        case '\\':
            named = '\\';
            break;
        case '"':
            named = '"';
            break;
        case '\b':
            named = 'b';
            break;
        case '\f':
            named = 'f';
            break;
        case '\n':
            named = 'n';
            break;
        case '\r':
            named = 'r';
            break;
        case '\t':
            named = 't';
            break;
        default:
            if (c >= 0x10000) {
                Py_UCS4 v = c - 0x10000;
                p = escape_unit(p, 0xd800 | ((v >> 10) & 0x3ff));
                return escape_unit(p, 0xdc00 | (v & 0x3ff));
            }
            return escape_unit(p, c);
    }
    *p++ = '\\';
    *p++ = named;
    return p;
}

// A text as json's default (ensure_ascii) writes it.
void write_str(Out &out, PyObject *s) {
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    if (kind == PyUnicode_1BYTE_KIND) {
        // a byte escapes to at most six characters ("\u00e9")
        const auto *bytes = static_cast<const unsigned char *>(data);
        char *p = out.room(n * 6 + 2);
        *p++ = '"';
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = bytes[i];
            if (!ESCAPED.escaped[c])
                *p++ = static_cast<char>(c);
            else
                p = escape_char(p, c);
        }
        *p++ = '"';
        out.done(p);
        return;
    }
    char *p = out.room(n * LONGEST_ESCAPE + 2);
    *p++ = '"';
    for (size_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i));
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"')
            *p++ = static_cast<char>(c);
        else
            p = escape_char(p, c);
    }
    *p++ = '"';
    out.done(p);
}

// Texts by code point, as sorted() orders them.
bool text_less(PyObject *a, PyObject *b) {
    if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
        // one byte a character: bytes compare as their code points
        size_t la = static_cast<size_t>(PyUnicode_GET_LENGTH(a)),
               lb = static_cast<size_t>(PyUnicode_GET_LENGTH(b));
        int c = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), std::min(la, lb));
        return c < 0 || (c == 0 && la < lb);
    }
    return PyUnicode_Compare(a, b) < 0;
}

void write_float(Out &out, PyObject *f) {
    double v = PyFloat_AS_DOUBLE(f);
    if (v != v) {
        out.put("NaN", 3);
    } else if (v == Py_HUGE_VAL) {
        out.put("Infinity", 8);
    } else if (v == -Py_HUGE_VAL) {
        out.put("-Infinity", 9);
    } else {
        char *text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) throw py::error_already_set();
        out.put(text, std::strlen(text));
        PyMem_Free(text);
    }
}

// json reads a dict, list or tuple of a subclass through the methods below: a subclass that keeps
// the base's own is written like the base.
bool keeps_base_methods(PyObject *o, PyTypeObject *base, PyObject *iterate) {
    PyTypeObject *tp = Py_TYPE(o);
    if (tp == base) return true;
    PyObject *len_name = PN_STR("__len__").ptr(), *bool_name = PN_STR("__bool__").ptr();
    return type_lookup(tp, iterate) == type_lookup(base, iterate) &&
           type_lookup(tp, len_name) == type_lookup(base, len_name) && !type_lookup(tp, bool_name);
}

struct Writer {
    int indent;
    bool sort_keys;
    Out &out;
    std::vector<PyObject *> open;  // the containers being written: a cycle is no JSON
    using Item = std::pair<PyObject *, PyObject *>;
    std::vector<Item> items;  // the sorted items of the mappings being written

    // `before` (a comma or nothing), a new line and the indent of `depth`
    void newline(char before, int depth) {
        size_t width = static_cast<size_t>(indent) * static_cast<size_t>(depth);
        char *p = out.room(width + 2);
        if (before) *p++ = before;
        *p++ = '\n';
        std::memset(p, ' ', width);
        out.done(p + width);
    }

    void enter(PyObject *o) {
        if (std::find(open.begin(), open.end(), o) != open.end()) throw Unsupported();
        open.push_back(o);
    }

    // An integer as int.__repr__ writes it: one that fits 64 bits without a text object.
    void write_int(PyObject *o) {
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            char *p = out.room(24);
            out.done(std::to_chars(p, p + 24, small).ptr);
            return;
        }
        PyObject *text = PyLong_Type.tp_repr(o);
        if (!text) throw py::error_already_set();
        Py_ssize_t size;
        const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
        if (utf8) out.put(utf8, static_cast<size_t>(size));
        Py_DECREF(text);
        if (!utf8) throw py::error_already_set();
    }

    void value(PyObject *o, int depth) {
        if (o == Py_None) {
            out.put("null", 4);
        } else if (o == Py_True) {
            out.put("true", 4);
        } else if (o == Py_False) {
            out.put("false", 5);
        } else if (PyUnicode_Check(o)) {
            write_str(out, o);
        } else if (PyLong_Check(o)) {
            write_int(o);
        } else if (PyFloat_Check(o)) {
            write_float(out, o);
        } else if ((PyList_Check(o) && keeps_base_methods(o, &PyList_Type, PN_STR("__iter__").ptr())) ||
                   (PyTuple_Check(o) && keeps_base_methods(o, &PyTuple_Type, PN_STR("__iter__").ptr()))) {
            sequence(o, depth);
        } else if (PyDict_Check(o) && keeps_base_methods(o, &PyDict_Type, PN_STR("items").ptr())) {
            mapping(o, depth);
        } else {
            throw Unsupported();
        }
    }

    void sequence(PyObject *o, int depth) {
        if (PySequence_Fast_GET_SIZE(o) == 0) {
            out.put("[]", 2);
            return;
        }
        RecursionGuard guard(" while encoding a JSON object");
        enter(o);
        out.put("[", 1);
        // nothing below calls into Python code that could change the list, but read its size anew
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            newline(i ? ',' : 0, depth + 1);
            value(PySequence_Fast_GET_ITEM(o, i), depth + 1);
        }
        newline(0, depth);
        out.put("]", 1);
        open.pop_back();
    }

    void mapping(PyObject *o, int depth) {
        if (PyDict_GET_SIZE(o) == 0) {
            out.put("{}", 2);
            return;
        }
        RecursionGuard guard(" while encoding a JSON object");
        enter(o);
        // the items of every mapping being written share one stack: this one's from `base` on
        size_t base = items.size();
        PyObject *key, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &val)) {
            if (!PyUnicode_CheckExact(key)) throw Unsupported();
            items.emplace_back(key, val);
        }
        // texts compare by code point, which is how sorted() orders them; keys are distinct
        if (sort_keys)
            std::sort(items.begin() + static_cast<std::ptrdiff_t>(base), items.end(),
                      [](const Item &a, const Item &b) { return text_less(a.first, b.first); });
        // the items are borrowed from a dict that nothing here changes
        out.put("{", 1);
        size_t end = items.size();
        for (size_t i = base; i < end; ++i) {
            newline(i != base ? ',' : 0, depth + 1);
            write_str(out, items[i].first);
            out.put(": ", 2);
            // the value's own items go on top of this mapping's and are gone when it is written
            value(items[i].second, depth + 1);
        }
        items.resize(base);
        newline(0, depth);
        out.put("}", 1);
        open.pop_back();
    }
};

}  // namespace

bool json_dumps_indented(py::handle value, int indent, bool sort_keys, std::string &out) {
    size_t mark = out.size();
    Out text(out);
    Writer w{indent < 0 ? 0 : indent, sort_keys, text, {}, {}};
    try {
        w.value(value.ptr(), 0);
        text.finish();
        return true;
    } catch (Unsupported &) {
    } catch (py::error_already_set &e) {
        // caught, the error is cleared: json itself reports this value (an integer too long,
        // nesting too deep) in its own way; an interrupt goes on
        if (!is_exception(e)) throw;
    }
    out.resize(mark);
    return false;
}

}  // namespace pelorin::native
