// pelorin.conf.base.attributes: inheritance of attributes from a parent object, sub-attribute
// objects and dictionaries. Attribute selection (AttributesHelper) is in attributes.helper.cpp.
#include <pelorin/native/native.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace py = pybind11;
namespace pn = pelorin::native;

namespace pelorin_attributes {

pn::Globals G;
pn::Logger LOG("pelorin.conf.base.attributes");

pn::Holder AI_CLS, KEYED_CLS, DSA_CLS, ISA_CLS, SANITIZED_CLS, SUBDICT_CLS;
pn::Holder F_PYTYPE_LOOKUP, F_GAI, F_IMA, F_GETATTRIBUTE;
pn::Holder INSPECT_ISMETHOD, OBJ_GETATTRIBUTE, OBJ_SETATTR, OBJ_DELATTR;
pn::Holder SD_MARKER;

// A module global read now (interned name, no temporary string): a borrowed object or null.
#define PN_GLOBAL(text) (PyDict_GetItemWithError(G.dict().ptr(), PN_STR(text).ptr()))

void register_helper(py::module_ m);

// ------------------------------------------------------------------------------------------------
// A lazy iterator whose steps are a C++ closure: the generator operations of this module.
// The closure's state holds Python objects (the helper, its source object, the container walked),
// so the iterator takes part in the cyclic garbage collection: `visit` reports every object the
// state holds, and clearing drops the state.
struct Lazy {
    PyObject_HEAD std::function<PyObject *()> *next;
    std::function<int(visitproc, void *)> *visit;
    bool done;
    bool running;
};

pn::Holder LAZY_TYPE;

// Drop the steps and what they hold (not while a step runs: the running step owns them).
void lazy_release(Lazy *self) {
    if (self->running) return;
    std::function<PyObject *()> *next = self->next;
    std::function<int(visitproc, void *)> *visit = self->visit;
    self->next = nullptr;
    self->visit = nullptr;
    delete next;
    delete visit;
}

int lazy_traverse(PyObject *op, visitproc visit, void *arg) {
    Lazy *self = (Lazy *)op;
    Py_VISIT(Py_TYPE(op));
    if (self->visit && !self->running) return (*self->visit)(visit, arg);
    return 0;
}

int lazy_clear(PyObject *op) {
    lazy_release((Lazy *)op);
    return 0;
}

void lazy_dealloc(PyObject *op) {
    Lazy *self = (Lazy *)op;
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    self->running = false;
    lazy_release(self);
    tp->tp_free(op);
    Py_DECREF(tp);
}

PyObject *lazy_iternext(PyObject *op) {
    Lazy *self = (Lazy *)op;
    if (self->done || !self->next) return nullptr;
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    Py_INCREF(op);
    self->running = true;
    PyObject *r = pn::slot_call([self] { return (*self->next)(); });
    self->running = false;
    if (!r) {
        self->done = true;
        // Release what the steps hold as soon as the walk ends.
        lazy_release(self);
    }
    Py_DECREF(op);
    return r;
}

PyObject *lazy_close(PyObject *op, PyObject *) {
    Lazy *self = (Lazy *)op;
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    self->done = true;
    lazy_release(self);
    Py_RETURN_NONE;
}

PyMethodDef lazy_methods[] = {
    {"close", lazy_close, METH_NOARGS, "Finish the walk: later requests yield nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lazy_slots[] = {
    {Py_tp_dealloc, (void *)lazy_dealloc},
    {Py_tp_traverse, (void *)lazy_traverse},
    {Py_tp_clear, (void *)lazy_clear},
    {Py_tp_methods, (void *)lazy_methods},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)lazy_iternext},
    {0, nullptr},
};

// Report each of `objs` (null entries skipped) to a cyclic-GC visit.
int visit_objects(visitproc visit, void *arg, std::initializer_list<PyObject *> objs) {
    for (PyObject *o : objs) Py_VISIT(o);
    return 0;
}

PyType_Spec lazy_type_def = {
    "pelorin.conf.base.attributes.generator", sizeof(Lazy), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,  lazy_slots,
};

py::object make_lazy(std::function<PyObject *()> next, std::function<int(visitproc, void *)> visit) {
    PyTypeObject *tp = (PyTypeObject *)LAZY_TYPE.ptr();
    Lazy *self = PyObject_GC_New(Lazy, tp);
    if (!self) throw py::error_already_set();
    self->next = new std::function<PyObject *()>(std::move(next));
    self->visit = new std::function<int(visitproc, void *)>(std::move(visit));
    self->done = false;
    self->running = false;
    PyObject_GC_Track((PyObject *)self);
    return py::reinterpret_steal<py::object>((PyObject *)self);
}

// ------------------------------------------------------------------------------------------------
// Helpers for the inheriting attribute protocol.

bool is_private(PyObject *name) {
    if (!PyUnicode_Check(name)) return false;
    if (PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_') return true;
    return PyUnicode_CompareWithASCIIString(name, "parent") == 0;
}

PyObject *instance_dict_item(PyObject *obj, PyObject *name) {
    PyObject *dict = pn::instance_dict(obj);
    if (!dict) return nullptr;
    return PyDict_GetItemWithError(dict, name);  // borrowed
}

PyObject *ai_getattro(PyObject *self, PyObject *name);

// An object whose attribute read, inheriting read and managed-attribute inheritance are ours.
bool plain_inheriter(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
    return tp->tp_getattro == ai_getattro &&
           pn::is_own_method(obj, PN_STR("__getattribute_inherit__").ptr(), F_GAI.ptr()) &&
           pn::is_own_method(obj, PN_STR("__inheritmanagedattribute__").ptr(), F_IMA.ptr());
}

// The entry `slot` of the first class after AttributesInheriter in the MRO of `obj` that defines it.
py::object next_entry(PyObject *obj, PyObject *slot) {
    PyObject *mro = Py_TYPE(obj)->tp_mro;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    for (; i < n; ++i) {
        if (PyTuple_GET_ITEM(mro, i) == AI_CLS.ptr()) {
            ++i;
            break;
        }
    }
    for (; i < n; ++i) {
        PyObject *cls = PyTuple_GET_ITEM(mro, i);
        PyObject *d = ((PyTypeObject *)cls)->tp_dict;
        PyObject *v = d ? PyDict_GetItemWithError(d, slot) : nullptr;
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::object();
}

// super(AttributesInheriter, self).__getattribute__(name)
PyObject *next_read(PyObject *self, PyObject *name) {
    py::object f;
    try {
        f = next_entry(self, PN_STR("__getattribute__").ptr());
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
    if (!f || f.ptr() == OBJ_GETATTRIBUTE.ptr()) {
        // The host's ordinary read; a miss raises the host's text without building the
        // exception's extra context (callers that test for presence discard it).
        PyObject *r = pn::generic_getattr_opt(self, name);
        if (!r && !PyErr_Occurred()) {
            PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", Py_TYPE(self)->tp_name,
                         name);
        }
        return r;
    }
    PyObject *args[2] = {self, name};
    return PyObject_Vectorcall(f.ptr(), args, 2, nullptr);
}

PyObject *next_write(PyObject *self, PyObject *name, PyObject *value) {
    py::object f;
    try {
        f = next_entry(self, value ? PN_STR("__setattr__").ptr() : PN_STR("__delattr__").ptr());
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
    if (!f || f.ptr() == (value ? OBJ_SETATTR.ptr() : OBJ_DELATTR.ptr())) {
        if (PyObject_GenericSetAttr(self, name, value) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    PyObject *args[3] = {self, name, value};
    return PyObject_Vectorcall(f.ptr(), args, value ? 3 : 2, nullptr);
}

// The object's own attribute read of a private name ("_..." or "parent").
PyObject *read_private(PyObject *self, PyObject *name) {
    if (Py_TYPE(self)->tp_getattro == ai_getattro) return next_read(self, name);
    return PyObject_GetAttr(self, name);
}

// Read that treats AttributeError as absence: 1 found, 0 absent, -1 error.
int read_private_opt(PyObject *self, PyObject *name, PyObject **out) {
    *out = read_private(self, name);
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
        PyObject *mro = ((PyTypeObject *)cls)->tp_mro;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
            PyObject *d = ((PyTypeObject *)PyTuple_GET_ITEM(mro, i))->tp_dict;
            if (!d) continue;
            PyObject *v = PyDict_GetItemWithError(d, name);
            if (v) return Py_NewRef(v);
            if (PyErr_Occurred()) return nullptr;
        }
        Py_RETURN_NONE;
    }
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
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject *pytype_lookup(PyObject *cls, PyObject *name) {
    PyObject *f = PN_GLOBAL("_PyType_Lookup");
    if (!f || f == F_PYTYPE_LOOKUP.ptr()) return pytype_lookup_core(cls, name);
    Py_INCREF(f);
    PyObject *args[2] = {cls, name};
    PyObject *r = PyObject_Vectorcall(f, args, 2, nullptr);
    Py_DECREF(f);
    return r;
}

// Loop detection along the parent chain: (object, name, kind) entries being resolved on this thread.
struct Visit {
    PyObject *obj;
    PyObject *name;
    int kind;
};
thread_local std::vector<Visit> visiting;

struct ChainGuard {
    bool ok = false;
    bool recursion = false;
    ChainGuard(PyObject *obj, PyObject *name, int kind) {
        for (const Visit &v : visiting) {
            if (v.obj == obj && v.kind == kind &&
                (v.name == name || (name && v.name && PyUnicode_Compare(v.name, name) == 0))) {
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
        }
        if (pn::enter_recursion(" while following a parent chain")) return;
        recursion = true;
        visiting.push_back({obj, name, kind});
        ok = true;
    }
    ~ChainGuard() {
        if (ok) visiting.pop_back();
        if (recursion) pn::leave_recursion();
    }
};

enum { K_GAI = 1, K_IMA = 2, K_DIR = 3 };

PyObject *ima_core(PyObject *self, PyObject *name);
PyObject *gai_core(PyObject *self, PyObject *name, bool test);

PyObject *ima_dispatch(PyObject *self, PyObject *name) {
    if (pn::is_own_method(self, PN_STR("__inheritmanagedattribute__").ptr(), F_IMA.ptr()))
        return ima_core(self, name);
    PyObject *f = PyObject_GetAttr(self, PN_STR("__inheritmanagedattribute__").ptr());
    if (!f) return nullptr;
    PyObject *r = PyObject_CallOneArg(f, name);
    Py_DECREF(f);
    return r;
}

PyObject *gai_dispatch(PyObject *self, PyObject *name, bool test) {
    if (pn::is_own_method(self, PN_STR("__getattribute_inherit__").ptr(), F_GAI.ptr()))
        return gai_core(self, name, test);
    PyObject *f = PyObject_GetAttr(self, PN_STR("__getattribute_inherit__").ptr());
    if (!f) return nullptr;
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
    PyObject *args[2] = {descr, inst};
    return PyObject_VectorcallMethod(PN_STR("_inherit").ptr(), args, 2, nullptr);
}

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
    py::object p = py::reinterpret_steal<py::object>(parent);
    PyObject *v = nullptr;
    PyTypeObject *ptype = Py_TYPE(parent);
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
    py::object value = py::reinterpret_steal<py::object>(v);
    PyObject *m = nullptr;
    py::object ma = py::reinterpret_borrow<py::object>(PN_GLOBAL("managedattribute"));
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
    if (m == Py_None) return m;
    PyObject *res = call_inherit(m, self);
    Py_DECREF(m);
    return res;
}

bool is_data_known(PyObject *descr) {
    PyTypeObject *tp = Py_TYPE(descr);
    if (tp == &PyProperty_Type) return true;
    PyObject *ma = PN_GLOBAL("managedattribute");
    return ma && (PyObject *)tp == ma;
}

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

int ismethod(PyObject *v) {
    py::object f = py::reinterpret_borrow<py::object>(PN_GLOBAL("ismethod"));
    if (!f || f.ptr() == INSPECT_ISMETHOD.ptr()) return PyMethod_Check(v) ? 1 : 0;
    PyObject *r = PyObject_CallOneArg(f.ptr(), v);
    if (!r) return -1;
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    return t;
}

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
    py::object descr = py::reinterpret_steal<py::object>(d);
    bool has_descr = !descr.is_none();
    py::object f;
    if (has_descr) {
        if (is_data_known(descr.ptr())) {
            if (test) Py_RETURN_FALSE;
            return Py_TYPE(descr.ptr())->tp_descr_get(descr.ptr(), self, cls);
        }
        f = pn::getattr_opt(descr, PN_STR("__get__"));
        if (f && pn::hasattr(descr, PN_STR("__set__"))) {
            if (test) Py_RETURN_FALSE;
            PyObject *args[2] = {self, cls};
            return PyObject_Vectorcall(f.ptr(), args, 2, nullptr);
        }
    }
    // 4. Instance dictionary.
    PyObject *dct = nullptr;
    int r = read_private_opt(self, PN_STR("__dict__").ptr(), &dct);
    if (r < 0) return nullptr;
    py::object dict = py::reinterpret_steal<py::object>(dct);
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
        PyObject *m = ima_dispatch(self, name);
        if (!m) return nullptr;
        py::object mattr = py::reinterpret_steal<py::object>(m);
        if (!mattr.is_none()) {
            if (!test) {
                PyObject *args[3] = {mattr.ptr(), self, cls};
                return PyObject_VectorcallMethod(PN_STR("__get__").ptr(), args, 3, nullptr);
            }
            PyObject *fm = PyObject_GetAttr(mattr.ptr(), PN_STR("__get__").ptr());
            if (!fm) return nullptr;
            Py_DECREF(fm);
            {
                PyObject *dd = read_private(self, PN_STR("__dict__").ptr());
                if (!dd) return nullptr;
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
            PyObject *v = read_attr(parent, name);
            Py_DECREF(parent);
            if (v) {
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
    py::object descr = py::reinterpret_steal<py::object>(d);
    bool has_descr = !descr.is_none();
    if (has_descr) {
        py::object f = pn::getattr_opt(descr, value ? PN_STR("__set__") : PN_STR("__delete__"));
        if (f) {
            PyObject *args[2] = {self, value};
            return PyObject_Vectorcall(f.ptr(), args, value ? 2 : 1, nullptr);
        }
    } else {
        PyObject *m = ima_dispatch(self, name);
        if (!m) return nullptr;
        py::object mattr = py::reinterpret_steal<py::object>(m);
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
    if (has_descr)
        PyErr_Format(PyExc_AttributeError, "'%.50U' object attribute '%U' is read-only", cs, name);
    else
        PyErr_Format(PyExc_AttributeError, "'%.100U' object has no attribute '%U'", cs, name);
    Py_DECREF(cs);
    return nullptr;
}

// ------------------------------------------------------------------------------------------------
// AttributesInheriter

py::object ai_init(pn::Call &c) {
    py::handle self = c.self(), parent = c["parent"];
    if (!parent.is_none()) {
        if (PyObject_SetAttr(self.ptr(), PN_STR("parent").ptr(), parent.ptr()) < 0)
            throw py::error_already_set();
    }
    py::object init = pn::super(AI_CLS.get(), self).attr("__init__");
    return pn::call(init, py::tuple(), c.kwargs());
}

// The class's attribute read, a C slot (tp_getattro) that subclasses inherit.
PyObject *ai_getattro(PyObject *self, PyObject *name) {
    return pn::slot_call([self, name] {
        if (!PyUnicode_Check(name)) return PyObject_GenericGetAttr(self, name);
        if (is_private(name)) return next_read(self, name);
        return gai_dispatch(self, name, false);
    });
}

py::object ai_gai(pn::Call &c) {
    return pn::steal(gai_core(c.self().ptr(), c["name"].ptr(), pn::truthy(c["test_inherit"])));
}

py::object ai_ima(pn::Call &c) { return pn::steal(ima_core(c.self().ptr(), c["name"].ptr())); }

py::object ai_setattr(pn::Call &c) {
    return pn::steal(write_core(c.self().ptr(), c["name"].ptr(), c["value"].ptr()));
}
py::object ai_delattr(pn::Call &c) { return pn::steal(write_core(c.self().ptr(), c["name"].ptr(), nullptr)); }

py::object ai_isinherited(pn::Call &c) {
    return pn::steal(gai_dispatch(c.self().ptr(), c["name"].ptr(), true));
}

py::object ai_dir(pn::Call &c) {
    py::handle self = c.self();
    py::set names(pn::super(AI_CLS.get(), self).attr("__dir__")());
    ChainGuard guard(self.ptr(), nullptr, K_DIR);
    if (!guard.ok) throw py::error_already_set();
    try {
        py::object parent = pn::steal(read_private(self.ptr(), PN_STR("parent").ptr()));
        py::object listing = parent.attr("__dir__")();
        for (py::handle n : listing) {
            bool priv;
            if (PyUnicode_Check(n.ptr())) {
                priv = PyUnicode_GET_LENGTH(n.ptr()) > 0 && PyUnicode_READ_CHAR(n.ptr(), 0) == '_';
            } else {
                priv = pn::truthy(n.attr("startswith")("_"));
            }
            if (!priv) names.add(n);
        }
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
    return py::list(names);
}

std::string hex_id(py::handle o) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lx", (unsigned long)(uintptr_t)o.ptr());
    return buf;
}

// "<Cls object at 0x..." + middle + " w/ parent " + repr(parent) + ">"; a loop prints "...".
py::object inheriter_repr(py::handle self, const std::string &middle) {
    std::string cname = pn::str(self.attr("__class__").attr("__name__"));
    std::string head = "<" + cname + " object at 0x" + hex_id(self) + middle + " w/ parent ";
    int rc = Py_ReprEnter(self.ptr());
    if (rc < 0) throw py::error_already_set();
    if (rc > 0) return py::str(head + "...>");
    std::string tail;
    try {
        tail = pn::repr(self.attr("parent"));
    } catch (...) {
        Py_ReprLeave(self.ptr());
        throw;
    }
    Py_ReprLeave(self.ptr());
    return py::str(head + tail + ">");
}

py::object ai_repr(pn::Call &c) { return inheriter_repr(c.self(), ""); }

py::object f_pytype_lookup(pn::Call &c) {
    return pn::steal(pytype_lookup_core(c["cls"].ptr(), c["name"].ptr()));
}

void register_inheriter(py::module_ m) {
    pn::ClassBuilder b(m, "AttributesInheriter");
    b.doc(
        "Base class of objects that inherit every attribute they do not hold from their `parent`.\n\n"
        "Names that begin with \"_\" and the name \"parent\" are never inherited. A managed attribute\n"
        "declared by the parent's class is inherited with its rules; its default is the parent's\n"
        "current value.");
    b.attr("parent", py::none());
    b.def("__init__", "(self, parent, **kwargs)", ai_init);
    py::object ima =
        b.function("__inheritmanagedattribute__", "(self, name)", ai_ima,
                   "The parent chain's managed attribute `name`, re-based on this object, or None.");
    b.attr("__inheritmanagedattribute__", ima);
    py::object gai = b.function("__getattribute_inherit__", "(self, name, test_inherit)", ai_gai);
    b.attr("__getattribute_inherit__", gai);
    b.def("__setattr__", "(self, name, value)", ai_setattr);
    b.def("__delattr__", "(self, name)", ai_delattr);
    b.def("__dir__", "(self)", ai_dir);
    b.def("isinherited", "(self, name)", ai_isinherited,
          "True when the value of `name` comes from the parent chain.");
    b.def("__repr__", "(self)", ai_repr);
    py::object cls = b.finish();
    AI_CLS.set(cls);
    F_IMA.set(ima);
    F_GAI.set(gai);
    // __getattribute__ is a slot wrapper of a C function, the way C classes give theirs, so that
    // every subclass reads attributes through it without a Python-level call.
    PyTypeObject *tp = (PyTypeObject *)cls.ptr();
    PyObject *objga = PyDict_GetItemString(PyBaseObject_Type.tp_dict, "__getattribute__");
    PyObject *wrapper = PyDescr_NewWrapper(tp, ((PyWrapperDescrObject *)objga)->d_base, (void *)ai_getattro);
    if (!wrapper) throw py::error_already_set();
    F_GETATTRIBUTE.set(py::reinterpret_steal<py::object>(wrapper));
    if (PyDict_SetItemString(tp->tp_dict, "__getattribute__", wrapper) < 0) throw py::error_already_set();
    tp->tp_getattro = ai_getattro;
    PyType_Modified(tp);
}

// ------------------------------------------------------------------------------------------------
// Sub-attribute objects

py::object device_lookup(py::handle self, const char *what, std::function<py::object()> body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        std::string msg = pn::repr(py::str(pn::str(py::type::of(self).attr("__name__")))) +
                          " object has no attribute " + pn::repr(py::str(what));
        pn::raise_with_context(PyExc_AttributeError, msg, e.value());
    }
}

py::object dsa_device(pn::Call &c) {
    py::handle self = c.self();
    return device_lookup(self, "device", [&]() {
        py::object tb = self.attr("testbed");
        return py::object(tb.attr("devices")[self.attr("device_name")]);
    });
}

py::object isa_interface(pn::Call &c) {
    py::handle self = c.self();
    return device_lookup(self, "interface", [&]() {
        py::object dev = self.attr("device");
        return py::object(dev.attr("interfaces")[self.attr("interface_name")]);
    });
}

py::object dsa_interfaces(pn::Call &c) {
    py::object self = py::reinterpret_borrow<py::object>(c.self());
    struct State {
        py::object self, device, it;
        bool started = false;
    };
    auto st = std::make_shared<State>();
    st->self = self;
    auto visit = [st](visitproc v, void *a) {
        return visit_objects(v, a, {st->self.ptr(), st->device.ptr(), st->it.ptr()});
    };
    return make_lazy(
        [st]() -> PyObject * {
            if (!st->started) {
                st->started = true;
                st->device = st->self.attr("device");
                st->it = pn::steal(PyObject_GetIter(st->self.attr("parent").attr("interfaces").ptr()));
            }
            PyObject *item;
            while ((item = PyIter_Next(st->it.ptr()))) {
                PyObject *dev = PyObject_GetAttrString(item, "device");
                if (!dev) {
                    Py_DECREF(item);
                    return nullptr;
                }
                bool same = dev == st->device.ptr();
                Py_DECREF(dev);
                if (same) return item;
                Py_DECREF(item);
            }
            return nullptr;
        },
        visit);
}

py::object assert_string_key(pn::Call &c) {
    if (!PyUnicode_Check(c["key"].ptr())) {
        PyErr_SetObject(PyExc_KeyError, py::str("Only string keys allowed").ptr());
        throw py::error_already_set();
    }
    return py::none();
}

// The members a sub-attributes class keyed by a name shares: the read-only key attribute `key_name`
// (stored in `storage`), string keys only, the constructor that stores the key, and the repr
// "<...`repr_middle`'key'>".
void named_key_class(pn::ClassBuilder &b, pn::Holder &cls, py::handle managedattribute, const char *key_name,
                     const char *storage, const char *key_doc, const char *repr_middle) {
    py::dict kw;
    kw["name"] = key_name;
    kw["read_only"] = true;
    kw["doc"] = key_doc;
    b.attr(key_name, managedattribute(**kw));
    b.def_class("_assert_key_allowed", "(cls, key)", assert_string_key);
    b.def("__init__", "(self, parent, key)", [&cls, storage](pn::Call &c) -> py::object {
        py::handle self = c.self();
        if (PyObject_SetAttrString(self.ptr(), storage, c["key"].ptr()) < 0) throw py::error_already_set();
        py::dict kw;
        kw["parent"] = c["parent"];
        pn::super(cls.get(), self).attr("__init__")(**kw);
        return py::none();
    });
    b.def("__repr__", "(self)", [key_name, repr_middle](pn::Call &c) {
        return inheriter_repr(c.self(), repr_middle + pn::repr(c.self().attr(key_name)));
    });
}

void register_subattributes(py::module_ m) {
    py::object ConfigurableBase = m.attr("ConfigurableBase");
    pn::ClassBuilder sa(m, "SubAttributes", py::make_tuple(AI_CLS.obj(), ConfigurableBase));
    sa.doc("A configurable subset of a feature: every attribute it does not set comes from its parent.");
    sa.def_property(
        "testbed", [](pn::Call &c) { return py::object(c.self().attr("parent").attr("testbed")); }, nullptr,
        nullptr, "The parent's testbed.");
    py::object SubAttributes = sa.finish();

    pn::ClassBuilder ks(m, "KeyedSubAttributes", py::make_tuple(SubAttributes));
    ks.doc(
        "Sub-attributes that know the key under which a SubAttributesDict holds them.\n\n"
        "Subclasses take `key` in their own constructor and do not pass it on.");
    ks.def("__init__", "(self, parent, key=_marker)", [](pn::Call &c) -> py::object {
        py::handle self = c.self();
        if (!c["key"].is(G["_marker"])) {
            pn::raise(PyExc_TypeError, pn::str(py::type::of(self).attr("__name__")) +
                                           ".__init__ must consume the \"key\" argument!");
        }
        py::dict kw;
        kw["parent"] = c["parent"];
        pn::super(KEYED_CLS.get(), self).attr("__init__")(**kw);
        return py::none();
    });
    py::object Keyed = ks.finish();
    KEYED_CLS.set(Keyed);
    py::object ma = m.attr("managedattribute");

    pn::ClassBuilder ds(m, "DeviceSubAttributes", py::make_tuple(Keyed));
    ds.doc("Sub-attributes keyed by device name (a device object given as key is stored by its name).");
    named_key_class(ds, DSA_CLS, ma, "device_name", "_device_name", "The device name (read-only key)",
                    " for device ");
    ds.def_property("device", dsa_device, nullptr, nullptr, "The device named `device_name` in the testbed.");
    ds.def_property(
        "os", [](pn::Call &c) { return py::object(c.self().attr("device").attr("os")); }, nullptr, nullptr,
        "The device's operating system.");
    ds.def_property("interfaces", dsa_interfaces, nullptr, nullptr,
                    "The parent's interfaces that belong to the device (a new generator at each read).");
    DSA_CLS.set(ds.finish());

    pn::ClassBuilder is(m, "InterfaceSubAttributes", py::make_tuple(Keyed));
    is.doc("Sub-attributes keyed by interface name; the interface is found on the inherited `device`.");
    named_key_class(is, ISA_CLS, ma, "interface_name", "_interface_name",
                    "The interface name (read-only key)", " for interface ");
    is.def_property("interface", isa_interface, nullptr, nullptr,
                    "The interface named `interface_name` on the inherited device.");
    ISA_CLS.set(is.finish());
}

// ------------------------------------------------------------------------------------------------
// SanitizedDict

py::object call_hook(py::handle self, const char *hook, py::handle arg) {
    return pn::steal(PyObject_CallMethodOneArg(self.ptr(), py::str(hook).ptr(), arg.ptr()));
}

py::object sd_super(py::handle self) { return pn::super(SANITIZED_CLS.get(), self); }

void register_sanitized_dict(py::module_ m) {
    pn::ClassBuilder b(m, "SanitizedDict", py::make_tuple(m.attr("UserDict")));
    b.doc(
        "Dictionary whose keys and items pass through overridable hooks.\n\n"
        "Every key operation runs `_sanitize_key` first; storing also runs `_assert_key_allowed`,\n"
        "`_sanitize_item` and `_assert_item_allowed` (KeyError / ValueError refuse).");
    b.def("__contains__", "(self, key)", [](pn::Call &c) {
        py::object k = call_hook(c.self(), "_sanitize_key", c["key"]);
        return sd_super(c.self()).attr("__contains__")(k);
    });
    b.def("__delitem__", "(self, key)", [](pn::Call &c) {
        py::object k = call_hook(c.self(), "_sanitize_key", c["key"]);
        return sd_super(c.self()).attr("__delitem__")(k);
    });
    b.def("__getitem__", "(self, key)", [](pn::Call &c) {
        py::object k = call_hook(c.self(), "_sanitize_key", c["key"]);
        return sd_super(c.self()).attr("__getitem__")(k);
    });
    b.def("__setitem__", "(self, key, item)", [](pn::Call &c) {
        py::handle self = c.self();
        py::object k = call_hook(self, "_sanitize_key", c["key"]);
        call_hook(self, "_assert_key_allowed", k);
        py::object item = call_hook(self, "_sanitize_item", c["item"]);
        call_hook(self, "_assert_item_allowed", item);
        return sd_super(self).attr("__setitem__")(k, item);
    });
    b.def(
        "_sanitize_key", "(self, key)",
        [](pn::Call &c) { return py::reinterpret_borrow<py::object>(c["key"]); },
        "The key in the form used for keying (default: unchanged).");
    b.def(
        "_sanitize_item", "(self, item)",
        [](pn::Call &c) { return py::reinterpret_borrow<py::object>(c["item"]); },
        "The item in the form stored (default: unchanged).");
    b.def(
        "_assert_key_allowed", "(self, key)", [](pn::Call &) { return py::none(); },
        "Raise KeyError for a key that is not allowed (default: every key is).");
    b.def(
        "_assert_item_allowed", "(self, item)", [](pn::Call &) { return py::none(); },
        "Raise ValueError for an item that is not allowed (default: every item is).");
    py::object marker =
        py::reinterpret_steal<py::object>(PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type));
    SD_MARKER.set(marker);
    b.attr("_SanitizedDict__marker", marker);
    m.attr("_SanitizedDict__marker") = marker;  // for the default below; removed again after
    b.def("pop", "(self, key, default=_SanitizedDict__marker)", [](pn::Call &c) -> py::object {
        py::handle self = c.self();
        py::object k = call_hook(self, "_sanitize_key", c["key"]);
        py::object data = self.attr("data");
        if (c["default"].is(SD_MARKER.get())) return data.attr("pop")(k);
        return data.attr("pop")(k, c["default"]);
    });
    b.def("setdefault", "(self, key, default=None)", [](pn::Call &c) -> py::object {
        py::handle self = c.self();
        py::object k = call_hook(self, "_sanitize_key", c["key"]);
        if (!pn::contains(self, k)) {
            if (PyObject_SetItem(self.ptr(), k.ptr(), c["default"].ptr()) < 0) throw py::error_already_set();
        }
        return pn::steal(PyObject_GetItem(self.ptr(), k.ptr()));
    });
    SANITIZED_CLS.set(b.finish());
    py::delattr(m, "_SanitizedDict__marker");
}

// ------------------------------------------------------------------------------------------------
// SubAttributesDict

// KeyError(fmt.format(cls=<cls name>, allowed_keys=allowed, key=key)) unless `key` is in `allowed`.
void refuse_key_unless_in(py::handle allowed, py::handle key, py::handle cls, const char *fmt) {
    if (pn::contains(allowed, key)) return;
    py::dict kw;
    kw["cls"] = cls.attr("__name__");
    kw["allowed_keys"] = allowed;
    kw["key"] = key;
    py::object msg = py::str(fmt).attr("format")(**kw);
    PyErr_SetObject(PyExc_KeyError, msg.ptr());
    throw py::error_already_set();
}

py::object sad_parent_keys(py::handle self) {
    py::object attr = self.attr("_parent_keys_attribute");
    if (attr.is_none()) return py::object();
    return pn::steal(PyObject_GetAttr(self.attr("_parent").ptr(), attr.ptr()));
}

void register_subattributes_dict(py::module_ m) {
    pn::ClassBuilder b(m, "SubAttributesDict", py::make_tuple(SANITIZED_CLS.obj()));
    b.doc(
        "Dictionary of sub-attribute objects, created on first access and bound to `parent`.\n\n"
        "`cls` makes the items (a KeyedSubAttributes subclass receives the key); its `_sanitize_key`,\n"
        "`_assert_key_allowed` and `_sort_key` replace this dictionary's own. With\n"
        "`parent_keys_attribute`, the named attribute of the parent lists the allowed keys.");
    b.def("__init__", "(self, cls, parent, parent_keys_attribute=None, *args, **kwargs)", [](pn::Call &c) {
        py::handle self = c.self();
        py::handle cls = c["cls"];
        self.attr("_cls") = cls;
        self.attr("_parent") = c["parent"];
        self.attr("_parent_keys_attribute") = c["parent_keys_attribute"];
        for (const char *hook : {"_sanitize_key", "_assert_key_allowed", "_sort_key"}) {
            py::object v = pn::getattr_or(cls, hook, py::none());
            if (pn::truthy(v)) self.attr(hook) = v;
        }
        py::object init = pn::super(SUBDICT_CLS.get(), self).attr("__init__");
        return pn::call(init, c.args(), c.kwargs());
    });
    b.def("__iter__", "(self)", [](pn::Call &c) -> py::object {
        py::handle self = c.self();
        py::object keys = sad_parent_keys(self);
        if (!keys) return pn::super(SUBDICT_CLS.get(), self).attr("__iter__")();
        py::object sanitize = self.attr("_sanitize_key");
        return py::module_::import("builtins").attr("map")(sanitize, keys);
    });
    b.def("__len__", "(self)", [](pn::Call &c) -> py::object {
        py::handle self = c.self();
        py::object keys = sad_parent_keys(self);
        if (!keys) return pn::super(SUBDICT_CLS.get(), self).attr("__len__")();
        py::object Sized = G["collections"].attr("abc").attr("Sized");
        if (!pn::is_instance(keys, Sized)) keys = py::list(keys);
        Py_ssize_t n = PyObject_Length(keys.ptr());
        if (n < 0) throw py::error_already_set();
        return py::int_(n);
    });
    b.def("clear", "(self)", [](pn::Call &c) {
        py::handle self = c.self();
        pn::super(SUBDICT_CLS.get(), self).attr("clear")();
        self.attr("data").attr("clear")();
        return py::none();
    });
    b.def("popitem", "(self)", [](pn::Call &c) -> py::object {
        py::handle self = c.self();
        py::object keys = sad_parent_keys(self);
        if (!keys) return pn::super(SUBDICT_CLS.get(), self).attr("popitem")();
        py::object sanitize = self.attr("_sanitize_key");
        for (py::handle k : keys) {
            py::object sk = sanitize(k);
            if (pn::contains(self, sk)) {
                py::object item = self.attr("pop")(sk);
                return py::make_tuple(sk, item);
            }
        }
        PyErr_SetNone(PyExc_KeyError);
        throw py::error_already_set();
    });
    b.def(
        "_sanitize_key", "(self, key)",
        [](pn::Call &c) -> py::object {
            py::handle key = c["key"];
            if (pn::is_instance(key, G["Base"])) return pn::getattr_or(key, "name", key);
            return py::reinterpret_borrow<py::object>(key);
        },
        "A configuration object (Base) is keyed by its `name`.");
    b.def("_assert_key_allowed", "(self, key)", [](pn::Call &c) -> py::object {
        py::handle self = c.self(), key = c["key"];
        py::object cls = self.attr("_cls");
        py::object keys = sad_parent_keys(self);
        if (keys) {
            py::object sanitize = self.attr("_sanitize_key");
            py::list allowed;
            for (py::handle k : keys) allowed.append(sanitize(k));
            refuse_key_unless_in(allowed, key, cls,
                                 "{cls}'s parent only accepts {allowed_keys}, not {key!r}");
        }
        py::object allowed = pn::getattr_or(cls, "allowed_keys", py::none());
        if (!allowed.is_none()) {
            refuse_key_unless_in(allowed, key, cls, "{cls} only accepts {allowed_keys}, not {key!r}");
        }
        return py::none();
    });
    b.def(
        "_new_item", "(self, key)",
        [](pn::Call &c) -> py::object {
            py::handle self = c.self(), key = c["key"];
            py::object cls = self.attr("_cls");
            py::dict kw;
            kw["parent"] = self.attr("_parent");
            if (pn::truthy(G["isclass"](cls)) && pn::is_subclass(cls, G["KeyedSubAttributes"]))
                kw["key"] = key;
            return cls(**kw);
        },
        "The item that a missing `key` would get, made but not stored (readers that must not change "
        "the dictionary use it).");
    b.def("__missing__", "(self, key)", [](pn::Call &c) -> py::object {
        py::handle self = c.self(), key = c["key"];
        call_hook(self, "_assert_key_allowed", key);
        py::object item = self.attr("_new_item")(key);
        if (PyObject_SetItem(self.ptr(), key.ptr(), item.ptr()) < 0) throw py::error_already_set();
        return pn::steal(PyObject_GetItem(self.ptr(), key.ptr()));
    });
    SUBDICT_CLS.set(b.finish());
}

py::object make_warning_class(py::module_ m) {
    pn::ClassBuilder b(m, "UnsupportedAttributeWarning", py::make_tuple(py::handle(PyExc_UserWarning)));
    b.doc(
        "Warning class for Unsupported Attributes: a configuration builder asked for an attribute\n"
        "that it cannot render.");
    return b.finish();
}

}  // namespace pelorin_attributes

PN_MODULE(attributes, m) {
    using namespace pelorin_attributes;
    // 1. Standard library.
    py::module_ collections = py::module_::import("collections");
    m.attr("defaultdict") = collections.attr("defaultdict");
    m.attr("UserDict") = collections.attr("UserDict");
    py::module_::import("collections.abc");
    m.attr("collections") = collections;
    m.attr("copy") = py::module_::import("copy").attr("copy");
    py::module_ inspect = py::module_::import("inspect");
    m.attr("ismethod") = inspect.attr("ismethod");
    m.attr("isclass") = inspect.attr("isclass");
    INSPECT_ISMETHOD.set(inspect.attr("ismethod"));
    py::module_ logging = py::module_::import("logging");
    m.attr("logging") = logging;
    m.attr("string") = py::module_::import("string");
    // 2. Framework warnings and managed attributes.
    py::module_::import("olvane.log.warnings");
    m.attr("warnings") = py::module_::import("olvane.log").attr("warnings");
    m.attr("managedattribute") = py::module_::import("pelorin.decorator").attr("managedattribute");
    // 3. The configuration package.
    py::module_ base = py::module_::import("pelorin.conf.base.base");
    m.attr("Base") = base.attr("Base");
    m.attr("ConfigurableBase") = base.attr("ConfigurableBase");
    m.attr("BaseInterface") = py::module_::import("pelorin.conf.base.interface").attr("BaseInterface");
    m.attr("log_it") = py::module_::import("pelorin.conf.base.decorator").attr("log_it");
    // 4-5. Logger and sentinel.
    LOG.publish(m, "log");
    m.attr("_marker") =
        py::reinterpret_steal<py::object>(PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type));
    G.bind(m);
    py::dict objdict = py::reinterpret_borrow<py::dict>(PyBaseObject_Type.tp_dict);
    OBJ_GETATTRIBUTE.set(objdict["__getattribute__"]);
    OBJ_SETATTR.set(objdict["__setattr__"]);
    OBJ_DELATTR.set(objdict["__delattr__"]);
    LAZY_TYPE.set(pn::steal(PyType_FromSpec(&lazy_type_def)));
    // Messages name the type as the host names its own generators: 'generator'.
    ((PyTypeObject *)LAZY_TYPE.ptr())->tp_name = "generator";
    // 6. Warning category and the class-dictionary walk.
    make_warning_class(m);
    F_PYTYPE_LOOKUP.set(pn::def_function(m, "_PyType_Lookup", "(cls, name)", f_pytype_lookup,
                                         "The first value of `name` in the class dictionaries along "
                                         "`cls.__mro__`; None when absent."));
    // 7. Classes.
    register_inheriter(m);
    register_subattributes(m);
    register_sanitized_dict(m);
    register_subattributes_dict(m);
    register_helper(m);
}
