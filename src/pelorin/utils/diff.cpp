// pelorin.utils.diff: structural differences between two nested objects, as a "+"/"-" listing.
//
// The walk, the list comparison, the item classes and their texts are all here. Every method that
// the walk calls "through self" is called directly in C++ only while the object's class still uses
// our own version; a subclass that overrides one gets its override called.
#include <pelorin/native/native.hpp>

#include <algorithm>
#include <deque>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pn = pelorin::native;
namespace py = pybind11;

namespace {

pn::Globals G;
pn::Holder H_DiffList, H_ExcludeList, H_Diff, H_BaseItem, H_Unchanged, H_Added, H_Removed, H_Modified,
    H_EmptyTuple;
// our own method objects, to tell whether a subclass overrides them
pn::Holder F_get_keys, F_get_attr, F_convert, F_is_recursive, F_get_path, F_findDiff_obj;

using obj = py::object;

inline obj borrow(PyObject *p) { return py::reinterpret_borrow<obj>(p); }
inline obj borrow(py::handle h) { return py::reinterpret_borrow<obj>(h); }

// The values that make up most of a compared structure: none of them can claim another class.
inline bool builtin_value(PyObject *p) {
    PyTypeObject *t = Py_TYPE(p);
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           p == Py_None || t == &PyBytes_Type || t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type;
}
// The host's instance test: besides the object's type it believes the class that the object's
// `__class__` names (object proxies stand in for what they wrap that way).
inline bool isinst(py::handle o, py::handle cls) {
    if (Py_TYPE(o.ptr()) == (PyTypeObject *)cls.ptr()) return true;
    if (PyType_CheckExact(cls.ptr())) {
        if (PyType_IsSubtype(Py_TYPE(o.ptr()), (PyTypeObject *)cls.ptr())) return true;
        if (builtin_value(o.ptr())) return false;
    }
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// Dictionary, list and tuple tests of any class, with the same belief in `__class__`.
inline bool claims(py::handle o, PyTypeObject *t) {
    if (builtin_value(o.ptr())) return false;
    int r = PyObject_IsInstance(o.ptr(), (PyObject *)t);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline bool is_dict(py::handle o) { return PyDict_Check(o.ptr()) || claims(o, &PyDict_Type); }
inline bool is_list(py::handle o) { return PyList_Check(o.ptr()) || claims(o, &PyList_Type); }
inline bool is_tuple(py::handle o) { return PyTuple_Check(o.ptr()) || claims(o, &PyTuple_Type); }
inline bool is_list_or_tuple(py::handle o) {
    return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()) || claims(o, &PyList_Type) ||
           claims(o, &PyTuple_Type);
}

// A builtin scalar is never one of the configuration classes.
inline bool plain_scalar(py::handle o) {
    PyObject *p = o.ptr();
    return PyUnicode_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p) ||
           p == Py_None || PyBytes_CheckExact(p);
}

// ------------------------------------------------------------------------------------------------
// Text helpers (UTF-8 std::string, with Python's line boundaries).

void append_utf8(std::string &out, PyObject *s) {
    Py_ssize_t n = 0;
    const char *c = PyUnicode_AsUTF8AndSize(s, &n);
    if (c) {
        out.append(c, (size_t)n);
        return;
    }
    // lone surrogates: keep them through the round trip
    PyErr_Clear();
    obj b = pn::steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    out.append(PyBytes_AS_STRING(b.ptr()), (size_t)PyBytes_GET_SIZE(b.ptr()));
}
void append_str(std::string &out, py::handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return append_utf8(out, o.ptr());
    obj s = pn::steal(PyObject_Str(o.ptr()));
    append_utf8(out, s.ptr());
}
std::string to_str(py::handle o) {
    std::string s;
    append_str(s, o);
    return s;
}
obj from_utf8(const std::string &s) {
    return pn::steal(PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "surrogatepass"));
}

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

// str.splitlines() on UTF-8 text.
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

// len(s.splitlines()), without building the lines.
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

// ------------------------------------------------------------------------------------------------
// The classes of the configuration model, read from the module's names when a walk starts (a
// test or a user may replace them).

struct Kinds {
    obj FeatureBase, SAD, SA, Base, Config;
};

Kinds kinds() {
    Kinds k;
    k.FeatureBase = G["FeatureBase"];
    k.SAD = G["SubAttributesDict"];
    k.SA = G["SubAttributes"];
    k.Base = G["_pelorin_Base"];
    k.Config = G["Config"];
    return k;
}

bool is_feature(const Kinds &k, py::handle o) {
    return pn::is_subclass(py::handle((PyObject *)Py_TYPE(o.ptr())), k.FeatureBase);
}
bool is_objlike(const Kinds &k, py::handle o) {
    return is_feature(k, o) || isinst(o, k.SA) || isinst(o, k.Base);
}

[[noreturn]] void unsupported(py::handle o) {
    pn::raise(PyExc_TypeError,
              "Type " + to_str(py::handle((PyObject *)Py_TYPE(o.ptr()))) + " is not supported");
}

// ------------------------------------------------------------------------------------------------
// Object access.

obj get_keys(const Kinds &k, py::handle o) {
    PyObject *p = o.ptr();
    if (is_dict(o) || isinst(o, k.SAD)) return o.attr(PN_STR("keys"))();
    if (is_objlike(k, o)) return o.attr(PN_STR("__dict__")).attr(PN_STR("keys"))();
    if (isinst(o, k.Config)) return o.attr(PN_STR("config")).attr(PN_STR("keys"))();
    if (is_list_or_tuple(o)) {
        Py_ssize_t n;
        if (PyList_Check(p) || PyTuple_Check(p)) {
            n = PySequence_Size(p);
            if (n < 0) throw py::error_already_set();
        } else {  // an object that only claims to be one: count what enumerating it gives
            n = 0;
            for (py::handle el : o) {
                (void)el;
                ++n;
            }
        }
        obj out = pn::steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromSsize_t(i));
        return out;
    }
    unsupported(o);
}

// Reading a keyed child never creates it: a key that the dictionary lists but does not hold reads
// as a child made for the comparison only, which is not stored.
obj read_sad(py::handle o, py::handle key) {
    obj data = pn::getattr_opt(o, PN_STR("data"));
    if (!data || !PyDict_Check(data.ptr())) return pn::steal(PyObject_GetItem(o.ptr(), key.ptr()));
    PyObject *v = PyDict_GetItemWithError(data.ptr(), key.ptr());
    if (v) return borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    obj make = pn::getattr_opt(o, PN_STR("_new_item"));
    if (!make) throw py::key_error(py::repr(key));
    return make(key);
}

obj get_attr(const Kinds &k, py::handle o, py::handle name) {
    PyObject *p = o.ptr();
    if (PyDict_CheckExact(p)) {
        PyObject *v = PyDict_GetItemWithError(p, name.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return pn::steal(PyObject_GetItem(p, name.ptr()));  // raises the dictionary's own KeyError
    }
    if (PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p))
        return pn::steal(PyObject_GetItem(p, name.ptr()));
    if (isinst(o, k.SAD)) return read_sad(o, name);
    if (is_dict(o) || is_list_or_tuple(o)) return pn::steal(PyObject_GetItem(p, name.ptr()));
    if (is_objlike(k, o)) return pn::steal(PyObject_GetAttr(p, name.ptr()));
    if (isinst(o, k.Config)) return pn::steal(PyObject_GetItem(o.attr(PN_STR("config")).ptr(), name.ptr()));
    unsupported(o);
}

// Followed as a loop: a chain longer than the recursion limit (a cycle, say) fails as the
// recursive lookup would, with RecursionError.
obj find_parent_class(py::handle o) {
    obj cur = borrow(o);
    int limit = Py_GetRecursionLimit();
    for (int steps = 0;; ++steps) {
        obj parent = pn::getattr_opt(cur, PN_STR("parent"));
        if (!parent) return borrow((PyObject *)Py_TYPE(cur.ptr()));
        if (steps >= limit)
            pn::raise(PyExc_RecursionError,
                      "maximum recursion depth exceeded while looking for the top parent");
        cur = std::move(parent);
    }
}

obj convert(py::handle o, py::handle var) {
    PyObject *v = var.ptr();
    if (!PyUnicode_Check(v)) return borrow(v);
    Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    if (n == 0 || PyUnicode_READ_CHAR(v, 0) != '_') return borrow(v);
    obj rest = pn::steal(PyUnicode_Substring(v, 1, n));
    obj cls = find_parent_class(o);
    if (n > 1 && pn::hasattr(cls, rest)) return rest;
    return borrow(v);
}

bool is_recursive(const Kinds &k, py::handle a, py::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (PyDict_Check(x) && PyDict_Check(y)) return true;
    if (PyList_Check(x) && PyList_Check(y)) return true;
    if (PyTuple_Check(x) && PyTuple_Check(y)) return true;
    if (plain_scalar(a) || plain_scalar(b)) return false;
    if (isinst(a, k.SAD) && isinst(b, k.SAD)) return true;
    if (isinst(a, k.SA) && isinst(b, k.SA)) return true;
    if (is_dict(a) && is_dict(b)) return true;
    if (isinst(a, k.Base) && isinst(b, k.Base)) return true;
    if (is_list(a) && is_list(b)) return true;
    if (is_tuple(a) && is_tuple(b)) return true;
    return false;
}

obj index_text(py::handle key) {
    obj s = pn::steal(PyObject_Str(key.ptr()));
    return pn::steal(PyUnicode_FromFormat("index[%U]", s.ptr()));
}

// True when a path is the empty text (the path of the compared objects themselves).
bool path_empty(py::handle path) {
    if (PyUnicode_Check(path.ptr())) return PyUnicode_GET_LENGTH(path.ptr()) == 0;
    return pn::equal(path, PN_STR(""));
}

obj get_path(const Kinds &k, py::handle o, py::handle path, py::handle key) {
    if (path_empty(path)) return pn::steal(PyObject_Str(key.ptr()));
    obj ks;
    if (is_dict(o) || isinst(o, k.SAD) || is_feature(k, o) || isinst(o, k.SA) || isinst(o, k.Base) ||
        isinst(o, k.Config)) {
        ks = pn::steal(PyObject_Str(key.ptr()));
    } else if (is_list_or_tuple(o)) {
        ks = index_text(key);
    } else {
        unsupported(o);
    }
    PyObject *a = path.ptr(), *b = ks.ptr();
    if (PyUnicode_CheckExact(a) && PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
        // path + "\n" + key in one allocation
        Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
        PyObject *out = PyUnicode_New(la + 1 + lb, 127);
        if (!out) throw py::error_already_set();
        Py_UCS1 *d = PyUnicode_1BYTE_DATA(out);
        memcpy(d, PyUnicode_1BYTE_DATA(a), (size_t)la);
        d[la] = '\n';
        memcpy(d + la + 1, PyUnicode_1BYTE_DATA(b), (size_t)lb);
        return pn::steal(out);
    }
    obj nl = pn::steal(PyNumber_Add(a, PN_STR("\n").ptr()));
    return pn::steal(PyNumber_Add(nl.ptr(), b));
}

// ------------------------------------------------------------------------------------------------
// Items.

// True when `cls` is our own class object (the module global was not replaced).
inline bool ours(py::handle cls, const pn::Holder &h) { return cls.ptr() == h.ptr(); }

obj new_instance(py::handle cls) {
    PyTypeObject *t = (PyTypeObject *)cls.ptr();
    return pn::steal(t->tp_new(t, H_EmptyTuple.ptr(), nullptr));
}
inline void set(py::handle o, py::handle name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

void base_item_init(py::handle self, py::handle value, py::handle path, py::handle item, py::handle config,
                    py::handle exclude) {
    set(self, PN_STR("value"), value);
    set(self, PN_STR("path"), path);
    set(self, PN_STR("item"), item);
    set(self, PN_STR("config"), config);
    if (exclude && exclude.ptr() != Py_None && pn::truthy(exclude))
        set(self, PN_STR("exclude"), exclude);
    else
        set(self, PN_STR("exclude"), pn::steal(PyList_New(0)));
}

py::handle sign_of(const pn::Holder &h) {
    if (&h == &H_Added) return PN_STR("+");
    if (&h == &H_Removed) return PN_STR("-");
    return PN_STR(" ");
}

// cls(item=..., path=..., value=..., [exclude=...,] config=...)
obj make_item(py::handle cls, const pn::Holder &h, py::handle item, py::handle path, py::handle value,
              py::handle exclude, py::handle config) {
    if (ours(cls, h)) {
        obj o = new_instance(cls);
        set(o, PN_STR("sign"), sign_of(h));
        base_item_init(o, value, path, item, config, exclude);
        return o;
    }
    py::dict kw;
    kw["item"] = item;
    kw["path"] = path;
    kw["value"] = value;
    if (exclude) kw["exclude"] = exclude;
    kw["config"] = config;
    return cls(**kw);
}

// The shared path of a group: the lines that every member's path begins with.
obj common_path(py::handle items) {
    // the members as they are now: reading a member's path may run code that changes `items`
    obj members = pn::steal(PySequence_Tuple(items.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(members.ptr());
    if (n == 0) return borrow(PN_STR(""));
    std::vector<obj> objs;
    objs.reserve((size_t)n);
    bool all_same = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle m = PyTuple_GET_ITEM(members.ptr(), i);
        objs.push_back(m.attr(PN_STR("path")));
        if (i && all_same && objs[(size_t)i].ptr() != objs[0].ptr() && !pn::equal(objs[(size_t)i], objs[0]))
            all_same = false;
    }
    if (all_same) return objs[0];
    std::vector<std::string> paths;
    paths.reserve((size_t)n);
    for (auto &p : objs) paths.push_back(to_str(p));
    std::vector<std::string_view> prefix = split_lines(paths[0]);
    for (size_t i = 1; i < paths.size() && !prefix.empty(); ++i) {
        std::vector<std::string_view> lines = split_lines(paths[i]);
        size_t k = 0;
        while (k < prefix.size() && k < lines.size() && prefix[k] == lines[k]) ++k;
        prefix.resize(k);
    }
    std::string out;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (i) out += '\n';
        out.append(prefix[i]);
    }
    return from_utf8(out);
}

void modified_init(py::handle self, py::handle items, py::handle exclude, py::handle config,
                   py::handle keep_order) {
    set(self, PN_STR("items"), items);
    set(self, PN_STR("config"), config);
    set(self, PN_STR("keep_order"), keep_order ? keep_order : py::handle(Py_False));
    set(self, PN_STR("path"), common_path(items));
    set(self, PN_STR("item"), PN_STR(""));
    if (exclude && exclude.ptr() != Py_None && pn::truthy(exclude))
        set(self, PN_STR("exclude"), exclude);
    else
        set(self, PN_STR("exclude"), pn::steal(PyList_New(0)));
}

obj make_group(py::handle cls, py::handle items, py::handle exclude, py::handle config,
               py::handle keep_order) {
    if (ours(cls, H_Modified)) {
        obj o = new_instance(cls);
        modified_init(o, items, exclude, config, keep_order);
        return o;
    }
    py::dict kw;
    kw["exclude"] = exclude;
    kw["config"] = config;
    if (keep_order) kw["keep_order"] = keep_order;
    return cls(items, **kw);
}

// ------------------------------------------------------------------------------------------------
// Texts.

void expand_into(std::string &out, py::handle d, long indent, const std::string &sign, bool colon);

void expand_into(std::string &out, py::handle d, long indent, const std::string &sign, bool colon) {
    PyObject *p = d.ptr();
    if (is_dict(d)) {
        pn::RecursionGuard guard(" while expanding a value");
        obj items = pn::steal(PyMapping_Items(p));
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {  // an `items()` of its own may give pairs of another kind
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
            if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) continue;
            obj t = pn::steal(PySequence_Tuple(pair));
            if (PyTuple_GET_SIZE(t.ptr()) != 2)
                pn::raise(PyExc_ValueError, "a dictionary entry is not a pair");
            PyList_SetItem(items.ptr(), i, t.release().ptr());
        }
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
        return;
    }
    if (is_list_or_tuple(d)) {
        pn::RecursionGuard guard(" while expanding a value");
        obj seq = pn::steal(PySequence_Fast(p, "not a sequence"));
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
        return;
    }
    append_str(out, d);
}

// True when the text from `from` on holds a line boundary other than a plain "\n", or ends with
// one: then splitting it into lines and joining them with "\n" changes it.
bool needs_normalising(const std::string &s, size_t from) {
    size_t n = s.size();
    if (n > from && s[n - 1] == '\n') return true;
    for (size_t i = from; i < n; ++i)
        if (s[i] != '\n' && boundary_at(s, i)) return true;
    // a trailing boundary of another kind was caught above; an empty last line cannot occur otherwise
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

// Signed text (signed = true) or plain text of a single item, without its first `skip` lines
// (skip never exceeds the number of its path lines).
void render_item(std::string &out, py::handle self, bool signed_text, size_t skip = 0) {
    std::string sign = signed_text ? to_str(self.attr(PN_STR("sign"))) : std::string();
    bool config = pn::truthy(self.attr(PN_STR("config")));
    bool colon = signed_text && !config;
    obj path = self.attr(PN_STR("path"));
    long depth = 0;
    bool any = false;
    if (!path_empty(path)) {
        std::string ps = to_str(path);
        for (auto line : split_lines(ps)) {
            if ((size_t)depth >= skip) {
                if (any) out += '\n';
                any = true;
                out += sign;
                out.append((size_t)depth, ' ');
                out.append(line);
                if (colon) out += ':';
            }
            ++depth;
        }
    }
    if (any) out += '\n';
    out += sign;
    out.append((size_t)depth, ' ');
    append_str(out, self.attr(PN_STR("item")));
    if (colon) out += ':';
    out += ' ';
    expand_into(out, self.attr(PN_STR("value")), depth + 1, sign, colon);
}

std::string item_text(py::handle self, bool signed_text) {
    std::string out;
    render_item(out, self, signed_text);
    return out;
}

void render_any(std::string &out, py::handle o, size_t skip);

size_t path_line_count(py::handle path) {
    if (path_empty(path)) return 0;
    PyObject *p = path.ptr();
    if (PyUnicode_CheckExact(p) && PyUnicode_IS_COMPACT_ASCII(p))
        return count_lines({(const char *)PyUnicode_1BYTE_DATA(p), (size_t)PyUnicode_GET_LENGTH(p)});
    return count_lines(to_str(path));
}

void render_group(std::string &out, py::handle self, size_t skip = 0) {
    bool config = pn::truthy(self.attr(PN_STR("config")));
    obj path = self.attr(PN_STR("path"));
    bool first = true;
    size_t m = 0;
    if (!path_empty(path)) {
        std::string ps = to_str(path);
        auto pl = split_lines(ps);
        m = pl.size();
        for (size_t k = skip; k < pl.size(); ++k) {
            if (!first) out += '\n';
            first = false;
            out += ' ';
            out.append(k, ' ');
            out.append(pl[k]);
            if (!config) out += ':';
        }
    }
    obj members = pn::steal(PySequence_List(self.attr(PN_STR("items")).ptr()));
    Py_ssize_t n = PyList_GET_SIZE(members.ptr());
    std::vector<Py_ssize_t> order((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) order[(size_t)i] = i;
    if (!pn::truthy(self.attr(PN_STR("keep_order"))) && n > 1) {
        std::vector<obj> texts;
        texts.reserve((size_t)n);
        for (Py_ssize_t i = 0; i < n; ++i)
            texts.push_back(pn::steal(
                PyObject_Str(py::handle(PyList_GET_ITEM(members.ptr(), i)).attr(PN_STR("item")).ptr())));
        bool failed = false;
        std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) {
            int r = PyUnicode_Compare(texts[(size_t)a].ptr(), texts[(size_t)b].ptr());
            if (r == -1 && PyErr_Occurred()) failed = true;
            return r < 0;
        });
        if (failed) throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!first) out += '\n';
        first = false;
        size_t from = out.size();
        render_any(out, PyList_GET_ITEM(members.ptr(), order[(size_t)i]), m);
        if (needs_normalising(out, from)) normalise(out, from);
    }
}

// The signed text of any member without its first `skip` lines: our own classes are rendered
// here, others through str().
void render_any(std::string &out, py::handle o, size_t skip) {
    PyObject *t = (PyObject *)Py_TYPE(o.ptr());
    pn::RecursionGuard guard(" while printing a diff");
    bool item = t == H_Added.ptr() || t == H_Removed.ptr() || t == H_Unchanged.ptr();
    if (item || t == H_Modified.ptr()) {
        // a member with fewer path lines than `skip` (in a group built by hand) is cut by lines
        // like any other text
        if (skip == 0 || path_line_count(o.attr(PN_STR("path"))) >= skip) {
            if (item) return render_item(out, o, true, skip);
            return render_group(out, o, skip);
        }
    }
    std::string text;
    if (item)
        render_item(text, o, true);
    else if (t == H_Modified.ptr())
        render_group(text, o);
    else
        text = to_str(o);
    auto tl = split_lines(text);
    for (size_t k = skip; k < tl.size(); ++k) {
        if (k > skip) out += '\n';
        out.append(tl[k]);
    }
}

std::string group_text(py::handle self) {
    std::string out;
    render_group(out, self);
    return out;
}

// A member's text may change the list: its length is read afresh and each member is held while
// it is printed.
std::string list_text(py::handle list) {
    std::string out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        if (i) out += '\n';
        obj o = borrow(PyList_GET_ITEM(list.ptr(), i));
        PyObject *t = (PyObject *)Py_TYPE(o.ptr());
        if (t == H_Added.ptr() || t == H_Removed.ptr() || t == H_Unchanged.ptr())
            render_item(out, o, true);
        else if (t == H_Modified.ptr())
            render_group(out, o);
        else
            append_str(out, o);
    }
    return out;
}

obj list_diff_string(py::handle self, py::handle diff_type) {
    if (!pn::equal(diff_type, PN_STR("+")) && !pn::equal(diff_type, PN_STR("-")))
        pn::raise(PyExc_ValueError, "diff_type must be either '+' or '-'.");
    std::string out;
    bool first = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self.ptr()); ++i) {
        obj it = borrow(PyList_GET_ITEM(self.ptr(), i));
        obj sign = pn::getattr_opt(it, PN_STR("sign"));
        if (!sign || !pn::equal(sign, diff_type)) continue;
        PyObject *t = (PyObject *)Py_TYPE(it.ptr());
        std::string piece;
        if (t == H_Added.ptr() || t == H_Removed.ptr() || t == H_Unchanged.ptr())
            piece = item_text(it, false);
        else
            piece = to_str(it.attr(PN_STR("diff_string"))());
        if (!first) out += '\n';
        first = false;
        out += piece;
    }
    return from_utf8(out);
}

// ------------------------------------------------------------------------------------------------
// Exclusions.

obj pattern_type() { return G["Pattern"]; }

bool exclude_contains(py::handle self, py::handle item, py::handle Pattern, bool scan_patterns = true) {
    // the list may change while a pattern runs: read its length and hold each element anew
    for (Py_ssize_t i = 0; scan_patterns && i < PyList_GET_SIZE(self.ptr()); ++i) {
        obj el = borrow(PyList_GET_ITEM(self.ptr(), i));
        if (!isinst(el, Pattern)) continue;
        PyObject *r = PyObject_CallMethodOneArg(el.ptr(), PN_STR("match").ptr(), item.ptr());
        if (!r) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            PyObject *s = PyObject_Str(item.ptr());
            if (s) {
                r = PyObject_CallMethodOneArg(el.ptr(), PN_STR("match").ptr(), s);
                Py_DECREF(s);
            }
            if (!r) {
                // an error of the retry is no match; only the Exception family is passed over
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            int t = PyObject_IsTrue(r);
            Py_DECREF(r);
            if (t < 0) {
                PyErr_Clear();
                continue;
            }
            if (t) return true;
            continue;
        }
        obj res = pn::steal(r);
        if (pn::truthy(res)) return true;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self.ptr()); ++i) {
        PyObject *el = PyList_GET_ITEM(self.ptr(), i);
        if (el == item.ptr()) return true;
        if (PyUnicode_CheckExact(el) && PyUnicode_CheckExact(item.ptr())) {
            Py_hash_t h1 = ((PyASCIIObject *)el)->hash, h2 = ((PyASCIIObject *)item.ptr())->hash;
            if (h1 != -1 && h2 != -1 && h1 != h2) continue;
            if (PyUnicode_GET_LENGTH(el) == PyUnicode_GET_LENGTH(item.ptr()) &&
                PyUnicode_Compare(el, item.ptr()) == 0)
                return true;
            continue;
        }
        Py_INCREF(el);
        int r = PyObject_RichCompareBool(el, item.ptr(), Py_EQ);
        Py_DECREF(el);
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

// ------------------------------------------------------------------------------------------------
// The walk.

struct Walk {
    py::handle self;
    Kinds k;
    obj mode, exclude, callables, verbose, list_order, config, Pattern;
    bool all_modes = true, want_add = true, want_remove = true, want_modified = true;
    bool verbose_b = false, list_order_b = false, exclude_fast = false;
    obj Added, Removed, Unchanged, Modified, DiffListCls;
    bool f_keys, f_attr, f_convert, f_recursive, f_path, f_recurse;

    static bool own(py::handle self, const char *name, const pn::Holder &h) {
        PyObject *n = PyUnicode_InternFromString(name);
        PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), n);
        bool ok = found == h.ptr();
        if (ok) {
            obj d = pn::getattr_opt(self, PN_STR("__dict__"));
            if (d && PyDict_Check(d.ptr()) && PyDict_GetItemWithError(d.ptr(), n)) ok = false;
            if (PyErr_Occurred()) {
                Py_DECREF(n);
                throw py::error_already_set();
            }
        }
        Py_DECREF(n);
        return ok;
    }

    explicit Walk(py::handle s) : self(s), k(kinds()) {
        mode = self.attr(PN_STR("mode"));
        exclude = self.attr(PN_STR("exclude"));
        callables = self.attr(PN_STR("_callables"));
        verbose = self.attr(PN_STR("verbose"));
        list_order = self.attr(PN_STR("list_order"));
        config = self.attr(PN_STR("config"));
        Pattern = pattern_type();
        all_modes = !pn::truthy(mode);
        if (!all_modes) {
            want_add = pn::contains(mode, PN_STR("add"));
            want_remove = pn::contains(mode, PN_STR("remove"));
            want_modified = pn::contains(mode, PN_STR("modified"));
        }
        verbose_b = pn::truthy(verbose);
        list_order_b = pn::truthy(list_order);
        exclude_fast = Py_TYPE(exclude.ptr()) == (PyTypeObject *)H_ExcludeList.ptr();
        if (exclude_fast) note_patterns();
        Added = G["AddedItem"];
        Removed = G["RemovedItem"];
        Unchanged = G["UnchangedItem"];
        Modified = G["ModifiedItem"];
        DiffListCls = G["DiffList"];
        f_keys = own(self, "_get_keys", F_get_keys);
        f_attr = own(self, "_get_attr", F_get_attr);
        f_convert = own(self, "_convert", F_convert);
        f_recursive = own(self, "_is_recursive", F_is_recursive);
        f_path = own(self, "_get_path", F_get_path);
        f_recurse = own(self, "_findDiff_obj", F_findDiff_obj);
    }

    obj keys(py::handle o) { return f_keys ? get_keys(k, o) : self.attr(PN_STR("_get_keys"))(o); }
    obj attr(py::handle o, py::handle n) {
        return f_attr ? get_attr(k, o, n) : self.attr(PN_STR("_get_attr"))(o, n);
    }
    obj conv(py::handle o, py::handle v) {
        return f_convert ? convert(o, v) : self.attr(PN_STR("_convert"))(o, v);
    }
    bool recursive(py::handle a, py::handle b) {
        return f_recursive ? is_recursive(k, a, b) : pn::truthy(self.attr(PN_STR("_is_recursive"))(a, b));
    }
    obj path_of(py::handle o, py::handle p, py::handle key) {
        return f_path ? get_path(k, o, p, key) : self.attr(PN_STR("_get_path"))(o, p, key);
    }

    // Whether the exclusion list holds compiled patterns, noted again whenever its length changes.
    Py_ssize_t exclude_len = -1;
    bool exclude_patterns = true;
    void note_patterns() {
        exclude_patterns = false;
        // an element's class test may run code that changes the list
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(exclude.ptr()); ++i) {
            obj el = borrow(PyList_GET_ITEM(exclude.ptr(), i));
            if (isinst(el, Pattern)) exclude_patterns = true;
        }
        exclude_len = PyList_GET_SIZE(exclude.ptr());
    }

    obj path_kwname;  // ("_path",): the keyword names of a call of a callable exclusion
    bool excluded(py::handle key, py::handle path) {
        if (exclude_fast && PyList_GET_SIZE(exclude.ptr()) != exclude_len) note_patterns();
        if (exclude_fast ? exclude_contains(exclude, key, Pattern, exclude_patterns)
                         : pn::contains(exclude, key))
            return true;
        Py_ssize_t n = PyList_Check(callables.ptr()) ? PyList_GET_SIZE(callables.ptr()) : -1;
        if (n == 0) return false;
        if (!path_kwname) path_kwname = pn::steal(PyTuple_Pack(1, PN_STR("_path").ptr()));
        obj seq = pn::steal(PySequence_List(callables.ptr()));
        n = PyList_GET_SIZE(seq.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle c = PyList_GET_ITEM(seq.ptr(), i);
            PyObject *args[] = {key.ptr(), path.ptr()};
            obj r = pn::steal(PyObject_Vectorcall(c.ptr(), args, 1, path_kwname.ptr()));
            if (pn::truthy(r)) return true;
        }
        return false;
    }

    // One key of a level, with its values when they were read while the keys were split.
    struct Entry {
        obj key, v1, v2;
    };
    // Key lists of each depth, kept between levels to save allocations.
    struct Buffers {
        std::vector<Entry> added, removed, common;
    };
    std::deque<Buffers> pool;  // a deque: growing it keeps references to earlier depths valid
    size_t depth = 0;

    static bool all_exact_str(const std::vector<Entry> &v) {
        for (auto &e : v)
            if (!PyUnicode_CheckExact(e.key.ptr())) return false;
        return true;
    }

    // Ascending key order; keys that cannot be ordered keep their order (which is not defined).
    static void sort_entries(std::vector<Entry> &v) {
        if (v.size() < 2) return;
        if (all_exact_str(v)) {
            std::sort(v.begin(), v.end(), [](const Entry &a, const Entry &b) {
                PyObject *x = a.key.ptr(), *y = b.key.ptr();
                if (PyUnicode_IS_COMPACT_ASCII(x) && PyUnicode_IS_COMPACT_ASCII(y)) {
                    Py_ssize_t lx = PyUnicode_GET_LENGTH(x), ly = PyUnicode_GET_LENGTH(y);
                    int r =
                        memcmp(PyUnicode_1BYTE_DATA(x), PyUnicode_1BYTE_DATA(y), (size_t)std::min(lx, ly));
                    return r < 0 || (r == 0 && lx < ly);
                }
                return PyUnicode_Compare(x, y) < 0;
            });
            return;
        }
        obj lst = pn::steal(PyList_New((Py_ssize_t)v.size()));
        for (size_t i = 0; i < v.size(); ++i) {
            Py_INCREF(v[i].key.ptr());
            PyList_SET_ITEM(lst.ptr(), (Py_ssize_t)i, v[i].key.ptr());
        }
        if (PyList_Sort(lst.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        // reorder by the sorted keys (keys are distinct objects of one set)
        std::vector<Entry> out;
        out.reserve(v.size());
        std::vector<bool> used(v.size(), false);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lst.ptr()); ++i) {
            PyObject *k = PyList_GET_ITEM(lst.ptr(), i);
            for (size_t j = 0; j < v.size(); ++j)
                if (!used[j] && v[j].key.ptr() == k) {
                    used[j] = true;
                    out.push_back(std::move(v[j]));
                    break;
                }
        }
        v.swap(out);
    }

    static void from_iterable(py::handle it, std::vector<Entry> &v) {
        for (py::handle k : it) v.push_back(Entry{borrow(k), obj(), obj()});
    }

    obj new_list() {
        if (ours(DiffListCls, H_DiffList))
            return pn::steal(
                PyType_GenericNew((PyTypeObject *)DiffListCls.ptr(), H_EmptyTuple.ptr(), nullptr));
        return pn::steal(PyObject_CallNoArgs(DiffListCls.ptr()));
    }

    // Added, removed and common keys of two plain dictionaries, with their values.
    static void split_dicts(PyObject *d1, PyObject *d2, std::vector<Entry> &added,
                            std::vector<Entry> &removed, std::vector<Entry> &common) {
        Py_ssize_t pos = 0;
        PyObject *key, *val;
        common.reserve((size_t)PyDict_GET_SIZE(d1));
        while (PyDict_Next(d1, &pos, &key, &val)) {
            obj k = borrow(key), v = borrow(val);  // held across the key's own __eq__
            PyObject *other = PyDict_GetItemWithError(d2, key);
            if (other)
                common.push_back(Entry{std::move(k), std::move(v), borrow(other)});
            else if (PyErr_Occurred())
                throw py::error_already_set();
            else
                added.push_back(Entry{std::move(k), std::move(v), obj()});
        }
        if ((Py_ssize_t)common.size() == PyDict_GET_SIZE(d2)) return;  // every key of d2 is common
        pos = 0;
        while (PyDict_Next(d2, &pos, &key, &val)) {
            obj k = borrow(key), v = borrow(val);
            int r = PyDict_Contains(d1, key);
            if (r < 0) throw py::error_already_set();
            if (!r) removed.push_back(Entry{std::move(k), obj(), std::move(v)});
        }
    }

    static void append(obj &list, py::handle item, Walk *w) {
        if (!list) list = w->new_list();
        if (PyList_Check(list.ptr())) {
            if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
        } else {  // whatever an overridden list comparison gave back
            list.attr(PN_STR("append"))(item);
        }
    }

    static bool is_empty(py::handle list) {
        if (PyList_Check(list.ptr())) return PyList_GET_SIZE(list.ptr()) == 0;
        Py_ssize_t n = PyObject_Length(list.ptr());
        if (n < 0) throw py::error_already_set();
        return n == 0;
    }

    obj item_name(py::handle holder, py::handle name) {
        return is_list_or_tuple(holder) ? index_text(name) : borrow(name);
    }

    // One level of the walk. With `lazy`, a level that finds nothing returns a null object
    // instead of an empty list (used for nested levels, whose empty result is dropped anyway).
    obj level(py::handle obj1, py::handle obj2, py::handle path, bool iterable_parent, bool lazy = false) {
        pn::RecursionGuard guard(" while comparing objects");
        obj items;
        if (obj1.ptr() == obj2.ptr()) return lazy ? obj() : new_list();
        if (pool.size() <= depth) pool.resize(depth + 1);
        struct Slot {
            Walk *w;
            Slot(Walk *w_) : w(w_) { ++w->depth; }
            ~Slot() {
                --w->depth;
                auto &b = w->pool[w->depth];
                b.added.clear();
                b.removed.clear();
                b.common.clear();
            }
        } slot(this);
        std::vector<Entry> &added = pool[depth - 1].added, &removed = pool[depth - 1].removed,
                           &common = pool[depth - 1].common;
        if (f_keys && f_attr && PyDict_CheckExact(obj1.ptr()) && PyDict_CheckExact(obj2.ptr())) {
            split_dicts(obj1.ptr(), obj2.ptr(), added, removed, common);
        } else {
            obj k1 = keys(obj1), k2 = keys(obj2);
            obj s1 = pn::steal(PySet_New(k1.ptr())), s2 = pn::steal(PySet_New(k2.ptr()));
            from_iterable(obj(pn::steal(PyNumber_Subtract(s1.ptr(), s2.ptr()))), added);
            from_iterable(obj(pn::steal(PyNumber_Subtract(s2.ptr(), s1.ptr()))), removed);
            from_iterable(obj(pn::steal(PyNumber_And(s1.ptr(), s2.ptr()))), common);
        }
        sort_entries(added);
        sort_entries(removed);
        sort_entries(common);

        // keys that only one side has; the value is read under the key itself
        auto one_side = [&](std::vector<Entry> &keys_, py::handle holder, py::handle cls, const pn::Holder &h,
                            bool want, bool first_side) {
            if (!want) return;
            for (auto &e : keys_) {
                if (excluded(e.key, path)) continue;
                obj name = conv(holder, e.key);
                obj text = item_name(holder, name);
                obj value =
                    first_side ? (e.v1 ? e.v1 : attr(holder, e.key)) : (e.v2 ? e.v2 : attr(holder, e.key));
                append(items, make_item(cls, h, text, path, value, exclude, config), this);
            }
        };
        one_side(added, obj1, Added, H_Added, all_modes || want_add, true);
        one_side(removed, obj2, Removed, H_Removed, all_modes || want_remove, false);

        bool flag = iterable_parent;
        bool is_different = false;
        bool holder_seq = is_list_or_tuple(obj1);
        for (auto &e : common) {
            py::handle key = e.key;
            if (excluded(key, path)) continue;
            obj v1 = e.v1 ? e.v1 : attr(obj1, key);
            obj v2 = e.v2 ? e.v2 : attr(obj2, key);
            if (recursive(v1, v2)) {
                obj name = conv(obj1, key);
                obj temp_path = path_of(obj1, path, name);
                if (list_order_b && is_list(v1) && is_list(v2)) {
                    if (!items) items = new_list();
                    items =
                        self.attr(PN_STR("_diff_of_lists_with_list_indices_move"))(v1, v2, items, temp_path);
                    continue;
                }
                flag = flag || is_list_or_tuple(v1);
                obj ret;
                bool empty;
                if (f_recurse) {
                    ret = level(v1, v2, temp_path, flag, /*lazy=*/true);
                    empty = !ret;
                    if (empty && !ours(Modified, H_Modified)) ret = new_list();
                } else {
                    ret = self.attr(PN_STR("_findDiff_obj"))(py::arg("obj1") = v1, py::arg("obj2") = v2,
                                                             py::arg("path") = temp_path,
                                                             py::arg("iterable_parent") = py::bool_(flag));
                    Py_ssize_t n = PyObject_Length(ret.ptr());
                    if (n < 0) throw py::error_already_set();
                    empty = n == 0;
                }
                if (empty && ours(Modified, H_Modified)) continue;  // nothing differs below
                obj keep = verbose_b ? obj(py::bool_(flag)) : verbose;
                obj grp = make_group(Modified, ret, exclude, config, keep);
                if (!empty || !path_empty(grp.attr(PN_STR("path")))) append(items, grp, this);
            } else {
                int ne = PyObject_RichCompareBool(v1.ptr(), v2.ptr(), Py_NE);
                if (ne < 0) throw py::error_already_set();
                if (ne) {
                    if (!(all_modes || want_modified)) continue;
                    obj t1, t2;
                    if (holder_seq) {
                        t1 = t2 = index_text(key);
                    } else {
                        t1 = conv(obj1, key);
                        t2 = conv(obj2, key);
                    }
                    obj add = make_item(Added, H_Added, t1, path, v1, obj(), config);
                    obj rem = make_item(Removed, H_Removed, t2, path, v2, exclude, config);
                    obj pair = pn::steal(PyList_New(2));
                    PyList_SET_ITEM(pair.ptr(), 0, rem.release().ptr());
                    PyList_SET_ITEM(pair.ptr(), 1, add.release().ptr());
                    append(items, make_group(Modified, pair, exclude, config, obj()), this);
                    is_different = true;
                } else if (verbose_b && flag) {
                    obj t = holder_seq ? index_text(key) : conv(obj1, key);
                    append(items, make_item(Unchanged, H_Unchanged, t, path, v1, obj(), config), this);
                }
            }
        }
        if (!items) return lazy ? obj() : new_list();
        // the list comparison hands back the level's list even when it added nothing to it
        if (lazy && is_empty(items)) return obj();
        if (verbose_b && !is_different) {
            obj out;
            obj seq = pn::steal(PySequence_List(items.ptr()));
            Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::handle it = PyList_GET_ITEM(seq.ptr(), i);
                if (!isinst(it, Unchanged)) append(out, it, this);
            }
            if (!out) return lazy ? obj() : new_list();
            return out;
        }
        return items;
    }
};

// ------------------------------------------------------------------------------------------------
// List differences.

obj index_collector(py::handle value, py::handle list_to_check) {
    obj found = pn::steal(PySet_New(nullptr));
    long offset = -1;
    obj index = list_to_check.attr(PN_STR("index"));
    while (true) {
        obj start = pn::steal(PyLong_FromLong(offset + 1));
        PyObject *r = PyObject_CallFunctionObjArgs(index.ptr(), value.ptr(), start.ptr(), nullptr);
        if (!r) {
            if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
                break;
            }
            throw py::error_already_set();
        }
        obj pos = pn::steal(r);
        offset = PyLong_AsLong(pos.ptr());
        if (offset == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (PySet_Add(found.ptr(), pos.ptr()) < 0) throw py::error_already_set();
    }
    return pn::steal(PySequence_List(found.ptr()));
}

obj diff_of_two_lists(py::handle self, py::handle list1, py::handle list2, py::handle func, py::handle path,
                      py::handle order_dict) {
    obj missing = pn::steal(PyList_New(0));
    {
        obj it = pn::steal(PyObject_GetIter(list1.ptr()));
        while (PyObject *e = PyIter_Next(it.ptr())) {
            obj el = pn::steal(e);
            if (!pn::contains(list2, el)) PyList_Append(missing.ptr(), el.ptr());
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    obj config = self.attr(PN_STR("config"));
    obj made = pn::steal(PySet_New(nullptr));
    Py_ssize_t n = PyList_GET_SIZE(missing.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        obj el = borrow(PyList_GET_ITEM(missing.ptr(), i));
        obj positions = self.attr(PN_STR("_index_collector"))(el, list1);
        for (py::handle pos : positions) {
            if (PySet_Contains(made.ptr(), pos.ptr()) == 1) continue;
            PySet_Add(made.ptr(), pos.ptr());
            if (!pn::contains(order_dict, pos)) {
                obj empty = pn::steal(PyList_New(0));
                if (PyObject_SetItem(order_dict.ptr(), pos.ptr(), empty.ptr()) < 0)
                    throw py::error_already_set();
            }
            py::dict kw;
            kw["item"] = index_text(pos);
            kw["path"] = path;
            kw["value"] = pn::steal(PyObject_GetItem(list1.ptr(), pos.ptr()));
            kw["config"] = config;
            obj item = func(**kw);
            obj slot = pn::steal(PyObject_GetItem(order_dict.ptr(), pos.ptr()));
            if (PyList_Check(slot.ptr()))
                PyList_Append(slot.ptr(), item.ptr());
            else
                slot.attr(PN_STR("append"))(item);
        }
    }
    return borrow(order_dict.ptr());
}

obj lists_move(py::handle self, py::handle obj1_item, py::handle obj2_item, py::handle items,
               py::handle temp_path) {
    obj order_dict = G["OrderedDict"]();
    obj od = self.attr(PN_STR("_diff_of_two_lists"))(obj2_item, obj1_item, items, G["RemovedItem"], temp_path,
                                                     order_dict);
    od = self.attr(PN_STR("_diff_of_two_lists"))(obj1_item, obj2_item, items, G["AddedItem"], temp_path, od);
    for (py::handle key : od) {
        obj slot = pn::steal(PyObject_GetItem(od.ptr(), key.ptr()));
        for (py::handle it : slot) items.attr(PN_STR("append"))(it);
    }
    return borrow(items.ptr());
}

// ------------------------------------------------------------------------------------------------
// Diff construction.

obj diff_init(pn::Call &c) {
    py::handle self = c.self(), obj1 = c["obj1"], obj2 = c["obj2"], mode = c["mode"], exclude = c["exclude"];
    obj cls2 = obj2.attr(PN_STR("__class__"));
    if (!isinst(obj1, cls2)) {
        pn::raise(PyExc_TypeError, "Both object are not of the same type, cannot be compared\n " +
                                       to_str(py::handle((PyObject *)Py_TYPE(obj1.ptr()))) + "\n" +
                                       to_str(py::handle((PyObject *)Py_TYPE(obj2.ptr()))));
    }
    obj allowed = self.attr(PN_STR("allowed_mode"));
    if (!pn::contains(allowed, mode)) {
        obj gm = pn::steal(PyObject_Format(mode.ptr(), nullptr));
        pn::raise(PyExc_ValueError,
                  "'" + to_str(gm) + "' is not part of the available mode " + to_str(allowed));
    }
    set(self, PN_STR("mode"), mode.ptr() == Py_None ? py::handle(PN_STR("")) : mode);
    set(self, PN_STR("obj1"), obj1);
    set(self, PN_STR("obj2"), obj2);
    set(self, PN_STR("verbose"), c["verbose"]);
    set(self, PN_STR("list_order"), c["list_order"]);
    set(self, PN_STR("config"), py::bool_(isinst(obj1, G["Config"])));
    obj excl = G["ExcludeList"]();
    excl.attr(PN_STR("append"))(PN_STR("_parent"));
    excl.attr(PN_STR("append"))(PN_STR("parent"));
    obj callables = pn::steal(PyList_New(0));
    set(self, PN_STR("exclude"), excl);
    set(self, PN_STR("_callables"), callables);
    if (pn::truthy(exclude)) {
        obj given = borrow(exclude.ptr());
        if (!is_list(given)) {
            obj one = pn::steal(PyList_New(1));
            PyList_SET_ITEM(one.ptr(), 0, given.release().ptr());
            given = one;
        }
        obj re = G["re"];
        for (py::handle ex : obj(pn::steal(PySequence_List(given.ptr())))) {
            if (PyCallable_Check(ex.ptr())) {
                PyList_Append(callables.ptr(), ex.ptr());
                excl.attr(PN_STR("append"))(ex);
                continue;
            }
            if (pn::truthy(ex.attr(PN_STR("startswith"))(PN_STR("(")))) {
                obj compiled;
                try {
                    compiled = re.attr(PN_STR("compile"))(ex);
                } catch (py::error_already_set &e) {
                    if (!pn::is_exception(e)) throw;
                    pn::raise_from(PyExc_ValueError, "'" + to_str(ex) + "' is not a valid regex expression",
                                   e.value());
                }
                excl.attr(PN_STR("append"))(compiled);
            } else {
                excl.attr(PN_STR("append"))(ex);
            }
        }
    }
    return py::none();
}

const char *DIFF_DOC =
    "Class to compare objects together.\n"
    "\n"
    "    At the moment supports Dict, Config object and Conf Features Output is very\n"
    "    similar to Linux diff\n"
    "\n"
    "    Args:\n"
    "        obj1 (`dict/Config object/Conf Feature`): First object to compare\n"
    "        obj2 (`dict/Config object/Conf Feature`): Second object to compare\n"
    "        mode (`str`): Type of diff desired ? Choice are : add, remove, modified\n"
    "                      or None for all together. (Defaults to None)\n"
    "        exclude (`list`): List of item to ignore. Supports Regex. Regex\n"
    "                          must begins with ( )\n"
    "\n"
    "    Returns:\n"
    "            Diff object\n"
    "\n"
    "    Examples:\n"
    "        Diff between two dicts\n"
    "\n"
    "        >>> a = {'a':5, 'b':7, 'c':{'ca':8, 'cb':9}}\n"
    "        >>> b = {'a':5, 'f':7, 'c':{'ca':8, 'cb':9}}\n"
    "\n"
    "        >>> dd = Diff(a,b)\n"
    "        >>> dd.findDiff()\n"
    "        >>> str(dd)\n"
    "        '+f: 7\n"
    "-b: 7'\n"
    "    ";

const char *GET_KEYS_DOC =
    "Find the keys to compare\n"
    "\n"
    "        Objects: keys of the instance dictionary (__dict__)\n"
    "        Dictionaries: keys()\n"
    "        Config objects: config.keys()\n"
    "        ";

// The list methods read their receiver as a list: anything else is refused as a method of the
// list type refuses it.
py::handle list_self(pn::Call &c, const char *method) {
    py::handle self = c.self();
    if (!PyList_Check(self.ptr()))
        pn::raise(PyExc_TypeError, std::string("descriptor '") + method +
                                       "' for 'list' objects doesn't apply to a '" + pn::type_name(self) +
                                       "' object");
    return self;
}

void register_all(py::module_ m) {
    py::tuple list_base = py::make_tuple(py::handle((PyObject *)&PyList_Type));

    {
        pn::ClassBuilder b(m, "DiffList", list_base);
        b.doc("List with a modified __str__ to print each item of the diff");
        b.def("__str__", "(self)", [](pn::Call &c) -> obj {
            pn::GCPause pause;
            return from_utf8(list_text(list_self(c, "__str__")));
        });
        b.def("diff_string", "(self, diff_type)", [](pn::Call &c) -> obj {
            return list_diff_string(list_self(c, "diff_string"), c["diff_type"]);
        });
        H_DiffList.set(b.finish());
    }
    {
        pn::ClassBuilder b(m, "ExcludeList", list_base);
        b.doc("List with a regexp capable __contains__");
        b.def("__contains__", "(self, item)", [](pn::Call &c) -> obj {
            return py::bool_(exclude_contains(list_self(c, "__contains__"), c["item"], pattern_type()));
        });
        H_ExcludeList.set(b.finish());
    }
    {
        pn::ClassBuilder b(m, "Diff");
        b.doc(DIFF_DOC);
        b.attr("allowed_mode", py::list(py::make_tuple("add", "remove", "modified", py::none())));
        b.def("__init__", "(self, obj1, obj2, mode=None, exclude=None, verbose=False, list_order=False)",
              diff_init, "Accepts two objects to compare");
        b.def(
            "findDiff", "(self)",
            [](pn::Call &c) -> obj {
                py::handle self = c.self();
                obj diffs = self.attr(PN_STR("_findDiff_obj"))(py::arg("obj1") = self.attr("obj2"),
                                                               py::arg("obj2") = self.attr("obj1"),
                                                               py::arg("path") = "");
                set(self, PN_STR("diffs"), diffs);
                return py::none();
            },
            "Figure out the difference");
        b.def(
            "_findDiff_obj", "(self, obj1, obj2, path='', iterable_parent=False, list_order=False)",
            [](pn::Call &c) -> obj {
                Walk w(c.self());
                pn::GCPause pause;
                return w.level(c["obj1"], c["obj2"], c["path"], pn::truthy(c["iterable_parent"]));
            },
            "Recursive function to figure out the diff between two objects");
        b.def("__str__", "(self)", [](pn::Call &c) -> obj {
            return pn::steal(PyObject_Str(c.self().attr(PN_STR("diffs")).ptr()));
        });
        b.def("diff_string", "(self, diff_type)", [](pn::Call &c) -> obj {
            obj diffs = pn::getattr_opt(c.self(), PN_STR("diffs"));
            if (!diffs) return borrow(PN_STR(""));
            return diffs.attr(PN_STR("diff_string"))(c["diff_type"]);
        });
        b.def("_diff_of_lists_with_list_indices_move", "(self, obj1_item, obj2_item, items, temp_path)",
              [](pn::Call &c) -> obj {
                  return lists_move(c.self(), c["obj1_item"], c["obj2_item"], c["items"], c["temp_path"]);
              });
        b.def("_diff_of_two_lists", "(self, list1, list2, items, func, path, order_dict)",
              [](pn::Call &c) -> obj {
                  return diff_of_two_lists(c.self(), c["list1"], c["list2"], c["func"], c["path"],
                                           c["order_dict"]);
              });
        b.def("_index_collector", "(self, value, list_to_check)",
              [](pn::Call &c) -> obj { return index_collector(c["value"], c["list_to_check"]); });
        b.def("_get_path", "(self, obj, path, key)",
              [](pn::Call &c) -> obj { return get_path(kinds(), c["obj"], c["path"], c["key"]); });
        b.def(
            "_convert", "(self, obj, var)", [](pn::Call &c) -> obj { return convert(c["obj"], c["var"]); },
            "Convert managed attribute name to name expected by the user");
        b.def(
            "_find_parent_class", "(self, obj)",
            [](pn::Call &c) -> obj { return find_parent_class(c["obj"]); },
            "Find the top level parent class; useful for Conf object ");
        b.def(
            "_get_keys", "(self, obj)", [](pn::Call &c) -> obj { return get_keys(kinds(), c["obj"]); },
            GET_KEYS_DOC);
        b.def(
            "_get_attr", "(self, obj, name)",
            [](pn::Call &c) -> obj { return get_attr(kinds(), c["obj"], c["name"]); },
            "Retrieve value of an attribute name for an object");
        b.def(
            "_is_recursive", "(self, obj1, obj2)",
            [](pn::Call &c) -> obj { return py::bool_(is_recursive(kinds(), c["obj1"], c["obj2"])); },
            "Is obj1 and obj2 objects that we need to dig further in?");
        obj cls = b.finish();
        H_Diff.set(cls);
        F_get_keys.set(borrow(_PyType_Lookup((PyTypeObject *)cls.ptr(), PN_STR("_get_keys").ptr())));
        F_get_attr.set(borrow(_PyType_Lookup((PyTypeObject *)cls.ptr(), PN_STR("_get_attr").ptr())));
        F_convert.set(borrow(_PyType_Lookup((PyTypeObject *)cls.ptr(), PN_STR("_convert").ptr())));
        F_is_recursive.set(borrow(_PyType_Lookup((PyTypeObject *)cls.ptr(), PN_STR("_is_recursive").ptr())));
        F_get_path.set(borrow(_PyType_Lookup((PyTypeObject *)cls.ptr(), PN_STR("_get_path").ptr())));
        F_findDiff_obj.set(borrow(_PyType_Lookup((PyTypeObject *)cls.ptr(), PN_STR("_findDiff_obj").ptr())));
    }
    {
        pn::ClassBuilder b(m, "BaseItem");
        b.doc("Parent for Add/Remove for dictionary comparison ");
        b.def("__init__", "(self, value, path, item, config, exclude=None)", [](pn::Call &c) -> obj {
            base_item_init(c.self(), c["value"], c["path"], c["item"], c["config"], c["exclude"]);
            return py::none();
        });
        b.def("__str__", "(self)", [](pn::Call &c) -> obj { return from_utf8(item_text(c.self(), true)); });
        b.def("diff_string", "(self)",
              [](pn::Call &c) -> obj { return from_utf8(item_text(c.self(), false)); });
        H_BaseItem.set(b.finish());
    }
    struct Sub {
        const char *name;
        const char *sign;
        pn::Holder *h;
    } subs[] = {
        {"UnchangedItem", " ", &H_Unchanged}, {"AddedItem", "+", &H_Added}, {"RemovedItem", "-", &H_Removed}};
    for (auto &s : subs) {
        pn::ClassBuilder b(m, s.name, py::make_tuple(H_BaseItem.obj()));
        std::string sign = s.sign;
        b.def("__init__", "(self, *args, **kwargs)", [sign](pn::Call &c) -> obj {
            set(c.self(), PN_STR("sign"), py::str(sign));
            H_BaseItem.obj().attr(PN_STR("__init__"))(c.self(), *c.args(), **c.kwargs());
            return py::none();
        });
        s.h->set(b.finish());
    }
    {
        pn::ClassBuilder b(m, "ModifiedItem");
        b.doc("Diff Add/Remove/Diff objects together");
        b.def("__init__", "(self, items, exclude=None, config=False, keep_order=False)",
              [](pn::Call &c) -> obj {
                  modified_init(c.self(), c["items"], c["exclude"], c["config"], c["keep_order"]);
                  return py::none();
              });
        b.def("__str__", "(self)", [](pn::Call &c) -> obj { return from_utf8(group_text(c.self())); });
        H_Modified.set(b.finish());
    }
    pn::def_function(
        m, "expand", "(d, indent, sign='', colon=True)",
        [](pn::Call &c) -> obj {
            long indent = PyLong_AsLong(c["indent"].ptr());
            if (indent == -1 && PyErr_Occurred()) throw py::error_already_set();
            std::string out;
            expand_into(out, c["d"], indent, to_str(c["sign"]), pn::truthy(c["colon"]));
            return from_utf8(out);
        },
        " expand datastructure into line by line diff type representation\n"
        "    by recursively going through values - Adding indexes for list/tuples");
}

}  // namespace

PN_MODULE(diff, m) {
    G.bind(m);
    H_EmptyTuple.set(py::tuple());
    py::object re = py::module_::import("re");
    m.attr(PN_STR("re")) = re;
    py::object pattern = pn::getattr_opt(re, "_pattern_type");
    if (!pattern) pattern = re.attr(PN_STR("Pattern"));
    m.attr(PN_STR("Pattern")) = pattern;
    m.attr(PN_STR("_pelorin_Base")) = py::module_::import("pelorin.base").attr(PN_STR("Base"));
    m.attr(PN_STR("FeatureBase")) = py::module_::import("pelorin.conf.base.base").attr(PN_STR("FeatureBase"));
    {
        py::object attributes = py::module_::import("pelorin.conf.base.attributes");
        m.attr(PN_STR("SubAttributesDict")) = attributes.attr(PN_STR("SubAttributesDict"));
        m.attr(PN_STR("SubAttributes")) = attributes.attr(PN_STR("SubAttributes"));
    }
    m.attr(PN_STR("Config")) = py::module_::import("pelorin.utils.config").attr(PN_STR("Config"));
    m.attr(PN_STR("OrderedDict")) = py::module_::import("collections").attr(PN_STR("OrderedDict"));
    register_all(m);
}
