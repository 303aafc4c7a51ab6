// pelorin.utils.sift: rows. Row objects read in place, and a dictionary taken apart into
// compact rows (a Snapshot) in the same order as the store's own flattening.
#include "sift.hpp"

#include <optional>

namespace pelorin::utils::sift {

namespace {

pn::Holder SnapshotType;

}  // namespace

SnapshotPtr SnapshotPtr::make() {
    auto *type = reinterpret_cast<PyTypeObject *>(SnapshotType.ptr());
    auto *o = PyObject_GC_New(SnapshotObject, type);
    if (!o) fail();
    new (&o->s) Snapshot();
    SnapshotPtr p;
    p.p_ = reinterpret_cast<PyObject *>(o);
    return p;
}

RowView row_parts(py::handle row) {
    RowView r;
    PyObject *p = row.ptr();
    if (StandInRow && Py_TYPE(p) == reinterpret_cast<PyTypeObject *>(StandInRow.ptr()) &&
        PyTuple_GET_SIZE(p) == 2) {
        r.path = borrow(PyTuple_GET_ITEM(p, 0));
        r.value = borrow(PyTuple_GET_ITEM(p, 1));
    } else {
        r.path = row.attr("path");
        r.value = row.attr("value");
    }
    if (!PyTuple_Check(r.path.ptr())) r.path = steal(PySequence_Tuple(r.path.ptr()));
    return r;
}

std::vector<py::object> rows_of(py::handle store) {
    std::vector<py::object> out;
    if (list_iteration(store.ptr())) out.reserve(PyList_GET_SIZE(store.ptr()));
    each_row(store, [&](py::object &r) { out.push_back(r); });
    return out;
}

bool is_mapping(PyObject *v) {
    if (PyDict_Check(v)) return true;
    if (PyList_Check(v) || PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || v == Py_None ||
        PyBool_Check(v))
        return false;
    static pn::Holder MappingAbc;
    if (!MappingAbc) MappingAbc.set(py::module_::import("collections.abc").attr("Mapping"));
    return pn::is_instance(v, MappingAbc.get());
}

// ---------------------------------------------------------------------------------------------
// The snapshot type. A snapshot lives in a Python object of its own (see SnapshotObject).

namespace {

int snapshot_traverse(PyObject *self, visitproc visit, void *arg) {
    Snapshot &s = reinterpret_cast<SnapshotObject *>(self)->s;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s.all);
    // Texts, numbers and None cannot take part in a cycle: only the rest is shown to the
    // collector (nothing at all, and no loop, for data made of those alone).
    // (Without such keys and values every row object is untracked as well.)
    if (!s.held) return 0;
    for (const Snapshot::Node &nd : s.nodes)
        if (nd.key && !Snapshot::atomic_kind(nd.kind)) Py_VISIT(nd.key);
    for (const Snapshot::Leaf &lf : s.leaves) {
        if (!Snapshot::atomic_kind(lf.kkind)) Py_VISIT(lf.key);
        if (!Snapshot::atomic_kind(lf.vkind)) Py_VISIT(lf.value);
    }
    for (PyObject *r : s.rows) Py_VISIT(r);
    return 0;
}

void snapshot_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    PyTypeObject *type = Py_TYPE(self);
    reinterpret_cast<SnapshotObject *>(self)->s.~Snapshot();
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

void register_rows_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(snapshot_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(snapshot_traverse)},
        {Py_tp_doc, const_cast<char *>("The rows of one or more Sift objects, taken apart.")},
        {0, nullptr},
    };
    SnapshotType.set(make_private_type("pelorin.utils.sift._Rows", sizeof(SnapshotObject), slots));
}

namespace {

// Taking a dictionary apart into a snapshot: the same rows, in the same order, as the
// flattening above makes, with the same calls into Python for mappings of other kinds.
struct Compactor {
    Env &env;
    Snapshot &s;
    uint32_t cur = 0;

    Compactor(Env &e, Snapshot &snap) : env(e), s(snap) {
        bool plain_markers =
            env.marker_t && env.plain_markers() && env.marker_t->tp_hash == PyBaseObject_Type.tp_hash;
        s.marker_t = plain_markers ? env.marker_t : nullptr;
    }

    void leaf(PyObject *key, PyObject *value) { leaf(key, value, kind_of(value, s.marker_t)); }

    // Called for every row: kept inline in the walk.
    [[gnu::always_inline]] inline void leaf(PyObject *key, PyObject *value, Kind vk) {
        Kind kk = Py_TYPE(key) == &PyUnicode_Type ? K_STR : kind_of(key, s.marker_t);
        if (kk == K_OTHER || kk == K_EMPTY || vk == K_OTHER) s.plain = false;
        if (!Snapshot::atomic_kind(kk) || !Snapshot::atomic_kind(vk)) s.held = true;
        Py_INCREF(key);
        Py_INCREF(value);
        uint16_t vlen = vk == K_STR ? Snapshot::len_tag(value) : uint16_t(0);
        // Fields are written in place (a record built aside and copied in stalls on the copy).
        Snapshot::Leaf &lf = s.leaves.emplace_back();
        lf.node = cur;
        lf.kkind = kk;
        lf.vkind = vk;
        lf.vlen = vlen;
        lf.key = key;
        lf.value = value;
    }

    void enter(PyObject *key) {
        Kind kk = kind_of(key, s.marker_t);
        if (kk == K_OTHER || kk == K_EMPTY) s.plain = false;
        if (!Snapshot::atomic_kind(kk)) s.held = true;
        uint32_t parent_depth = s.nodes[cur].depth;
        bool parent_atomic = s.nodes[cur].atomic;
        Py_INCREF(key);
        Snapshot::Node &nd = s.nodes.emplace_back();
        nd.parent = cur;
        nd.depth = parent_depth + 1;
        nd.first = static_cast<uint32_t>(s.leaves.size());
        nd.end = 0;
        nd.key = key;
        nd.kind = kk;
        nd.atomic = parent_atomic && Snapshot::atomic_kind(kk);
        nd.len = kk == K_STR ? Snapshot::len_tag(key) : uint16_t(0);
        cur = static_cast<uint32_t>(s.nodes.size() - 1);
    }

    void leave() {
        Snapshot::Node &nd = s.nodes[cur];
        nd.end = static_cast<uint32_t>(s.leaves.size());
        cur = nd.parent;
    }

    uint64_t python_runs = 0;  // counts the places where Python code may have run

    void item(PyObject *key, PyObject *value) {
        ++python_runs;
        if (PyDict_Check(value) || (!PyList_Check(value) && is_mapping(value))) {
            if (truthy(value)) {
                enter(key);
                walk_mapping(value);
                leave();
                return;
            }
        } else if (PyList_Check(value)) {
            if (PyList_GET_SIZE(value) != 0) {
                enter(key);
                walk_list(value);
                leave();
                return;
            }
        }
        leaf(key, value);
    }

    // The first levels of a walk take no guard: a shallow walk cannot come near the end of the
    // stack (the guard stops far above it), and Python's limit is met a few levels late at most.
    static constexpr uint32_t kUnguarded = 8;
    uint32_t level = 0;
    struct Level {
        Compactor &c;
        std::optional<pn::RecursionGuard> guard;
        Level(Compactor &owner, const char *where) : c(owner) {
            if (c.level >= kUnguarded) guard.emplace(where);
            ++c.level;
        }
        ~Level() { --c.level; }
        Level(const Level &) = delete;
        Level &operator=(const Level &) = delete;
    };

    // A dictionary that changes size while it is walked (Python code run by a mapping of another
    // kind further down) is refused as Python's own iteration refuses it.
    static void check_size(PyObject *m, Py_ssize_t size) {
        if (PyDict_GET_SIZE(m) != size)
            pn::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }

    // One pair of an exact dictionary `m` of `size` items.
    [[gnu::always_inline]] inline void take(PyObject *m, Py_ssize_t size, PyObject *key, PyObject *value) {
        PyTypeObject *t = Py_TYPE(value);
        // No Python code runs for a leaf: nothing can take the pair away.
        if (t == &PyUnicode_Type) {
            leaf(key, value, K_STR);
        } else if (t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type) {
            leaf(key, value, K_NUM);
        } else if (value == Py_None) {
            leaf(key, value, K_NONE);
        } else if (t == &PyDict_Type || t == &PyList_Type) {
            if (t == &PyDict_Type ? PyDict_GET_SIZE(value) == 0 : PyList_GET_SIZE(value) == 0) {
                leaf(key, value, K_EMPTY);
                return;
            }
            // The node holds the key from here on; the value is held while it is walked.
            py::object hold_v = borrow(value);
            enter(key);
            if (t == &PyDict_Type)
                walk_mapping(value);
            else
                walk_list(value);
            leave();
            check_size(m, size);
        } else {
            py::object hold_k = borrow(key), hold_v = borrow(value);
            item(key, value);
            check_size(m, size);
        }
    }

    void walk_mapping(PyObject *m) {
        Level level_guard(*this, " while flattening a dictionary");
        if (PyDict_CheckExact(m)) {
            const Py_ssize_t size = PyDict_GET_SIZE(m);
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            if (!PyDict_Next(m, &pos, &key, &value)) return;
            for (;;) {
                // The next pair is read ahead and its objects fetched into the cache while this one
                // is taken; when Python code ran meanwhile, the pair is read again.
                Py_ssize_t after = pos;
                PyObject *next_key, *next_value;
                bool more = PyDict_Next(m, &pos, &next_key, &next_value);
                if (more) {
                    __builtin_prefetch(next_value);
                    __builtin_prefetch(next_key);
                }
                uint64_t epoch = python_runs;
                take(m, size, key, value);
                if (!more) break;
                if (python_runs != epoch) {
                    pos = after;
                    if (!PyDict_Next(m, &pos, &next_key, &next_value)) break;
                }
                key = next_key;
                value = next_value;
            }
            return;
        }
        py::object items = steal(PyObject_CallMethod(m, "items", nullptr));
        py::object it = steal(PyObject_GetIter(items.ptr()));
        while (PyObject *pair = PyIter_Next(it.ptr())) {
            py::object hold = steal(pair);
            py::object key = steal(PySequence_GetItem(pair, 0));
            py::object value = steal(PySequence_GetItem(pair, 1));
            item(key.ptr(), value.ptr());
        }
        if (PyErr_Occurred()) fail();
    }

    void walk_list(PyObject *l) {
        Level level_guard(*this, " while flattening a list");
        ++python_runs;  // making a marker of a new position runs the marker class
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
            py::object hold = borrow(PyList_GET_ITEM(l, i));
            item(env.marker(i), hold.ptr());
        }
    }
};

}  // namespace

SnapshotPtr take_apart(Env &env, PyObject *mapping) {
    if (PyDict_CheckExact(mapping) && PyDict_GET_SIZE(mapping) == 0) return nullptr;
    SnapshotPtr snap = SnapshotPtr::make();
    snap->row_t = reinterpret_cast<PyTypeObject *>(StandInRow.ptr());
    snap->reuse();
    {
        pn::GCPause pause;
        Compactor c(env, *snap);
        c.walk_mapping(mapping);
    }
    snap->nodes[0].end = static_cast<uint32_t>(snap->leaves.size());
    if (snap->leaves.empty()) return nullptr;
    if (snap->leaves.size() >= UINT32_MAX) pn::raise(PyExc_MemoryError, "too many rows");
    snap.track();
    return snap;
}

}  // namespace pelorin::utils::sift
