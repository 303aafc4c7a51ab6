// pelorin.conf.base.attributes: AttributesInheriter, attribute reads that fall back to a parent
// object along a parent chain, and the class-dictionary walk they rely on.
#include "attributes.hpp"

#include <unordered_map>

namespace pelorin::conf::base::attributes {

// The unit's own functions, declared here because they call each other.
namespace {

bool is_private(PyObject *name);
bool plain_inheriter(PyObject *obj);
py::object next_entry(PyObject *obj, PyObject *slot);
PyObject *next_read(PyObject *self, PyObject *name);
PyObject *next_write(PyObject *self, PyObject *name, PyObject *value);
PyObject *read_private(PyObject *self, PyObject *name);
int read_private_opt(PyObject *self, PyObject *name, PyObject **out);
PyObject *pytype_lookup_core(PyObject *cls, PyObject *name);
PyObject *pytype_lookup(PyObject *cls, PyObject *name);
PyObject *ima_dispatch(PyObject *self, PyObject *name);
PyObject *gai_dispatch(PyObject *self, PyObject *name, bool test);
PyObject *read_attr(PyObject *obj, PyObject *name);
PyObject *call_inherit(PyObject *descr, PyObject *inst);
PyObject *ima_core(PyObject *self, PyObject *name);
bool is_data_known(PyObject *descr);
PyObject *missing_attribute(PyObject *self, PyObject *name);
int ismethod(PyObject *v);
PyObject *gai_core(PyObject *self, PyObject *name, bool test);
PyObject *write_core(PyObject *self, PyObject *name, PyObject *value);
PyObject *AttributesInheriter_getattro(PyObject *self, PyObject *name);
std::string hex_id(py::handle o);

}  // namespace

// ------------------------------------------------------------------------------------------------
// Helpers for the inheriting attribute protocol.

namespace {

// Dunder names such as "__dict__" count as private too, and a non-str name does not. gai_core and
// ima_core depend on this: they read "__dict__" and "parent" through read_private, and if those
// names took the inheriting path, finding the parent would itself need the parent.
bool is_private(PyObject *name) {
    if (!PyUnicode_Check(name)) return false;
    if (PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_') return true;
    return PyUnicode_CompareWithASCIIString(name, "parent") == 0;
}


// An object whose attribute read, inheriting read and managed-attribute inheritance are ours.
bool plain_inheriter(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
    // All three checks are needed because callers that get true skip Python dispatch and call
    // gai_core or ima_core directly. A subclass that overrides any of the three methods must fail
    // here, or its override would be bypassed.
    return tp->tp_getattro == AttributesInheriter_getattro &&
           pn::is_own_method(obj, PN_STR("__getattribute_inherit__").ptr(), GetattributeInheritFn.ptr()) &&
           pn::is_own_method(obj, PN_STR("__inheritmanagedattribute__").ptr(),
                             InheritManagedAttributeFn.ptr());
}

// The entry `slot` of the first class after AttributesInheriter in the MRO of `obj` that defines it.
py::object next_entry(PyObject *obj, PyObject *slot) {
    // A key's __eq__ may run Python that reassigns __bases__ and frees the old MRO: hold it, and each dict.
    py::object mro_ref = pn::borrow(Py_TYPE(obj)->tp_mro);
    PyObject *mro = mro_ref.ptr();
    // The first loop leaves `i` just past AttributesInheriter. With the MRO (Sub,
    // AttributesInheriter, Mixin, object) it stops at 2, so the search starts at Mixin, as super()
    // would. If the class is not in the MRO, `i` reaches `n` and the result is empty.
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    for (; i < n; ++i) {
        if (PyTuple_GET_ITEM(mro, i) == AttributesInheriterCls.ptr()) {
            ++i;
            break;
        }
    }
    for (; i < n; ++i) {
        PyObject *cls = PyTuple_GET_ITEM(mro, i);
        py::object d = pn::borrow(((PyTypeObject *)cls)->tp_dict);
        PyObject *v = d ? PyDict_GetItemWithError(d.ptr(), slot) : nullptr;
        // The new reference is taken while `d` still holds the dictionary, so the entry outlives
        // any later change to the class.
        if (v) return pn::borrow(v);
        // A null from the dictionary means either a missing key or a failed comparison; only the
        // pending error tells them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::object();
}

// super(AttributesInheriter, self).__getattribute__(name)
PyObject *next_read(PyObject *self, PyObject *name) {
    py::object f;
    // next_entry reports errors by throwing, and this function is called from C code that expects
    // null with an error set. The lambda yields true even when no entry was found, so an empty `f`
    // stays distinct from a failure.
    if (!pn::slot_call([&] { return (f = next_entry(self, PN_STR("__getattribute__").ptr()), true); }, false))
        return nullptr;
    if (!f || f.ptr() == ObjectGetattribute.ptr()) {
        // The host's ordinary read; a miss raises the host's text without building the
        // exception's extra context (callers that test for presence discard it).
        PyObject *r = pn::generic_getattr_opt(self, name);
        // Null without a pending error means the attribute is absent, while an error raised by a
        // descriptor during the read is passed on unchanged.
        if (!r && !PyErr_Occurred()) {
            PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", Py_TYPE(self)->tp_name,
                         name);
        }
        return r;
    }
    // `f` comes straight from a class dictionary and is unbound, so `self` has to be passed
    // explicitly.
    PyObject *args[2] = {self, name};
    return PyObject_Vectorcall(f.ptr(), args, 2, nullptr);
}

// Counterpart of next_read for super().__setattr__ and super().__delattr__; a null `value` selects
// deletion throughout. Success is a new reference to None, because the Python-level methods return
// that result as it is.
PyObject *next_write(PyObject *self, PyObject *name, PyObject *value) {
    py::object f;
    PyObject *slot = value ? PN_STR("__setattr__").ptr() : PN_STR("__delattr__").ptr();
    if (!pn::slot_call([&] { return (f = next_entry(self, slot), true); }, false)) return nullptr;
    if (!f || f.ptr() == (value ? ObjectSetattr.ptr() : ObjectDelattr.ptr())) {
        // PyObject_GenericSetAttr deletes the attribute when `value` is null, so one call serves
        // both cases.
        if (PyObject_GenericSetAttr(self, name, value) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // When deleting, the third slot is null and the argument count of 2 keeps it out of the call.
    PyObject *args[3] = {self, name, value};
    return PyObject_Vectorcall(f.ptr(), args, value ? 3 : 2, nullptr);
}

// The object's own attribute read of a private name ("_..." or "parent").
PyObject *read_private(PyObject *self, PyObject *name) {
    // With our own getattro a private name would end up in next_read anyway, so the slot is
    // skipped. A class with another getattro keeps its own read.
    if (Py_TYPE(self)->tp_getattro == AttributesInheriter_getattro) return next_read(self, name);
    return PyObject_GetAttr(self, name);
}

// Read that treats AttributeError as absence: 1 found, 0 absent, -1 error.
int read_private_opt(PyObject *self, PyObject *name, PyObject **out) {
    *out = read_private(self, name);
    // `*out` is a new reference only when the result is 1. For 0 and -1 it is null, so callers may
    // release it with Py_XDECREF.
    if (*out) return 1;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// _PyType_Lookup as the module binds it now.
PyObject *pytype_lookup_core(PyObject *cls, PyObject *name) {
    // Classes of the plain metaclass: their __mro__ is tp_mro and their __dict__ is tp_dict.
    if (PyType_Check(cls) && Py_TYPE(cls) == &PyType_Type && ((PyTypeObject *)cls)->tp_mro) {
        // Comparing keys can run Python code that changes the class, so the MRO and each
        // dictionary are held while they are searched.
        py::object mro_ref = pn::borrow(((PyTypeObject *)cls)->tp_mro);
        PyObject *mro = mro_ref.ptr();
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
            py::object d = pn::borrow(((PyTypeObject *)PyTuple_GET_ITEM(mro, i))->tp_dict);
            if (!d) continue;
            PyObject *v = PyDict_GetItemWithError(d.ptr(), name);
            if (v) return Py_NewRef(v);
            if (PyErr_Occurred()) return nullptr;
        }
        // None stands for "not found", and callers test for it. A class attribute whose value is
        // None therefore looks the same as a missing one.
        Py_RETURN_NONE;
    }
    // A custom metaclass, or an object that is not a class, may supply its own `__mro__`, so it is
    // read as an ordinary attribute and walked as any iterable. Without one, the result is None.
    PyObject *mro = nullptr;
    int r = pn::lookup_attr(cls, PN_STR("__mro__").ptr(), &mro);
    if (r < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        r = 0;
    }
    if (!r) Py_RETURN_NONE;
    PyObject *it = PyObject_GetIter(mro);
    Py_DECREF(mro);
    if (!it) return nullptr;
    PyObject *c;
    while ((c = PyIter_Next(it))) {
        PyObject *d;
        if (PyType_Check(c) && ((PyTypeObject *)c)->tp_dict) {
            d = Py_NewRef(((PyTypeObject *)c)->tp_dict);
        } else {
            d = PyObject_GetAttr(c, PN_STR("__dict__").ptr());
        }
        Py_DECREF(c);
        if (!d) {
            Py_DECREF(it);
            return nullptr;
        }
        PyObject *v;
        // Only an exact dict is probed directly. Other mappings, dict subclasses among them, may
        // define their own item read, so they go through PyObject_GetItem and signal a missing key
        // with KeyError.
        if (PyDict_CheckExact(d)) {
            v = PyDict_GetItemWithError(d, name);
            Py_XINCREF(v);
            if (!v && PyErr_Occurred()) {
                Py_DECREF(d);
                Py_DECREF(it);
                return nullptr;
            }
        } else {
            v = PyObject_GetItem(d, name);
            if (!v) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                    Py_DECREF(d);
                    Py_DECREF(it);
                    return nullptr;
                }
                PyErr_Clear();
            }
        }
        Py_DECREF(d);
        if (v) {
            Py_DECREF(it);
            return v;
        }
    }
    Py_DECREF(it);
    // PyIter_Next returns null both at the end and on failure, so the pending error decides
    // between "not found" and an error.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// Reads the module global on every call, so rebinding `_PyType_Lookup` takes effect at once. While
// it is unbound or still the module's own function, the C core runs without a Python call.
PyObject *pytype_lookup(PyObject *cls, PyObject *name) {
    PyObject *f = PN_GLOBAL("_PyType_Lookup");
    if (!f || f == PytypeLookupFn.ptr()) return pytype_lookup_core(cls, name);
    // The global is a borrowed reference and the call may rebind it, so it is held until the call
    // returns.
    Py_INCREF(f);
    PyObject *args[2] = {cls, name};
    PyObject *r = PyObject_Vectorcall(f, args, 2, nullptr);
    Py_DECREF(f);
    return r;
}

}  // namespace

// Loop detection along the parent chain: (object, name, kind) entries being resolved on this thread,
// keyed by object and kind so that a deep chain costs one probe per level rather than a scan.
struct Visit {
    PyObject *obj;
    PyObject *name;
    int kind;
};
struct VisitKey {
    size_t operator()(const std::pair<PyObject *, int> &k) const noexcept {
        // The name is left out of the key, so entries for one object and kind but different names
        // share a key, and ChainGuard compares their names. Mixing in the kind gives the same
        // object a different hash for each kind.
        return std::hash<void *>()(k.first) ^ static_cast<size_t>(k.second);
    }
};
namespace {

// Entries are raw pointers without references. They stay valid because each one is removed when
// its ChainGuard ends, while the caller still holds the object and the name.
thread_local std::unordered_multimap<std::pair<PyObject *, int>, PyObject *, VisitKey> visiting;

// Marks one step of a parent chain as in progress for the life of the guard. Callers must test
// `ok` right after construction; when it is false an error is pending and they must stop.
struct ChainGuard {
    bool ok = false;
    bool recursion = false;
    std::unordered_multimap<std::pair<PyObject *, int>, PyObject *, VisitKey>::iterator entry;
    // Take plain inheriters a and b that are each other's parent, with `x` defined nowhere.
    // Reading a.x runs ima_core on a, then b, then a again; the third guard finds (a, K_IMA) with
    // the name "x" and raises RecursionError. That is not an AttributeError, so the callers do not
    // mistake it for absence.
    ChainGuard(PyObject *obj, PyObject *name, int kind) {
        auto [first, last] = visiting.equal_range({obj, kind});
        for (auto it = first; it != last; ++it) {
            PyObject *seen = it->second;
            // Identity is tested first and settles the usual interned names, as well as the null
            // name used for directory listings. Equal strings held in different objects need the
            // full comparison.
            if (seen == name || (name && seen && PyUnicode_Compare(seen, name) == 0)) {
                if (name) {
                    PyErr_Format(
                        PyExc_RecursionError,
                        "the parent chain of a '%.100s' object loops back on itself (looking up '%U')",
                        Py_TYPE(obj)->tp_name, name);
                } else {
                    PyErr_Format(PyExc_RecursionError,
                                 "the parent chain of a '%.100s' object loops back on itself",
                                 Py_TYPE(obj)->tp_name);
                }
                return;
            }
            // PyUnicode_Compare returns -1 both for "less" and for failure, so a pending error has
            // to be checked before moving on to the next entry.
            if (PyErr_Occurred()) return;
        }
        // A chain without a loop can still be too deep for the C stack, so each level also counts
        // towards the recursion limit.
        if (pn::enter_recursion(" while following a parent chain")) return;
        recursion = true;
        entry = visiting.emplace(std::make_pair(obj, kind), name);
        ok = true;
    }
    ~ChainGuard() {
        // Only what the constructor completed is undone: a guard that found a loop added no entry
        // and entered no recursion level.
        if (ok) visiting.erase(entry);
        if (recursion) pn::leave_recursion();
    }
};

}  // namespace

// The kinds must differ because gai_core holds its K_GAI entry while ima_core runs for the same
// object and name. With a single kind, that normal nesting would be reported as a loop.
enum { K_GAI = 1, K_IMA = 2, K_DIR = 3 };

namespace {

// Honours a subclass's override of `__inheritmanagedattribute__` and calls the C core directly
// when there is none. The result is a new reference to a descriptor or None, or null on error.
PyObject *ima_dispatch(PyObject *self, PyObject *name) {
    if (pn::is_own_method(self, PN_STR("__inheritmanagedattribute__").ptr(), InheritManagedAttributeFn.ptr()))
        return ima_core(self, name);
    PyObject *f = PyObject_GetAttr(self, PN_STR("__inheritmanagedattribute__").ptr());
    if (!f) return nullptr;
    PyObject *r = PyObject_CallOneArg(f, name);
    Py_DECREF(f);
    return r;
}

PyObject *gai_dispatch(PyObject *self, PyObject *name, bool test) {
    if (pn::is_own_method(self, PN_STR("__getattribute_inherit__").ptr(), GetattributeInheritFn.ptr()))
        return gai_core(self, name, test);
    PyObject *f = PyObject_GetAttr(self, PN_STR("__getattribute_inherit__").ptr());
    if (!f) return nullptr;
    // The vectorcall layout puts keyword values after the positional ones: one positional
    // argument, `name`, then the value for `test_inherit`, whose name is in `kw`.
    PyObject *args[2] = {name, test ? Py_True : Py_False};
    PyObject *kw = PyTuple_Pack(1, PN_STR("test_inherit").ptr());
    PyObject *r = kw ? PyObject_Vectorcall(f, args, 1, kw) : nullptr;
    Py_XDECREF(kw);
    Py_DECREF(f);
    return r;
}

// getattr(obj, name) with our inheriting read called directly for plain inheriters.
PyObject *read_attr(PyObject *obj, PyObject *name) {
    if (!is_private(name) && plain_inheriter(obj)) return gai_core(obj, name, false);
    return PyObject_GetAttr(obj, name);
}

PyObject *call_inherit(PyObject *descr, PyObject *inst) {
    // The first element is the receiver, so this calls `descr._inherit(inst)`.
    PyObject *args[2] = {descr, inst};
    return PyObject_VectorcallMethod(PN_STR("_inherit").ptr(), args, 2, nullptr);
}

// Finds a managed attribute on the classes further up the chain and re-bases it at each level on
// the way back. For child, mid and root, with `x` managed on root's class, the call for mid takes
// `x._inherit(root)` and then `_inherit(mid)`, and the call for child adds `_inherit(child)`. The
// class of `self` is not examined; gai_core and write_core come here only after finding nothing
// there.
PyObject *ima_core(PyObject *self, PyObject *name) {
    if (is_private(name)) Py_RETURN_NONE;
    ChainGuard guard(self, name, K_IMA);
    if (!guard.ok) return nullptr;
    PyObject *parent;
    int r = read_private_opt(self, PN_STR("parent").ptr(), &parent);
    if (r < 0) return nullptr;
    if (!r || parent == Py_None) {
        Py_XDECREF(parent);
        Py_RETURN_NONE;
    }
    // `p` owns the parent until the function returns; the raw `parent` pointer used below relies
    // on it.
    py::object p = pn::own(parent);
    PyObject *v = nullptr;
    PyTypeObject *ptype = Py_TYPE(parent);
    // This only saves raising and clearing an AttributeError. It is valid only when the metaclass
    // keeps the attribute read of `type`, since a custom one could produce names that neither
    // lookup sees.
    if (Py_TYPE(ptype)->tp_getattro == PyType_Type.tp_getattro && !pn::type_lookup(ptype, name) &&
        !pn::type_lookup(Py_TYPE(ptype), name)) {
        r = 0;  // neither the class nor its metaclass has the name: the class read would fail
    } else {
        r = pn::lookup_attr((PyObject *)ptype, name, &v);
    }
    if (r < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        v = nullptr;
    }
    py::object value = pn::own(v);
    PyObject *m = nullptr;
    // While the module global `managedattribute` is not bound, no class value counts as managed
    // and the search goes on through the parent.
    py::object ma = pn::borrow(PN_GLOBAL("managedattribute"));
    int is_ma = 0;
    if (value && ma) {
        is_ma = PyObject_IsInstance(value.ptr(), ma.ptr());
        if (is_ma < 0) return nullptr;
    }
    if (is_ma) {
        m = call_inherit(value.ptr(), parent);
        if (!m) return nullptr;
    } else {
        PyObject *imp = nullptr;
        if (plain_inheriter(parent)) {
            m = ima_core(parent, name);
            if (!m) return nullptr;
        } else {
            // A parent of another kind can take part by offering `__inheritmanagedattribute__`. If
            // the attribute is absent or falsy, the managed search ends with None and gai_core
            // goes on to read the plain value from the parent.
            r = pn::lookup_attr(parent, PN_STR("__inheritmanagedattribute__").ptr(), &imp);
            if (r < 0) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
                PyErr_Clear();
                r = 0;
            }
            if (!r) Py_RETURN_NONE;
            int t = PyObject_IsTrue(imp);
            if (t <= 0) {
                Py_DECREF(imp);
                if (t < 0) return nullptr;
                Py_RETURN_NONE;
            }
            m = PyObject_CallOneArg(imp, name);
            Py_DECREF(imp);
            if (!m) return nullptr;
        }
    }
    // `m` is already an owned reference to None, so it is returned as it is.
    if (m == Py_None) return m;
    PyObject *res = call_inherit(m, self);
    Py_DECREF(m);
    return res;
}

// Tests for the exact type only, where the descriptor's C slot can be called without looking up
// `__get__` and `__set__`. Subclasses of either type take the general path in gai_core.
bool is_data_known(PyObject *descr) {
    PyTypeObject *tp = Py_TYPE(descr);
    if (tp == &PyProperty_Type) return true;
    PyObject *ma = PN_GLOBAL("managedattribute");
    return ma && (PyObject *)tp == ma;
}

// Sets the AttributeError and returns null in every case, so a caller can return its result
// directly. Both parts are converted with str() first, because the %U format accepts only str
// objects.
PyObject *missing_attribute(PyObject *self, PyObject *name) {
    PyObject *s = PyObject_Str(name);
    if (!s) return nullptr;
    PyObject *cname = PyObject_GetAttrString((PyObject *)Py_TYPE(self), "__name__");
    if (!cname) {
        Py_DECREF(s);
        return nullptr;
    }
    PyObject *cs = PyObject_Str(cname);
    Py_DECREF(cname);
    if (!cs) {
        Py_DECREF(s);
        return nullptr;
    }
    PyErr_Format(PyExc_AttributeError, "'%.50U' object has no attribute '%U'", cs, s);
    Py_DECREF(cs);
    Py_DECREF(s);
    return nullptr;
}

// Returns 1, 0, or -1 with an error set. A replacement bound to the module global `ismethod` is
// used if there is one.
int ismethod(PyObject *v) {
    py::object f = pn::borrow(PN_GLOBAL("ismethod"));
    if (!f || f.ptr() == InspectIsmethodFn.ptr()) return PyMethod_Check(v) ? 1 : 0;
    PyObject *r = PyObject_CallOneArg(f.ptr(), v);
    if (!r) return -1;
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    return t;
}

// With `test` false, returns the value as a new reference. With `test` true, returns True or False
// for whether the value would come from the parent chain, and each step that finds a local source
// answers False. Null means an error in both modes.
PyObject *gai_core(PyObject *self, PyObject *name, bool test) {
    // 1. Private names.
    if (is_private(name)) {
        if (test) Py_RETURN_FALSE;
        return next_read(self, name);
    }
    // 2-3. Class attribute; data descriptors first.
    PyObject *cls = (PyObject *)Py_TYPE(self);
    PyObject *d = pytype_lookup(cls, name);
    if (!d) return nullptr;
    py::object descr = pn::own(d);
    bool has_descr = !descr.is_none();
    py::object f;
    if (has_descr) {
        if (is_data_known(descr.ptr())) {
            if (test) Py_RETURN_FALSE;
            return Py_TYPE(descr.ptr())->tp_descr_get(descr.ptr(), self, cls);
        }
        f = pn::getattr_opt(descr, PN_STR("__get__"));
        // A descriptor with both `__get__` and `__set__` wins over the instance dictionary. One
        // with only `__get__` stays in `f` and gets its turn at step 6, after the dictionary has
        // been checked.
        if (f && pn::hasattr(descr, PN_STR("__set__"))) {
            if (test) Py_RETURN_FALSE;
            PyObject *args[2] = {self, cls};
            return PyObject_Vectorcall(f.ptr(), args, 2, nullptr);
        }
    }
    // 4. Instance dictionary.
    PyObject *dct = nullptr;
    // Objects without a `__dict__`, such as those using only `__slots__`, give 0 here, and `dict`
    // stays empty.
    int r = read_private_opt(self, PN_STR("__dict__").ptr(), &dct);
    if (r < 0) return nullptr;
    py::object dict = pn::own(dct);
    if (dict && !dict.is_none()) {
        PyObject *v;
        if (PyDict_Check(dict.ptr())) {
            v = PyDict_GetItemWithError(dict.ptr(), name);
            if (v) {
                if (test) Py_RETURN_FALSE;
                return Py_NewRef(v);
            }
            if (PyErr_Occurred()) return nullptr;
        } else {
            v = PyObject_GetItem(dict.ptr(), name);
            if (v) {
                if (test) {
                    Py_DECREF(v);
                    Py_RETURN_FALSE;
                }
                return v;
            }
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
            PyErr_Clear();
        }
    }
    // 5. Inheritance.
    if (!has_descr) {
        ChainGuard guard(self, name, K_GAI);
        if (!guard.ok) return nullptr;
        // The managed attribute is tried before the parent's plain value, so that an inherited one
        // is read through its own `__get__` with `self` as the instance.
        PyObject *m = ima_dispatch(self, name);
        if (!m) return nullptr;
        py::object mattr = pn::own(m);
        if (!mattr.is_none()) {
            if (!test) {
                PyObject *args[3] = {mattr.ptr(), self, cls};
                return PyObject_VectorcallMethod(PN_STR("__get__").ptr(), args, 3, nullptr);
            }
            // The descriptor is not called in test mode, but a missing `__get__` must still raise
            // the error that a real read would.
            PyObject *fm = PyObject_GetAttr(mattr.ptr(), PN_STR("__get__").ptr());
            if (!fm) return nullptr;
            Py_DECREF(fm);
            {
                PyObject *dd = read_private(self, PN_STR("__dict__").ptr());
                if (!dd) return nullptr;
                // For `x`, the key "_x" in the instance's own dictionary means the object holds
                // its own value, so the answer is False; without that key it is True.
                PyObject *key = PyUnicode_FromFormat("_%U", name);
                if (!key) {
                    Py_DECREF(dd);
                    return nullptr;
                }
                int has = PySequence_Contains(dd, key);
                Py_DECREF(key);
                Py_DECREF(dd);
                if (has < 0) return nullptr;
                return PyBool_FromLong(!has);
            }
        }
        PyObject *parent;
        r = read_private_opt(self, PN_STR("parent").ptr(), &parent);
        if (r < 0) return nullptr;
        if (r) {
            // A parent of None needs no special case: the read fails with AttributeError, which is
            // cleared below, and the search continues.
            PyObject *v = read_attr(parent, name);
            Py_DECREF(parent);
            if (v) {
                // A bound method found on the parent would act on the parent instead of `self`, so
                // it is dropped and the name is treated as not inherited.
                int meth = ismethod(v);
                if (meth < 0) {
                    Py_DECREF(v);
                    return nullptr;
                }
                if (!meth) {
                    if (test) {
                        Py_DECREF(v);
                        Py_RETURN_TRUE;
                    }
                    return v;
                }
                Py_DECREF(v);
            } else {
                // Only AttributeError means that the parent lacks the name. It is cleared so that
                // the final message names the class of `self`, not that of the last ancestor
                // tried; other errors are passed on.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
                PyErr_Clear();
            }
        }
    }
    // 6. Non-data descriptor of the class.
    if (f) {
        if (test) Py_RETURN_FALSE;
        PyObject *args[2] = {self, cls};
        return PyObject_Vectorcall(f.ptr(), args, 2, nullptr);
    }
    // 7. Plain class attribute.
    if (has_descr) {
        if (test) Py_RETURN_FALSE;
        // Ownership moves from `descr` to the caller, so no extra reference is taken.
        return descr.release().ptr();
    }
    // 8. Missing.
    if (test) Py_RETURN_FALSE;
    return missing_attribute(self, name);
}

// Write (value) or delete (value == nullptr).
PyObject *write_core(PyObject *self, PyObject *name, PyObject *value) {
    if (is_private(name)) return next_write(self, name, value);
    PyObject *cls = (PyObject *)Py_TYPE(self);
    PyObject *d = pytype_lookup(cls, name);
    if (!d) return nullptr;
    py::object descr = pn::own(d);
    bool has_descr = !descr.is_none();
    if (has_descr) {
        // The accessor looked for depends on the operation. A class attribute without it does not
        // stop the write, which falls through to the instance dictionary.
        py::object f = pn::getattr_opt(descr, value ? PN_STR("__set__") : PN_STR("__delete__"));
        if (f) {
            PyObject *args[2] = {self, value};
            return PyObject_Vectorcall(f.ptr(), args, value ? 2 : 1, nullptr);
        }
    } else {
        // Reached only when the class does not define the name. An inherited managed attribute
        // then handles the write itself, and the plain store below is skipped.
        PyObject *m = ima_dispatch(self, name);
        if (!m) return nullptr;
        py::object mattr = pn::own(m);
        if (!mattr.is_none()) {
            PyObject *args[3] = {mattr.ptr(), self, value};
            return PyObject_VectorcallMethod(value ? PN_STR("__set__").ptr() : PN_STR("__delete__").ptr(),
                                             args, value ? 3 : 2, nullptr);
        }
    }
    PyObject *dct = nullptr;
    int r = read_private_opt(self, PN_STR("__dict__").ptr(), &dct);
    if (r < 0) return nullptr;
    if (r && dct != Py_None) {
        int rc = value ? PyObject_SetItem(dct, name, value) : PyObject_DelItem(dct, name);
        Py_DECREF(dct);
        if (rc < 0) {
            // Deleting an attribute the instance does not hold makes the dictionary raise
            // KeyError, while attribute protocols expect AttributeError.
            if (PyErr_ExceptionMatches(PyExc_KeyError)) pn::replace_error(PyExc_AttributeError, name);
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    Py_XDECREF(dct);
    PyObject *cname = PyObject_GetAttrString(cls, "__name__");
    if (!cname) return nullptr;
    PyObject *cs = PyObject_Str(cname);
    Py_DECREF(cname);
    if (!cs) return nullptr;
    // Without an instance dictionary there is nowhere to store the value. The message depends on
    // whether the class defines the name, which can then be read but not written, or does not know
    // it.
    if (has_descr)
        PyErr_Format(PyExc_AttributeError, "'%.50U' object attribute '%U' is read-only", cs, name);
    else
        PyErr_Format(PyExc_AttributeError, "'%.100U' object has no attribute '%U'", cs, name);
    Py_DECREF(cs);
    return nullptr;
}

// ------------------------------------------------------------------------------------------------
// AttributesInheriter

py::object AttributesInheriter_init(pn::Call &c) {
    py::handle self = c.self(), parent = c["parent"];
    // None is not stored, because the class attribute `parent` already supplies it.
    if (!parent.is_none()) {
        if (PyObject_SetAttr(self.ptr(), PN_STR("parent").ptr(), parent.ptr()) < 0)
            throw py::error_already_set();
    }
    py::object init = pn::super(AttributesInheriterCls.get(), self).attr("__init__");
    return pn::call(init, py::tuple(), c.kwargs());
}

// The class's attribute read, a C slot (tp_getattro) that subclasses inherit.
PyObject *AttributesInheriter_getattro(PyObject *self, PyObject *name) {
    return pn::slot_call([self, name] {
        // The generic read raises the usual TypeError for a name that is not a string; the later
        // steps rely on having a str.
        if (!PyUnicode_Check(name)) return PyObject_GenericGetAttr(self, name);
        if (is_private(name)) return next_read(self, name);
        return gai_dispatch(self, name, false);
    });
}

py::object AttributesInheriter_getattribute_inherit(pn::Call &c) {
    // Calls the core, not gai_dispatch: an override that calls up to this method would be
    // dispatched back to itself and never finish.
    return pn::steal(gai_core(c.self().ptr(), c["name"].ptr(), pn::truthy(c["test_inherit"])));
}

py::object AttributesInheriter_inheritmanagedattribute(pn::Call &c) {
    return pn::steal(ima_core(c.self().ptr(), c["name"].ptr()));
}

py::object AttributesInheriter_setattr(pn::Call &c) {
    // Assigning None passes the None object, not a null pointer, so write_core does not take it
    // for a deletion.
    return pn::steal(write_core(c.self().ptr(), c["name"].ptr(), c["value"].ptr()));
}
py::object AttributesInheriter_delattr(pn::Call &c) {
    return pn::steal(write_core(c.self().ptr(), c["name"].ptr(), nullptr));
}

py::object AttributesInheriter_isinherited(pn::Call &c) {
    // Goes through the dispatcher, so a subclass that overrides `__getattribute_inherit__` also
    // decides this answer.
    return pn::steal(gai_dispatch(c.self().ptr(), c["name"].ptr(), true));
}

py::object AttributesInheriter_dir(pn::Call &c) {
    py::handle self = c.self();
    py::set names(pn::super(AttributesInheriterCls.get(), self).attr("__dir__")());
    // Listing involves no single name, so null is passed and any second visit to the same object
    // counts as a loop.
    ChainGuard guard(self.ptr(), nullptr, K_DIR);
    if (!guard.ok) throw py::error_already_set();
    try {
        py::object parent = pn::steal(read_private(self.ptr(), PN_STR("parent").ptr()));
        py::object listing = parent.attr("__dir__")();
        for (py::handle n : listing) {
            bool priv;
            if (PyUnicode_Check(n.ptr())) {
                // Unlike is_private, this test lets the name "parent" through.
                priv = PyUnicode_GET_LENGTH(n.ptr()) > 0 && PyUnicode_READ_CHAR(n.ptr(), 0) == '_';
            } else {
                priv = pn::truthy(n.attr("startswith")("_"));
            }
            if (!priv) pn::add(names, n);
        }
    } catch (py::error_already_set &e) {
        // A failure of this kind while listing the parent leaves the names gathered so far as the
        // result; the others are passed on.
        if (!pn::is_exception(e)) throw;
    }
    return py::list(names);
}

std::string hex_id(py::handle o) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lx", (unsigned long)(uintptr_t)o.ptr());
    return buf;
}

}  // namespace

// "<Cls object at 0x..." + middle + " w/ parent " + repr(parent) + ">"; a loop prints "...".
py::object inheriter_repr(py::handle self, const py::str &middle) {
    std::string at = " object at 0x" + hex_id(self);
    py::str head =
        pn::concat_str({"<", self.attr("__class__").attr("__name__"), at.c_str(), middle, " w/ parent "});
    // A positive result means this object is already being printed further up the stack, as when a
    // parent chain loops back. Py_ReprLeave must run only after a result of 0, hence the early
    // returns before the cleanup is set up.
    int rc = Py_ReprEnter(self.ptr());
    if (rc < 0) throw py::error_already_set();
    if (rc > 0) return pn::concat_str({head, "...>"});
    py::str tail =
        pn::finally([&] { return py::repr(self.attr("parent")); }, [&] { Py_ReprLeave(self.ptr()); });
    return pn::concat_str({head, tail, ">"});
}

namespace {

py::object AttributesInheriter_repr(pn::Call &c) { return inheriter_repr(c.self(), py::str("")); }

}  // namespace

py::object f_pytype_lookup(pn::Call &c) {
    // Uses the core instead of pytype_lookup, which would consult the rebindable global and could
    // call a replacement that wraps this very function.
    return pn::steal(pytype_lookup_core(c["cls"].ptr(), c["name"].ptr()));
}

void register_inheriter(py::module_ m) {
    pn::ClassBuilder b(m, "AttributesInheriter");
    b.doc(
        "Base class of objects that inherit every attribute they do not hold from their `parent`.\n\n"
        "Names that begin with \"_\" and the name \"parent\" are never inherited. A managed attribute\n"
        "declared by the parent's class is inherited with its rules; its default is the parent's\n"
        "current value.");
    // This class-level default lets `parent` be read on an object whose `__init__` has not stored
    // one.
    b.attr("parent", py::none());
    b.def("__init__", "(self, parent, **kwargs)", AttributesInheriter_init);
    py::object ima =
        b.function("__inheritmanagedattribute__", "(self, name)", AttributesInheriter_inheritmanagedattribute,
                   "The parent chain's managed attribute `name`, re-based on this object, or None.");
    b.attr("__inheritmanagedattribute__", ima);
    py::object gai = b.function("__getattribute_inherit__", "(self, name, test_inherit)",
                                AttributesInheriter_getattribute_inherit);
    b.attr("__getattribute_inherit__", gai);
    b.def("__setattr__", "(self, name, value)", AttributesInheriter_setattr);
    b.def("__delattr__", "(self, name)", AttributesInheriter_delattr);
    b.def("__dir__", "(self)", AttributesInheriter_dir);
    b.def("isinherited", "(self, name)", AttributesInheriter_isinherited,
          "True when the value of `name` comes from the parent chain.");
    b.def("__repr__", "(self)",
          pn::guarded(" while getting the repr of a AttributesInheriter", AttributesInheriter_repr));
    py::object cls = b.finish();
    // The class and the two function objects are kept for identity checks: next_entry searches the
    // MRO for this class, and is_own_method compares against the functions to detect overrides.
    AttributesInheriterCls.set(cls);
    InheritManagedAttributeFn.set(ima);
    GetattributeInheritFn.set(gai);
    // __getattribute__ is a slot wrapper of a C function, the way C classes give theirs, so that
    // every subclass reads attributes through it without a Python-level call.
    PyTypeObject *tp = (PyTypeObject *)cls.ptr();
    // The wrapper of `object` is borrowed for its `d_base`, which describes the slot. The new
    // wrapper shares that description but calls our C function.
    PyObject *objga = PyDict_GetItemString(PyBaseObject_Type.tp_dict, "__getattribute__");
    PyObject *wrapper =
        PyDescr_NewWrapper(tp, ((PyWrapperDescrObject *)objga)->d_base, (void *)AttributesInheriter_getattro);
    if (!wrapper) throw py::error_already_set();
    GetattributeWrapper.set(pn::own(wrapper));
    if (PyDict_SetItemString(tp->tp_dict, "__getattribute__", wrapper) < 0) throw py::error_already_set();
    // Writing to `tp_dict` directly does not update the type's C slots, so the slot is set by hand
    // to agree with the dictionary entry. PyType_Modified then discards cached lookups made before
    // the change.
    tp->tp_getattro = AttributesInheriter_getattro;
    PyType_Modified(tp);
}

}  // namespace pelorin::conf::base::attributes
