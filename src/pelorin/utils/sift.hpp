// pelorin.utils.sift, private to the module: what its units share.
//
// Sift is a chainable query over a nested dictionary flattened into rows of (path, value).
// Filters return new Sift objects holding the very rows they kept; get_values, count, raw and
// reconstruct end a chain with plain data; str_to_sift_query runs a chain given as text.
//
// The rows are kept in one of two stores, and every operation reads whichever a query object has:
//   - compact rows (a Snapshot): the dictionary taken apart at construction into a tree of path
//     nodes and one leaf per row; row objects and the `paths` store that shows them are made only
//     when something asks for them. Filters on compact rows keep leaf numbers, not row objects.
//   - row objects in the Python store `paths`, once that store has been shown and changed, set
//     by the caller, or made by another store class.
// Units:
//   sift.cpp          module init and the class table
//   sift.rows.cpp     taking a dictionary apart into compact rows; the row and snapshot types
//   sift.object.cpp   construction, which rows an object holds, `paths` shown on demand, the
//                     container protocol, results of filters
//   sift.tree.cpp     reconstruction, raw, _subdict, _find_item_value
//   sift.filters.cpp  contains, not_contains, contains_key_value and their row tests
//   sift.values.cpp   value_operator and get_values
//   sift.text.cpp     text queries
#pragma once

#include <pelorin/native/native.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace pn = pelorin::native;

namespace pelorin::utils::sift {

extern pn::Globals G;
extern pn::Holder SiftCls;          // the class made at init
extern pn::Holder StandInListDict;  // the store class imported at init (the rows are given to it)
extern pn::Holder StandInRow;       // its row type
extern pn::Holder MarkerCacheCls;   // the marker class the cache below was filled from
extern pn::Holder MarkerCache;      // list: MarkerCache[i] is IndexMarker(i)
extern const pn::Logger logger;

// ---------------------------------------------------------------------------------------------
// Small C-API helpers.

[[noreturn]] inline void fail() { throw py::error_already_set(); }

using pn::steal;
using pn::truthy;

using pn::borrow;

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
inline bool text_eq(PyObject *el, PyObject *text, PyTypeObject *marker_t) {
    if (el == text) return true;
    PyTypeObject *t = Py_TYPE(el);
    if (t == &PyUnicode_Type) return str_eq(el, text);
    if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || (marker_t && t == marker_t))
        return false;
    return pn::equal(el, text);
}

// The hash of an object; a text's cached hash is read in place.
inline Py_hash_t hash_of(PyObject *o) {
    if (PyUnicode_CheckExact(o)) {
        Py_hash_t h = reinterpret_cast<PyASCIIObject *>(o)->hash;
        if (h != -1) return h;
    }
    return PyObject_Hash(o);
}

inline bool is_seq_value(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

inline py::object py_int(Py_ssize_t v) { return steal(PyLong_FromSsize_t(v)); }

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
        return pn::equal(el, key);
    }
    // The position of a marker (markers are shared per position: looked up once each; each is
    // held, so that its address stands for it for the whole call).
    std::unordered_map<PyObject *, std::pair<py::object, Py_ssize_t>> marker_positions;
    Py_ssize_t index_of(PyObject *m) {
        auto found = marker_positions.find(m);
        if (found != marker_positions.end()) return found->second.second;
        py::object marker = borrow(m);
        py::object ix = marker.attr("index");
        Py_ssize_t index = PyLong_AsSsize_t(ix.ptr());
        if (index == -1 && PyErr_Occurred()) fail();
        marker_positions.emplace(m, std::make_pair(std::move(marker), index));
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

RowView row_parts(py::handle row);

// A full path: the row's path followed by its value (as a view, without building a tuple).
struct FullPath {
    PyObject *path;   // tuple, borrowed
    PyObject *value;  // borrowed
    Py_ssize_t size() const { return PyTuple_GET_SIZE(path) + 1; }
    PyObject *operator[](Py_ssize_t i) const {
        return i < PyTuple_GET_SIZE(path) ? PyTuple_GET_ITEM(path, i) : value;
    }
};

// The full path of a compact row: its path elements (held by the snapshot) and its value.
struct LeafPath {
    PyObject *const *items;
    Py_ssize_t path_size;
    PyObject *value;
    Py_ssize_t size() const { return path_size + 1; }
    PyObject *operator[](Py_ssize_t i) const { return i < path_size ? items[i] : value; }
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
inline bool list_iteration(PyObject *s) {
    return PyList_Check(s) && Py_TYPE(s)->tp_iter == PyList_Type.tp_iter;
}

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

std::vector<py::object> rows_of(py::handle store);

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
        py::object hold = borrow(row);
        if (Py_TYPE(row) == row_t && PyTuple_GET_SIZE(row) == 2 &&
            PyTuple_CheckExact(PyTuple_GET_ITEM(row, 0))) {
            f(row, FullPath{PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1)});
        } else {
            RowView rv = row_parts(row);
            f(row, FullPath{rv.path.ptr(), rv.value.ptr()});
        }
    }
}

// A value that flattening crosses as a dictionary (as ListDict(d) does): any Mapping.
bool is_mapping(PyObject *v);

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
inline Kind kind_of(PyObject *o, PyTypeObject *marker_t) {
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
    // For queries by path position, made on first need: keys_at[d], the keys of the nodes of depth
    // d in node order (borrowed from the nodes); leaves_at[d], how many leaves hang under nodes of
    // depth d; rowless, some node holds no row (a mapping whose items() gave nothing).
    bool by_depth = false;
    std::vector<std::vector<PyObject *>> keys_at;
    std::vector<uint32_t> leaves_at;
    bool rowless = false;
    void index_depths() {
        if (by_depth) return;
        uint32_t deepest = 0;
        for (const Node &nd : nodes) deepest = std::max(deepest, nd.depth);
        keys_at.assign(deepest + 1, {});
        leaves_at.assign(deepest + 1, 0);
        for (size_t i = 1; i < nodes.size(); ++i) {
            keys_at[nodes[i].depth].push_back(nodes[i].key);
            if (nodes[i].first == nodes[i].end) rowless = true;
        }
        for (const Leaf &lf : leaves) ++leaves_at[nodes[lf.node].depth];
        by_depth = true;
    }
    std::vector<PyObject *> rows;  // owned row objects, made on first need
    PyObject *all = nullptr;       // a store of every row, for the code that walks row objects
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
        nodes.clear();
        leaves.clear();
        nodes.push_back(Node{0, 0, 0, 0, nullptr, K_NONE, true, 0});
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
    static SnapshotPtr make();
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

// The compact rows of a mapping (null when it gives no row).
SnapshotPtr take_apart(Env &env, PyObject *mapping);

// ---------------------------------------------------------------------------------------------
// Which rows a query object holds (sift.object.cpp).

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

// The stand-in store holding the given rows, in order.
py::object rows_store(const SnapshotPtr &snap, const Selection &sel, size_t count);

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

Source source_of(py::handle self);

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
    std::vector<py::object> row_objects();
    void append(py::handle row);
    // Hand the rows kept by leaf to the new object, lazily when it is still an untouched empty
    // query object of ours.
    py::object finish();

private:
    void to_rows();
    void append_row(py::handle row);
};

// ---------------------------------------------------------------------------------------------
// Reconstruction (sift.tree.cpp).

struct Tree;

// The reconstruction of a query object's rows, built once per call on first need.
class LazyTree {
public:
    LazyTree(Env &e, const Source &s);
    ~LazyTree();
    LazyTree(const LazyTree &) = delete;
    LazyTree &operator=(const LazyTree &) = delete;

    py::object root();  // the whole reconstructed dictionary
    // _subdict: follow the first exclude_length + 1 elements of a row's path (Python slice rules).
    py::object subdict(PyObject *path, py::handle exclude_length);
    py::object subdict(PyObject *path, Py_ssize_t exclude_length);
    // The same for a path given as its elements (exclude_length at least 0).
    py::object subdict(PyObject *const *items, Py_ssize_t size, Py_ssize_t exclude_length);

private:
    Tree &get();
    Env &env_;
    const Source &src_;
    std::unique_ptr<Tree> tree_;
};

// What one row holds under a key (`_find_item_value`), for a row given as its path elements and
// value (held by the caller); null when the key is not on the row's path.
py::object find_item_value_at(Env &env, PyObject *const *items, Py_ssize_t size, PyObject *value,
                              py::handle key);
// The same for a row; ValueError when the key is not on the row's path.
py::object find_item_value(Env &env, const RowView &rv, py::handle key);
// The position of the first element of a path equal to `key`, or -1.
Py_ssize_t key_position(Env &env, PyObject *path, py::handle key);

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

// Whether the natively compared paths may be used: compact rows of plain kinds whose markers
// are still those of the current marker class.
inline bool fast_ok(const Source &src, const Env &env) {
    return src.plain() && (!src.snap || src.snap->marker_t == env.marker_t);
}

// Hash of the first n elements of a tuple; false when one of them cannot be hashed.
bool prefix_hash(PyObject *path, Py_ssize_t n, size_t &out);

// ---------------------------------------------------------------------------------------------
// Module set-up and the bodies of the class's operations, by unit (sift.cpp lists them in the
// class's order).

py::object make_private_type(const char *name, int size, PyType_Slot *slots);
void register_rows_type();       // sift.rows.cpp
void register_rows_held_type();  // sift.object.cpp
void take_rows_slot(py::handle cls);

// sift.object.cpp
py::object Sift_init(pn::Call &c);
py::object Sift_iter(pn::Call &c);
py::object Sift_repr(pn::Call &c);
py::object Sift_getitem(pn::Call &c);
py::object Sift_len(pn::Call &c);
py::object Sift_eq(pn::Call &c);
py::object Sift_count(pn::Call &c);
py::object Sift_getattr(pn::Call &c);
py::object Sift_delattr(pn::Call &c);
py::object Sift_getstate(pn::Call &c);
py::object Sift_dict_get(pn::Call &c);
py::object Sift_dict_set(pn::Call &c);
py::object Sift_dict_del(pn::Call &c);
// sift.filters.cpp
py::object Sift_contains(pn::Call &c);
py::object Sift_not_contains(pn::Call &c);
py::object Sift_contains_row(pn::Call &c);  // _contains
py::object Sift_item_in_full_path_regex(pn::Call &c);
py::object Sift_contains_key_value(pn::Call &c);
py::object Sift_contains_value_is_list(pn::Call &c);
py::object Sift_not_contains_key_value(pn::Call &c);
py::object Sift_item_matched_full_path(pn::Call &c);
py::object Sift_index_collector(pn::Call &c);
py::object Sift_contains_key_value_row(pn::Call &c);  // _contains_key_value
py::object Sift_escape_special_chars(pn::Call &c);
// sift.values.cpp
py::object Sift_value_operator(pn::Call &c);
py::object Sift_evaluate_operator(pn::Call &c);
py::object Sift_get_values(pn::Call &c);
// sift.tree.cpp
py::object Sift_subdict(pn::Call &c);
py::object Sift_raw(pn::Call &c);
py::object Sift_reconstruct(pn::Call &c);
py::object Sift_find_item_value(pn::Call &c);
// sift.text.cpp
py::object Sift_query_validator(pn::Call &c);
py::object Sift_str_to_sift_query(pn::Call &c);
py::object Sift_splitted_query_list(pn::Call &c);

}  // namespace pelorin::utils::sift
