// pelorin.utils.sift: what a key holds across the rows. value_operator (a filter by integer
// comparison) and get_values (the values under a key or at a path position).
#include "sift.hpp"

namespace pelorin::utils::sift {

bool prefix_hash(PyObject *path, Py_ssize_t n, size_t &out) {
    size_t h = static_cast<size_t>(n) * 0x9E3779B97F4A7C15ull;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_hash_t e = hash_of(PyTuple_GET_ITEM(path, i));
        if (e == -1) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
            PyErr_Clear();
            return false;
        }
        h = (h ^ static_cast<size_t>(e)) * 0x100000001B3ull;
    }
    out = h;
    return true;
}

namespace {

// Prefixes of collected rows (get_values): a later row whose path begins with one of them is
// skipped. A prefix is kept as (the collected row's path, its length): nothing is built to record
// or test one.
struct Excluded {
    struct Entry {
        PyObject *path;  // a tuple, held; the prefix is its first n elements
        Py_ssize_t n;
    };
    // Memory kept between calls (no Python object stays in it), taken by one call at a time.
    struct Buffers {
        std::vector<Entry> all;
        HashIndex index;
        bool busy = false;
    };
    static Buffers &buffers() {
        static Buffers *b = new Buffers();  // never destroyed: memory only
        return *b;
    }

    std::vector<Entry> all;
    std::vector<Py_ssize_t> lengths;  // the distinct prefix lengths
    HashIndex by_hash;                // hash of a prefix -> its entries
    std::vector<size_t> unhashed;     // entries whose prefix cannot be hashed
    PyObject *last_path = nullptr;    // the most recent prefix (held in `all`)
    Py_ssize_t last_n = 0;
    bool borrowed = false;
    // The last prefix hashed by covers(), which add() then need not hash again.
    PyObject *hashed_path = nullptr;
    Py_ssize_t hashed_n = -1;
    size_t hashed = 0;

    Excluded() {
        Buffers &b = buffers();
        if (!b.busy) {
            b.busy = borrowed = true;
            all.swap(b.all);
            std::swap(by_hash, b.index);
            by_hash.restart();
        }
    }
    ~Excluded() {
        for (Entry &e : all) Py_DECREF(e.path);
        all.clear();
        if (borrowed) {
            Buffers &b = buffers();
            all.swap(b.all);
            std::swap(by_hash, b.index);
            b.busy = false;
        }
    }
    Excluded(const Excluded &) = delete;
    Excluded &operator=(const Excluded &) = delete;

    bool empty() const { return all.empty(); }

    // path[:n] == prefix[:n], element by element as tuple equality compares them.
    static bool same_prefix(PyObject *path, PyObject *prefix, Py_ssize_t n) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *a = PyTuple_GET_ITEM(path, i), *b = PyTuple_GET_ITEM(prefix, i);
            if (a == b) continue;
            int r = PyObject_RichCompareBool(a, b, Py_EQ);
            if (r < 0) fail();
            if (!r) return false;
        }
        return true;
    }

    void add(py::handle path, Py_ssize_t n) {
        size_t at = all.size();
        all.push_back({path.ptr(), n});
        Py_INCREF(path.ptr());
        last_path = path.ptr();
        last_n = n;
        if (std::find(lengths.begin(), lengths.end(), n) == lengths.end()) lengths.push_back(n);
        size_t h = hashed;
        bool known = path.ptr() == hashed_path && n == hashed_n;
        hashed_path = nullptr;
        if (known || prefix_hash(path.ptr(), n, h))
            by_hash.insert(h, at);
        else
            unhashed.push_back(at);
    }

    // Rows under one node usually follow each other and share its key objects: no Python code
    // runs in this test.
    bool under_last(PyObject *path) const {
        if (!last_path || last_n > PyTuple_GET_SIZE(path)) return false;
        for (Py_ssize_t i = 0; i < last_n; ++i)
            if (PyTuple_GET_ITEM(path, i) != PyTuple_GET_ITEM(last_path, i)) return false;
        return true;
    }

    bool covers(PyObject *path) {
        hashed_path = nullptr;
        if (under_last(path)) return true;
        Py_ssize_t size = PyTuple_GET_SIZE(path);
        bool compare_all = false;
        for (Py_ssize_t n : lengths) {
            if (n > size) continue;
            size_t h;
            if (!prefix_hash(path, n, h)) {
                compare_all = true;  // compared one by one below
                continue;
            }
            hashed_path = path;
            hashed_n = n;
            hashed = h;
            bool found = by_hash.any(h, [&](size_t at) {
                const Entry &e = all[at];
                return e.n == n && same_prefix(path, e.path, n);
            });
            if (found) return true;
        }
        if (compare_all) {
            for (const Entry &e : all)
                if (e.n <= size && same_prefix(path, e.path, e.n)) return true;
        } else {
            for (size_t at : unhashed) {
                const Entry &e = all[at];
                if (e.n <= size && same_prefix(path, e.path, e.n)) return true;
            }
        }
        return false;
    }
};

py::object to_int(py::handle v) { return steal(PyNumber_Long(v.ptr())); }

// The comparison an operator text names (tested in the order > < >= <= == !=).
int comparison_of(py::handle op) {
    static const struct {
        const char *text;
        int op;
    } ops[] = {{">", Py_GT}, {"<", Py_LT}, {">=", Py_GE}, {"<=", Py_LE}, {"==", Py_EQ}, {"!=", Py_NE}};
    for (auto &o : ops)
        if (pn::equal(op, py::str(o.text))) return o.op;
    pn::raise(PyExc_Exception, pn::concat_str({"Operator ", op, " is not supported"}));
}

py::object evaluate_operator(py::handle left, py::handle right, py::handle op) {
    return pn::rich_compare(left, right, comparison_of(op));
}

}  // namespace

py::object Sift_value_operator(pn::Call &c) {
    py::handle key = c["key"], op = c["operator"], value = c["value"];
    py::object right;
    try {
        right = to_int(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        pn::raise_with_context(PyExc_Exception, pn::concat_str({value, " must be of type int"}), e.value());
    }
    Env env;
    Source src = source_of(c.self());
    Result result(src);
    int comparison = -1;  // worked out at the first comparison
    // Whether the row with path `items` and value `v` is kept.
    auto keep = [&](PyObject *const *items, Py_ssize_t size, PyObject *v) {
        py::object found = find_item_value_at(env, items, size, v, key);
        if (!found) return false;
        py::object left;
        try {
            left = to_int(found);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            logger.debug("%s is not of type int", pn::text_of(found));
            pn::raise_with_context(PyExc_Exception, pn::concat_str({found, " must be of type int"}),
                                   e.value());
        }
        if (comparison < 0) comparison = comparison_of(op);
        int r = PyObject_RichCompareBool(left.ptr(), right.ptr(), comparison);
        if (r < 0) fail();
        return r != 0;
    };
    if (src.compact) {
        // The rows are read in place (the snapshot holds every element while Python code runs).
        std::vector<PyObject *> items;
        for (size_t i = 0; src.snap && i < src.count; ++i) {
            uint32_t leaf = src.at(i);
            src.snap->path(leaf, items);
            if (keep(items.data(), static_cast<Py_ssize_t>(items.size()), src.snap->leaves[leaf].value))
                result.leaf(leaf);
        }
        return result.finish();
    }
    each_row(src.rows(), [&](py::object &row) {
        RowView rv = row_parts(row);
        PyObject *path = rv.path.ptr();
        if (keep(&PyTuple_GET_ITEM(path, 0), PyTuple_GET_SIZE(path), rv.value.ptr())) result.append(row);
    });
    return result.finish();
}

namespace {

py::object select_index(py::handle values, py::handle index) {
    py::object text = pn::text_of(index);
    py::object stripped = text.attr("strip")(py::str("[]"));
    py::list parts = stripped.attr("split")(py::str(":"));
    if (py::len(parts) == 1) {
        py::object pos = to_int(parts[0]);
        PyObject *r = PyObject_GetItem(values.ptr(), pos.ptr());
        if (!r) {
            if (PyErr_ExceptionMatches(PyExc_IndexError)) {
                PyErr_Clear();
                return py::list();
            }
            fail();
        }
        return steal(r);
    }
    // An empty part is a default bound. The list's length is read at every step: a part's own
    // conversion may run Python code.
    py::list bounds;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.ptr()); ++i) {
        py::object part = borrow(PyList_GET_ITEM(parts.ptr(), i));
        if (truthy(part))
            bounds.append(to_int(part));
        else
            bounds.append(py::none());
    }
    py::object sl =
        steal(PyObject_Call(reinterpret_cast<PyObject *>(&PySlice_Type), py::tuple(bounds).ptr(), nullptr));
    return steal(PyObject_GetItem(values.ptr(), sl.ptr()));
}

// The path elements at `position` of every row, each distinct beginning of a path once, in the
// order of their first rows. Nodes are kept in depth-first order, so the subtree of a node is the
// run of deeper nodes that follows it: for each node at that depth, the keys of its leaves and of
// its children that hold rows are taken in leaf order.
void position_elements(const Snapshot &s, Py_ssize_t position, std::vector<PyObject *> &out) {
    const size_t count = s.nodes.size();
    size_t x = 0;
    while (x < count) {
        const Snapshot::Node &nx = s.nodes[x];
        if (static_cast<Py_ssize_t>(nx.depth) != position) {
            ++x;
            continue;
        }
        uint32_t cursor = nx.first;
        size_t y = x + 1;
        for (; y<count &&static_cast<Py_ssize_t>(s.nodes[y].depth)> position; ++y) {
            const Snapshot::Node &ny = s.nodes[y];
            if (static_cast<Py_ssize_t>(ny.depth) != position + 1 || ny.first == ny.end) continue;
            for (uint32_t j = cursor; j < ny.first; ++j) out.push_back(s.leaves[j].key);
            out.push_back(ny.key);
            cursor = ny.end;
        }
        for (uint32_t j = cursor; j < nx.end; ++j) out.push_back(s.leaves[j].key);
        x = y;
    }
}

// get_values on compact rows of plain kinds with a text key. A recorded prefix is the node that
// ends it (equal prefixes are the same node), and a row is passed over when a node above it was
// recorded; a prefix that is a row's whole path can only be that row's.
template <class Form, class Add>
void compact_values(const Source &src, py::handle key, LazyTree &tree, py::list &values, Form &work_out_form,
                    int &form, Py_ssize_t &position, Add &add_value) {
    Snapshot &s = *src.snap;
    work_out_form();  // the first row needs it
    if (form == 1) {
        // Keys of plain kinds are never spliced: each is appended as it is.
        if (!src.sel) {
            // Every leaf, in order: the elements at `position` are read off the nodes. With no
            // leaf at that depth they are the keys of the nodes one deeper, in node order.
            s.index_depths();
            std::vector<PyObject *> found;
            if (position >= static_cast<Py_ssize_t>(s.leaves_at.size())) {
                // deeper than any row: nothing
            } else if (s.leaves_at[position] == 0 && !s.rowless) {
                size_t deeper = static_cast<size_t>(position) + 1;
                if (deeper < s.keys_at.size()) found = s.keys_at[deeper];
            } else {
                position_elements(s, position, found);
            }
            PyObject *list = PyList_New(static_cast<Py_ssize_t>(found.size()));
            if (!list) fail();
            for (size_t j = 0; j < found.size(); ++j) {
                Py_INCREF(found[j]);
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(j), found[j]);
            }
            values = pn::own<py::list>(list);
            return;
        }
        std::vector<uint8_t> seen_node(s.nodes.size(), 0), seen_leaf;
        for (size_t i = 0; i < src.count; ++i) {
            uint32_t leaf = src.at(i);
            Py_ssize_t d = static_cast<Py_ssize_t>(s.depth(leaf));
            if (position > d) continue;
            if (position == d) {
                if (seen_leaf.empty()) seen_leaf.assign(s.leaves.size(), 0);
                if (!seen_leaf[leaf]) {
                    seen_leaf[leaf] = 1;
                    if (PyList_Append(values.ptr(), s.leaves[leaf].key) < 0) fail();
                }
                continue;
            }
            uint32_t a = s.ancestor(leaf, static_cast<uint32_t>(position));
            if (!seen_node[a]) {
                seen_node[a] = 1;
                if (PyList_Append(values.ptr(), s.nodes[a].key) < 0) fail();
            }
        }
        return;
    }
    PyObject *k = key.ptr();
    // Keys of leaves repeat from row to row: whether one is `key` is remembered by key object (the
    // snapshot holds the keys, so an object seen here is not replaced by another meanwhile).
    constexpr unsigned kSlots = 64;
    PyObject *seen_key[kSlots] = {};
    bool seen_verdict[kSlots] = {};
    auto is_key = [&](PyObject *el, Kind kind) -> bool {
        if (el == k) return true;
        unsigned slot = static_cast<unsigned>(reinterpret_cast<uintptr_t>(el) >> 4) & (kSlots - 1);
        if (seen_key[slot] == el) return seen_verdict[slot];
        bool yes = kind == K_STR && str_eq(el, k);
        seen_key[slot] = el;
        seen_verdict[slot] = yes;
        return yes;
    };
    // The key holds this row's own value: collected once per row.
    auto own_value = [&](const Snapshot::Leaf &lf) {
        PyObject *v = lf.value;
        if (PyDict_CheckExact(v)) pn::raise(PyExc_IndexError, "list index out of range");
        if (PyList_CheckExact(v)) {
            if (PyList_Append(values.ptr(), py::list().ptr()) < 0) fail();
        } else if (PyList_Append(values.ptr(), v) < 0) {
            fail();
        }
    };
    // When no node holds the key, it can only hold the values of leaves: those are the values.
    bool in_nodes = false;
    for (size_t nd = 1; nd < s.nodes.size() && !in_nodes; ++nd)
        in_nodes = is_key(s.nodes[nd].key, s.nodes[nd].kind);
    if (!in_nodes) {
        for (size_t i = 0; i < src.count; ++i) {
            const Snapshot::Leaf &lf = s.leaves[src.at(i)];
            if (is_key(lf.key, lf.kkind)) own_value(lf);
        }
        return;
    }

    std::vector<uint8_t> marked(s.nodes.size(), 0);
    // For each node, the depth of the first node on its way down whose key is `key` (0: none).
    std::vector<uint32_t> kd(s.nodes.size(), UINT32_MAX);
    kd[0] = 0;
    std::vector<uint32_t> chain;
    auto key_depth = [&](uint32_t nd) -> uint32_t {
        if (kd[nd] != UINT32_MAX) return kd[nd];
        chain.clear();
        while (kd[nd] == UINT32_MAX) {
            chain.push_back(nd);
            nd = s.nodes[nd].parent;
        }
        uint32_t found = kd[nd];
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const Snapshot::Node &node = s.nodes[*it];
            if (!found && node.kind == K_STR && (node.key == k || str_eq(node.key, k))) found = node.depth;
            kd[*it] = found;
        }
        return found;
    };
    bool any_marked = false;
    std::vector<PyObject *> items;
    for (size_t i = 0; i < src.count; ++i) {
        uint32_t leaf = src.at(i);
        const Snapshot::Leaf &lf = s.leaves[leaf];
        if (any_marked) {
            bool covered = false;
            for (uint32_t nd = lf.node; nd != 0 && !covered; nd = s.nodes[nd].parent) covered = marked[nd];
            if (covered) continue;
        }
        Py_ssize_t d = static_cast<Py_ssize_t>(s.nodes[lf.node].depth);
        uint32_t kdep = key_depth(lf.node);
        Py_ssize_t kpos;
        if (kdep)
            kpos = static_cast<Py_ssize_t>(kdep) - 1;
        else if (is_key(lf.key, lf.kkind))
            kpos = d;
        else
            continue;
        if (kpos == d) {
            own_value(lf);
            continue;
        }
        const Snapshot::Node *next_node =
            kpos + 1 < d ? &s.nodes[s.ancestor(leaf, static_cast<uint32_t>(kpos + 1))] : nullptr;
        PyObject *next = next_node ? next_node->key : lf.key;
        Kind nk = next_node ? next_node->kind : lf.kkind;
        if (nk == K_MARKER) {
            // The key holds a list: all of it, rebuilt from the rows, once.
            s.path(leaf, items);
            py::object whole = tree.subdict(items.data(), static_cast<Py_ssize_t>(items.size()), kpos);
            marked[s.ancestor(leaf, static_cast<uint32_t>(kpos))] = 1;
            any_marked = true;
            add_value(whole);
            continue;
        }
        // The key holds a dictionary: each of its keys once.
        if (next_node) {
            marked[s.ancestor(leaf, static_cast<uint32_t>(kpos + 1))] = 1;
            any_marked = true;
        }
        add_value(next);
    }
}

}  // namespace

py::object Sift_get_values(pn::Call &c) {
    py::handle key = c["key"], index = c["index"];
    Env env;
    Source src = source_of(c.self());
    LazyTree tree(env, src);
    py::list values;
    // The form of `key`, worked out when the first row needs it.
    int form = -1;  // -1 unknown, 0 key form, 1 position form
    Py_ssize_t position = 0;
    auto work_out_form = [&]() {
        py::object k = borrow(key.ptr());
        py::object first = steal(PySequence_Check(k.ptr()) ? PySequence_GetItem(k.ptr(), 0)
                                                           : PyObject_GetItem(k.ptr(), py_int(0).ptr()));
        form = 0;
        if (!pn::equal(first, py::str("["))) return;
        py::object last = steal(PyObject_GetItem(k.ptr(), py_int(-1).ptr()));
        if (!pn::equal(last, py::str("]"))) return;
        py::object inner = steal(PyObject_GetItem(k.ptr(), py::slice(1, -1, 1).ptr()));
        if (!truthy(inner) || !truthy(inner.attr("isdigit")())) return;
        py::object num = to_int(inner);
        position = PyLong_AsSsize_t(num.ptr());
        if (position == -1 && PyErr_Occurred()) {
            // A position no path can reach: every row is skipped.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) fail();
            PyErr_Clear();
            position = PY_SSIZE_T_MAX;
        }
        form = 1;
    };
    auto add_value = [&](py::handle v) {
        if (is_seq_value(v)) {
            py::object it = steal(PyObject_GetIter(v.ptr()));
            while (PyObject *item = PyIter_Next(it.ptr())) {
                py::object hold = steal(item);
                if (PyList_Append(values.ptr(), item) < 0) fail();
            }
            if (PyErr_Occurred()) fail();
        } else if (PyList_Append(values.ptr(), v.ptr()) < 0) {
            fail();
        }
    };
    if (fast_ok(src, env) && PyUnicode_CheckExact(key.ptr())) {
        if (src.count) compact_values(src, key, tree, values, work_out_form, form, position, add_value);
    } else {
        py::object store = src.rows();
        Excluded excluded;
        // One row, by its full path (the row is held by the caller).
        auto collect = [&](const FullPath &fp) {
            PyObject *path = fp.path;
            Py_ssize_t size = PyTuple_GET_SIZE(path);
            if (!excluded.empty() && excluded.covers(path)) return;
            if (form < 0) work_out_form();
            if (form == 1) {
                if (position >= size) return;
                // Rows under this path element are collected once, at the first of them.
                excluded.add(path, position + 1);
                add_value(PyTuple_GET_ITEM(path, position));
                return;
            }
            Py_ssize_t kpos = key_position(env, path, key);
            if (kpos < 0) return;
            if (kpos == size - 1) {
                // The key holds this row's own value: collected once per row.
                py::object v = find_item_value(env, RowView{borrow(path), borrow(fp.value)}, key);
                if (PyList_Append(values.ptr(), v.ptr()) < 0) fail();
                return;
            }
            PyObject *next = PyTuple_GET_ITEM(path, kpos + 1);
            if (env.is_marker(next)) {
                // The key holds a list: all of it, rebuilt from the rows, once.
                py::object whole = tree.subdict(path, kpos);
                excluded.add(path, kpos + 1);
                add_value(whole);
                return;
            }
            // The key holds a dictionary: each of its keys once.
            excluded.add(path, kpos + 2);
            add_value(next);
        };
        PyObject *s = store.ptr();
        PyTypeObject *row_t = StandInRow ? reinterpret_cast<PyTypeObject *>(StandInRow.ptr()) : nullptr;
        if (!list_iteration(s) || !row_t) {
            each_full_path(store, [&](PyObject *, const FullPath &fp) { collect(fp); });
        } else {
            // The store's size is read afresh at every step: Python code run by a key's comparison
            // may change it.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) {
                PyObject *row = PyList_GET_ITEM(s, i);
                bool own = Py_TYPE(row) == row_t && PyTuple_GET_SIZE(row) == 2 &&
                           PyTuple_CheckExact(PyTuple_GET_ITEM(row, 0));
                // Most rows under a collected node are passed over here, without taking them apart.
                if (own && !excluded.empty() && excluded.under_last(PyTuple_GET_ITEM(row, 0))) continue;
                py::object hold = borrow(row);
                if (own) {
                    collect(FullPath{PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1)});
                } else {
                    RowView rv = row_parts(row);
                    collect(FullPath{rv.path.ptr(), rv.value.ptr()});
                }
            }
        }
    }
    if (index.is_none()) return values;
    return select_index(values, index);
}

py::object Sift_evaluate_operator(pn::Call &c) {
    return evaluate_operator(c["value_left"], c["value_right"], c["operator"]);
}

}  // namespace pelorin::utils::sift
