// Loading attributes by dotted name, and bracketed key paths.
#include <pelorin/native/prelude.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// ----------------------------------------------------------------------------------------------
// load_attribute

py::object load_from_module_path(py::handle attr_name) {
    std::vector<py::object> parts = pn::unpack(attr_name.attr("rsplit")(".", 1), 2);
    py::object mod_path = parts[0], name = parts[1];
    py::object mod = G["importlib"].attr("import_module")(mod_path);
    try {
        return mod.attr(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        pn::raise_from(PyExc_AttributeError, pn::concat_str({"Couldn't find '", name, "' in '", mod, "'"}),
                       e.value());
    }
}

py::object load_attribute(pn::Call &c) {
    py::handle pkg = c["pkg"], attr_name = c["attr_name"], device = c["device"];
    if (!pn::truthy(pkg)) return load_from_module_path(attr_name);

    py::object pkg_name = pkg.attr("split")(".")[py::int_(-1)];
    py::dict kw;
    kw["name"] = pkg;
    py::object obj = G["importlib"].attr("import_module")(**kw);

    py::list components;
    py::object marker = pn::getattr_opt(obj, "__abstract_pkg");
    if (marker && pn::truthy(marker)) {
        py::dict packages;
        packages[pkg_name] = obj;
        py::dict lkw;
        lkw["packages"] = packages;
        obj = G["Lookup"].attr("from_device")(device, **lkw);
        components.append(pkg_name);
    }
    // An empty attribute path names the package itself; any other path must resolve in full.
    py::object parts = attr_name.attr("split")(".");
    if (py::len(parts) != 1 || pn::truthy(parts[py::int_(0)]))
        for (py::handle part : parts) components.append(part);

    for (py::handle component : components) {
        try {
            obj = obj.attr(component);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            py::object err = e.value();
            if (e.matches(PyExc_LookupError) && pn::contains(py::str(err), py::str("abstraction package"))) {
                py::object who = pn::getattr_or(device, "name", device);
                pn::raise_with_context(
                    PyExc_LookupError,
                    pn::concat_str({"Could not find ", pkg, ".", attr_name, " for device ", who}), err);
            }
            if (e.matches(PyExc_AttributeError) || e.matches(PyExc_LookupError)) {
                pn::raise_from(PyExc_AttributeError,
                               pn::concat_str({"Couldn't find '", attr_name, "' in '", pkg, "': '", component,
                                               "' is missing"}),
                               err);
            }
            throw;
        }
    }
    return obj;
}

// ----------------------------------------------------------------------------------------------
// str_to_list
//
// The key-path syntax is two patterns, "\(.*?\)" (a parenthesised part) and
// "[\(\w\)]+\s+[\(\w)\)]+.*?]" (a bracketed key holding blanks), and the blank protection that
// replaces every occurrence of such a key in the path. Given to the host's regular-expression
// engine and str.replace, both cost time quadratic in the number of words: the second pattern
// rescans to the end of the line from every start it tries, and each protected key is searched
// for across the whole path. Here each is one pass over the text, with the same result, character
// for character: "\w" and "\s" in the host's Unicode sense, "." any character but a line feed.

using Text = std::u32string;
constexpr size_t NONE = static_cast<size_t>(-1);

bool is_space(char32_t ch) { return Py_UNICODE_ISSPACE(ch); }
bool in_run(char32_t ch) { return ch == U'(' || ch == U')' || ch == U'_' || Py_UNICODE_ISALNUM(ch); }

// The code points of a str, so that positions match the interpreter's string indices; and back.
Text code_points(py::handle text) {
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw py::error_already_set();
    Text out(static_cast<size_t>(n), U' ');
    static_assert(sizeof(char32_t) == sizeof(Py_UCS4));
    if (n && !PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4 *>(out.data()), n, 0))
        throw py::error_already_set();
    return out;
}

py::str to_str(const char32_t *w, size_t n) {
    PyObject *s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, w, static_cast<Py_ssize_t>(n));
    return pn::borrow<py::str>(pn::steal(s));
}

// For every position, the first `target` at or after it with no line feed before it, or NONE.
std::vector<size_t> next_on_line(const Text &t, char32_t target) {
    std::vector<size_t> next(t.size() + 1, NONE);
    for (size_t i = t.size(); i-- > 0;) {
        if (t[i] == target)
            next[i] = i;
        else if (t[i] != U'\n')
            next[i] = next[i + 1];
    }
    return next;
}

struct Span {
    size_t begin, end;  // [begin, end)
};

// Left-to-right, non-overlapping matches of "\(.*?\)".
std::vector<Span> parenthesised_parts(const Text &t) {
    std::vector<Span> out;
    std::vector<size_t> close = next_on_line(t, U')');
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != U'(') continue;
        size_t q = close[i + 1];
        if (q == NONE) continue;
        out.push_back({i, q + 1});
        i = q;
    }
    return out;
}

// Left-to-right, non-overlapping matches of "[\(\w\)]+\s+[\(\w)\)]+.*?]". A match needs a whole
// run of run characters, whitespace after it, a second run, and a "]" later on the same line;
// the engine's backtracking finds no other match, so a failed start fails for its whole run.
std::vector<Span> keys_with_blanks(const Text &t) {
    std::vector<Span> out;
    std::vector<size_t> bracket = next_on_line(t, U']');
    size_t n = t.size(), i = 0;
    while (i < n) {
        if (!in_run(t[i])) {
            ++i;
            continue;
        }
        size_t e1 = i;
        while (e1 < n && in_run(t[e1])) ++e1;
        if (e1 == n || !is_space(t[e1])) {
            i = e1;
            continue;
        }
        size_t w = e1;
        while (w < n && is_space(t[w])) ++w;
        if (w == n || !in_run(t[w])) {
            i = w;
            continue;
        }
        size_t e2 = w;
        while (e2 < n && in_run(t[e2])) ++e2;
        size_t r = bracket[e2];
        if (r == NONE) {
            i = w;  // the second run may still start a match of its own
            continue;
        }
        out.push_back({i, r + 1});
        i = r + 1;
    }
    return out;
}

// Counts of "~" in ranges of the working text, which only ever gains them.
class TildeCount {
public:
    explicit TildeCount(size_t n) : tree_(n + 1, 0) {}
    void add(size_t pos) {
        for (size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
    }
    size_t before(size_t pos) const {  // in [0, pos)
        size_t s = 0;
        for (size_t i = pos; i > 0; i -= i & (~i + 1)) s += tree_[i];
        return s;
    }
    size_t in(size_t begin, size_t end) const { return before(end) - before(begin); }

private:
    std::vector<uint32_t> tree_;
};

// Every occurrence of every pattern in a text, found in one pass (Aho-Corasick).
class Occurrences {
public:
    Occurrences() : parent_(1, 0), sym_(1, 0), depth_(1, 0), out_(1, -1) {}

    // Room for patterns of `chars` characters in all: the trie never rehashes while it grows.
    void reserve(size_t chars) {
        child_.reserve(chars);
        for (auto *v : {&parent_, &depth_}) v->reserve(chars + 1);
        sym_.reserve(chars + 1);
        out_.reserve(chars + 1);
    }

    int add(const Text &p) {
        auto [it, fresh] = ids_.emplace(p, static_cast<int>(lengths_.size()));
        if (!fresh) return it->second;
        lengths_.push_back(p.size());
        size_t node = 0;
        for (char32_t ch : p) {
            auto found = child_.find(edge(node, ch));
            if (found != child_.end()) {
                node = found->second;
                continue;
            }
            size_t made = out_.size();
            parent_.push_back(node);
            sym_.push_back(ch);
            depth_.push_back(depth_[node] + 1);
            out_.push_back(-1);
            child_.emplace(edge(node, ch), made);
            node = made;
        }
        out_[node] = it->second;
        return it->second;
    }

    // For each pattern id, the starts of its occurrences in `t`, in increasing order.
    std::vector<std::vector<size_t>> find(const Text &t) {
        std::vector<std::vector<size_t>> starts(lengths_.size());
        if (lengths_.empty()) return starts;
        link();
        size_t state = 0;
        for (size_t i = 0; i < t.size(); ++i) {
            state = next(state, t[i]);
            for (size_t u = out_[state] >= 0 ? state : dict_[state]; u != NONE; u = dict_[u]) {
                int id = out_[u];
                starts[static_cast<size_t>(id)].push_back(i + 1 - lengths_[static_cast<size_t>(id)]);
            }
        }
        return starts;
    }

private:
    static uint64_t edge(size_t node, char32_t ch) { return (static_cast<uint64_t>(node) << 21) | ch; }

    // The state after reading `ch` in `state`, falling back along the failure links.
    size_t next(size_t state, char32_t ch) const {
        while (true) {
            auto found = child_.find(edge(state, ch));
            if (found != child_.end()) return found->second;
            if (state == 0) return 0;
            state = fail_[state];
        }
    }

    // Failure and output links, nodes taken by increasing depth (a node's links need those of the
    // shallower nodes only).
    void link() {
        size_t nodes = out_.size(), deepest = 0;
        for (size_t d : depth_) deepest = std::max(deepest, d);
        std::vector<size_t> first(deepest + 2, 0), order(nodes);
        for (size_t d : depth_) ++first[d + 1];
        for (size_t d = 1; d < first.size(); ++d) first[d] += first[d - 1];
        for (size_t v = 0; v < nodes; ++v) order[first[depth_[v]]++] = v;
        fail_.assign(nodes, 0);
        dict_.assign(nodes, NONE);
        for (size_t v : order) {
            if (depth_[v] < 2) continue;  // the root and its children fall back to the root
            size_t target = next(fail_[parent_[v]], sym_[v]);
            fail_[v] = target;
            dict_[v] = out_[target] >= 0 ? target : dict_[target];
        }
    }

    std::unordered_map<Text, int> ids_;
    std::vector<size_t> lengths_;
    std::unordered_map<uint64_t, size_t> child_;
    std::vector<size_t> parent_;  // per node: the node it hangs from,
    std::vector<char32_t> sym_;   // the character that leads to it,
    std::vector<size_t> depth_;   // its depth,
    std::vector<int> out_;        // and the pattern ending there (-1: none)
    std::vector<size_t> fail_, dict_;
};

// Each key of `keys` (spans of `t`), in order, replaced everywhere in the working text by itself
// with its blanks made "~", as `working = working.replace(key, key.replace(" ", "~"))` would.
// The working text differs from `t` only where a blank became "~". A key without "~" of its own
// occurs in the working text exactly where it occurs in `t` with no "~" there yet, and once a
// "~" is there it never occurs there again: its places are found once, for all keys together,
// and dropped as they die. A key that holds "~" itself is looked for directly.
Text protect_blanks(const Text &t, const std::vector<Span> &keys) {
    Text w = t;
    TildeCount tildes(t.size());
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i] == U'~') tildes.add(i);

    std::vector<int> pattern(keys.size(), -1);
    Occurrences occ;
    size_t chars = 0;
    for (const Span &key : keys) chars += key.end - key.begin;
    occ.reserve(chars);
    for (size_t k = 0; k < keys.size(); ++k) {
        std::u32string_view key(t.data() + keys[k].begin, keys[k].end - 1 - keys[k].begin);
        if (key.find(U' ') == key.npos || key.find(U'~') != key.npos) continue;
        pattern[k] = occ.add(Text(key));
    }
    std::vector<std::vector<size_t>> places = occ.find(t);

    auto protect = [&](const std::u32string_view key, size_t at) {
        for (size_t o = 0; o < key.size(); ++o) {
            if (key[o] != U' ') continue;
            w[at + o] = U'~';
            tildes.add(at + o);
        }
    };
    for (size_t k = 0; k < keys.size(); ++k) {
        std::u32string_view key(t.data() + keys[k].begin, keys[k].end - 1 - keys[k].begin);
        size_t len = key.size();
        if (key.find(U' ') == key.npos) continue;  // replaced by itself
        if (pattern[k] < 0) {
            std::u32string_view text(w);
            size_t from = 0, at;
            while ((at = text.find(key, from)) != text.npos) {
                protect(key, at);
                from = at + len;
            }
            continue;
        }
        std::vector<size_t> &mine = places[static_cast<size_t>(pattern[k])];
        std::vector<size_t> kept;
        size_t free_from = 0;  // an occurrence starting before this overlaps the last one replaced
        for (size_t at : mine) {
            if (tildes.in(at, at + len) > 0) continue;  // gone for good
            if (at < free_from) {
                kept.push_back(at);
                continue;
            }
            protect(key, at);
            free_from = at + len;
        }
        mine.swap(kept);
    }
    return w;
}

py::object str_to_list(pn::Call &c) {
    py::handle string = c["string"];
    if (!PyUnicode_Check(string.ptr())) {
        // the host's own error for a pattern search on something that is not a text
        G["re"].attr("finditer")(R"(\(.*?\))", string);
        pn::raise(PyExc_TypeError,
                  "expected string or bytes-like object, got '" + pn::type_name(string) + "'");
    }
    Text original = code_points(string);

    // 1. Parenthesised parts are blanked out (positions kept) and put back in step 4.
    std::vector<Span> parts = parenthesised_parts(original);
    Text blanked = original;
    for (const Span &p : parts)
        for (size_t i = p.begin; i < p.end; ++i) blanked[i] = U' ';

    // 2. Bracketed keys holding blanks: their blanks become "~" wherever the key occurs.
    Text work = protect_blanks(blanked, keys_with_blanks(blanked));

    // 3. Brackets separate keys like blanks do.
    for (char32_t &ch : work)
        if (ch == U'[' || ch == U']') ch = U' ';

    // 4. Parenthesised parts go back where they were.
    for (const Span &p : parts)
        for (size_t i = p.begin; i < p.end; ++i) work[i] = original[i];

    // 5, 6. Split at whitespace; "~" is a blank again; integer-looking keys become integers.
    py::list keys;
    size_t n = work.size(), i = 0;
    while (i < n) {
        if (is_space(work[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < n && !is_space(work[end])) ++end;
        for (size_t j = i; j < end; ++j)
            if (work[j] == U'~') work[j] = U' ';
        py::str key = to_str(work.data() + i, end - i);
        PyObject *number = PyNumber_Long(key.ptr());
        if (number) {
            keys.append(pn::own(number));
        } else {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            keys.append(key);
        }
        i = end;
    }
    return G["deque"](keys);
}

// ----------------------------------------------------------------------------------------------
// structure_verifier

py::object structure_verifier(pn::Call &c) {
    py::object keys = G["str_to_list"](c["string"]);
    py::object compile = G["re"].attr("compile");
    for (py::handle key : keys) {
        if (PyLong_Check(key.ptr()) || !pn::truthy(key.attr("startswith")("("))) continue;
        try {
            compile(key);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            pn::raise_from(PyExc_ValueError, pn::concat_str({"'", key, "' is not a valid regex expression"}),
                           e.value());
        }
        if (key.equal(py::str("(.*)"))) continue;
        break;
    }
    return py::none();
}

}  // namespace

PN_MODULE(attrfetch, m) {
    G.bind(m);
    m.doc() = "Loading attributes by dotted name, and bracketed key paths.";
    m.attr("re") = py::module_::import("re");
    m.attr("importlib") = py::module_::import("importlib");
    m.attr("deque") = py::module_::import("collections").attr("deque");
    m.attr("Lookup") = py::module_::import("pelorin.abstract").attr("Lookup");
    pn::def_function(m, "load_attribute", "(pkg, attr_name, device=None)", load_attribute,
                     "The object reached by a dotted attribute path below a package; through the "
                     "device's abstraction lookup when the package is an abstraction package.");
    pn::def_function(m, "str_to_list", "(string)", str_to_list,
                     "The keys of a bracketed key path, in order, as a deque.");
    pn::def_function(m, "structure_verifier", "(string, data)", structure_verifier,
                     "Check that the regular-expression keys of a key path compile.");
}
