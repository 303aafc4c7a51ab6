// pelorin.utils.sift: membership and key-value filters. contains, not_contains,
// contains_key_value and not_contains_key_value, with their row tests and escaping.
#include "sift.hpp"

namespace pelorin::utils::sift {

namespace {

// ---------------------------------------------------------------------------------------------
// Matching one value against path elements.

struct Matcher {
    Env &env;
    py::object value;
    bool regex;
    py::object fullmatch;  // compiled lazily, at first use
    bool str_fast = false;

    Matcher(Env &e, py::handle v, bool rx) : env(e), value(borrow(v.ptr())), regex(rx) {
        // A text never equals a number or one of our markers; skip those comparisons.
        str_fast = PyUnicode_CheckExact(v.ptr()) && env.plain_markers();
    }

    bool equals(PyObject *el) {
        if (str_fast) return text_eq(el, value.ptr(), env.marker_t);
        return pn::equal(el, value);
    }

    bool regex_match(PyObject *el) {
        if (!fullmatch) {
            py::object pattern = G["re"].attr("compile")(pn::text_of(value));
            fullmatch = pattern.attr("fullmatch");
        }
        py::object m = fullmatch(pn::text_of(el));
        return !m.is_none();
    }

    // An element matches: by full regular-expression match of its text (markers never), or by
    // equality (markers too).
    bool element(PyObject *el) {
        if (regex && !env.is_marker(el)) return regex_match(el);
        return equals(el);
    }
};

// ---------------------------------------------------------------------------------------------
// Row tests.

// The list test; `at_key(k)` tells whether the list held by the element at k may be compared,
// `sub(k)` gives that list (the row's `_subdict` at k).
template <class Path, class AtKey, class Sub>
bool list_test(Env &env, Sub &&sub, py::handle value, const Path &fp, bool regex, bool contains,
               AtKey &&at_key) {
    if (regex) return false;
    for (Py_ssize_t pos = 0; pos < fp.size(); ++pos) {
        PyObject *el = fp[pos];
        if (!env.is_marker(el)) continue;
        // The list is held by the element right before this list position.
        Py_ssize_t k = pos - 1;
        if (k < 0) continue;
        if (env.is_marker(fp[k])) continue;
        if (!at_key(k)) continue;
        if (pn::equal(value, sub(k))) return contains;
    }
    return !contains;
}

template <class Path>
bool regex_test(Matcher &m, const Path &fp, bool contains) {
    bool matched = false;
    for (Py_ssize_t i = 0; i < fp.size() && !matched; ++i) {
        PyObject *el = fp[i];
        if (m.env.is_marker(el)) continue;
        matched = m.regex_match(el);
    }
    return matched == contains;
}

// The row test of contains: `_contains(value, item, _contains, regex)`.
bool row_test(Env &env, LazyTree &tree, Matcher &m, const FullPath &fp, bool contains) {
    if (is_seq_value(m.value))
        return list_test(
            env, [&](Py_ssize_t k) { return tree.subdict(fp.path, k); }, m.value, fp, m.regex, contains,
            [](Py_ssize_t) { return true; });
    if (m.regex) return regex_test(m, fp, contains);
    bool matched = false;
    for (Py_ssize_t i = 0; i < fp.size() && !matched; ++i) matched = m.equals(fp[i]);
    return matched == contains;
}

bool row_test(Env &env, LazyTree &tree, Matcher &m, const RowView &rv, bool contains) {
    return row_test(env, tree, m, FullPath{rv.path.ptr(), rv.value.ptr()}, contains);
}

// Positions of the elements of a full path that match `m` (each matching element contributes every
// position holding an element equal to it).
template <class Path>
std::vector<Py_ssize_t> matched_positions(Matcher &m, const Path &fp) {
    std::vector<Py_ssize_t> out;
    Py_ssize_t size = fp.size();
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *el = fp[i];
        if (!m.element(el)) continue;
        for (Py_ssize_t j = 0; j < size; ++j)
            if (fp[j] == el || pn::equal(fp[j], el)) out.push_back(j);
    }
    return out;
}

// Which positions of a full path hold an element equal to (or the same object as) an element that
// matches `m`: the positions `_item_matched_full_path` lists, as flags. Elements of plain kinds
// (texts, numbers, None, markers compared by identity) are compared among themselves through
// classes of equal elements, so a long path costs no more than a short one per element; every
// comparison that involves another kind of element is made as the listing makes it, in its order.
// `flags` is the caller's, reused from row to row.
template <class Path>
void matched_flags(Matcher &m, const Path &fp, std::vector<char> &flags) {
    Py_ssize_t size = fp.size();
    flags.assign(static_cast<size_t>(size), 0);
    auto same = [&](PyObject *a, PyObject *b) { return a == b || pn::equal(a, b); };
    if (size <= 16) {
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *el = fp[i];
            if (!m.element(el)) continue;
            for (Py_ssize_t j = 0; j < size; ++j)
                if (same(fp[j], el)) flags[j] = 1;
        }
        return;
    }
    PyTypeObject *marker_t =
        m.env.marker_t && m.env.plain_markers() && m.env.marker_t->tp_hash == PyBaseObject_Type.tp_hash
            ? m.env.marker_t
            : nullptr;
    // The class of each plain element (-1: another kind), equal elements sharing one.
    std::vector<long> cls(static_cast<size_t>(size), -1);
    std::vector<PyObject *> firsts;  // an element of each class
    std::vector<Py_ssize_t> others;  // positions of elements of other kinds
    HashIndex index;
    for (Py_ssize_t j = 0; j < size; ++j) {
        PyObject *el = fp[j];
        Kind k = kind_of(el, marker_t);
        if (k == K_EMPTY || k == K_OTHER) {
            others.push_back(j);
            continue;
        }
        Py_hash_t h = hash_of(el);
        if (h == -1) fail();
        long found = -1;
        index.any(static_cast<size_t>(h), [&](size_t at) {
            if (!same(firsts[at], el)) return false;
            found = static_cast<long>(at);
            return true;
        });
        if (found < 0) {
            found = static_cast<long>(firsts.size());
            firsts.push_back(el);
            index.insert(static_cast<size_t>(h), firsts.size() - 1);
        }
        cls[j] = found;
    }
    std::vector<char> class_matched(firsts.size(), 0);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *el = fp[i];
        if (!m.element(el)) continue;
        if (cls[i] >= 0) {
            class_matched[cls[i]] = 1;
            for (Py_ssize_t j : others)
                if (same(fp[j], el)) flags[j] = 1;
        } else {
            for (Py_ssize_t j = 0; j < size; ++j)
                if (same(fp[j], el)) flags[j] = 1;
        }
    }
    for (Py_ssize_t j = 0; j < size; ++j)
        if (cls[j] >= 0 && class_matched[cls[j]]) flags[j] = 1;
}

// contains_key_value's decision for one row: whether the value matches at a position p of the full
// path for which flags[p - shift] is set (shift 1: right after a key). `scratch` is reused.
template <class Path>
bool key_value_decision(Matcher &vm, const Path &fp, const std::vector<char> &flags, size_t shift,
                        bool contains, std::vector<char> &scratch) {
    matched_flags(vm, fp, scratch);
    bool found = false;
    for (size_t p = shift; p < scratch.size() && p - shift < flags.size() && !found; ++p)
        found = flags[p - shift] && scratch[p];
    return found == contains;
}

py::object positions_list(const std::vector<Py_ssize_t> &v) {
    py::list out;
    for (Py_ssize_t p : v) out.append(py_int(p));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Escaping.

py::object escape_chars(py::handle user_input, py::handle special) {
    py::object current = borrow(user_input.ptr());
    py::object it = steal(PyObject_GetIter(special.ptr()));
    py::object backslash = py::str("\\");
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object entry = steal(raw);
        py::object replace = pn::getattr_opt(current, PN_STR("replace"));
        if (!replace) {
            // The platform's own report of the missing operation, as the underlying text.
            try {
                py::object missing = current.attr("replace");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_AttributeError)) throw;
                pn::raise_with_context(
                    PyExc_AttributeError,
                    pn::concat_str(
                        {"Special characters cannot be skipped when the input is not a string. ", e.value()}),
                    e.value());
            }
        }
        py::object escaped = steal(PyNumber_Add(backslash.ptr(), entry.ptr()));
        current = replace(entry, escaped);
    }
    if (PyErr_Occurred()) fail();
    return current;
}

// contains without patterns, on compact rows of plain kinds: a node's verdict is worked out once
// for all the rows under it.
void compact_contains(const Source &src, PyObject *value, Kind qk, bool contains, Result &out) {
    if (!src.snap) return;
    Snapshot &s = *src.snap;
    // A text is compared only with texts of its length (known without reading the other text).
    uint16_t qlen = qk == K_STR ? Snapshot::len_tag(value) : 0;
    auto equal = [&](PyObject *el, Kind kind, uint16_t len) {
        if (qk == K_STR) return kind == K_STR && len == qlen && (el == value || str_eq(el, value));
        return plain_eq(el, kind, value, qk);
    };
    std::vector<uint8_t> memo(s.nodes.size(), 0);  // 0 not yet known, 1 does not hold it, 2 holds it
    memo[0] = 1;
    if (src.count * 2 >= s.nodes.size()) {
        // Most nodes will be asked about: all of them, in one pass (a parent comes before its
        // children).
        for (size_t nd = 1; nd < s.nodes.size(); ++nd) {
            const Snapshot::Node &node = s.nodes[nd];
            memo[nd] = memo[node.parent] == 2 || equal(node.key, node.kind, node.len) ? 2 : 1;
        }
    }
    std::vector<uint32_t> chain;
    auto node_holds = [&](uint32_t nd) -> bool {
        if (memo[nd]) return memo[nd] == 2;
        chain.clear();
        while (!memo[nd]) {
            chain.push_back(nd);
            nd = s.nodes[nd].parent;
        }
        bool yes = memo[nd] == 2;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const Snapshot::Node &node = s.nodes[*it];
            if (!yes) yes = equal(node.key, node.kind, node.len);
            memo[*it] = yes ? 2 : 1;
        }
        return yes;
    };
    // Keys of leaves repeat from row to row: verdicts are remembered by key object (the
    // snapshot holds the keys, so an object seen here is not replaced by another meanwhile).
    constexpr unsigned kSlots = 64;
    PyObject *seen_key[kSlots] = {};
    bool seen_verdict[kSlots] = {};
    auto key_holds = [&](const Snapshot::Leaf &lf) -> bool {
        unsigned slot = static_cast<unsigned>(reinterpret_cast<uintptr_t>(lf.key) >> 4) & (kSlots - 1);
        if (seen_key[slot] == lf.key) return seen_verdict[slot];
        bool yes = lf.kkind == K_STR ? equal(lf.key, K_STR, Snapshot::len_tag(lf.key))
                                     : plain_eq(lf.key, lf.kkind, value, qk);
        seen_key[slot] = lf.key;
        seen_verdict[slot] = yes;
        return yes;
    };
    for (size_t i = 0; i < src.count; ++i) {
        uint32_t leaf = src.at(i);
        const Snapshot::Leaf &lf = s.leaves[leaf];
        bool holds = node_holds(lf.node) || key_holds(lf) || equal(lf.value, lf.vkind, lf.vlen);
        if (holds == contains) out.leaf(leaf);
    }
}

// The level step of contains without patterns, on compact rows of plain kinds (rows are equal
// only when they are the same leaf). Same rows, same order as the step on row objects.
void compact_level(const Source &src, const std::vector<uint32_t> &firsts, Py_ssize_t lv, bool contains,
                   Result &out) {
    Snapshot &s = *src.snap;
    // The level element of each first row, each distinct one once, in order.
    struct Level {
        PyObject *el;
        Kind kind;
    };
    std::vector<Level> levels;
    std::unordered_set<PyObject *> seen_ids;
    py::set seen_text, seen_tag;
    for (uint32_t leaf : firsts) {
        const Snapshot::Leaf &lf = s.leaves[leaf];
        Py_ssize_t size = static_cast<Py_ssize_t>(s.nodes[lf.node].depth) + 1;
        Py_ssize_t stop = lv >= 0 ? std::min(lv, size) : std::max<Py_ssize_t>(size + lv, 0);
        Py_ssize_t at = stop > 0 ? stop - 1 : size - 1;
        PyObject *el;
        Kind kind;
        if (at == size - 1) {
            el = lf.key;
            kind = lf.kkind;
        } else {
            const Snapshot::Node &nd = s.nodes[s.ancestor(leaf, static_cast<uint32_t>(at))];
            el = nd.key;
            kind = nd.kind;
        }
        if (!seen_ids.insert(el).second) continue;
        py::object tag = kind == K_STR
                             ? borrow(el)
                             : steal(PyTuple_Pack(2, reinterpret_cast<PyObject *>(Py_TYPE(el)), el));
        py::set &seen = kind == K_STR ? seen_text : seen_tag;
        int r = PySet_Contains(seen.ptr(), tag.ptr());
        if (r < 0) fail();
        if (r) continue;
        if (PySet_Add(seen.ptr(), tag.ptr()) < 0) fail();
        levels.push_back({el, kind});
    }
    if (levels.empty()) return;

    // Each level element (equal ones share one) and the candidates that hold it.
    py::dict ids;
    HashIndex level_hashes;
    for (size_t k = 0; k < levels.size(); ++k) {
        if (PyDict_SetItem(ids.ptr(), levels[k].el, py_int(static_cast<Py_ssize_t>(k)).ptr()) < 0) fail();
        Py_hash_t h = hash_of(levels[k].el);
        if (h == -1) fail();
        level_hashes.insert(static_cast<size_t>(h), 0);
    }
    auto lookup = [&](PyObject *el, Kind kind) -> long {
        if (kind == K_EMPTY) return -1;  // an empty container never equals a path element
        Py_hash_t h = hash_of(el);
        if (h == -1) fail();
        if (!level_hashes.any(static_cast<size_t>(h), [](size_t) { return true; })) return -1;
        PyObject *id = PyDict_GetItemWithError(ids.ptr(), el);
        if (!id) {
            if (PyErr_Occurred()) fail();
            return -1;
        }
        return PyLong_AsLong(id);
    };
    std::vector<long> node_id(s.nodes.size(), -2);  // -2 not yet looked up, -1 none
    node_id[0] = -1;
    const std::vector<uint32_t> *cands_p = &firsts;
    std::vector<uint32_t> all;
    if (contains) {
        all.reserve(src.count);
        for (size_t i = 0; i < src.count; ++i) all.push_back(src.at(i));
        cands_p = &all;
    }
    const std::vector<uint32_t> &cands = *cands_p;
    std::vector<long> row_ids;       // the ids each candidate holds, candidate after candidate
    std::vector<size_t> row_starts;  // where each candidate's ids begin in row_ids
    row_starts.reserve(cands.size() + 1);
    for (uint32_t leaf : cands) {
        row_starts.push_back(row_ids.size());
        const Snapshot::Leaf &lf = s.leaves[leaf];
        size_t begin = row_ids.size();
        auto add = [&](long id) {
            if (id < 0) return;
            for (size_t j = begin; j < row_ids.size(); ++j)
                if (row_ids[j] == id) return;
            row_ids.push_back(id);
        };
        for (uint32_t nd = lf.node; nd != 0; nd = s.nodes[nd].parent) {
            if (node_id[nd] == -2) node_id[nd] = lookup(s.nodes[nd].key, s.nodes[nd].kind);
            add(node_id[nd]);
        }
        add(lookup(lf.key, lf.kkind));
        add(lookup(lf.value, lf.vkind));
    }
    row_starts.push_back(row_ids.size());

    std::vector<uint8_t> kept(s.leaves.size(), 0);
    auto keep = [&](uint32_t leaf) {
        if (kept[leaf]) return;
        kept[leaf] = 1;
        out.leaf(leaf);
    };
    std::vector<std::vector<size_t>> buckets;
    if (contains) {
        buckets.resize(levels.size());
        for (size_t p = 0; p < cands.size(); ++p)
            for (size_t j = row_starts[p]; j < row_starts[p + 1]; ++j) buckets[row_ids[j]].push_back(p);
    }
    for (const Level &lvl : levels) {
        long id = lookup(lvl.el, lvl.kind);
        if (contains) {
            if (id >= 0)
                for (size_t p : buckets[id]) keep(cands[p]);
            continue;
        }
        for (size_t p = 0; p < cands.size(); ++p) {
            bool holds = false;
            for (size_t j = row_starts[p]; j < row_starts[p + 1] && !holds; ++j) holds = row_ids[j] == id;
            if (!holds) keep(cands[p]);
        }
    }
}

py::object contains_impl(py::handle self, py::object value, py::handle regex_h, py::handle contains_h,
                         py::handle level, py::handle esc) {
    if (esc && truthy(esc)) value = escape_chars(value, esc);
    bool regex = truthy(regex_h), contains = truthy(contains_h);
    Env env;
    Source src = source_of(self);
    LazyTree tree(env, src);
    Result first(src);
    // The kind of the value looked for (K_OTHER: not one compared natively).
    Kind qk = kind_of(value.ptr(), src.snap ? src.snap->marker_t : nullptr);
    bool plain = fast_ok(src, env) && !regex && qk != K_OTHER && !is_seq_value(value);
    if (plain) {
        compact_contains(src, value.ptr(), qk, contains, first);
    } else {
        py::object store = src.rows();
        Matcher m(env, value, regex);
        each_full_path(store, [&](PyObject *row, const FullPath &fp) {
            if (row_test(env, tree, m, fp, contains)) first.append(row);
        });
    }
    if (!level || !truthy(level)) return first.finish();

    Result second(src);
    pn::GCPause pause;  // bookkeeping below makes containers, none of them cyclic

    if (plain && first.by_leaf && src.snap && PyLong_CheckExact(level.ptr())) {
        Py_ssize_t lv = PyLong_AsSsize_t(level.ptr());
        if (!(lv == -1 && PyErr_Occurred())) {
            compact_level(src, first.idx, lv, contains, second);
            return second.finish();
        }
        PyErr_Clear();
    }

    std::vector<py::object> firsts = first.row_objects();
    std::vector<py::object> candidates = contains ? rows_of(src.rows()) : firsts;
    // Full paths of the candidates, read in place for the framework's own rows (held by
    // `candidates`); other rows are taken apart once and kept in `taken`.
    std::vector<FullPath> cand_views;
    std::vector<RowView> taken;
    cand_views.reserve(candidates.size());
    {
        PyTypeObject *row_t = StandInRow ? reinterpret_cast<PyTypeObject *>(StandInRow.ptr()) : nullptr;
        for (auto &cnd : candidates) {
            PyObject *r = cnd.ptr();
            if (row_t && Py_TYPE(r) == row_t && PyTuple_GET_SIZE(r) == 2 &&
                PyTuple_CheckExact(PyTuple_GET_ITEM(r, 0))) {
                cand_views.push_back(FullPath{PyTuple_GET_ITEM(r, 0), PyTuple_GET_ITEM(r, 1)});
            } else {
                taken.push_back(row_parts(cnd));
                cand_views.push_back(FullPath{taken.back().path.ptr(), taken.back().value.ptr()});
            }
        }
    }

    // The level element of each row of the first result, in order. A repeated one adds nothing
    // new, so each is looked for once: with patterns an element acts through its text form,
    // otherwise through equality (elements of different kinds are kept apart).
    Py_ssize_t lv = 0;
    bool int_level = PyLong_CheckExact(level.ptr());
    if (int_level) {
        lv = PyLong_AsSsize_t(level.ptr());
        if (lv == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            int_level = false;
        }
    }
    py::object cut;
    std::vector<py::object> levels;
    std::unordered_set<PyObject *> seen_ids;  // level elements already taken (held by the rows)
    py::set seen;
    for (auto &r : firsts) {
        RowView rv = row_parts(r);
        PyObject *path = rv.path.ptr();
        Py_ssize_t size = PyTuple_GET_SIZE(path);
        py::object e;
        if (int_level) {
            // path[:level], then its last element, or the path's last when the cut is empty.
            Py_ssize_t stop = lv >= 0 ? std::min(lv, size) : std::max<Py_ssize_t>(size + lv, 0);
            Py_ssize_t at = stop > 0 ? stop - 1 : size - 1;
            if (at < 0) pn::raise(PyExc_IndexError, "tuple index out of range");
            e = borrow(PyTuple_GET_ITEM(path, at));
        } else {
            if (!cut) cut = steal(PySlice_New(nullptr, level.ptr(), nullptr));
            py::object sub = steal(PyObject_GetItem(path, cut.ptr()));
            Py_ssize_t slen = PyObject_Length(sub.ptr());
            if (slen < 0) fail();
            e = slen ? steal(PySequence_GetItem(sub.ptr(), slen - 1))
                     : steal(PySequence_GetItem(path, size - 1));
        }
        if (seen_ids.count(e.ptr())) continue;
        py::object tag =
            regex ? pn::text_of(e)
                  : steal(PyTuple_Pack(2, reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr()));
        if (PyObject_Hash(tag.ptr()) != -1) {
            int r = PySet_Contains(seen.ptr(), tag.ptr());
            if (r < 0) fail();
            if (r) continue;
            if (PySet_Add(seen.ptr(), tag.ptr()) < 0) fail();
        } else {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
            PyErr_Clear();
        }
        seen_ids.insert(e.ptr());
        levels.push_back(e);
    }

    // Rows kept so far: a candidate is appended once, and never when an equal row was kept.
    std::vector<char> kept_flags(candidates.size(), 0);
    HashIndex kept_index;               // hash of a kept row's path -> candidate position
    std::vector<size_t> kept_unhashed;  // kept rows whose path cannot be hashed
    std::vector<size_t> kept_all;
    auto path_hash = [&](size_t i, size_t &h) -> bool {
        return prefix_hash(cand_views[i].path, PyTuple_GET_SIZE(cand_views[i].path), h);
    };
    auto keep = [&](size_t i) {
        if (kept_flags[i]) return;
        size_t h = 0;
        bool hashed = path_hash(i, h);
        auto equal_kept = [&](size_t j) { return pn::equal(candidates[j], candidates[i]); };
        if (hashed) {
            if (kept_index.any(h, equal_kept)) return;
        } else {
            for (size_t j : kept_all)
                if (equal_kept(j)) return;
        }
        for (size_t j : kept_unhashed)
            if (equal_kept(j)) return;
        kept_flags[i] = 1;
        second.append(candidates[i]);
        kept_all.push_back(i);
        if (hashed)
            kept_index.insert(h, i);
        else
            kept_unhashed.push_back(i);
    };

    // Plain equality with rows kept (the common case): find the candidates that hold each level
    // element in one pass over the candidates, instead of testing every candidate per element.
    bool indexed = !regex && contains && levels.size() > 1;
    py::dict ids;                              // level element -> its bucket
    std::vector<std::vector<size_t>> buckets;  // candidate positions holding the element, in order
    HashIndex level_hashes;                    // hashes of the level elements: a quick first test
    std::vector<size_t> slow;  // candidates with an element that cannot be hashed: tested one by one
    if (indexed) {
        for (auto &e : levels) {
            if (is_seq_value(e)) continue;
            Py_hash_t h = PyObject_Hash(e.ptr());
            if (h == -1) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
                PyErr_Clear();
                continue;
            }
            if (PyDict_SetItem(ids.ptr(), e.ptr(), py_int(static_cast<Py_ssize_t>(buckets.size())).ptr()) < 0)
                fail();
            buckets.emplace_back();
            level_hashes.insert(static_cast<size_t>(h), 0);
        }
        for (size_t i = 0; i < candidates.size(); ++i) {
            const FullPath &fp = cand_views[i];
            for (Py_ssize_t j = 0; j < fp.size(); ++j) {
                PyObject *el = fp[j];
                Py_hash_t h = hash_of(el);
                if (h == -1) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
                    PyErr_Clear();
                    slow.push_back(i);
                    break;
                }
                if (!level_hashes.any(static_cast<size_t>(h), [](size_t) { return true; })) continue;
                PyObject *id = PyDict_GetItemWithError(ids.ptr(), el);
                if (!id) {
                    if (PyErr_Occurred()) fail();
                    continue;
                }
                std::vector<size_t> &bucket = buckets[PyLong_AsSize_t(id)];
                if (bucket.empty() || bucket.back() != i) bucket.push_back(i);
            }
        }
    }

    for (auto &e : levels) {
        Matcher me(env, e, regex);
        PyObject *id = nullptr;
        if (indexed) {
            id = PyDict_GetItemWithError(ids.ptr(), e.ptr());
            if (!id && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
                PyErr_Clear();
            }
        }
        if (id) {
            std::vector<size_t> hits = buckets[PyLong_AsSize_t(id)];
            bool extra = false;
            for (size_t i : slow)
                if (row_test(env, tree, me, cand_views[i], contains)) {
                    hits.push_back(i);
                    extra = true;
                }
            if (extra) {
                std::sort(hits.begin(), hits.end());
                hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
            }
            for (size_t i : hits) keep(i);
            continue;
        }
        for (size_t i = 0; i < candidates.size(); ++i)
            if (!kept_flags[i] && row_test(env, tree, me, cand_views[i], contains)) keep(i);
    }
    return second.finish();
}

// not_contains(*args, **kwargs): contains(*args, _contains=False, **kwargs), and the same for
// not_contains_key_value.
py::object negated_call(pn::Call &c, const char *target) {
    py::dict kw = c.kwargs();
    if (pn::contains(kw, py::str("_contains")))
        pn::raise(PyExc_TypeError,
                  std::string("Sift.") + target + "() got multiple values for keyword argument '_contains'");
    py::dict call_kw = steal(PyDict_Copy(kw.ptr()));
    call_kw["_contains"] = py::bool_(false);
    py::object fn = c.self().attr(target);
    return pn::call(fn, c.args(), call_kw);
}

}  // namespace

py::object Sift_contains(pn::Call &c) {
    return contains_impl(c.self(), borrow(c["value"].ptr()), c["regex"], c["_contains"], c["level"],
                         c["escape_special_chars"]);
}

py::object Sift_contains_key_value(pn::Call &c) {
    py::object key = borrow(c["key"].ptr()), value = borrow(c["value"].ptr());
    py::handle esc_k = c["escape_special_chars_key"], esc_v = c["escape_special_chars_value"];
    if (truthy(esc_k)) key = escape_chars(key, esc_k);
    if (truthy(esc_v)) value = escape_chars(value, esc_v);
    bool key_regex = truthy(c["key_regex"]), value_regex = truthy(c["value_regex"]);
    bool contains = truthy(c["_contains"]);
    Env env;
    Source src = source_of(c.self());
    LazyTree tree(env, src);
    Matcher km(env, key, key_regex), vm(env, value, value_regex);
    bool seq = is_seq_value(value);
    Result result(src);
    // Whether a row, by its full path, is kept; `sub(k)` is its `_subdict` at k.
    std::vector<char> key_flags, scratch;  // reused from row to row
    auto kept = [&](const auto &fp, auto &&sub) {
        matched_flags(km, fp, key_flags);
        if (std::find(key_flags.begin(), key_flags.end(), 1) == key_flags.end()) return !contains;
        if (seq) {
            auto at_key = [&](Py_ssize_t k) { return key_flags[static_cast<size_t>(k)] != 0; };
            if (list_test(env, sub, value, fp, value_regex, contains, at_key)) return true;
        }
        return key_value_decision(vm, fp, key_flags, 1, contains, scratch);
    };
    if (src.compact) {
        // The rows are read in place (the snapshot holds every element while Python code runs).
        std::vector<PyObject *> items;
        for (size_t i = 0; src.snap && i < src.count; ++i) {
            uint32_t leaf = src.at(i);
            src.snap->path(leaf, items);
            Py_ssize_t size = static_cast<Py_ssize_t>(items.size());
            auto sub = [&](Py_ssize_t k) { return tree.subdict(items.data(), size, k); };
            if (kept(LeafPath{items.data(), size, src.snap->leaves[leaf].value}, sub)) result.leaf(leaf);
        }
        return result.finish();
    }
    each_full_path(src.rows(), [&](PyObject *row, const FullPath &fp) {
        if (kept(fp, [&](Py_ssize_t k) { return tree.subdict(fp.path, k); })) result.append(row);
    });
    return result.finish();
}

py::object Sift_not_contains(pn::Call &c) { return negated_call(c, "contains"); }

py::object Sift_not_contains_key_value(pn::Call &c) { return negated_call(c, "contains_key_value"); }

// ---------------------------------------------------------------------------------------------
// The row tests as methods.

py::object Sift_contains_row(pn::Call &c) {
    Env env;
    Source src = source_of(c.self());
    LazyTree tree(env, src);
    Matcher m(env, c["value"], truthy(c["regex"]));
    return py::bool_(row_test(env, tree, m, row_parts(c["item"]), truthy(c["_contains"])));
}

py::object Sift_item_in_full_path_regex(pn::Call &c) {
    Env env;
    Matcher m(env, c["value"], true);
    SeqPath fp(c["full_path"]);
    return py::bool_(regex_test(m, fp, truthy(c["_contains"])));
}

py::object Sift_contains_value_is_list(pn::Call &c) {
    Env env;
    Source src = source_of(c.self());
    LazyTree tree(env, src);
    RowView rv = row_parts(c["item"]);
    SeqPath fp(c["full_path"]);
    // key_indices, when true, names the positions whose lists may be compared.
    py::handle key_indices = c["key_indices"];
    bool restrict = truthy(key_indices);
    auto at_key = [&](Py_ssize_t k) {
        if (!restrict) return true;
        int in = PySequence_Contains(key_indices.ptr(), py_int(k).ptr());
        if (in < 0) fail();
        return in != 0;
    };
    auto sub = [&](Py_ssize_t k) { return tree.subdict(rv.path.ptr(), k); };
    return py::bool_(list_test(env, sub, c["value"], fp, truthy(c["regex"]), truthy(c["_contains"]), at_key));
}

py::object Sift_item_matched_full_path(pn::Call &c) {
    Env env;
    Matcher m(env, c["value"], truthy(c["_regex"]));
    SeqPath fp(c["full_path"]);
    return positions_list(matched_positions(m, fp));
}

py::object Sift_index_collector(pn::Call &c) {
    SeqPath fp(c["full_path"]);
    std::vector<Py_ssize_t> out;
    for (Py_ssize_t i = 0; i < fp.size(); ++i)
        if (pn::equal(fp[i], c["value"])) out.push_back(i);
    return positions_list(out);
}

py::object Sift_contains_key_value_row(pn::Call &c) {
    Env env;
    Matcher vm(env, c["value"], truthy(c["value_regex"]));
    SeqPath fp(c["full_path"]);
    std::vector<Py_ssize_t> keys;
    py::object it = steal(PyObject_GetIter(c["key_indices"].ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object k = steal(raw);
        Py_ssize_t v = PyLong_AsSsize_t(k.ptr());
        if (v == -1 && PyErr_Occurred()) fail();
        keys.push_back(v);
    }
    if (PyErr_Occurred()) fail();
    // A key position k asks for the value at position k + 1 of the full path.
    std::vector<char> wanted(static_cast<size_t>(fp.size()), 0);
    for (Py_ssize_t k : keys)
        if (k >= -1 && k + 1 < fp.size()) wanted[static_cast<size_t>(k + 1)] = 1;
    std::vector<char> scratch;
    return py::bool_(key_value_decision(vm, fp, wanted, 0, truthy(c["_contains"]), scratch));
}

py::object Sift_escape_special_chars(pn::Call &c) {
    return escape_chars(c["user_input"], c["special_char_list"]);
}

}  // namespace pelorin::utils::sift
