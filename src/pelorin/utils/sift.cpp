// pelorin.utils.sift: Sift, a chainable query over a nested dictionary flattened into rows of
// (path, value). Filters return new Sift objects holding the very rows they kept; get_values,
// count, raw and reconstruct end a chain with plain data; str_to_sift_query runs a chain given as
// text, calling only the public query operations with literal arguments.
// The rows are kept compact (a tree of path elements and one leaf per row); the row objects and
// the store `paths` that shows them are made when first asked for.
#include "pelorin/native/native.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace n = pelorin::native;
namespace py = pybind11;

namespace {

n::Globals G;
n::Holder SiftCls;          // the class made at init
n::Holder StandInListDict;  // the store class imported at init (the rows are given to it)
n::Holder StandInRow;       // its row type
n::Holder MarkerCacheCls;   // the marker class the cache below was filled from
n::Holder MarkerCache;      // list: MarkerCache[i] is IndexMarker(i)
const n::Logger log_("pelorin.utils.sift");

// ---------------------------------------------------------------------------------------------
// Small C-API helpers.

[[noreturn]] void fail() { throw py::error_already_set(); }

using n::steal;
using n::truthy;

py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }

// A plain strong reference for hot loops (no checks beyond the interpreter's own).
struct Ref {
    PyObject *p;
    explicit Ref(PyObject *o) : p(o) { Py_INCREF(o); }
    ~Ref() { Py_DECREF(p); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
};

// Equality of two exact texts, without the general comparison machinery (a cached hash that
// differs settles it).
inline bool str_eq(PyObject *a, PyObject *b) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(a);
    if (len != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    Py_hash_t h1 = reinterpret_cast<PyASCIIObject *>(a)->hash;
    Py_hash_t h2 = reinterpret_cast<PyASCIIObject *>(b)->hash;
    if (h1 != -1 && h2 != -1 && h1 != h2) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(len) * PyUnicode_KIND(a)) ==
           0;
}

// Equality of an element with a value that is an exact text: texts are compared without the
// general comparison machinery, numbers never equal a text; anything else compares as usual.
bool text_eq(PyObject *el, PyObject *text, PyTypeObject *marker_t) {
    if (el == text) return true;
    PyTypeObject *t = Py_TYPE(el);
    if (t == &PyUnicode_Type) return str_eq(el, text);
    if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || (marker_t && t == marker_t))
        return false;
    return n::equal(el, text);
}

// The hash of an object; a text's cached hash is read in place.
inline Py_hash_t hash_of(PyObject *o) {
    if (PyUnicode_CheckExact(o)) {
        Py_hash_t h = reinterpret_cast<PyASCIIObject *>(o)->hash;
        if (h != -1) return h;
    }
    return PyObject_Hash(o);
}

bool is_seq_value(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

py::object text_of(py::handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return borrow(o.ptr());
    return steal(PyObject_Str(o.ptr()));
}

std::string utf8(py::handle o) { return py::str(o).cast<std::string>(); }

py::object py_int(Py_ssize_t v) { return steal(PyLong_FromSsize_t(v)); }

// ---------------------------------------------------------------------------------------------
// Rows and markers.

struct Env {
    py::object marker_cls;
    PyTypeObject *marker_t = nullptr;
    Env() {
        marker_cls = G.get("IndexMarker");
        if (marker_cls && PyType_Check(marker_cls.ptr()))
            marker_t = reinterpret_cast<PyTypeObject *>(marker_cls.ptr());
    }
    bool is_marker(PyObject *o) const { return marker_t && PyObject_TypeCheck(o, marker_t); }
    // A text never equals one of our markers when markers keep object's own comparison.
    bool plain_markers() const {
        return !marker_t || marker_t->tp_richcompare == PyBaseObject_Type.tp_richcompare;
    }
    bool key_eq(PyObject *el, PyObject *key) const {
        if (PyUnicode_CheckExact(key) && plain_markers()) return text_eq(el, key, marker_t);
        return n::equal(el, key);
    }
    // The position of a marker (markers are shared per position: looked up once each).
    std::unordered_map<PyObject *, Py_ssize_t> marker_positions;
    Py_ssize_t index_of(PyObject *m) {
        auto found = marker_positions.find(m);
        if (found != marker_positions.end()) return found->second;
        py::object ix = py::reinterpret_borrow<py::object>(m).attr("index");
        Py_ssize_t index = PyLong_AsSsize_t(ix.ptr());
        if (index == -1 && PyErr_Occurred()) fail();
        marker_positions.emplace(m, index);
        return index;
    }
    // The shared marker of position i (markers are looked up once per position and kept).
    PyObject *marker(Py_ssize_t i) {
        if (!MarkerCache || MarkerCacheCls.ptr() != marker_cls.ptr()) {
            MarkerCacheCls.set(marker_cls);
            MarkerCache.set(py::list());
        }
        PyObject *cache = MarkerCache.ptr();
        while (PyList_GET_SIZE(cache) <= i) {
            py::object m = marker_cls(py_int(PyList_GET_SIZE(cache)));
            if (PyList_Append(cache, m.ptr()) < 0) fail();
        }
        return PyList_GET_ITEM(cache, i);
    }
};

struct RowView {
    py::object path;  // a tuple
    py::object value;
};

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

// A full path: the row's path followed by its value (as a view, without building a tuple).
struct FullPath {
    PyObject *path;   // tuple, borrowed
    PyObject *value;  // borrowed
    Py_ssize_t size() const { return PyTuple_GET_SIZE(path) + 1; }
    PyObject *operator[](Py_ssize_t i) const {
        return i < PyTuple_GET_SIZE(path) ? PyTuple_GET_ITEM(path, i) : value;
    }
};

// A full path given by a caller of the private operations: any sequence.
struct SeqPath {
    py::object seq;  // a tuple
    explicit SeqPath(py::handle s) {
        seq = PyTuple_Check(s.ptr()) ? borrow(s.ptr()) : steal(PySequence_Tuple(s.ptr()));
    }
    Py_ssize_t size() const { return PyTuple_GET_SIZE(seq.ptr()); }
    PyObject *operator[](Py_ssize_t i) const { return PyTuple_GET_ITEM(seq.ptr(), i); }
};

// A store whose iteration is the list's own (a list, or a list type that keeps list iteration).
bool list_iteration(PyObject *s) { return PyList_Check(s) && Py_TYPE(s)->tp_iter == PyList_Type.tp_iter; }

template <class F>
void each_row(py::handle store, F &&f) {
    PyObject *s = store.ptr();
    if (list_iteration(s)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) {
            py::object row = borrow(PyList_GET_ITEM(s, i));
            f(row);
        }
        return;
    }
    py::object it = steal(PyObject_GetIter(s));
    while (PyObject *r = PyIter_Next(it.ptr())) {
        py::object row = steal(r);
        f(row);
    }
    if (PyErr_Occurred()) fail();
}

std::vector<py::object> rows_of(py::handle store) {
    std::vector<py::object> out;
    if (list_iteration(store.ptr())) out.reserve(PyList_GET_SIZE(store.ptr()));
    each_row(store, [&](py::object &r) { out.push_back(r); });
    return out;
}

// ---------------------------------------------------------------------------------------------
// A value that flattening crosses as a dictionary (as ListDict(d) does): any Mapping.

bool is_mapping(PyObject *v) {
    if (PyDict_Check(v)) return true;
    if (PyList_Check(v) || PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || v == Py_None ||
        PyBool_Check(v))
        return false;
    static n::Holder mapping_abc;
    if (!mapping_abc) mapping_abc.set(py::module_::import("collections.abc").attr("Mapping"));
    return n::is_instance(v, mapping_abc.get());
}

// ---------------------------------------------------------------------------------------------
// Compact rows. A dictionary is taken apart once into a tree of path elements (one node per
// dictionary or list crossed) and one leaf per row, holding references to every key and value,
// so later changes to the caller's dictionary are not seen. Row objects, and the store that
// shows them as `paths`, are made only when something asks for them; a row is made once, so
// every query object over the same rows shows the very same row objects.

// What kind of object a path element or leaf value is. For all kinds but K_OTHER, comparing two
// of them runs no Python code, cannot fail, and keys of one dictionary are pairwise unequal.
enum Kind : uint8_t { K_STR, K_NUM, K_NONE, K_MARKER, K_EMPTY, K_OTHER };

// The kind of an object; `marker_t` is the markers' class when they compare by identity, else null.
Kind kind_of(PyObject *o, PyTypeObject *marker_t) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return K_STR;
    if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type) return K_NUM;
    if (o == Py_None) return K_NONE;
    if (marker_t && t == marker_t) return K_MARKER;
    if (t == &PyDict_Type || t == &PyList_Type) return K_EMPTY;
    return K_OTHER;
}

// Equality of two elements of known kinds, as == gives it.
inline bool plain_eq(PyObject *a, Kind ka, PyObject *b, Kind kb) {
    if (a == b) return true;
    if (ka != kb) return false;
    switch (ka) {
        case K_STR:
            return str_eq(a, b);
        case K_NUM:
        case K_EMPTY: {
            int r = PyObject_RichCompareBool(a, b, Py_EQ);
            if (r < 0) fail();
            return r != 0;
        }
        default:
            return false;  // None is one object; markers equal only themselves
    }
}

struct Snapshot {
    struct Node {
        uint32_t parent, depth;  // the root has depth 0; a node of depth d holds path element d-1
        uint32_t first, end;     // the leaves under the node: [first, end)
        PyObject *key;           // owned; null for the root
        uint32_t next;           // the next node under the same parent (0: none); the first is this + 1
        Kind kind;
        bool atomic;   // this key and every key above it are atomic
        uint16_t len;  // a text key's length (kLongText: that or more)
    };
    struct Leaf {
        uint32_t node;
        Kind kkind, vkind;
        uint16_t vlen;          // a text value's length (kLongText: that or more)
        PyObject *key, *value;  // owned
    };
    static constexpr uint16_t kLongText = 0xFFFF;
    static uint16_t len_tag(PyObject *text) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        return n >= kLongText ? kLongText : static_cast<uint16_t>(n);
    }
    std::vector<Node> nodes;
    std::vector<Leaf> leaves;
    // keys_at[d]: the keys of the nodes of depth d, in node order (borrowed from the nodes)
    std::vector<std::vector<PyObject *>> keys_at;
    bool rowless = false;             // some node holds no row (a mapping whose items() gave nothing)
    std::vector<uint32_t> leaves_at;  // leaves_at[d]: how many leaves have depth d
    std::vector<PyObject *> rows;     // owned row objects, made on first need
    PyObject *all = nullptr;          // a store of every row, for the code that walks row objects
    std::unordered_map<PyObject *, uint32_t> by_row;  // row object -> leaf, filled on demand
    size_t indexed = 0;                               // rows made when by_row was last filled
    size_t made = 0;
    bool plain = true;  // every key and value is of a kind other than K_OTHER
    bool held = false;  // some key or value is of a kind other than text, number and None
    PyTypeObject *row_t = nullptr;
    PyTypeObject *marker_t = nullptr;  // the markers' class, when they compare by identity

    // The memory of the last snapshot that went, kept for the next one (snapshots of the same
    // data follow each other): no allocation, no fresh pages to fault in.
    struct Spare {
        std::vector<Node> nodes;
        std::vector<Leaf> leaves;
        std::vector<std::vector<PyObject *>> keys_at;
    };
    static Spare &spare() {
        static Spare *s = new Spare();  // never destroyed: memory only
        return *s;
    }
    static constexpr size_t kSpareLimit = size_t(1) << 20;

    Snapshot() {}
    void reuse() {
        Spare &sp = spare();
        nodes.swap(sp.nodes);
        leaves.swap(sp.leaves);
        keys_at.swap(sp.keys_at);
        nodes.clear();
        leaves.clear();
        for (auto &keys : keys_at) keys.clear();
        nodes.push_back(Node{0, 0, 0, 0, nullptr, 0, K_NONE, true, 0});
    }
    ~Snapshot() {
        for (Node &nd : nodes) Py_XDECREF(nd.key);
        for (Leaf &lf : leaves) {
            Py_DECREF(lf.key);
            Py_DECREF(lf.value);
        }
        for (PyObject *r : rows) Py_XDECREF(r);
        Py_XDECREF(all);
        Spare &sp = spare();
        if (leaves.capacity() > sp.leaves.capacity() && leaves.capacity() <= kSpareLimit) {
            leaves.clear();
            nodes.clear();
            sp.leaves.swap(leaves);
            sp.nodes.swap(nodes);
            sp.keys_at.swap(keys_at);
        }
    }
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;

    uint32_t depth(uint32_t leaf) const { return nodes[leaves[leaf].node].depth; }  // path length - 1

    // The path elements of a leaf, outermost first (borrowed: the snapshot holds them).
    void path(uint32_t leaf, std::vector<PyObject *> &out) const {
        const Leaf &lf = leaves[leaf];
        uint32_t d = nodes[lf.node].depth;
        out.resize(d + 1);
        out[d] = lf.key;
        for (uint32_t n = lf.node; n != 0; n = nodes[n].parent) out[nodes[n].depth - 1] = nodes[n].key;
    }

    // The ancestor node of a leaf that holds path element `pos` (pos < depth(leaf)).
    uint32_t ancestor(uint32_t leaf, uint32_t pos) const {
        uint32_t n = leaves[leaf].node;
        while (nodes[n].depth > pos + 1) n = nodes[n].parent;
        return n;
    }

    static bool atomic_kind(Kind k) { return k == K_STR || k == K_NUM || k == K_NONE; }

    // The row object of a leaf (borrowed), made as the store's flattening makes it.
    PyObject *row(uint32_t leaf) {
        if (rows.empty()) rows.assign(leaves.size(), nullptr);
        if (PyObject *r = rows[leaf]) return r;
        const Leaf &lf = leaves[leaf];
        const Node &nd = nodes[lf.node];
        Py_ssize_t k = static_cast<Py_ssize_t>(nd.depth) + 1;
        PyObject *path = PyTuple_New(k);
        if (!path) fail();
        PyObject **items = &PyTuple_GET_ITEM(path, 0);
        Py_INCREF(lf.key);
        items[k - 1] = lf.key;
        for (uint32_t n = lf.node; n != 0; n = nodes[n].parent) {
            Py_INCREF(nodes[n].key);
            items[nodes[n].depth - 1] = nodes[n].key;
        }
        bool plain_path = nd.atomic && atomic_kind(lf.kkind);
        if (plain_path) PyObject_GC_UnTrack(path);
        PyObject *r = row_t->tp_alloc(row_t, 2);
        if (!r) {
            Py_DECREF(path);
            fail();
        }
        Py_INCREF(lf.value);
        PyTuple_SET_ITEM(r, 0, path);
        PyTuple_SET_ITEM(r, 1, lf.value);
        if (plain_path && atomic_kind(lf.vkind)) PyObject_GC_UnTrack(r);
        rows[leaf] = r;
        ++made;
        return r;
    }

    // The leaf whose row object is `row`, if it is one of ours.
    bool leaf_of(PyObject *row, uint32_t &leaf) {
        if (indexed != made) {
            by_row.reserve(made);
            for (uint32_t i = 0; i < rows.size(); ++i)
                if (rows[i]) by_row.emplace(rows[i], i);
            indexed = made;
        }
        auto found = by_row.find(row);
        if (found == by_row.end()) return false;
        leaf = found->second;
        return true;
    }
};

// A snapshot lives in a Python object of its own, so that the collector sees every reference it
// holds exactly once however many query objects share it. Only the per-object records below point
// at it (and C++ code while it runs), and those records break cycles: it needs no tp_clear, and is
// never seen half cleared.
struct SnapshotObject {
    PyObject_HEAD Snapshot s;
};
n::Holder SnapshotType;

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

// A strong reference to a snapshot object, used as a pointer to its snapshot.
class SnapshotPtr {
public:
    SnapshotPtr() = default;
    SnapshotPtr(std::nullptr_t) {}
    SnapshotPtr(const SnapshotPtr &o) : p_(o.p_) { Py_XINCREF(p_); }
    SnapshotPtr(SnapshotPtr &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    SnapshotPtr &operator=(SnapshotPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~SnapshotPtr() { Py_XDECREF(p_); }

    // A new, empty snapshot (not yet shown to the collector: see track()).
    static SnapshotPtr make() {
        auto *type = reinterpret_cast<PyTypeObject *>(SnapshotType.ptr());
        auto *o = PyObject_GC_New(SnapshotObject, type);
        if (!o) fail();
        new (&o->s) Snapshot();
        SnapshotPtr p;
        p.p_ = reinterpret_cast<PyObject *>(o);
        return p;
    }
    void track() const { PyObject_GC_Track(p_); }

    Snapshot *get() const { return p_ ? &reinterpret_cast<SnapshotObject *>(p_)->s : nullptr; }
    Snapshot *operator->() const { return get(); }
    Snapshot &operator*() const { return *get(); }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const SnapshotPtr &o) const { return p_ == o.p_; }
    PyObject *object() const { return p_; }
    // Let go of the reference; any code run by that finds this pointer already null.
    void reset() {
        PyObject *old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }

private:
    PyObject *p_ = nullptr;
};
using Selection = std::shared_ptr<const std::vector<uint32_t>>;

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
        s.leaves_at.assign(1, 0);
    }

    void leaf(PyObject *key, PyObject *value) { leaf(key, value, kind_of(value, s.marker_t)); }

    void leaf(PyObject *key, PyObject *value, Kind vk) {
        Kind kk = kind_of(key, s.marker_t);
        if (kk == K_OTHER || kk == K_EMPTY || vk == K_OTHER) s.plain = false;
        if (!Snapshot::atomic_kind(kk) || !Snapshot::atomic_kind(vk)) s.held = true;
        Py_INCREF(key);
        Py_INCREF(value);
        uint16_t vlen = vk == K_STR ? Snapshot::len_tag(value) : uint16_t(0);
        s.leaves.push_back(Snapshot::Leaf{cur, kk, vk, vlen, key, value});
        ++s.leaves_at[cur_depth];
    }

    std::vector<uint32_t> latest;  // latest[d]: the node last made at depth d
    uint32_t cur_depth = 0;

    void enter(PyObject *key) {
        Kind kk = kind_of(key, s.marker_t);
        if (kk == K_OTHER || kk == K_EMPTY) s.plain = false;
        if (!Snapshot::atomic_kind(kk)) s.held = true;
        const Snapshot::Node &parent = s.nodes[cur];
        uint32_t depth = parent.depth + 1;
        Snapshot::Node nd{cur,
                          depth,
                          static_cast<uint32_t>(s.leaves.size()),
                          0,
                          key,
                          0,
                          kk,
                          parent.atomic && Snapshot::atomic_kind(kk),
                          kk == K_STR ? Snapshot::len_tag(key) : uint16_t(0)};
        Py_INCREF(key);
        uint32_t at = static_cast<uint32_t>(s.nodes.size());
        s.nodes.push_back(nd);
        if (s.keys_at.size() <= depth) s.keys_at.resize(depth + 1);
        s.keys_at[depth].push_back(key);
        cur_depth = depth;
        if (s.leaves_at.size() <= depth) s.leaves_at.resize(depth + 1, 0);
        if (latest.size() <= depth) latest.resize(depth + 1, 0);
        uint32_t before = latest[depth];
        if (before && s.nodes[before].parent == cur) s.nodes[before].next = at;
        latest[depth] = at;
        cur = at;
    }

    void leave() {
        Snapshot::Node &nd = s.nodes[cur];
        nd.end = static_cast<uint32_t>(s.leaves.size());
        if (nd.end == nd.first) s.rowless = true;
        cur = nd.parent;
        cur_depth = s.nodes[cur].depth;
    }

    void item(PyObject *key, PyObject *value) {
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

    void walk_mapping(PyObject *m) {
        n::RecursionGuard guard(" while flattening a dictionary");
        if (PyDict_CheckExact(m)) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(m, &pos, &key, &value)) {
                PyTypeObject *t = Py_TYPE(value);
                // No Python code runs for a leaf: nothing can take the pair away.
                if (t == &PyUnicode_Type) {
                    leaf(key, value, K_STR);
                } else if (t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type) {
                    leaf(key, value, K_NUM);
                } else if (value == Py_None) {
                    leaf(key, value, K_NONE);
                } else if (t == &PyDict_Type || t == &PyList_Type) {
                    // The node holds the key from here on; the value is held while it is walked.
                    if (t == &PyDict_Type ? PyDict_GET_SIZE(value) == 0 : PyList_GET_SIZE(value) == 0) {
                        leaf(key, value, K_EMPTY);
                        continue;
                    }
                    Ref hold_v(value);
                    enter(key);
                    if (t == &PyDict_Type)
                        walk_mapping(value);
                    else
                        walk_list(value);
                    leave();
                } else {
                    Ref hold_k(key), hold_v(value);
                    item(key, value);
                }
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
        n::RecursionGuard guard(" while flattening a list");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
            Ref hold(PyList_GET_ITEM(l, i));
            item(env.marker(i), hold.p);
        }
    }
};

SnapshotPtr take_apart(Env &env, PyObject *mapping) {
    if (PyDict_CheckExact(mapping) && PyDict_GET_SIZE(mapping) == 0) return nullptr;
    SnapshotPtr snap = SnapshotPtr::make();
    snap->row_t = reinterpret_cast<PyTypeObject *>(StandInRow.ptr());
    snap->reuse();
    {
        n::GCPause pause;
        Compactor c(env, *snap);
        c.walk_mapping(mapping);
    }
    snap->nodes[0].end = static_cast<uint32_t>(snap->leaves.size());
    if (snap->leaves.empty()) return nullptr;
    if (snap->leaves.size() >= UINT32_MAX) n::raise(PyExc_MemoryError, "too many rows");
    snap.track();
    return snap;
}

// ---------------------------------------------------------------------------------------------
// Which query objects hold compact rows. A query object made by our constructor keeps a record
// of them in a slot of its own that Python code does not see (the class's only slot besides
// `__dict__` and `__weakref__`); the collector reaches the rows through it, so a query object
// whose own data refers back to it is freed like any other cycle. Its `paths` is made from the
// rows when first asked for, and from then on the store decides: the compact rows are used only
// while the store still holds exactly the rows made for it.

struct Entry {
    SnapshotPtr snap;          // null: no rows
    Selection sel;             // null: every leaf of snap, in order
    bool lazy = false;         // `paths` is still to be made
    PyObject *made = nullptr;  // the store made for `paths` (owned)

    size_t size() const { return !snap ? 0 : sel ? sel->size() : snap->leaves.size(); }
    uint32_t at(size_t i) const { return sel ? (*sel)[i] : static_cast<uint32_t>(i); }
    // Forget the rows. The references go last, so code they run finds an entry without rows.
    void drop() {
        SnapshotPtr old_snap = std::move(snap);
        Selection old_sel = std::move(sel);
        lazy = false;
        PyObject *old_made = made;
        made = nullptr;
        Py_XDECREF(old_made);
    }
    // The store made for `paths` still holds exactly the rows it was made with.
    bool unchanged() const {
        PyObject *s = made;
        if (!s || Py_TYPE(s) != reinterpret_cast<PyTypeObject *>(StandInListDict.ptr())) return false;
        size_t count = size();
        if (static_cast<size_t>(PyList_GET_SIZE(s)) != count) return false;
        if (!count) return true;
        if (snap->rows.empty()) return false;
        for (size_t i = 0; i < count; ++i)
            if (PyList_GET_ITEM(s, i) != snap->rows[at(i)]) return false;
        return true;
    }
};

struct EntryObject {
    PyObject_HEAD Entry e;
};
n::Holder EntryType;
Py_ssize_t entry_offset = 0;  // where a query object keeps its entry object

int entry_traverse(PyObject *self, visitproc visit, void *arg) {
    Entry &e = reinterpret_cast<EntryObject *>(self)->e;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(e.snap.object());
    Py_VISIT(e.made);
    return 0;
}

int entry_clear(PyObject *self) {
    reinterpret_cast<EntryObject *>(self)->e.drop();
    return 0;
}

void entry_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    PyTypeObject *type = Py_TYPE(self);
    Py_TRASHCAN_BEGIN(self, entry_dealloc) Entry &e = reinterpret_cast<EntryObject *>(self)->e;
    e.drop();
    e.~Entry();
    type->tp_free(self);
    Py_DECREF(type);
    Py_TRASHCAN_END
}

PyObject **entry_slot(PyObject *obj) {
    if (!SiftCls || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(SiftCls.ptr()))) return nullptr;
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + entry_offset);
}

Entry *find_entry(PyObject *obj) {
    PyObject **slot = entry_slot(obj);
    if (!slot || !*slot) return nullptr;
    return &reinterpret_cast<EntryObject *>(*slot)->e;
}

Entry *make_entry(PyObject *obj) {
    PyObject **slot = entry_slot(obj);
    if (!slot) n::raise(PyExc_TypeError, "not a Sift object: " + n::type_name(obj));
    if (!*slot) {
        auto *o = PyObject_GC_New(EntryObject, reinterpret_cast<PyTypeObject *>(EntryType.ptr()));
        if (!o) fail();
        new (&o->e) Entry();
        PyObject_GC_Track(o);
        *slot = reinterpret_cast<PyObject *>(o);
    }
    return &reinterpret_cast<EntryObject *>(*slot)->e;
}

py::object make_type(const char *name, int size, PyType_Slot *slots) {
    PyType_Spec type_def = {
        name, size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return steal(PyType_FromSpec(&type_def));
}

void register_row_types() {
    static PyType_Slot snapshot_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(snapshot_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(snapshot_traverse)},
        {Py_tp_doc, const_cast<char *>("The rows of one or more Sift objects, taken apart.")},
        {0, nullptr},
    };
    static PyType_Slot entry_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(entry_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(entry_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(entry_clear)},
        {Py_tp_doc, const_cast<char *>("Which rows a Sift object holds.")},
        {0, nullptr},
    };
    SnapshotType.set(make_type("pelorin.utils.sift._Rows", sizeof(SnapshotObject), snapshot_slots));
    EntryType.set(make_type("pelorin.utils.sift._RowsHeld", sizeof(EntryObject), entry_slots));
}

// A class whose instances may hold compact rows: ours, or a subclass that keeps our way of
// finding, setting, deleting and saving attributes and has no class-level `paths`.
bool lazy_class(PyTypeObject *t) {
    PyTypeObject *ours = reinterpret_cast<PyTypeObject *>(SiftCls.ptr());
    if (t == ours) return true;
    if (!PyType_IsSubtype(t, ours) || _PyType_Lookup(t, PN_STR("paths").ptr())) return false;
    for (py::handle name : {PN_STR("__getattribute__"), PN_STR("__getattr__"), PN_STR("__setattr__"),
                            PN_STR("__delattr__"), PN_STR("__getstate__"), PN_STR("__dict__")})
        if (_PyType_Lookup(t, name.ptr()) != _PyType_Lookup(ours, name.ptr())) return false;
    return true;
}

// The stand-in store holding the rows of an entry, in order.
py::object rows_store(const SnapshotPtr &snap, const Selection &sel, size_t count) {
    py::object store = StandInListDict.obj()();
    if (!count) return store;
    n::GCPause pause;
    for (size_t i = 0; i < count; ++i) {
        PyObject *r = snap->row(sel ? (*sel)[i] : static_cast<uint32_t>(i));
        if (PyList_Append(store.ptr(), r) < 0) fail();
    }
    return store;
}

// `paths` of a query object with lazy rows: the store is made and set as the attribute.
py::object make_paths(py::handle self, Entry *e) {
    SnapshotPtr snap = e->snap;
    Selection sel = e->sel;
    py::object store = rows_store(snap, sel, e->size());
    if (PyObject_SetAttr(self.ptr(), PN_STR("paths").ptr(), store.ptr()) < 0) fail();
    e = find_entry(self.ptr());
    if (e && e->lazy && e->snap == snap && e->sel == sel) {
        e->lazy = false;
        Py_XSETREF(e->made, store.inc_ref().ptr());
    }
    return store;
}

// Where the rows of a query object are: compact rows, or the Python store `paths`.
struct Source {
    SnapshotPtr snap;
    Selection sel;
    bool compact = false;
    py::object store;  // when not compact
    size_t count = 0;  // when compact

    uint32_t at(size_t i) const { return sel ? (*sel)[i] : static_cast<uint32_t>(i); }
    bool plain() const { return compact && (!snap || snap->plain); }

    // A store of row objects to walk: `paths` itself, or a private store of the compact rows.
    py::object rows() {
        if (!compact) return store;
        if (!snap) return StandInListDict.obj()();
        if (!sel) {
            if (!snap->all) snap->all = rows_store(snap, sel, count).release().ptr();
            return borrow(snap->all);
        }
        return rows_store(snap, sel, count);
    }
};

Source source_of(py::handle self) {
    Source s;
    if (Entry *e = find_entry(self.ptr())) {
        if (e->lazy || e->made) {
            PyObject *found = _PyObject_GenericGetAttrWithDict(self.ptr(), PN_STR("paths").ptr(), nullptr, 1);
            if (!found && PyErr_Occurred()) fail();
            if (!found) {
                if (e->lazy) {
                    s.compact = true;
                    s.snap = e->snap;
                    s.sel = e->sel;
                    s.count = e->size();
                    return s;
                }
            } else {
                py::object store = steal(found);
                if (store.ptr() == e->made && e->unchanged()) {
                    s.compact = true;
                    s.snap = e->snap;
                    s.sel = e->sel;
                    s.count = e->size();
                    return s;
                }
                s.store = store;
                return s;
            }
        }
    }
    s.store = self.attr("paths");
    return s;
}

// The result of a filter: a new, empty Sift (made by calling the class with no argument) to
// which the kept rows are given, by leaf while the source is compact, else as row objects.
struct Result {
    py::object obj;
    SnapshotPtr snap;
    std::vector<uint32_t> idx;
    bool by_leaf;
    py::object store;
    bool have_store = false, fast = false;

    explicit Result(const Source &src) : obj(SiftCls.obj()()), snap(src.snap), by_leaf(src.compact) {}

    void leaf(uint32_t i) { idx.push_back(i); }

    // The rows given so far, as row objects in the order the store shows them.
    std::vector<py::object> row_objects() {
        std::vector<py::object> out;
        if (by_leaf) {
            out.reserve(idx.size());
            for (uint32_t i : idx) out.push_back(borrow(snap->row(i)));
        } else if (have_store) {
            out = rows_of(store);
        }
        return out;
    }

    void append(py::handle row) {
        if (by_leaf) {
            uint32_t i;
            if (snap && snap->leaf_of(row.ptr(), i)) {
                idx.push_back(i);
                return;
            }
            to_rows();
        }
        append_row(row);
    }

    void to_rows() {
        by_leaf = false;
        std::vector<uint32_t> taken;
        taken.swap(idx);
        for (uint32_t i : taken) append_row(snap->row(i));
    }

    void append_row(py::handle row) {
        if (!have_store) {
            store = obj.attr("paths");
            PyObject *s = store.ptr();
            fast = PyList_CheckExact(s) ||
                   (StandInListDict && Py_TYPE(s) == reinterpret_cast<PyTypeObject *>(StandInListDict.ptr()));
            have_store = true;
        }
        if (fast) {
            if (PyList_Append(store.ptr(), row.ptr()) < 0) fail();
        } else {
            store.attr("append")(row);
        }
    }

    // Hand the rows kept by leaf to the new object, lazily when it is still an untouched empty
    // query object of ours.
    py::object finish() {
        if (by_leaf && !idx.empty()) {
            Entry *e = find_entry(obj.ptr());
            bool untouched = e && e->lazy && !e->snap && !have_store;
            if (untouched) {
                PyObject *found =
                    _PyObject_GenericGetAttrWithDict(obj.ptr(), PN_STR("paths").ptr(), nullptr, 1);
                if (!found && PyErr_Occurred()) fail();
                if (found) {
                    Py_DECREF(found);
                    untouched = false;
                }
            }
            if (untouched) {
                e->snap = snap;
                bool every = idx.size() == snap->leaves.size();
                for (size_t i = 0; every && i < idx.size(); ++i) every = idx[i] == i;
                if (every)
                    e->sel = nullptr;  // every leaf, in order
                else
                    e->sel = std::make_shared<const std::vector<uint32_t>>(std::move(idx));
                idx.clear();
            } else {
                to_rows();
            }
        }
        return obj;
    }
};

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
        n::raise(PyExc_ValueError, "row " + n::repr(row) + ": " + n::repr(el) + " " + what);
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
            n::raise(PyExc_ValueError, "cannot reconstruct a row with an empty path: " + n::repr(row()));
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
                    if (found == table->second.end()) n::raise(PyExc_IndexError, "list index out of range");
                    cur = borrow(PyList_GET_ITEM(cur.ptr(), found->second));
                } else {
                    py::object ix = py::reinterpret_borrow<py::object>(el).attr("index");
                    cur = steal(PyObject_GetItem(cur.ptr(), ix.ptr()));
                }
            } else {
                cur = steal(PyObject_GetItem(cur.ptr(), el));
            }
        }
        return cur;
    }
};

// A tree built once per call, on first need, from a store or from compact rows.
struct LazyTree {
    Env &env;
    py::handle store;
    const Source *src = nullptr;
    std::unique_ptr<Tree> tree;
    LazyTree(Env &e, py::handle s) : env(e), store(s) {}
    LazyTree(Env &e, const Source &s) : env(e), store(s.store), src(&s) {}
    Tree &get() {
        if (!tree) {
            n::GCPause pause;  // only new containers are made: nothing for the collector to find
            tree = std::make_unique<Tree>(env);
            if (src && src->compact) {
                if (src->snap)
                    tree->build(*src->snap, src->sel, src->count);
                else
                    tree->root = py::dict();
            } else {
                tree->build(store);
            }
        }
        return *tree;
    }
    // _subdict: follow the first exclude_length + 1 elements of the row's path (Python slice rules).
    py::object subdict(PyObject *path, py::handle exclude_length) {
        py::object n1 = steal(PyNumber_Add(exclude_length.ptr(), py_int(1).ptr()));
        py::object sl = steal(PySlice_New(nullptr, n1.ptr(), nullptr));
        py::object part = steal(PyObject_GetItem(path, sl.ptr()));
        if (!PyTuple_Check(part.ptr())) part = steal(PySequence_Tuple(part.ptr()));
        return get().walk(part.ptr(), PyTuple_GET_SIZE(part.ptr()));
    }
    py::object subdict(PyObject *path, Py_ssize_t exclude_length) {
        Py_ssize_t k = std::min<Py_ssize_t>(exclude_length + 1, PyTuple_GET_SIZE(path));
        if (k < 0) return subdict(path, py_int(exclude_length));
        return get().walk(path, k);
    }
    // The same for a path given as its elements (exclude_length at least 0).
    py::object subdict(PyObject *const *items, Py_ssize_t size, Py_ssize_t exclude_length) {
        return get().walk(items, std::min<Py_ssize_t>(exclude_length + 1, size));
    }
};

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
        return n::equal(el, value);
    }

    bool regex_match(PyObject *el) {
        if (!fullmatch) {
            py::object pattern = G["re"].attr("compile")(text_of(value));
            fullmatch = pattern.attr("fullmatch");
        }
        py::object m = fullmatch(text_of(el));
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

template <class Path>
bool list_test(Env &env, LazyTree &tree, py::handle value, PyObject *row_path, const Path &fp, bool regex,
               bool contains, py::handle key_indices) {
    if (regex) return false;
    bool restrict = key_indices && truthy(key_indices);
    for (Py_ssize_t pos = 0; pos < fp.size(); ++pos) {
        PyObject *el = fp[pos];
        if (!env.is_marker(el)) continue;
        // The list is held by the element right before this list position.
        Py_ssize_t k = pos - 1;
        if (k < 0) continue;
        if (env.is_marker(fp[k])) continue;
        if (restrict) {
            int in = PySequence_Contains(key_indices.ptr(), py_int(k).ptr());
            if (in < 0) fail();
            if (!in) continue;
        }
        py::object sub = tree.subdict(row_path, k);
        if (n::equal(value, sub)) return contains;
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
        return list_test(env, tree, m.value, fp.path, fp, m.regex, contains, py::handle());
    if (m.regex) return regex_test(m, fp, contains);
    bool matched = false;
    for (Py_ssize_t i = 0; i < fp.size() && !matched; ++i) matched = m.equals(fp[i]);
    return matched == contains;
}

bool row_test(Env &env, LazyTree &tree, Matcher &m, const RowView &rv, bool contains) {
    return row_test(env, tree, m, FullPath{rv.path.ptr(), rv.value.ptr()}, contains);
}

// Each row of a store with the row's full path, read in place for the framework's own rows (the
// row is held while it is looked at; its path is a tuple and cannot change).
template <class F>
void each_full_path(py::handle store, F &&f) {
    PyObject *s = store.ptr();
    PyTypeObject *row_t = StandInRow ? reinterpret_cast<PyTypeObject *>(StandInRow.ptr()) : nullptr;
    if (!list_iteration(s) || !row_t) {
        each_row(store, [&](py::object &row) {
            RowView rv = row_parts(row);
            f(row.ptr(), FullPath{rv.path.ptr(), rv.value.ptr()});
        });
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) {
        PyObject *row = PyList_GET_ITEM(s, i);
        Ref hold(row);
        if (Py_TYPE(row) == row_t && PyTuple_GET_SIZE(row) == 2 &&
            PyTuple_CheckExact(PyTuple_GET_ITEM(row, 0))) {
            f(row, FullPath{PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1)});
        } else {
            RowView rv = row_parts(row);
            f(row, FullPath{rv.path.ptr(), rv.value.ptr()});
        }
    }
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
            if (fp[j] == el || n::equal(fp[j], el)) out.push_back(j);
    }
    return out;
}

template <class Path>
bool key_value_decision(Matcher &vm, const Path &fp, const std::vector<Py_ssize_t> &key_indices,
                        bool contains) {
    std::vector<Py_ssize_t> vpos = matched_positions(vm, fp);
    bool found = false;
    for (Py_ssize_t k : key_indices) {
        if (std::find(vpos.begin(), vpos.end(), k + 1) != vpos.end()) {
            found = true;
            break;
        }
    }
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
        py::object replace = n::getattr_opt(current, PN_STR("replace"));
        if (!replace) {
            // The platform's own report of the missing operation, as the underlying text.
            try {
                py::object missing = current.attr("replace");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_AttributeError)) throw;
                n::raise_with_context(
                    PyExc_AttributeError,
                    "Special characters cannot be skipped when the input is not a string. " + utf8(e.value()),
                    e.value());
            }
        }
        py::object escaped = steal(PyNumber_Add(backslash.ptr(), entry.ptr()));
        current = replace(entry, escaped);
    }
    if (PyErr_Occurred()) fail();
    return current;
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
py::object find_item_value_opt(Env &env, const RowView &rv, py::handle key) {
    PyObject *path = rv.path.ptr();
    Py_ssize_t size = PyTuple_GET_SIZE(path), p = key_position(env, path, key);
    if (p < 0) return py::object();
    if (p + 1 < size) {
        PyObject *next = PyTuple_GET_ITEM(path, p + 1);
        if (env.is_marker(next)) return py::list();  // a one-element list
        return borrow(next);                         // a one-key dictionary: its key
    }
    PyObject *v = rv.value.ptr();
    if (PyDict_Check(v)) {
        PyObject *k;
        Py_ssize_t pos = 0;
        if (PyDict_CheckExact(v)) {
            PyObject *val;
            if (PyDict_Next(v, &pos, &k, &val)) return borrow(k);
            n::raise(PyExc_IndexError, "list index out of range");
        }
        py::object keys = steal(PySequence_List(v));
        if (PyList_GET_SIZE(keys.ptr()) == 0) n::raise(PyExc_IndexError, "list index out of range");
        return borrow(PyList_GET_ITEM(keys.ptr(), 0));
    }
    if (PyList_Check(v)) {
        if (PyList_GET_SIZE(v) >= 2) return borrow(PyList_GET_ITEM(v, 0));
        return py::list();
    }
    return rv.value;
}

py::object find_item_value(Env &env, const RowView &rv, py::handle key) {
    py::object found = find_item_value_opt(env, rv, key);
    if (!found) n::raise(PyExc_ValueError, "tuple.index(x): x not in tuple");
    return found;
}

// ---------------------------------------------------------------------------------------------
// Operations.

py::object paths_of(py::handle self) { return self.attr("paths"); }

// The store's reconstruction; for the framework's own store, built here (the same dictionary).
py::object reconstruct_store(py::handle store) {
    if (StandInListDict && Py_TYPE(store.ptr()) == reinterpret_cast<PyTypeObject *>(StandInListDict.ptr()) &&
        G.get("ListDict").ptr() == StandInListDict.ptr()) {
        Env env;
        Tree tree(env);
        {
            n::GCPause pause;
            tree.build(store);
        }
        return tree.root;
    }
    return store.attr("reconstruct")();
}

// The reconstruction of a query object's rows.
py::object reconstruct_source(Source &src) {
    if (!src.compact) return reconstruct_store(src.store);
    Env env;
    LazyTree tree(env, src);
    return tree.get().root;
}

py::object Sift_init(n::Call &c) {
    py::handle self = c.self();
    py::object var = borrow(c["var"].ptr());
    if (!truthy(var)) var = py::dict();
    self.attr("var") = truthy(var) ? var : py::object(py::dict());
    py::object listdict = G["ListDict"];
    Env env;
    if (StandInListDict && listdict.ptr() == StandInListDict.ptr() && StandInRow &&
        lazy_class(Py_TYPE(self.ptr())) && is_mapping(var.ptr())) {
        // The rows are taken now; `paths` is made from them when first asked for.
        SnapshotPtr snap = take_apart(env, var.ptr());
        PyObject *old = _PyObject_GenericGetAttrWithDict(self.ptr(), PN_STR("paths").ptr(), nullptr, 1);
        if (!old && PyErr_Occurred()) fail();
        if (old) {
            Py_DECREF(old);
            if (PyObject_GenericSetAttr(self.ptr(), PN_STR("paths").ptr(), nullptr) < 0) fail();
        }
        Entry *e = make_entry(self.ptr());
        e->drop();
        e->snap = std::move(snap);
        e->lazy = true;
    } else {
        self.attr("paths") = listdict(var);
        if (Entry *e = find_entry(self.ptr())) e->drop();
    }
    return py::none();
}

// Attribute hooks of query objects with lazy rows: `paths` is made on first use, and whatever
// reads or saves the object's attributes sees it as if it had been set at construction.
py::object Sift_getattr(n::Call &c) {
    py::handle self = c.self(), name = c["name"];
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "paths") == 0) {
        Entry *e = find_entry(self.ptr());
        if (e && e->lazy) return make_paths(self, e);
    }
    return steal(PyObject_GenericGetAttr(self.ptr(), name.ptr()));
}

py::object Sift_delattr(n::Call &c) {
    py::handle self = c.self(), name = c["name"];
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "paths") == 0) {
        Entry *e = find_entry(self.ptr());
        if (e && (e->lazy || e->made)) {
            bool was_lazy = e->lazy;
            PyObject *found = _PyObject_GenericGetAttrWithDict(self.ptr(), name.ptr(), nullptr, 1);
            if (!found && PyErr_Occurred()) fail();
            Py_XDECREF(found);
            if (was_lazy && !found) {
                e->drop();  // the rows not yet shown go, as a store set at construction would
                return py::none();
            }
            if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), nullptr) < 0) fail();
            if ((e = find_entry(self.ptr()))) e->drop();
            return py::none();
        }
    }
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), nullptr) < 0) fail();
    return py::none();
}

void show_paths(py::handle self) {
    Entry *e = find_entry(self.ptr());
    if (!e || !e->lazy) return;
    PyObject *found = _PyObject_GenericGetAttrWithDict(self.ptr(), PN_STR("paths").ptr(), nullptr, 1);
    if (!found && PyErr_Occurred()) fail();
    if (found) {
        Py_DECREF(found);
        return;
    }
    make_paths(self, e);
}

py::object Sift_getstate(n::Call &c) {
    show_paths(c.self());
    return steal(PyObject_CallMethod(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__getstate__", "O",
                                     c.self().ptr()));
}

py::object Sift_dict_get(n::Call &c) {
    show_paths(c.self());
    return steal(PyObject_GenericGetDict(c.self().ptr(), nullptr));
}

py::object Sift_dict_set(n::Call &c) {
    py::handle self = c.self();
    if (PyObject_GenericSetDict(self.ptr(), c["value"].ptr(), nullptr) < 0) fail();
    if (Entry *e = find_entry(self.ptr())) e->drop();
    return py::none();
}

py::object Sift_dict_del(n::Call &c) {
    if (PyObject_GenericSetDict(c.self().ptr(), nullptr, nullptr) < 0) fail();
    return py::none();
}

// An open-addressing table from hashes to entry positions (several entries may share a hash).
// Its slots are reused from call to call: a slot is taken only when it carries the table's
// current generation, so starting afresh costs nothing.
struct HashIndex {
    struct Slot {
        uint32_t hash;  // bits of the full hash (a filter; entries are compared in full)
        uint32_t gen;
        size_t at;
    };
    std::vector<Slot> slots;
    uint32_t gen = 1;
    size_t count = 0;

    void restart() {
        count = 0;
        if (++gen == 0) {  // generations wrapped: clear for real
            std::fill(slots.begin(), slots.end(), Slot{0, 0, 0});
            gen = 1;
        }
    }
    void insert(size_t h, size_t at) {
        if ((count + 1) * 4 > slots.size() * 3) grow();
        place(mix(h), at);
        ++count;
    }
    template <class F>
    bool any(size_t h, F &&f) const {
        if (slots.empty()) return false;
        uint32_t m = mix(h);
        size_t mask = slots.size() - 1;
        for (size_t i = m & mask; slots[i].gen == gen; i = (i + 1) & mask)
            if (slots[i].hash == m && f(slots[i].at)) return true;
        return false;
    }

private:
    static uint32_t mix(size_t h) {
        return static_cast<uint32_t>(((h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull) >> 24);
    }
    void place(uint32_t m, size_t at) {
        size_t mask = slots.size() - 1, i = m & mask;
        while (slots[i].gen == gen) i = (i + 1) & mask;
        slots[i] = {m, gen, at};
    }
    void grow() {
        std::vector<Slot> old = std::move(slots);
        slots.assign(old.empty() ? 64 : old.size() * 2, Slot{0, 0, 0});
        for (const Slot &sl : old)
            if (sl.gen == gen) place(sl.hash, sl.at);
    }
};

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

    // Hash of the first n elements of a tuple; false when one of them cannot be hashed.
    static bool prefix_hash(PyObject *path, Py_ssize_t n, size_t &out) {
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

// Whether the natively compared paths may be used: compact rows of plain kinds whose markers
// are still those of the current marker class.
bool fast_ok(const Source &src, const Env &env) {
    return src.plain() && (!src.snap || src.snap->marker_t == env.marker_t);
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
    n::GCPause pause;  // bookkeeping below makes containers, none of them cyclic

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
            if (at < 0) n::raise(PyExc_IndexError, "tuple index out of range");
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
            regex ? text_of(e)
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
        return Excluded::prefix_hash(cand_views[i].path, PyTuple_GET_SIZE(cand_views[i].path), h);
    };
    auto keep = [&](size_t i) {
        if (kept_flags[i]) return;
        size_t h = 0;
        bool hashed = path_hash(i, h);
        auto equal_kept = [&](size_t j) { return n::equal(candidates[j], candidates[i]); };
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

py::object Sift_contains(n::Call &c) {
    return contains_impl(c.self(), borrow(c["value"].ptr()), c["regex"], c["_contains"], c["level"],
                         c["escape_special_chars"]);
}

// not_contains(*args, **kwargs): contains(*args, _contains=False, **kwargs)
py::object negated_call(n::Call &c, const char *target) {
    py::dict kw = c.kwargs();
    if (kw.contains("_contains"))
        n::raise(PyExc_TypeError,
                 std::string("Sift.") + target + "() got multiple values for keyword argument '_contains'");
    py::dict call_kw;
    for (auto item : kw) call_kw[item.first] = item.second;
    call_kw["_contains"] = py::bool_(false);
    py::object fn = c.self().attr(target);
    return n::call(fn, c.args(), call_kw);
}

py::object Sift_contains_key_value(n::Call &c) {
    py::object key = borrow(c["key"].ptr()), value = borrow(c["value"].ptr());
    py::handle esc_k = c["escape_special_chars_key"], esc_v = c["escape_special_chars_value"];
    if (truthy(esc_k)) key = escape_chars(key, esc_k);
    if (truthy(esc_v)) value = escape_chars(value, esc_v);
    bool key_regex = truthy(c["key_regex"]), value_regex = truthy(c["value_regex"]);
    bool contains = truthy(c["_contains"]);
    Env env;
    Source src = source_of(c.self());
    py::object store = src.rows();
    LazyTree tree(env, src);
    Matcher km(env, key, key_regex), vm(env, value, value_regex);
    bool seq = is_seq_value(value);
    Result result(src);
    each_full_path(store, [&](PyObject *row, const FullPath &fp) {
        std::vector<Py_ssize_t> key_indices = matched_positions(km, fp);
        if (key_indices.empty()) {
            if (!contains) result.append(row);
            return;
        }
        if (seq) {
            py::object ki = positions_list(key_indices);
            if (list_test(env, tree, value, fp.path, fp, value_regex, contains, ki)) {
                result.append(row);
                return;
            }
        }
        if (key_value_decision(vm, fp, key_indices, contains)) result.append(row);
    });
    return result.finish();
}

py::object to_int(py::handle v) { return steal(PyNumber_Long(v.ptr())); }

// The comparison an operator text names (tested in the order > < >= <= == !=).
int comparison_of(py::handle op) {
    static const struct {
        const char *text;
        int op;
    } ops[] = {{">", Py_GT}, {"<", Py_LT}, {">=", Py_GE}, {"<=", Py_LE}, {"==", Py_EQ}, {"!=", Py_NE}};
    for (auto &o : ops)
        if (n::equal(op, py::str(o.text))) return o.op;
    n::raise(PyExc_Exception, "Operator " + utf8(text_of(op)) + " is not supported");
}

py::object evaluate_operator(py::handle left, py::handle right, py::handle op) {
    return n::rich_compare(left, right, comparison_of(op));
}

py::object Sift_value_operator(n::Call &c) {
    py::handle key = c["key"], op = c["operator"], value = c["value"];
    py::object right;
    try {
        right = to_int(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        n::raise_with_context(PyExc_Exception, utf8(text_of(value)) + " must be of type int", e.value());
    }
    Env env;
    Source src = source_of(c.self());
    Result result(src);
    int comparison = -1;  // worked out at the first comparison
    each_row(src.rows(), [&](py::object &row) {
        RowView rv = row_parts(row);
        py::object found = find_item_value_opt(env, rv, key);
        if (!found) return;
        py::object left;
        try {
            left = to_int(found);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            log_.debug("%s is not of type int", text_of(found));
            n::raise_with_context(PyExc_Exception, utf8(text_of(found)) + " must be of type int", e.value());
        }
        if (comparison < 0) comparison = comparison_of(op);
        int r = PyObject_RichCompareBool(left.ptr(), right.ptr(), comparison);
        if (r < 0) fail();
        if (r) result.append(row);
    });
    return result.finish();
}

py::object select_index(py::handle values, py::handle index) {
    py::object text = text_of(index);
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
    py::list bounds;
    for (auto part : parts) {
        if (PyUnicode_GET_LENGTH(part.ptr()) == 0)
            bounds.append(py::none());
        else
            bounds.append(to_int(part));
    }
    py::object sl =
        steal(PyObject_Call(reinterpret_cast<PyObject *>(&PySlice_Type), py::tuple(bounds).ptr(), nullptr));
    return steal(PyObject_GetItem(values.ptr(), sl.ptr()));
}

// The path elements at `position` of every row under node x, each distinct beginning of a path
// once, in the order of their first rows: keys of the nodes one deeper than `position` and of the
// leaves right under nodes at that depth, in leaf order.
void position_elements(const Snapshot &s, uint32_t x, Py_ssize_t position, std::vector<PyObject *> &out) {
    const Snapshot::Node &nx = s.nodes[x];
    bool here = static_cast<Py_ssize_t>(nx.depth) == position;
    uint32_t cursor = nx.first;
    uint32_t child = x + 1 < s.nodes.size() && s.nodes[x + 1].parent == x ? x + 1 : 0;
    for (; child; child = s.nodes[child].next) {
        const Snapshot::Node &nc = s.nodes[child];
        if (nc.first == nc.end) continue;  // no row reaches it
        if (here) {
            for (uint32_t j = cursor; j < nc.first; ++j) out.push_back(s.leaves[j].key);
            out.push_back(nc.key);
        } else {
            position_elements(s, child, position, out);
        }
        cursor = nc.end;
    }
    if (here)
        for (uint32_t j = cursor; j < nx.end; ++j) out.push_back(s.leaves[j].key);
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
            std::vector<PyObject *> found;
            if (position >= static_cast<Py_ssize_t>(s.leaves_at.size())) {
                // deeper than any node: nothing
            } else if (s.leaves_at[position] == 0 && !s.rowless) {
                size_t want = static_cast<size_t>(position) + 1;
                if (want < s.keys_at.size()) found = s.keys_at[want];
            } else {
                position_elements(s, 0, position, found);
            }
            PyObject *list = PyList_New(static_cast<Py_ssize_t>(found.size()));
            if (!list) fail();
            for (size_t j = 0; j < found.size(); ++j) {
                Py_INCREF(found[j]);
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(j), found[j]);
            }
            values = py::reinterpret_steal<py::list>(list);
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
    std::vector<uint8_t> marked(s.nodes.size(), 0);
    PyObject *k = key.ptr();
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
        else if (lf.kkind == K_STR && (lf.key == k || str_eq(lf.key, k)))
            kpos = d;
        else
            continue;
        if (kpos == d) {
            // The key holds this row's own value: collected once per row.
            PyObject *v = lf.value;
            if (PyDict_CheckExact(v)) n::raise(PyExc_IndexError, "list index out of range");
            if (PyList_CheckExact(v)) {
                if (PyList_Append(values.ptr(), py::list().ptr()) < 0) fail();
            } else if (PyList_Append(values.ptr(), v) < 0) {
                fail();
            }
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

py::object Sift_get_values(n::Call &c) {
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
        if (!n::equal(first, py::str("["))) return;
        py::object last = steal(PyObject_GetItem(k.ptr(), py_int(-1).ptr()));
        if (!n::equal(last, py::str("]"))) return;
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
                Ref hold(row);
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

py::object str_to_list_fn() {
    py::object fn = G.get("str_to_list");
    if (fn) return fn;
    return py::module_::import("pelorin.utils.attrfetch").attr("str_to_list");
}

py::object Sift_raw(n::Call &c) {
    py::object keys = str_to_list_fn()(c["key"]);
    Source src = source_of(c.self());
    py::object cur = reconstruct_source(src);
    py::object it = steal(PyObject_GetIter(keys.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object k = steal(raw);
        py::object tk = text_of(k);
        PyObject *r = PyObject_GetItem(cur.ptr(), tk.ptr());
        if (r) {
            cur = steal(r);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError)) fail();
        py::error_already_set first;  // taken: the integer form is tried while handling it
        std::string msg = "'" + utf8(text_of(k)) + " does not exists in the dictionary";
        auto give_up = [&]() {
            py::error_already_set second;
            py::object context = borrow(second.value().ptr());
            if (!PyException_GetContext(context.ptr()))
                PyException_SetContext(context.ptr(), borrow(first.value().ptr()).release().ptr());
            else
                Py_DECREF(PyException_GetContext(context.ptr()));
            n::raise_with_context(PyExc_KeyError, msg, context);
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

// ---------------------------------------------------------------------------------------------
// Text queries.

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
        if (n::equal(name, py::str(op))) return true;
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
        query = text_of(query);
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
    if (!py::isinstance(func, ast.attr("Name")) || !n::equal(func.attr("id"), py::str("f")))
        return py::object();
    return call;
}

py::object Sift_splitted_query_list(n::Call &c) { return split_query(c["query"]); }

py::object Sift_query_validator(n::Call &c) {
    py::list calls = split_query(c["query"]);
    if (py::len(calls) == 0) return py::bool_(false);
    py::object match = call_pattern().attr("match");
    for (auto text : calls) {
        py::object m = match(text);
        if (m.is_none()) return py::bool_(false);
        if (!is_query_operation(m.attr("group")("function"))) return py::bool_(false);
        // A call text whose arguments turn the template into something other than one call of a
        // query operation (such as a chained private call) is refused; one that the parser cannot
        // read (bad syntax, nesting too deep for it) is left for the application to report.
        try {
            if (!parse_call(m.attr("group")("arguments"))) return py::bool_(false);
        } catch (py::error_already_set &e) {
            if (!n::is_exception(e)) throw;
        }
    }
    return py::bool_(true);
}

py::object Sift_str_to_sift_query(n::Call &c) {
    py::handle output = c["output"];
    py::list calls = split_query(c["query"]);
    py::object sift_cls = SiftCls.obj();
    py::object current;
    try {
        current = sift_cls(output);
    } catch (py::error_already_set &e) {
        if (!n::is_exception(e)) throw;
        n::raise_with_context(
            PyExc_Exception,
            "Issue creating filtering object, as the output is not as expected, " + utf8(e.value()),
            e.value());
    }
    py::object match = call_pattern().attr("match");
    py::object literal_eval = G["ast"].attr("literal_eval");
    py::object previous = py::none();
    for (auto text : calls) {
        int is_sift = PyObject_IsInstance(current.ptr(), sift_cls.ptr());
        if (is_sift < 0) fail();
        if (!is_sift)
            n::raise(PyExc_Exception,
                     "The output of the previous function does not provide the appropriate input for "
                     "the next function ==> " +
                         utf8(previous));
        py::object m = match(text);
        if (m.is_none())
            n::raise(PyExc_AttributeError,
                     "Query call " + n::repr(text) + " is not of the form operation(arguments)");
        py::object name = m.attr("group")("function");
        py::object call = parse_call(m.attr("group")("arguments"));
        if (!call)
            n::raise(PyExc_AttributeError,
                     "Query call " + n::repr(text) + " is not a single call of a query operation");
        py::list args;
        for (auto node : call.attr("args")) args.append(literal_eval(node));
        py::dict kwargs;
        for (auto node : call.attr("keywords")) {
            py::object value = literal_eval(node.attr("value"));
            if (PyDict_SetItem(kwargs.ptr(), node.attr("arg").ptr(), value.ptr()) < 0) fail();
        }
        if (!is_query_operation(name))
            n::raise(PyExc_AttributeError, "'" + utf8(name) + "' is not a query operation of Sift");
        py::object fn = current.attr(name);
        current = steal(PyObject_Call(fn.ptr(), py::tuple(args).ptr(), kwargs.ptr()));
        previous = name;
    }
    int is_sift = PyObject_IsInstance(current.ptr(), sift_cls.ptr());
    if (is_sift < 0) fail();
    if (is_sift) return current.attr("reconstruct")();
    return current;
}

void register_sift(py::module_ &m) {
    n::ClassBuilder b(m, "Sift");
    b.doc("A chainable query over a nested dictionary flattened into (path, value) rows.")
        .def("__init__", "(self, var=None)", Sift_init)
        .def("__iter__", "(self)",
             [](n::Call &c) { return steal(PyObject_GetIter(paths_of(c.self()).ptr())); })
        .def("__repr__", "(self)",
             [](n::Call &c) { return py::object(py::str("Sift(paths={})").format(paths_of(c.self()))); })
        .def("__getitem__", "(self, key)",
             [](n::Call &c) {
                 py::handle key = c["key"];
                 if (PyLong_CheckExact(key.ptr())) {
                     Source src = source_of(c.self());
                     if (src.compact) {
                         Py_ssize_t i = PyLong_AsSsize_t(key.ptr());
                         if (i == -1 && PyErr_Occurred()) {
                             if (!PyErr_ExceptionMatches(PyExc_OverflowError)) fail();
                             PyErr_Clear();
                             n::raise(PyExc_IndexError, "cannot fit 'int' into an index-sized integer");
                         }
                         Py_ssize_t size = static_cast<Py_ssize_t>(src.count);
                         if (i < 0) i += size;
                         if (i < 0 || i >= size) n::raise(PyExc_IndexError, "list index out of range");
                         return borrow(src.snap->row(src.at(static_cast<size_t>(i))));
                     }
                     return steal(PyObject_GetItem(src.store.ptr(), key.ptr()));
                 }
                 return steal(PyObject_GetItem(paths_of(c.self()).ptr(), key.ptr()));
             })
        .def("__len__", "(self)",
             [](n::Call &c) {
                 Source src = source_of(c.self());
                 if (src.compact) return py_int(static_cast<Py_ssize_t>(src.count));
                 Py_ssize_t size = PyObject_Length(src.store.ptr());
                 if (size < 0) fail();
                 return py_int(size);
             })
        .def("__eq__", "(self, other)",
             [](n::Call &c) {
                 py::object theirs = n::getattr_opt(c["other"], PN_STR("paths"));
                 if (!theirs) return n::not_implemented();
                 return steal(PyObject_RichCompare(paths_of(c.self()).ptr(), theirs.ptr(), Py_EQ));
             })
        .def("contains", "(self, value, regex=False, _contains=True, level=None, escape_special_chars=None)",
             Sift_contains)
        .def("not_contains", "(self, *args, **kwargs)",
             [](n::Call &c) { return negated_call(c, "contains"); })
        .def("_contains", "(self, value, item, _contains=False, regex=False)",
             [](n::Call &c) {
                 Env env;
                 Source src = source_of(c.self());
                 LazyTree tree(env, src);
                 Matcher m(env, c["value"], truthy(c["regex"]));
                 return py::object(
                     py::bool_(row_test(env, tree, m, row_parts(c["item"]), truthy(c["_contains"]))));
             })
        .def("_item_in_full_path_regex", "(self, value, full_path, _contains)",
             [](n::Call &c) {
                 Env env;
                 Matcher m(env, c["value"], true);
                 SeqPath fp(c["full_path"]);
                 return py::object(py::bool_(regex_test(m, fp, truthy(c["_contains"]))));
             })
        .def("contains_key_value",
             "(self, key, value, key_regex=False, value_regex=False, _contains=True, "
             "escape_special_chars_key=None, escape_special_chars_value=None)",
             Sift_contains_key_value)
        .def("_contains_value_is_list", "(self, value, item, full_path, regex, _contains, key_indices=None)",
             [](n::Call &c) {
                 Env env;
                 Source src = source_of(c.self());
                 LazyTree tree(env, src);
                 RowView rv = row_parts(c["item"]);
                 SeqPath fp(c["full_path"]);
                 return py::object(
                     py::bool_(list_test(env, tree, c["value"], rv.path.ptr(), fp, truthy(c["regex"]),
                                         truthy(c["_contains"]), c["key_indices"])));
             })
        .def("not_contains_key_value", "(self, *args, **kwargs)",
             [](n::Call &c) { return negated_call(c, "contains_key_value"); })
        .def("_item_matched_full_path", "(self, value, full_path, _regex)",
             [](n::Call &c) {
                 Env env;
                 Matcher m(env, c["value"], truthy(c["_regex"]));
                 SeqPath fp(c["full_path"]);
                 return positions_list(matched_positions(m, fp));
             })
        .def("_index_collector", "(self, value, full_path)",
             [](n::Call &c) {
                 SeqPath fp(c["full_path"]);
                 std::vector<Py_ssize_t> out;
                 for (Py_ssize_t i = 0; i < fp.size(); ++i)
                     if (n::equal(fp[i], c["value"])) out.push_back(i);
                 return positions_list(out);
             })
        .def("_contains_key_value", "(self, value, full_path, key_indices, value_regex, _contains)",
             [](n::Call &c) {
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
                 return py::object(py::bool_(key_value_decision(vm, fp, keys, truthy(c["_contains"]))));
             })
        .def("value_operator", "(self, key, operator, value)", Sift_value_operator)
        .def("_evaluate_operator", "(self, value_left, value_right, operator)",
             [](n::Call &c) { return evaluate_operator(c["value_left"], c["value_right"], c["operator"]); })
        .def("get_values", "(self, key, index=None)", Sift_get_values)
        .def("_subdict", "(self, item, exclude_length)",
             [](n::Call &c) {
                 Env env;
                 Source src = source_of(c.self());
                 LazyTree tree(env, src);
                 RowView rv = row_parts(c["item"]);
                 return tree.subdict(rv.path.ptr(), c["exclude_length"]);
             })
        .def("count", "(self)",
             [](n::Call &c) {
                 Py_ssize_t size = PyObject_Length(c.self().ptr());
                 if (size < 0) fail();
                 return py_int(size);
             })
        .def("raw", "(self, key)", Sift_raw)
        .def("reconstruct", "(self)",
             [](n::Call &c) {
                 Source src = source_of(c.self());
                 return reconstruct_source(src);
             })
        .def("_find_item_value", "(self, item, key)",
             [](n::Call &c) {
                 Env env;
                 return find_item_value(env, row_parts(c["item"]), c["key"]);
             })
        .def_static("query_validator", "(query)", Sift_query_validator)
        .def_static("str_to_sift_query", "(output, query)", Sift_str_to_sift_query)
        .def_static("_splitted_query_list", "(query)", Sift_splitted_query_list)
        .def("_escape_special_chars", "(self, user_input, special_char_list)",
             [](n::Call &c) { return escape_chars(c["user_input"], c["special_char_list"]); })
        .def("__getattr__", "(self, name)", Sift_getattr)
        .def("__delattr__", "(self, name)", Sift_delattr)
        .def("__getstate__", "(self)", Sift_getstate)
        .def_property("__dict__", Sift_dict_get, Sift_dict_set, Sift_dict_del)
        .attr("__slots__", py::make_tuple("__dict__", "__weakref__", "_rows"));
    py::object cls = b.finish();
    // The slot `_rows` holds the object's entry; its descriptor and `__slots__` then leave the
    // class, so that Python code, copies and pickles see the instance attributes alone.
    PyObject *member = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, "_rows");
    if (!member || !Py_IS_TYPE(member, &PyMemberDescr_Type))
        n::raise(PyExc_RuntimeError, "Sift: no slot for the rows");
    entry_offset = reinterpret_cast<PyMemberDescrObject *>(member)->d_member->offset;
    if (PyObject_DelAttrString(cls.ptr(), "_rows") < 0 || PyObject_DelAttrString(cls.ptr(), "__slots__") < 0)
        fail();
    SiftCls.set(cls);
}

}  // namespace

PN_MODULE(sift, m) {
    G.bind(m);
    m.attr("re") = py::module_::import("re");
    m.attr("ast") = py::module_::import("ast");
    m.attr("logging") = py::module_::import("logging");
    log_.publish(m, "log");
    py::module_ listdict = py::module_::import("olvane.datastructures.listdict");
    m.attr("ListDict") = listdict.attr("ListDict");
    m.attr("IndexMarker") = listdict.attr("IndexMarker");
    StandInListDict.set(listdict.attr("ListDict"));
    if (py::object row = n::getattr_opt(listdict, "Row")) StandInRow.set(row);
    m.attr("str_to_list") = py::module_::import("pelorin.utils.attrfetch").attr("str_to_list");

    register_row_types();
    register_sift(m);
}
