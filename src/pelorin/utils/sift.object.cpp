// pelorin.utils.sift: the query object itself. Construction, which rows an object holds (compact
// rows until its `paths` is shown and changed), the attribute hooks that show `paths` on demand,
// the container protocol, and the results that filters fill.
#include "sift.hpp"

#include <structmember.h>

namespace pelorin::utils::sift {

// ---------------------------------------------------------------------------------------------
// Which query objects hold compact rows. A query object made by our constructor keeps a record
// of them in a slot of its own that Python code does not see (the class's only slot besides
// `__dict__` and `__weakref__`); the collector reaches the rows through it, so a query object
// whose own data refers back to it is freed like any other cycle. Its `paths` is made from the
// rows when first asked for, and from then on the store decides: the compact rows are used only
// while the store still holds exactly the rows made for it.

namespace {

struct EntryObject {
    PyObject_HEAD Entry e;
};
pn::Holder EntryType;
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

// The entry of a Sift object: null when the object holds no compact rows.
Entry *find_entry(PyObject *obj) {
    PyObject **slot = entry_slot(obj);
    if (!slot || !*slot) return nullptr;
    return &reinterpret_cast<EntryObject *>(*slot)->e;
}

Entry *make_entry(PyObject *obj) {
    PyObject **slot = entry_slot(obj);
    if (!slot) pn::raise(PyExc_TypeError, "not a Sift object: " + pn::type_name(obj));
    if (!*slot) {
        auto *o = PyObject_GC_New(EntryObject, reinterpret_cast<PyTypeObject *>(EntryType.ptr()));
        if (!o) fail();
        new (&o->e) Entry();
        PyObject_GC_Track(o);
        *slot = reinterpret_cast<PyObject *>(o);
    }
    return &reinterpret_cast<EntryObject *>(*slot)->e;
}

}  // namespace

void register_rows_held_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(entry_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(entry_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(entry_clear)},
        {Py_tp_doc, const_cast<char *>("Which rows a Sift object holds.")},
        {0, nullptr},
    };
    EntryType.set(make_private_type("pelorin.utils.sift._RowsHeld", sizeof(EntryObject), slots));
}

// The slot `_rows` holds the object's entry; its descriptor and `__slots__` then leave the
// class, so that Python code, copies and pickles see the instance attributes alone.
void take_rows_slot(py::handle cls) {
    PyObject *member = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, "_rows");
    if (!member || !Py_IS_TYPE(member, &PyMemberDescr_Type))
        pn::raise(PyExc_RuntimeError, "Sift: no slot for the rows");
    entry_offset = reinterpret_cast<PyMemberDescrObject *>(member)->d_member->offset;
    if (PyObject_DelAttrString(cls.ptr(), "_rows") < 0 || PyObject_DelAttrString(cls.ptr(), "__slots__") < 0)
        fail();
}

namespace {

// A class whose instances may hold compact rows: ours, or a subclass that keeps our way of
// finding, setting, deleting and saving attributes and has no class-level `paths`.
bool lazy_class(PyTypeObject *t) {
    PyTypeObject *ours = reinterpret_cast<PyTypeObject *>(SiftCls.ptr());
    if (t == ours) return true;
    if (!PyType_IsSubtype(t, ours) || pn::type_lookup(t, PN_STR("paths").ptr())) return false;
    for (py::handle name : {PN_STR("__getattribute__"), PN_STR("__getattr__"), PN_STR("__setattr__"),
                            PN_STR("__delattr__"), PN_STR("__getstate__"), PN_STR("__dict__")})
        if (pn::type_lookup(t, name.ptr()) != pn::type_lookup(ours, name.ptr())) return false;
    return true;
}

}  // namespace

// The stand-in store holding the rows of an entry, in order.
py::object rows_store(const SnapshotPtr &snap, const Selection &sel, size_t count) {
    py::object store = StandInListDict.obj()();
    if (!count) return store;
    pn::GCPause pause;
    for (size_t i = 0; i < count; ++i) {
        PyObject *r = snap->row(sel ? (*sel)[i] : static_cast<uint32_t>(i));
        if (PyList_Append(store.ptr(), r) < 0) fail();
    }
    return store;
}

namespace {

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

}  // namespace

Source source_of(py::handle self) {
    Source s;
    if (Entry *e = find_entry(self.ptr())) {
        if (e->lazy || e->made) {
            PyObject *found = pn::generic_getattr_opt(self.ptr(), PN_STR("paths").ptr());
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

// ---------------------------------------------------------------------------------------------
// Results of filters.

std::vector<py::object> Result::row_objects() {
    std::vector<py::object> out;
    if (by_leaf) {
        out.reserve(idx.size());
        for (uint32_t i : idx) out.push_back(borrow(snap->row(i)));
    } else if (have_store) {
        out = rows_of(store);
    }
    return out;
}

void Result::append(py::handle row) {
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

void Result::to_rows() {
    by_leaf = false;
    std::vector<uint32_t> taken;
    taken.swap(idx);
    for (uint32_t i : taken) append_row(snap->row(i));
}

void Result::append_row(py::handle row) {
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

py::object Result::finish() {
    if (by_leaf && !idx.empty()) {
        Entry *e = find_entry(obj.ptr());
        bool untouched = e && e->lazy && !e->snap && !have_store;
        if (untouched) {
            PyObject *found = pn::generic_getattr_opt(obj.ptr(), PN_STR("paths").ptr());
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

// ---------------------------------------------------------------------------------------------
// Construction and attribute hooks.

py::object Sift_init(pn::Call &c) {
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
        PyObject *old = pn::generic_getattr_opt(self.ptr(), PN_STR("paths").ptr());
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
py::object Sift_getattr(pn::Call &c) {
    py::handle self = c.self(), name = c["name"];
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "paths") == 0) {
        Entry *e = find_entry(self.ptr());
        if (e && e->lazy) return make_paths(self, e);
    }
    return steal(PyObject_GenericGetAttr(self.ptr(), name.ptr()));
}

py::object Sift_delattr(pn::Call &c) {
    py::handle self = c.self(), name = c["name"];
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "paths") == 0) {
        Entry *e = find_entry(self.ptr());
        if (e && (e->lazy || e->made)) {
            bool was_lazy = e->lazy;
            PyObject *found = pn::generic_getattr_opt(self.ptr(), name.ptr());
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

namespace {

void show_paths(py::handle self) {
    Entry *e = find_entry(self.ptr());
    if (!e || !e->lazy) return;
    PyObject *found = pn::generic_getattr_opt(self.ptr(), PN_STR("paths").ptr());
    if (!found && PyErr_Occurred()) fail();
    if (found) {
        Py_DECREF(found);
        return;
    }
    make_paths(self, e);
}

}  // namespace

py::object Sift_getstate(pn::Call &c) {
    show_paths(c.self());
    return steal(PyObject_CallMethod(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__getstate__", "O",
                                     c.self().ptr()));
}

namespace {

// The `__dict__` descriptor serves instances of the class alone, as the interpreter's own does.
void check_dict_owner(py::handle self) {
    auto *cls = reinterpret_cast<PyTypeObject *>(SiftCls.ptr());
    if (!PyObject_TypeCheck(self.ptr(), cls))
        pn::raise(PyExc_TypeError, std::string("descriptor '__dict__' for '") + cls->tp_name +
                                       "' objects doesn't apply to a '" + Py_TYPE(self.ptr())->tp_name +
                                       "' object");
}

}  // namespace

py::object Sift_dict_get(pn::Call &c) {
    check_dict_owner(c.self());
    show_paths(c.self());
    return steal(PyObject_GenericGetDict(c.self().ptr(), nullptr));
}

py::object Sift_dict_set(pn::Call &c) {
    py::handle self = c.self();
    check_dict_owner(self);
    if (PyObject_GenericSetDict(self.ptr(), c["value"].ptr(), nullptr) < 0) fail();
    if (Entry *e = find_entry(self.ptr())) e->drop();
    return py::none();
}

py::object Sift_dict_del(pn::Call &c) {
    check_dict_owner(c.self());
    if (PyObject_GenericSetDict(c.self().ptr(), nullptr, nullptr) < 0) fail();
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Container protocol.

namespace {

py::object paths_of(py::handle self) { return self.attr("paths"); }

}  // namespace

py::object Sift_iter(pn::Call &c) { return steal(PyObject_GetIter(paths_of(c.self()).ptr())); }

py::object Sift_repr(pn::Call &c) { return py::str("Sift(paths={})").format(paths_of(c.self())); }

py::object Sift_getitem(pn::Call &c) {
    py::handle key = c["key"];
    if (PyLong_CheckExact(key.ptr())) {
        Source src = source_of(c.self());
        if (src.compact) {
            Py_ssize_t i = PyLong_AsSsize_t(key.ptr());
            if (i == -1 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) fail();
                PyErr_Clear();
                pn::raise(PyExc_IndexError, "cannot fit 'int' into an index-sized integer");
            }
            Py_ssize_t size = static_cast<Py_ssize_t>(src.count);
            if (i < 0) i += size;
            if (i < 0 || i >= size) pn::raise(PyExc_IndexError, "list index out of range");
            return borrow(src.snap->row(src.at(static_cast<size_t>(i))));
        }
        return steal(PyObject_GetItem(src.store.ptr(), key.ptr()));
    }
    return steal(PyObject_GetItem(paths_of(c.self()).ptr(), key.ptr()));
}

py::object Sift_len(pn::Call &c) {
    Source src = source_of(c.self());
    if (src.compact) return py_int(static_cast<Py_ssize_t>(src.count));
    Py_ssize_t size = PyObject_Length(src.store.ptr());
    if (size < 0) fail();
    return py_int(size);
}

py::object Sift_eq(pn::Call &c) {
    py::object theirs = pn::getattr_opt(c["other"], PN_STR("paths"));
    if (!theirs) return pn::not_implemented();
    return steal(PyObject_RichCompare(paths_of(c.self()).ptr(), theirs.ptr(), Py_EQ));
}

py::object Sift_count(pn::Call &c) {
    Py_ssize_t size = PyObject_Length(c.self().ptr());
    if (size < 0) fail();
    return py_int(size);
}

}  // namespace pelorin::utils::sift
