// pelorin.utils.sift: reconstruction. The rows rebuilt into a nested dictionary (reconstruct,
// raw, _subdict), and what one row holds under a key (_find_item_value).
#include "sift.hpp"

namespace pelorin::utils::sift {

// ---------------------------------------------------------------------------------------------
// Reconstruction with list places remembered: the same nested dictionary the store rebuilds
// (each list gets its elements in the order rows first reach them), plus, for every list built,
// which place each marker position took. Sub-structures along a row's path are then found in
// the rebuilt dictionary by the row's own markers, also after filtering has dropped elements.

struct Tree {
    Env &env;
    py::object root;
    // A list built here holds marker position i at place i while its markers arrive in order
    // (always, for rows made from a dictionary); only a list whose markers skip ahead or come
    // back out of order gets a table of places.
    std::unordered_map<PyObject *, std::unordered_map<Py_ssize_t, Py_ssize_t>> remapped;
    std::unordered_set<PyObject *> built;

    Py_ssize_t place_of(PyObject *list, Py_ssize_t index) {
        if (!remapped.empty()) {
            auto table = remapped.find(list);
            if (table != remapped.end()) {
                auto found = table->second.find(index);
                return found == table->second.end() ? -1 : found->second;
            }
        }
        return index < PyList_GET_SIZE(list) ? index : -1;
    }

    // Record that marker position `index` takes the next place of `list` (appended next).
    void take_place(PyObject *list, Py_ssize_t index) {
        Py_ssize_t next = PyList_GET_SIZE(list);
        auto table = remapped.find(list);
        if (table == remapped.end()) {
            if (index == next) return;
            auto &fresh = remapped[list];
            for (Py_ssize_t i = 0; i < next; ++i) fresh[i] = i;
            fresh[index] = next;
            return;
        }
        table->second[index] = next;
    }

    explicit Tree(Env &e) : env(e) {}

    // A row for messages: the row object, or, for compact rows, one made from its parts.
    [[noreturn]] void conflict(py::handle row, PyObject *el, const char *what) {
        pn::raise(PyExc_ValueError, pn::concat_str({"row ", py::repr(row), ": ", py::repr(el), " ", what}));
    }

    // The previous row's path and the containers along it: rows come mostly in depth-first order,
    // so a row usually shares all but its last elements with the one before (same objects).
    py::object prev_hold;  // keeps the previous path's elements alive
    std::vector<PyObject *> prev_items;
    std::vector<PyObject *> conts;  // conts[d]: the container that holds path element d

    void build(py::handle store) {
        root = py::dict();
        if (PyList_Check(store.ptr())) built.reserve(static_cast<size_t>(PyList_GET_SIZE(store.ptr())));
        built.insert(root.ptr());
        each_row(store, [&](py::object &row) { add(row); });
    }

    // From compact rows (held by the snapshot): the same dictionary their row objects give.
    void build(Snapshot &snap, const Selection &sel, size_t count) {
        root = py::dict();
        built.insert(root.ptr());
        std::vector<PyObject *> items;
        for (size_t i = 0; i < count; ++i) {
            uint32_t leaf = sel ? (*sel)[i] : static_cast<uint32_t>(i);
            snap.path(leaf, items);
            add_items(py::handle(), nullptr, items.data(), static_cast<Py_ssize_t>(items.size()),
                      snap.leaves[leaf].value, &snap, leaf);
        }
    }

    void add(py::handle row) {
        RowView rv = row_parts(row);
        PyObject *path = rv.path.ptr();
        add_items(row, path, &PyTuple_GET_ITEM(path, 0), PyTuple_GET_SIZE(path), rv.value.ptr(), nullptr, 0);
    }

    void add_items(py::handle row_in, PyObject *hold, PyObject *const *items, Py_ssize_t size,
                   PyObject *value, Snapshot *snap, uint32_t leaf) {
        auto row = [&]() -> py::object {
            if (row_in) return borrow(row_in.ptr());
            return borrow(snap->row(leaf));
        };
        Py_ssize_t last = size - 1;
        if (last < 0)
            pn::raise(PyExc_ValueError,
                      pn::concat_str({"cannot reconstruct a row with an empty path: ", py::repr(row())}));
        // Reuse the containers of the shared beginning.
        Py_ssize_t start = 0;
        if (!prev_items.empty()) {
            Py_ssize_t limit = std::min<Py_ssize_t>(last, static_cast<Py_ssize_t>(prev_items.size()) - 1);
            while (start < limit && items[start] == prev_items[start]) ++start;
        }
        conts.resize(static_cast<size_t>(last) + 1);
        if (start == 0) conts[0] = root.ptr();
        PyObject *cur = conts[start];
        prev_hold = hold ? borrow(hold) : py::object();
        prev_items.assign(items, items + size);
        for (Py_ssize_t d = start; d <= last; ++d) {
            conts[d] = cur;
            PyObject *el = items[d];
            bool marker = env.is_marker(el);
            PyObject *child = nullptr;
            Py_ssize_t index = 0;
            if (marker) {
                if (!PyList_CheckExact(cur)) conflict(row(), el, "is a list position under a dictionary");
                index = env.index_of(el);
                Py_ssize_t place = place_of(cur, index);
                if (d == last) {
                    if (place < 0) {
                        take_place(cur, index);
                        if (PyList_Append(cur, value) < 0) fail();
                    } else {
                        Py_INCREF(value);
                        PyList_SetItem(cur, place, value);
                    }
                    return;
                }
                if (place >= 0) child = PyList_GET_ITEM(cur, place);
            } else {
                if (!PyDict_CheckExact(cur)) conflict(row(), el, "is a key under a list");
                if (d == last) {
                    if (PyDict_SetItem(cur, el, value) < 0) fail();
                    return;
                }
                child = PyDict_GetItemWithError(cur, el);
                if (!child && PyErr_Occurred()) fail();
            }
            bool want_list = env.is_marker(items[d + 1]);
            if (!child) {
                py::object fresh = want_list ? py::object(py::list()) : py::object(py::dict());
                child = fresh.ptr();
                built.insert(child);
                if (marker) {
                    take_place(cur, index);
                    if (PyList_Append(cur, child) < 0) fail();
                } else if (PyDict_SetItem(cur, el, child) < 0) {
                    fail();
                }
            } else if (!built.count(child) || (PyList_CheckExact(child) != 0) != want_list) {
                conflict(row(), el, "holds a value that conflicts with another row");
            }
            cur = child;
        }
    }

    // The value reached by following the first `count` path elements.
    py::object walk(PyObject *path, Py_ssize_t count) { return walk(&PyTuple_GET_ITEM(path, 0), count); }

    py::object walk(PyObject *const *items, Py_ssize_t count) {
        py::object cur = root;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *el = items[i];
            if (env.is_marker(el)) {
                auto table = remapped.find(cur.ptr());
                if (table != remapped.end()) {
                    Py_ssize_t index = env.index_of(el);
                    auto found = table->second.find(index);
                    if (found == table->second.end()) pn::raise(PyExc_IndexError, "list index out of range");
                    cur = borrow(PyList_GET_ITEM(cur.ptr(), found->second));
                } else {
                    py::object ix = pn::borrow(el).attr("index");
                    cur = steal(PyObject_GetItem(cur.ptr(), ix.ptr()));
                }
            } else {
                cur = steal(PyObject_GetItem(cur.ptr(), el));
            }
        }
        return cur;
    }
};

// ---------------------------------------------------------------------------------------------
// A tree built once per call, on first need, from a store or from compact rows.

LazyTree::LazyTree(Env &e, const Source &s) : env_(e), src_(s) {}
LazyTree::~LazyTree() = default;

Tree &LazyTree::get() {
    if (!tree_) {
        pn::GCPause pause;  // only new containers are made: nothing for the collector to find
        tree_ = std::make_unique<Tree>(env_);
        if (src_.compact) {
            if (src_.snap)
                tree_->build(*src_.snap, src_.sel, src_.count);
            else
                tree_->root = py::dict();
        } else {
            tree_->build(src_.store);
        }
    }
    return *tree_;
}

py::object LazyTree::root() { return get().root; }

py::object LazyTree::subdict(PyObject *path, py::handle exclude_length) {
    py::object n1 = steal(PyNumber_Add(exclude_length.ptr(), py_int(1).ptr()));
    py::object sl = steal(PySlice_New(nullptr, n1.ptr(), nullptr));
    py::object part = steal(PyObject_GetItem(path, sl.ptr()));
    if (!PyTuple_Check(part.ptr())) part = steal(PySequence_Tuple(part.ptr()));
    return get().walk(part.ptr(), PyTuple_GET_SIZE(part.ptr()));
}

py::object LazyTree::subdict(PyObject *path, Py_ssize_t exclude_length) {
    Py_ssize_t k = std::min<Py_ssize_t>(exclude_length + 1, PyTuple_GET_SIZE(path));
    if (k < 0) return subdict(path, py_int(exclude_length));
    return get().walk(path, k);
}

py::object LazyTree::subdict(PyObject *const *items, Py_ssize_t size, Py_ssize_t exclude_length) {
    return get().walk(items, std::min<Py_ssize_t>(exclude_length + 1, size));
}

// ---------------------------------------------------------------------------------------------
// What one row holds under a key (the one-row reconstruction, read structurally).

Py_ssize_t key_position(Env &env, PyObject *path, py::handle key) {
    Py_ssize_t size = PyTuple_GET_SIZE(path);
    for (Py_ssize_t i = 0; i < size; ++i)
        if (env.key_eq(PyTuple_GET_ITEM(path, i), key.ptr())) return i;
    return -1;
}

// Null when the key is not on the row's path.
py::object find_item_value_at(Env &env, PyObject *const *items, Py_ssize_t size, PyObject *v,
                              py::handle key) {
    Py_ssize_t p = -1;
    for (Py_ssize_t i = 0; i < size && p < 0; ++i)
        if (env.key_eq(items[i], key.ptr())) p = i;
    if (p < 0) return py::object();
    if (p + 1 < size) {
        PyObject *next = items[p + 1];
        if (env.is_marker(next)) return py::list();  // a one-element list
        return borrow(next);                         // a one-key dictionary: its key
    }
    if (PyDict_Check(v)) {
        PyObject *k;
        Py_ssize_t pos = 0;
        if (PyDict_CheckExact(v)) {
            PyObject *val;
            if (PyDict_Next(v, &pos, &k, &val)) return borrow(k);
            pn::raise(PyExc_IndexError, "list index out of range");
        }
        py::object keys = steal(PySequence_List(v));
        if (PyList_GET_SIZE(keys.ptr()) == 0) pn::raise(PyExc_IndexError, "list index out of range");
        return borrow(PyList_GET_ITEM(keys.ptr(), 0));
    }
    if (PyList_Check(v)) {
        if (PyList_GET_SIZE(v) >= 2) return borrow(PyList_GET_ITEM(v, 0));
        return py::list();
    }
    return borrow(v);
}

namespace {

// What one row holds under a key (`_find_item_value`); null when the key is not on the row's path.
py::object find_item_value_opt(Env &env, const RowView &rv, py::handle key) {
    PyObject *path = rv.path.ptr();
    return find_item_value_at(env, &PyTuple_GET_ITEM(path, 0), PyTuple_GET_SIZE(path), rv.value.ptr(), key);
}

}  // namespace

py::object find_item_value(Env &env, const RowView &rv, py::handle key) {
    py::object found = find_item_value_opt(env, rv, key);
    if (!found) pn::raise(PyExc_ValueError, "tuple.index(x): x not in tuple");
    return found;
}

namespace {

// The store's reconstruction; for the framework's own store, built here (the same dictionary).
py::object reconstruct_store(py::handle store) {
    if (StandInListDict && Py_TYPE(store.ptr()) == reinterpret_cast<PyTypeObject *>(StandInListDict.ptr()) &&
        G.get("ListDict").ptr() == StandInListDict.ptr()) {
        Env env;
        Tree tree(env);
        {
            pn::GCPause pause;
            tree.build(store);
        }
        return tree.root;
    }
    return store.attr("reconstruct")();
}

// The reconstruction of a query object's rows (its `reconstruct()`).
py::object reconstruct_source(Source &src) {
    if (!src.compact) return reconstruct_store(src.store);
    Env env;
    LazyTree tree(env, src);
    return tree.root();
}

py::object str_to_list_fn() {
    py::object fn = G.get("str_to_list");
    if (fn) return fn;
    return py::module_::import("pelorin.utils.attrfetch").attr("str_to_list");
}

}  // namespace

py::object Sift_raw(pn::Call &c) {
    py::object keys = str_to_list_fn()(c["key"]);
    Source src = source_of(c.self());
    py::object cur = reconstruct_source(src);
    py::object it = steal(PyObject_GetIter(keys.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object k = steal(raw);
        py::object tk = pn::text_of(k);
        PyObject *r = PyObject_GetItem(cur.ptr(), tk.ptr());
        if (r) {
            cur = steal(r);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError)) fail();
        py::error_already_set first;  // taken: the integer form is tried while handling it
        py::str msg = pn::concat_str({"'", k, " does not exists in the dictionary"});
        auto give_up = [&]() {
            py::error_already_set second;
            py::object context = borrow(second.value().ptr());
            if (!PyException_GetContext(context.ptr()))
                PyException_SetContext(context.ptr(), borrow(first.value().ptr()).release().ptr());
            else
                Py_DECREF(PyException_GetContext(context.ptr()));
            pn::raise_with_context(PyExc_KeyError, msg, context);
        };
        PyObject *ik = PyNumber_Long(k.ptr());
        if (!ik) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) fail();
            give_up();
        }
        py::object ikey = steal(ik);
        r = PyObject_GetItem(cur.ptr(), ikey.ptr());
        if (!r) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) fail();
            give_up();
        }
        cur = steal(r);
    }
    if (PyErr_Occurred()) fail();
    return cur;
}

py::object Sift_reconstruct(pn::Call &c) {
    Source src = source_of(c.self());
    return reconstruct_source(src);
}

py::object Sift_subdict(pn::Call &c) {
    Env env;
    Source src = source_of(c.self());
    LazyTree tree(env, src);
    RowView rv = row_parts(c["item"]);
    return tree.subdict(rv.path.ptr(), c["exclude_length"]);
}

py::object Sift_find_item_value(pn::Call &c) {
    Env env;
    return find_item_value(env, row_parts(c["item"]), c["key"]);
}

}  // namespace pelorin::utils::sift
