// Text helpers: UTF-8 std::string with Python's line boundaries, and expand(), which prints a
// nested value line by line.
#include "diff.hpp"

#include <algorithm>
#include <utility>

namespace pelorin::utils::diff {

void append_str(std::string &out, py::handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return pn::append_utf8_kept(out, o, "a text");
    obj s = pn::steal(PyObject_Str(o.ptr()));
    pn::append_utf8_kept(out, s, "str()");
}

std::string to_str(py::handle o) {
    std::string s;
    append_str(s, o);
    return s;
}

obj from_utf8(const std::string &s) { return pn::text_of_utf8(s); }

namespace {

// The length of the line boundary that starts at s[i], 0 when none starts there. The boundaries
// are those of str.splitlines(): \n \r \r\n \v \f \x1c \x1d \x1e \x85 \u2028 \u2029 (UTF-8).
inline size_t boundary_at(std::string_view s, size_t i) {
    unsigned char c = (unsigned char)s[i];
    size_t n = s.size();
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
    if (c == '\r') return (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
    if (c == 0xC2 && i + 1 < n && (unsigned char)s[i + 1] == 0x85) return 2;
    if (c == 0xE2 && i + 2 < n && (unsigned char)s[i + 1] == 0x80 &&
        ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9))
        return 3;
    return 0;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0, start = 0, n = s.size();
    while (i < n) {
        if (size_t len = boundary_at(s, i)) {
            out.push_back(s.substr(start, i - start));
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < n) out.push_back(s.substr(start));
    return out;
}

size_t count_lines(std::string_view s) {
    size_t count = 0, i = 0, start = 0, n = s.size();
    while (i < n) {
        if (size_t len = boundary_at(s, i)) {
            ++count;
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    return count + (start < n ? 1 : 0);
}

// True when the text from `from` on holds a line boundary other than a plain "\n", or ends with
// one: then splitting it into lines and joining them with "\n" changes it.
bool needs_normalising(const std::string &s, size_t from) {
    size_t n = s.size();
    if (n > from && s[n - 1] == '\n') return true;
    for (size_t i = from; i < n; ++i)
        if (s[i] != '\n' && boundary_at(s, i)) return true;
    return false;
}

// Replace s[from:] by its lines joined with "\n".
void normalise(std::string &s, size_t from) {
    std::string tail = s.substr(from);
    s.resize(from);
    auto lines = split_lines(tail);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) s += '\n';
        s.append(lines[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// expand(d, indent, sign, colon)

namespace {

void expand_dict(std::string &out, py::handle d, long indent, const std::string &sign, bool colon) {
    obj items = pn::steal(PyMapping_Items(d.ptr()));  // a list of our own: nothing else changes it
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {  // an `items()` of its own may give pairs of another kind
        PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
        if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) continue;
        obj t = pn::steal(PySequence_Tuple(pair));
        if (PyTuple_GET_SIZE(t.ptr()) != 2) pn::raise(PyExc_ValueError, "a dictionary entry is not a pair");
        PyList_SetItem(items.ptr(), i, t.release().ptr());
    }
    // entries in the order of the text of the (key, value) pair
    std::vector<std::pair<std::string, Py_ssize_t>> order;
    order.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        obj r = pn::steal(PyObject_Repr(PyList_GET_ITEM(items.ptr(), i)));
        order.emplace_back(to_str(r), i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string pad((size_t)std::max(0L, indent), ' ');
    for (auto &e : order) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), e.second);
        out += '\n';
        out += sign;
        out += pad;
        append_str(out, PyTuple_GET_ITEM(pair, 0));
        if (colon) out += ':';
        out += ' ';
        expand_into(out, PyTuple_GET_ITEM(pair, 1), indent + 1, sign, colon);
    }
}

void expand_sequence(std::string &out, py::handle d, long indent, const std::string &sign, bool colon) {
    obj seq = pn::steal(PySequence_Fast(d.ptr(), "not a sequence"));
    std::string pad((size_t)std::max(0L, indent), ' ');
    // an element's text may change the list: its length is read afresh at every step
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        obj el = borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        out += '\n';
        out += sign;
        out += pad;
        out += "index[" + std::to_string(i) + "]";
        if (colon) out += ':';
        out += ' ';
        expand_into(out, el, indent + 1, sign, colon);
    }
}

// The containers being expanded on this thread (a value's str() may expand again): a value that
// holds itself fails at once instead of printing itself until the recursion limit.
thread_local pn::PathSet expanding;

}  // namespace

void expand_into(std::string &out, py::handle d, long indent, const std::string &sign, bool colon) {
    if (is_dict(d)) {
        pn::RecursionGuard guard(" while expanding a value");
        pn::OnPath here(expanding, d);
        return expand_dict(out, d, indent, sign, colon);
    }
    if (is_list_or_tuple(d)) {
        pn::RecursionGuard guard(" while expanding a value");
        pn::OnPath here(expanding, d);
        return expand_sequence(out, d, indent, sign, colon);
    }
    append_str(out, d);
}

namespace {

obj expand_fn(pn::Call &c) {
    long indent = PyLong_AsLong(c["indent"].ptr());
    if (indent == -1 && PyErr_Occurred()) throw py::error_already_set();
    std::string out;
    expand_into(out, c["d"], indent, to_str(c["sign"]), pn::truthy(c["colon"]));
    return from_utf8(out);
}

}  // namespace

void register_expand(py::module_ m) {
    pn::def_function(m, "expand", "(d, indent, sign='', colon=True)", expand_fn,
                     " expand datastructure into line by line diff type representation\n"
                     "    by recursively going through values - Adding indexes for list/tuples");
}

}  // namespace pelorin::utils::diff
