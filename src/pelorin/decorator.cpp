// pelorin.decorator: the managed-attribute descriptor and mixed methods.
//
// `managedattribute` is a real data descriptor type (tp_descr_get / tp_descr_set) so that reads and
// writes on instances cost no Python frame. Its state lives in C fields, visible and writable as the
// ordinary attributes `_managedattribute__get` ... `__name__`; `__doc__` lives in the instance
// dictionary (so that subclasses with a docstring of their own still show each descriptor's text).
// The methods are glue functions; `__get__`, `__set__` and `__delete__` are put straight into the
// class dictionary so that the C slots stay in place for the class itself.
#include <pelorin/native/native.hpp>

#include <structmember.h>

#include <cstddef>
#include <string>

namespace py = pybind11;
namespace pn = pelorin::native;

namespace {

pn::Holder MA_TYPE;
pn::Holder NOT_GIVEN;
pn::Holder DEFAULT_ACTIONS;
// DefaultActions members.
pn::Holder ACT_FRD, ACT_FSI, ACT_MRD, ACT_MSI, ACT_VRD, ACT_VSI;
// The class-dictionary entries the descriptor operations compare against (fast-path checks).
pn::Holder E_DEFAULT_GETTER, E_DEFAULT_SETTER, E_DEFAULT_DELETER, E_TRANSFORM;
pn::Holder AUTO_REF_FN;
pn::Holder E_GET, E_COPY, E_INIT;
pn::Holder WEAKREF;
pn::Globals G;

const char *const MOD = "pelorin.decorator";

struct MA {
    PyObject_HEAD PyObject *get;
    PyObject *set;
    PyObject *del;
    PyObject *def;
    PyObject *def_action;
    PyObject *name;
    PyObject *attr;
    PyObject *getter_doc;
    PyObject *type;
    PyObject *gettype;
    PyObject *storage;  // derived from attr / name; never exposed
    PyObject *dict;
    PyObject *weakreflist;
};

enum Field {
    F_GET,
    F_SET,
    F_DEL,
    F_DEF,
    F_DEF_ACTION,
    F_NAME,
    F_ATTR,
    F_GETTER_DOC,
    F_TYPE,
    F_GETTYPE,
    F_COUNT
};

PyObject **field_ptr(MA *self, int f) {
    switch (f) {
        case F_GET:
            return &self->get;
        case F_SET:
            return &self->set;
        case F_DEL:
            return &self->del;
        case F_DEF:
            return &self->def;
        case F_DEF_ACTION:
            return &self->def_action;
        case F_NAME:
            return &self->name;
        case F_ATTR:
            return &self->attr;
        case F_GETTER_DOC:
            return &self->getter_doc;
        case F_TYPE:
            return &self->type;
        default:
            return &self->gettype;
    }
}

const char *const FIELD_NAMES[F_COUNT] = {
    "_managedattribute__get",     "_managedattribute__set",        "_managedattribute__del",
    "_managedattribute__def",     "_managedattribute__def_action", "__name__",
    "_managedattribute__attr",    "_managedattribute__getter_doc", "_managedattribute__type",
    "_managedattribute__gettype",
};

// The storage name: `attr` when true, else "_" + name. Worked out on first use and kept until
// `name` or `attr` changes (which clears it). Borrowed, or NULL with an error set.
PyObject *storage_name(MA *self) {
    if (self->storage) return self->storage;
    int t = self->attr ? PyObject_IsTrue(self->attr) : 0;
    if (t < 0) return nullptr;
    PyObject *n;
    if (t) {
        n = Py_NewRef(self->attr);
    } else if (!self->name) {
        PyErr_SetString(PyExc_AttributeError, "'managedattribute' object has no attribute '__name__'");
        return nullptr;
    } else {
        // A name that is not a text gets the host's own answer to "_" + name (TypeError for most).
        n = PyUnicode_Check(self->name) ? PyUnicode_FromFormat("_%U", self->name)
                                        : PyNumber_Add(PN_STR("_").ptr(), self->name);
        if (!n) return nullptr;
    }
    // Interned names hit the type attribute cache on every instance access.
    if (PyUnicode_CheckExact(n)) PyUnicode_InternInPlace(&n);
    self->storage = n;
    return n;
}

PyObject *field_or_raise(MA *self, int f) {
    PyObject *v = *field_ptr(self, f);
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                     FIELD_NAMES[f]);
    }
    return v;
}

// --- helpers -------------------------------------------------------------------------------------

// An AttributeError without arguments that leaves an accessor gets the attribute's name.
void name_attribute_error(MA *self) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (v && self->name) {
        PyObject *args = PyObject_GetAttrString(v, "args");
        if (!args) {
            PyErr_Clear();
        } else {
            if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0) {
                PyObject *na = PyTuple_Pack(1, self->name);
                if (na) {
                    if (PyObject_SetAttrString(v, "args", na) < 0) PyErr_Clear();
                    Py_DECREF(na);
                }
            }
            Py_DECREF(args);
        }
    }
    if (tb && v) PyException_SetTraceback(v, tb);
    PyErr_Restore(t, v, tb);
}

// --- _transform ----------------------------------------------------------------------------------

PyObject *transform_core(PyObject *value, PyObject *transforms) {
    if (transforms == Py_None) return Py_NewRef(value);
    bool is_tuple = PyTuple_CheckExact(transforms);
    int truth = is_tuple ? PyTuple_GET_SIZE(transforms) > 0 : PyObject_IsTrue(transforms);
    if (truth < 0) return nullptr;
    if (!truth) {
        PyErr_SetString(PyExc_AttributeError, "can't set attribute");
        return nullptr;
    }
    // Exact tuples (what declarations store) are walked in place; anything else is iterated.
    PyObject *it = nullptr;
    Py_ssize_t index = 0;
    if (is_tuple) {
        Py_INCREF(transforms);
    } else {
        it = PyObject_GetIter(transforms);
        if (!it) return nullptr;
    }
    auto next_alt = [&]() -> PyObject * {
        if (!it) {
            if (index >= PyTuple_GET_SIZE(transforms)) return nullptr;
            return Py_NewRef(PyTuple_GET_ITEM(transforms, index++));
        }
        return PyIter_Next(it);
    };
    auto release = [&]() {
        if (it)
            Py_DECREF(it);
        else
            Py_DECREF(transforms);
    };
    PyObject *reasons = nullptr;  // list of str
    PyObject *alt;
    while ((alt = next_alt())) {
        if (alt == Py_None) {
            Py_DECREF(alt);
            if (value == Py_None) {
                release();
                Py_XDECREF(reasons);
                Py_RETURN_NONE;
            }
            if (!reasons && !(reasons = PyList_New(0))) {
                release();
                return nullptr;
            }
            PyObject *s = PyUnicode_FromString("Not None");
            if (!s || PyList_Append(reasons, s) < 0) {
                Py_XDECREF(s);
                release();
                Py_DECREF(reasons);
                return nullptr;
            }
            Py_DECREF(s);
            continue;
        }
        PyObject *res;
        // int, str, float and bool give back an object of exactly their own type unchanged.
        if ((alt == (PyObject *)&PyLong_Type && PyLong_CheckExact(value)) ||
            (alt == (PyObject *)&PyUnicode_Type && PyUnicode_CheckExact(value)) ||
            (alt == (PyObject *)&PyFloat_Type && PyFloat_CheckExact(value)) ||
            (alt == (PyObject *)&PyBool_Type && PyBool_Check(value))) {
            res = Py_NewRef(value);
        } else {
            res = PyObject_CallOneArg(alt, value);
        }
        Py_DECREF(alt);
        if (res) {
            release();
            Py_XDECREF(reasons);
            return res;
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
            release();
            Py_XDECREF(reasons);
            return nullptr;
        }
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        PyObject *s = v ? PyObject_Str(v) : PyUnicode_FromString("");
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        if (!s) {
            release();
            Py_XDECREF(reasons);
            return nullptr;
        }
        if (!reasons && !(reasons = PyList_New(0))) {
            Py_DECREF(s);
            release();
            return nullptr;
        }
        if (PyList_Append(reasons, s) < 0) {
            Py_DECREF(s);
            release();
            Py_DECREF(reasons);
            return nullptr;
        }
        Py_DECREF(s);
    }
    release();
    if (PyErr_Occurred()) {
        Py_XDECREF(reasons);
        return nullptr;
    }
    // Every alternative refused: "{value}: {reason.} {reason.}"
    Py_ssize_t n = reasons ? PyList_GET_SIZE(reasons) : 0;
    PyObject *parts = PyList_New(0);
    if (!parts) {
        Py_XDECREF(reasons);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *s = PyList_GET_ITEM(reasons, i);
        Py_ssize_t len = PyUnicode_GET_LENGTH(s);
        PyObject *sentence;
        if (len > 0 && PyUnicode_READ_CHAR(s, len - 1) == '.')
            sentence = Py_NewRef(s);
        else
            sentence = PyUnicode_FromFormat("%U.", s);
        if (!sentence || PyList_Append(parts, sentence) < 0) {
            Py_XDECREF(sentence);
            Py_DECREF(parts);
            Py_XDECREF(reasons);
            return nullptr;
        }
        Py_DECREF(sentence);
    }
    Py_XDECREF(reasons);
    PyObject *sep = PyUnicode_FromString(" ");
    PyObject *text = sep ? PyUnicode_Join(sep, parts) : nullptr;
    Py_XDECREF(sep);
    Py_DECREF(parts);
    if (!text) return nullptr;
    PyObject *empty = PyUnicode_FromString("");
    PyObject *vtext = empty ? PyObject_Format(value, empty) : nullptr;
    Py_XDECREF(empty);
    if (!vtext) {
        Py_DECREF(text);
        return nullptr;
    }
    PyObject *msg = PyUnicode_FromFormat("%U: %U", vtext, text);
    Py_DECREF(vtext);
    Py_DECREF(text);
    if (!msg) return nullptr;
    PyErr_SetObject(PyExc_ValueError, msg);
    Py_DECREF(msg);
    return nullptr;
}

// self._transform(value, transforms), with the C path when `_transform` is the class's own.
PyObject *transform_via(PyObject *self, PyObject *value, PyObject *transforms) {
    if (transforms == Py_None) return Py_NewRef(value);
    if (pn::is_own_method(self, PN_STR("_transform").ptr(), E_TRANSFORM.ptr()))
        return transform_core(value, transforms);
    PyObject *fn = PyObject_GetAttr(self, PN_STR("_transform").ptr());
    if (!fn) return nullptr;
    PyObject *args[2] = {value, transforms};
    PyObject *res = PyObject_Vectorcall(fn, args, 2, nullptr);
    Py_DECREF(fn);
    return res;
}

// --- default accessors ---------------------------------------------------------------------------

PyObject *default_get(MA *self, PyObject *inst) {
    PyObject *storage = storage_name(self);
    if (!storage) return nullptr;
    Py_INCREF(storage);
    PyObject *value = nullptr;
    int found = pn::lookup_attr(inst, storage, &value);
    if (found < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(storage);
            return nullptr;
        }
        PyErr_Clear();
        found = 0;
    }
    if (!found) {
        PyObject *act = self->def_action;
        PyObject *src = self->def ? self->def : Py_None;
        Py_INCREF(src);
        if (!act || act == Py_None) {
            Py_DECREF(src);
            Py_DECREF(storage);
            PyErr_SetNone(PyExc_AttributeError);
            return nullptr;
        }
        if (act == ACT_VRD.ptr()) {
            Py_DECREF(storage);
            return src;
        }
        if (act == ACT_MRD.ptr()) {
            PyObject *r = PyObject_CallOneArg(src, inst);
            Py_DECREF(src);
            Py_DECREF(storage);
            return r;
        }
        if (act == ACT_FRD.ptr()) {
            PyObject *r = PyObject_CallNoArgs(src);
            Py_DECREF(src);
            Py_DECREF(storage);
            return r;
        }
        if (act == ACT_VSI.ptr()) {
            value = Py_NewRef(src);
        } else if (act == ACT_MSI.ptr()) {
            value = PyObject_CallOneArg(src, inst);
        } else if (act == ACT_FSI.ptr()) {
            value = PyObject_CallNoArgs(src);
        } else {
            Py_DECREF(src);
            Py_DECREF(storage);
            PyObject *exc = PyObject_CallOneArg(PyExc_ValueError, act);
            if (exc) {
                PyErr_SetObject(PyExc_ValueError, exc);
                Py_DECREF(exc);
            }
            return nullptr;
        }
        Py_DECREF(src);
        if (!value) {
            Py_DECREF(storage);
            return nullptr;
        }
        if (PyObject_SetAttr(inst, storage, value) < 0) {
            Py_DECREF(value);
            Py_DECREF(storage);
            return nullptr;
        }
    }
    Py_DECREF(storage);
    PyObject *gettype = self->gettype ? self->gettype : Py_None;
    if (gettype == Py_None) return value;
    Py_INCREF(gettype);
    PyObject *res = transform_via((PyObject *)self, value, gettype);
    Py_DECREF(gettype);
    Py_DECREF(value);
    if (!res && PyErr_ExceptionMatches(PyExc_ValueError)) pn::replace_error(PyExc_AttributeError);
    return res;
}

PyObject *default_set(MA *self, PyObject *inst, PyObject *value) {
    PyObject *type = self->type ? self->type : Py_None;
    Py_INCREF(type);
    PyObject *v = transform_via((PyObject *)self, value, type);
    Py_DECREF(type);
    if (!v) return nullptr;
    PyObject *storage = storage_name(self);
    if (!storage) {
        Py_DECREF(v);
        return nullptr;
    }
    Py_INCREF(storage);
    int rc = PyObject_SetAttr(inst, storage, v);
    Py_DECREF(storage);
    Py_DECREF(v);
    if (rc < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) pn::replace_error(PyExc_AttributeError);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *default_del(MA *self, PyObject *inst) {
    PyObject *storage = storage_name(self);
    if (!storage) return nullptr;
    Py_INCREF(storage);
    int rc = PyObject_DelAttr(inst, storage);
    Py_DECREF(storage);
    if (rc < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) pn::replace_error(PyExc_AttributeError);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// --- descriptor operations -----------------------------------------------------------------------

// One descriptor operation: the accessor in field `f` called with `inst` (and `value` when writing);
// when none was specified, the descriptor's default accessor `default_name` (the C path `builtin`
// while that is still the class's own `default_entry`). None as accessor refuses with
// AttributeError(`refused`).
template <class Builtin>
PyObject *run_accessor(MA *self, int f, const char *refused, const char *where, PyObject *default_name,
                       PyObject *default_entry, Builtin builtin, PyObject *inst, PyObject *value = nullptr) {
    PyObject *acc = field_or_raise(self, f);
    if (!acc) return nullptr;
    if (acc == Py_None) {
        PyErr_SetString(PyExc_AttributeError, refused);
        return nullptr;
    }
    if (pn::enter_recursion(where)) return nullptr;
    // A spare slot in front lets a bound method put its object there instead of copying.
    PyObject *buf[3] = {nullptr, inst, value};
    PyObject *const *args = buf + 1;
    size_t nargs = (value ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject *res;
    Py_INCREF(acc);
    if (acc == NOT_GIVEN.ptr()) {
        if (pn::is_own_method((PyObject *)self, default_name, default_entry)) {
            res = builtin();
        } else {
            PyObject *fn = PyObject_GetAttr((PyObject *)self, default_name);
            res = fn ? PyObject_Vectorcall(fn, args, nargs, nullptr) : nullptr;
            Py_XDECREF(fn);
        }
    } else {
        res = PyObject_Vectorcall(acc, args, nargs, nullptr);
    }
    Py_DECREF(acc);
    pn::leave_recursion();
    if (!res) name_attribute_error(self);
    return res;
}

PyObject *get_core(MA *self, PyObject *inst) {
    return run_accessor(
        self, F_GET, "unreadable attribute", " while reading a managed attribute",
        PN_STR("_default_getter").ptr(), E_DEFAULT_GETTER.ptr(), [&] { return default_get(self, inst); },
        inst);
}

PyObject *set_core(MA *self, PyObject *inst, PyObject *value) {
    return run_accessor(
        self, F_SET, "can't set attribute", " while writing a managed attribute",
        PN_STR("_default_setter").ptr(), E_DEFAULT_SETTER.ptr(),
        [&] { return default_set(self, inst, value); }, inst, value);
}

PyObject *del_core(MA *self, PyObject *inst) {
    return run_accessor(
        self, F_DEL, "can't delete attribute", " while deleting a managed attribute",
        PN_STR("_default_deleter").ptr(), E_DEFAULT_DELETER.ptr(), [&] { return default_del(self, inst); },
        inst);
}

PyObject *ma_descr_get(PyObject *op, PyObject *inst, PyObject *) {
    if (!inst || inst == Py_None) return Py_NewRef(op);
    return get_core((MA *)op, inst);
}

int ma_descr_set(PyObject *op, PyObject *inst, PyObject *value) {
    PyObject *r = value ? set_core((MA *)op, inst, value) : del_core((MA *)op, inst);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// --- type plumbing -------------------------------------------------------------------------------

int ma_traverse(PyObject *op, visitproc visit, void *arg) {
    MA *self = (MA *)op;
    for (int f = 0; f < F_COUNT; ++f) Py_VISIT(*field_ptr(self, f));
    Py_VISIT(self->storage);
    Py_VISIT(self->dict);
    Py_VISIT(Py_TYPE(op));
    return 0;
}

int ma_clear(PyObject *op) {
    MA *self = (MA *)op;
    for (int f = 0; f < F_COUNT; ++f) Py_CLEAR(*field_ptr(self, f));
    Py_CLEAR(self->storage);
    Py_CLEAR(self->dict);
    return 0;
}

void ma_dealloc(PyObject *op) {
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    if (((MA *)op)->weakreflist) PyObject_ClearWeakRefs(op);
    ma_clear(op);
    tp->tp_free(op);
    Py_DECREF(tp);
}

PyObject *field_get(PyObject *op, void *closure) {
    int f = (int)(intptr_t)closure;
    PyObject *v = field_or_raise((MA *)op, f);
    return v ? Py_NewRef(v) : nullptr;
}

int field_set(PyObject *op, PyObject *value, void *closure) {
    MA *self = (MA *)op;
    int f = (int)(intptr_t)closure;
    PyObject **slot = field_ptr(self, f);
    if (!value && !*slot) {
        PyErr_SetString(PyExc_AttributeError, FIELD_NAMES[f]);
        return -1;
    }
    Py_XSETREF(*slot, Py_XNewRef(value));
    if (f == F_NAME || f == F_ATTR) Py_CLEAR(self->storage);
    return 0;
}

PyGetSetDef ma_getset[] = {
    {"_managedattribute__get", field_get, field_set, nullptr, (void *)(intptr_t)F_GET},
    {"_managedattribute__set", field_get, field_set, nullptr, (void *)(intptr_t)F_SET},
    {"_managedattribute__del", field_get, field_set, nullptr, (void *)(intptr_t)F_DEL},
    {"_managedattribute__def", field_get, field_set, nullptr, (void *)(intptr_t)F_DEF},
    {"_managedattribute__def_action", field_get, field_set, nullptr, (void *)(intptr_t)F_DEF_ACTION},
    {"__name__", field_get, field_set, nullptr, (void *)(intptr_t)F_NAME},
    {"_managedattribute__attr", field_get, field_set, nullptr, (void *)(intptr_t)F_ATTR},
    {"_managedattribute__getter_doc", field_get, field_set, nullptr, (void *)(intptr_t)F_GETTER_DOC},
    {"_managedattribute__type", field_get, field_set, nullptr, (void *)(intptr_t)F_TYPE},
    {"_managedattribute__gettype", field_get, field_set, nullptr, (void *)(intptr_t)F_GETTYPE},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef ma_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(MA, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(MA, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char MA_DOC[] =
    "Data descriptor that declares a member variable of a class.\n"
    "\n"
    "Like `property` (getter, setter, deleter, documentation, use as a decorator), plus:\n"
    "a storage name on the instance (`attr`, default \"_\" + name); one default source among\n"
    "`fdef` / `fdef_method` / `default` (returned while unset) and `finit` / `finit_method` /\n"
    "`init` (stored on the first read); set-time transformations `type` and get-time\n"
    "transformations `gettype` (a callable, None, or a tuple of alternatives tried in order);\n"
    "and `read_only`.\n"
    "\n"
    "    class Port(object):\n"
    "        speed = managedattribute(name='speed', default=1000,\n"
    "                                 type=(None, managedattribute.test_istype(int)))\n"
    "\n"
    "        @managedattribute\n"
    "        def mtu(self):\n"
    "            'The MTU'\n"
    "            return self._mtu\n";

PyType_Slot ma_slots[] = {
    {Py_tp_dealloc, (void *)ma_dealloc},
    {Py_tp_traverse, (void *)ma_traverse},
    {Py_tp_clear, (void *)ma_clear},
    {Py_tp_descr_get, (void *)ma_descr_get},
    {Py_tp_descr_set, (void *)ma_descr_set},
    {Py_tp_getset, (void *)ma_getset},
    {Py_tp_members, (void *)ma_members},
    {Py_tp_new, (void *)PyType_GenericNew},
    {Py_tp_doc, (void *)MA_DOC},
    {0, nullptr},
};

PyType_Spec ma_type_def = {
    "pelorin.decorator.managedattribute",
    sizeof(MA),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    ma_slots,
};

// --- glue-function bodies ------------------------------------------------------------------------

MA *as_ma(py::handle h) {
    if (!PyObject_TypeCheck(h.ptr(), (PyTypeObject *)MA_TYPE.ptr())) {
        pn::raise(PyExc_TypeError,
                  "descriptor requires a 'managedattribute' object but received '" + pn::type_name(h) + "'");
    }
    return (MA *)h.ptr();
}

bool ne(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_callable(py::handle a) { return PyCallable_Check(a.ptr()) != 0; }

py::object ma_init(pn::Call &c) {
    MA *self = as_ma(c.self());
    py::handle ns = NOT_GIVEN.get();
    py::object fget = py::reinterpret_borrow<py::object>(c["fget"]);
    py::object fset = py::reinterpret_borrow<py::object>(c["fset"]);
    py::object fdel = py::reinterpret_borrow<py::object>(c["fdel"]);
    py::handle fdef = c["fdef"], fdef_method = c["fdef_method"], dflt = c["default"];
    py::handle finit = c["finit"], finit_method = c["finit_method"], init = c["init"];
    py::object name = py::reinterpret_borrow<py::object>(c["name"]);
    py::object attr = py::reinterpret_borrow<py::object>(c["attr"]);
    py::object type = py::reinterpret_borrow<py::object>(c["type"]);
    py::object gettype = py::reinterpret_borrow<py::object>(c["gettype"]);
    py::handle read_only = c["read_only"];
    py::object doc = py::reinterpret_borrow<py::object>(c["doc"]);

    // 1-2. Name and documentation from the getter.
    bool getter_doc = false;
    if (!fget.is(ns)) {
        if (name.is_none()) name = pn::steal(PyObject_GetAttrString(fget.ptr(), "__name__"));
        if (doc.is_none()) {
            doc = pn::getattr_or(fget, "__doc__", py::none());
            getter_doc = !doc.is_none();
        }
    }
    // 3. Read-only.
    if (pn::truthy(read_only)) {
        if (ne(fset, py::none()) && ne(fset, ns))
            pn::raise(PyExc_TypeError, "read-only attributes cannot have a setter");
        if (ne(fdel, py::none()) && ne(fdel, ns))
            pn::raise(PyExc_TypeError, "read-only attributes cannot have a deleter");
        if (!type.is_none()) pn::raise(PyExc_TypeError, "read-only attributes cannot have a type");
        fset = py::none();
        fdel = py::none();
    }
    // 4. Accessors callable.
    if (ne(fget, py::none()) && ne(fget, ns) && !is_callable(fget))
        pn::raise(PyExc_TypeError, "fget argument not callable");
    if (ne(fset, py::none()) && ne(fset, ns) && !is_callable(fset))
        pn::raise(PyExc_TypeError, "fset argument not callable");
    if (ne(fdel, py::none()) && ne(fdel, ns) && !is_callable(fdel))
        pn::raise(PyExc_TypeError, "fdel argument not callable");
    // 5. One default source at most.
    int given = 0;
    for (py::handle h : {fdef, fdef_method, dflt, finit, finit_method, init}) given += !h.is(ns);
    if (given > 1) {
        pn::raise(
            PyExc_TypeError,
            "fdef, fdef_method, default, finit, finit_method and init arguments are all mutually exclusive");
    }
    // 6. The default source and its action.
    py::object def = py::none(), action = py::none();
    auto callable_source = [&](py::handle src, const char *msg, pn::Holder &act) {
        if (!src.is_none() && !is_callable(src)) pn::raise(PyExc_TypeError, msg);
        def = py::reinterpret_borrow<py::object>(src);
        action = pn::truthy(src) ? act.obj() : py::reinterpret_borrow<py::object>(src);
    };
    if (!fdef.is(ns))
        callable_source(fdef, "fdef argument not callable", ACT_FRD);
    else if (!fdef_method.is(ns))
        callable_source(fdef_method, "fdef_method argument not callable", ACT_MRD);
    else if (!dflt.is(ns)) {
        def = py::reinterpret_borrow<py::object>(dflt);
        action = ACT_VRD.obj();
    } else if (!finit.is(ns))
        callable_source(finit, "finit argument not callable", ACT_FSI);
    else if (!finit_method.is(ns))
        callable_source(finit_method, "finit_method argument not callable", ACT_MSI);
    else if (!init.is(ns)) {
        def = py::reinterpret_borrow<py::object>(init);
        action = ACT_VSI.obj();
    }
    // 7. Name.
    if (name.is_none()) pn::raise(PyExc_TypeError, "name argument missing");
    if (Py_TYPE(name.ptr()) != &PyUnicode_Type) pn::raise(PyExc_TypeError, "name argument not a str");
    // A storage name equal to the name would make every access reach this descriptor again.
    if (PyUnicode_Check(attr.ptr()) && pn::truthy(attr)) {
        int same = PyUnicode_Compare(attr.ptr(), name.ptr());
        if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (same == 0) pn::raise(PyExc_TypeError, "attr argument cannot be the attribute name itself");
    }
    // 8. Documentation.
    if (!doc.is_none() && Py_TYPE(doc.ptr()) != &PyUnicode_Type)
        pn::raise(PyExc_TypeError, "doc argument not a str");
    // 9-10. Transformations.
    auto transforms = [&](py::object t, const char *msg) -> py::object {
        if (t.is_none()) return t;
        if (Py_TYPE(t.ptr()) != &PyTuple_Type) t = py::make_tuple(t);
        for (py::handle item : py::reinterpret_borrow<py::tuple>(t)) {
            if (!item.is_none() && !is_callable(item)) pn::raise(PyExc_TypeError, msg);
        }
        return t;
    };
    type = transforms(type, "type argument not callable");
    gettype = transforms(gettype, "gettype argument not callable");
    // 11. Store.
    auto put = [&](PyObject *&slot, py::handle v) { Py_XSETREF(slot, Py_NewRef(v.ptr())); };
    put(self->get, fget);
    put(self->set, fset);
    put(self->del, fdel);
    put(self->def, def);
    put(self->def_action, action);
    put(self->name, name);
    put(self->attr, attr);
    put(self->getter_doc, getter_doc ? Py_True : Py_False);
    if (PyObject_GenericSetAttr((PyObject *)self, PN_STR("__doc__").ptr(), doc.ptr()) < 0)
        throw py::error_already_set();
    put(self->type, type);
    put(self->gettype, gettype);
    Py_CLEAR(self->storage);  // worked out again on first use
    // 12. Next initialiser.
    pn::super(MA_TYPE.get(), c.self()).attr("__init__")();
    return py::none();
}

py::object ma_get_fn(pn::Call &c) {
    MA *self = as_ma(c.self());
    py::handle inst = c["inst"];
    if (inst.is_none()) return py::reinterpret_borrow<py::object>(c.self());
    return pn::steal(get_core(self, inst.ptr()));
}

py::object ma_set_fn(pn::Call &c) {
    return pn::steal(set_core(as_ma(c.self()), c["inst"].ptr(), c["value"].ptr()));
}
py::object ma_delete_fn(pn::Call &c) { return pn::steal(del_core(as_ma(c.self()), c["inst"].ptr())); }
py::object ma_default_getter_fn(pn::Call &c) {
    return pn::steal(default_get(as_ma(c.self()), c["inst"].ptr()));
}
py::object ma_default_setter_fn(pn::Call &c) {
    return pn::steal(default_set(as_ma(c.self()), c["inst"].ptr(), c["value"].ptr()));
}
py::object ma_default_deleter_fn(pn::Call &c) {
    return pn::steal(default_del(as_ma(c.self()), c["inst"].ptr()));
}
py::object ma_transform_fn(pn::Call &c) {
    return pn::steal(transform_core(c["value"].ptr(), c["transforms"].ptr()));
}

py::object field(MA *self, int f) { return pn::steal(Py_XNewRef(field_or_raise(self, f))); }

py::object ma_copy(pn::Call &c) {
    MA *self = as_ma(c.self());
    py::dict kwargs = c.kwargs();
    py::dict m;
    m["fget"] = field(self, F_GET);
    m["fset"] = field(self, F_SET);
    m["fdel"] = field(self, F_DEL);
    static const char *const sources[] = {"fdef", "fdef_method", "default", "finit", "finit_method", "init"};
    for (const char *s : sources) m[s] = NOT_GIVEN.obj();
    m["name"] = field(self, F_NAME);
    m["attr"] = field(self, F_ATTR);
    m["doc"] =
        pn::truthy(field(self, F_GETTER_DOC)) ? py::none() : pn::getattr_or(c.self(), "__doc__", py::none());
    m["type"] = field(self, F_TYPE);
    m["gettype"] = field(self, F_GETTYPE);
    bool names_source = false;
    for (py::handle member : DEFAULT_ACTIONS.obj()) {
        if (kwargs.contains(member.attr("value"))) {
            names_source = true;
            break;
        }
    }
    if (!names_source) {
        py::object act = field(self, F_DEF_ACTION);
        if (pn::truthy(act))
            m[act.attr("value")] = field(self, F_DEF);
        else
            m["fdef"] = py::none();
    }
    for (auto item : kwargs) m[item.first] = item.second;
    return pn::steal(PyObject_Call((PyObject *)Py_TYPE(c.self().ptr()), py::tuple().ptr(), m.ptr()));
}

py::object ma_dunder_copy(pn::Call &c) { return c.self().attr("copy")(); }

py::object accessor(pn::Call &c, const char *param, const char *keyword, const char *msg) {
    py::handle f = c[param];
    if (!f.is_none() && !is_callable(f)) pn::raise(PyExc_TypeError, msg);
    py::dict kw;
    kw[keyword] = f;
    return c.self().attr("copy")(**kw);
}

bool abstract_flag(py::handle f) {
    return pn::truthy(pn::getattr_or(f, "__isabstractmethod__", py::bool_(false)));
}

py::object ma_isabstract(pn::Call &c) {
    MA *self = as_ma(c.self());
    for (int f : {F_GET, F_SET, F_DEL}) {
        py::object acc = field(self, f);
        if (ne(acc, py::none()) && ne(acc, NOT_GIVEN.get())) {
            if (abstract_flag(acc)) return py::bool_(true);
        }
    }
    py::object def = field(self, F_DEF);
    if (def.is_none()) return py::bool_(false);
    py::object act = field(self, F_DEF_ACTION);
    bool fn_action = false;
    for (pn::Holder *h : {&ACT_FRD, &ACT_FSI, &ACT_MRD, &ACT_MSI}) {
        if (pn::equal(act, h->get())) {
            fn_action = true;
            break;
        }
    }
    if (fn_action && abstract_flag(def)) return py::bool_(true);
    return py::bool_(false);
}

// copy(default=value) for the class itself when nothing of it is overridden: the same result as
// the constructor gives for the carried settings, without building the keyword mapping.
py::object fast_copy_with_default(MA *self, py::handle value) {
    py::object getter = field(self, F_GET);
    bool getter_doc = pn::truthy(field(self, F_GETTER_DOC));
    py::object doc = getter_doc ? py::object(py::none())
                                : pn::getattr_or(py::handle((PyObject *)self), "__doc__", py::none());
    bool new_getter_doc = false;
    if (!getter.is(NOT_GIVEN.get()) && doc.is_none()) {
        doc = pn::getattr_or(getter, "__doc__", py::none());
        new_getter_doc = !doc.is_none();
    }
    PyTypeObject *tp = (PyTypeObject *)MA_TYPE.ptr();
    py::object obj = pn::steal(tp->tp_alloc(tp, 0));
    MA *n = (MA *)obj.ptr();
    for (int f : {F_GET, F_SET, F_DEL, F_NAME, F_ATTR, F_TYPE, F_GETTYPE})
        *field_ptr(n, f) = Py_XNewRef(*field_ptr(self, f));
    if (value.is(NOT_GIVEN.get())) {
        n->def = Py_NewRef(Py_None);
        n->def_action = Py_NewRef(Py_None);
    } else {
        n->def = Py_NewRef(value.ptr());
        n->def_action = Py_NewRef(ACT_VRD.ptr());
    }
    n->getter_doc = Py_NewRef(new_getter_doc ? Py_True : Py_False);
    if (PyObject_GenericSetAttr(obj.ptr(), PN_STR("__doc__").ptr(), doc.ptr()) < 0)
        throw py::error_already_set();
    n->storage = Py_XNewRef(self->storage);
    return obj;
}

py::object ma_inherit(pn::Call &c) {
    MA *self = as_ma(c.self());
    py::object getter = field(self, F_GET);
    if (getter.is_none()) return py::reinterpret_borrow<py::object>(c.self());
    PyObject *op = c.self().ptr();
    if (Py_TYPE(op) == (PyTypeObject *)MA_TYPE.ptr() &&
        pn::is_own_method(op, PN_STR("__get__").ptr(), E_GET.ptr()) &&
        pn::is_own_method(op, PN_STR("copy").ptr(), E_COPY.ptr()) &&
        pn::type_lookup(Py_TYPE(op), PN_STR("__init__").ptr()) == E_INIT.ptr()) {
        PyObject *v = get_core(self, c["inst"].ptr());
        py::object value;
        if (v) {
            value = py::reinterpret_steal<py::object>(v);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            value = NOT_GIVEN.obj();
        }
        return fast_copy_with_default(self, value);
    }
    py::object value;
    try {
        value = c.self().attr("__get__")(c["inst"]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        value = NOT_GIVEN.obj();
    }
    py::dict kw;
    kw["default"] = value;
    return c.self().attr("copy")(**kw);
}

// Pickling and deep copies: a new object of the same class (made without its initialiser, as for
// any instance) that gets the instance dictionary (with `__doc__`) and, through its attribute
// writes, the fields.
py::object ma_reduce(pn::Call &c) {
    MA *self = as_ma(c.self());
    py::object dict = py::none();
    if (self->dict && PyDict_GET_SIZE(self->dict) > 0)
        dict = py::reinterpret_steal<py::object>(PyDict_Copy(self->dict));
    if (!dict) throw py::error_already_set();
    py::dict fields;
    for (int f = 0; f < F_COUNT; ++f) {
        PyObject *v = *field_ptr(self, f);
        if (v) fields[FIELD_NAMES[f]] = py::handle(v);
    }
    py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newobj, py::make_tuple(py::type::of(c.self())), py::make_tuple(dict, fields));
}

// --- transformation factories --------------------------------------------------------------------

py::object make_f(const char *owner, py::object data, pn::Body body) {
    pn::FunctionOptions o;
    std::string qn = std::string("managedattribute.") + owner + ".<locals>.f";
    o.qualname = qn.c_str();
    o.data = data;
    return pn::make_function(py::module_::import(MOD), "f", "(value)", std::move(body), o);
}

[[noreturn]] void refuse(py::handle msg) {
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw py::error_already_set();
}

py::object st_test_is(pn::Call &c) {
    py::object other = py::reinterpret_borrow<py::object>(c["other"]);
    py::str msg("Not " + pn::repr(other) + ".");
    return make_f("test_is", py::make_tuple(other, msg), [](pn::Call &k) -> py::object {
        py::tuple d = py::reinterpret_borrow<py::tuple>(k.data());
        if (k["value"].is(d[0])) return py::reinterpret_borrow<py::object>(k["value"]);
        refuse(d[1]);
    });
}

py::object st_test_in(pn::Call &c) {
    py::object container = py::reinterpret_borrow<py::object>(c["container"]);
    py::str msg("Not in " + pn::repr(container) + ".");
    return make_f("test_in", py::make_tuple(container, msg), [](pn::Call &k) -> py::object {
        py::tuple d = py::reinterpret_borrow<py::tuple>(k.data());
        if (pn::contains(d[0], k["value"])) return py::reinterpret_borrow<py::object>(k["value"]);
        refuse(d[1]);
    });
}

std::string class_name(py::handle cls) {
    return pn::str(pn::steal(PyObject_GetAttrString(cls.ptr(), "__name__")));
}

std::string class_names(py::handle classinfo) {
    if (Py_TYPE(classinfo.ptr()) != &PyTuple_Type) return class_name(classinfo);
    py::tuple t = py::reinterpret_borrow<py::tuple>(classinfo);
    size_t n = t.size();
    if (n == 1) return class_name(t[0]);
    std::string out;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (i) out += ", ";
        out += class_name(t[i]);
    }
    return out + " or " + class_name(t[n - 1]);
}

void check_classinfo(py::handle classinfo, bool subclass) {
    if (!pn::truthy(classinfo)) pn::raise_exc(py::handle(PyExc_ValueError)(classinfo));
    // A test against a known object raises the host's TypeError for anything not a class (tuple).
    if (subclass)
        pn::is_subclass((PyObject *)&PyBaseObject_Type, classinfo);
    else
        pn::is_instance(Py_None, classinfo);
}

py::object st_test_isinstance(pn::Call &c) {
    py::object ci = py::reinterpret_borrow<py::object>(c["classinfo"]);
    check_classinfo(ci, false);
    py::str msg("Not an instance of " + class_names(ci) + ".");
    return make_f("test_isinstance", py::make_tuple(ci, msg), [](pn::Call &k) -> py::object {
        py::tuple d = py::reinterpret_borrow<py::tuple>(k.data());
        if (pn::is_instance(k["value"], d[0])) return py::reinterpret_borrow<py::object>(k["value"]);
        refuse(d[1]);
    });
}

py::object st_test_istype(pn::Call &c) {
    py::object ci = py::reinterpret_borrow<py::object>(c["classinfo"]);
    check_classinfo(ci, false);
    py::str msg("Not of type " + class_names(ci) + ".");
    if (Py_TYPE(ci.ptr()) == &PyTuple_Type) {
        return make_f("test_istype", py::make_tuple(ci, msg), [](pn::Call &k) -> py::object {
            py::tuple d = py::reinterpret_borrow<py::tuple>(k.data());
            if (pn::contains(d[0], py::type::handle_of(k["value"])))
                return py::reinterpret_borrow<py::object>(k["value"]);
            refuse(d[1]);
        });
    }
    return make_f("test_istype", py::make_tuple(ci, msg), [](pn::Call &k) -> py::object {
        py::tuple d = py::reinterpret_borrow<py::tuple>(k.data());
        if ((PyObject *)Py_TYPE(k["value"].ptr()) == d[0].ptr())
            return py::reinterpret_borrow<py::object>(k["value"]);
        refuse(d[1]);
    });
}

py::object st_test_issubclass(pn::Call &c) {
    py::object ci = py::reinterpret_borrow<py::object>(c["classinfo"]);
    check_classinfo(ci, true);
    py::str msg("Not a subclass of " + class_names(ci) + ".");
    return make_f("test_issubclass", py::make_tuple(ci, msg), [](pn::Call &k) -> py::object {
        py::tuple d = py::reinterpret_borrow<py::tuple>(k.data());
        int r = PyObject_IsSubclass(k["value"].ptr(), d[0].ptr());
        if (r < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            pn::replace_error(PyExc_ValueError, d[1].ptr());
            throw py::error_already_set();
        }
        if (r) return py::reinterpret_borrow<py::object>(k["value"]);
        refuse(d[1]);
    });
}

py::tuple normalise_transforms(py::handle t) {
    py::tuple out =
        Py_TYPE(t.ptr()) == &PyTuple_Type ? py::reinterpret_borrow<py::tuple>(t) : py::make_tuple(t);
    if (out.size() == 0) pn::raise(PyExc_ValueError, "Empty tuple of transformations.");
    return out;
}

enum Kind { K_SET, K_LIST, K_TUPLE };

py::object container_of(pn::Call &c, Kind kind, const char *owner) {
    py::tuple transforms = normalise_transforms(c["transforms"]);
    return make_f(owner, py::make_tuple(transforms, py::int_((int)kind)), [](pn::Call &k) -> py::object {
        py::tuple d = py::reinterpret_borrow<py::tuple>(k.data());
        PyObject *transforms = d[0].ptr();
        Kind kind = (Kind)PyLong_AsLong(d[1].ptr());
        PyObject *it = PyObject_GetIter(k["value"].ptr());
        if (!it) throw py::error_already_set();
        PyObject *out = kind == K_SET ? PySet_New(nullptr) : PyList_New(0);
        if (!out) {
            Py_DECREF(it);
            throw py::error_already_set();
        }
        PyObject *item;
        bool failed = false;
        while ((item = PyIter_Next(it))) {
            PyObject *r = transform_core(item, transforms);
            Py_DECREF(item);
            if (!r) {
                failed = true;
                break;
            }
            int rc = kind == K_SET ? PySet_Add(out, r) : PyList_Append(out, r);
            Py_DECREF(r);
            if (rc < 0) {
                failed = true;
                break;
            }
        }
        Py_DECREF(it);
        if (failed || PyErr_Occurred()) {
            Py_DECREF(out);
            if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                static const char *const what[] = {"set", "list", "tuple"};
                PyObject *t, *v, *tb;
                PyErr_Fetch(&t, &v, &tb);
                PyErr_NormalizeException(&t, &v, &tb);
                PyObject *s = v ? PyObject_Str(v) : nullptr;
                PyErr_Restore(t, v, tb);
                if (!s) throw py::error_already_set();
                PyObject *msg = PyUnicode_FromFormat("Not cast to %s (%U).", what[kind], s);
                Py_DECREF(s);
                if (!msg) throw py::error_already_set();
                pn::replace_error(PyExc_ValueError, msg);
                Py_DECREF(msg);
            }
            throw py::error_already_set();
        }
        if (kind == K_TUPLE) {
            PyObject *t = PyList_AsTuple(out);
            Py_DECREF(out);
            return pn::steal(t);
        }
        return pn::steal(out);
    });
}

// weakref.ref(v), or v itself when it cannot be weakly referenced; `weakref` is the module global.
py::object auto_ref_of(py::handle value) {
    PyObject *v = value.ptr();
    py::object wr = G["weakref"];
    PyObject *r =
        wr.is(WEAKREF.get()) ? PyWeakref_NewRef(v, nullptr) : PyObject_CallOneArg(wr.attr("ref").ptr(), v);
    if (r) return pn::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(v);
}

py::object st_auto_ref(pn::Call &c) { return auto_ref_of(c["value"]); }

py::object st_auto_unref(pn::Call &c) {
    PyObject *v = c["value"].ptr();
    py::object wr = G["weakref"];
    bool is_ref;
    if (wr.is(WEAKREF.get())) {
        is_ref = PyWeakref_CheckRef(v);
    } else {
        is_ref = pn::is_instance(v, wr.attr("ReferenceType"));
    }
    if (is_ref) return pn::steal(PyObject_CallNoArgs(v));
    return py::reinterpret_borrow<py::object>(v);
}

py::object st_test_auto_ref(pn::Call &c) {
    py::handle t = c["transforms"];
    if (t.is_none()) return AUTO_REF_FN.obj();
    py::tuple transforms = normalise_transforms(t);
    return make_f("test_auto_ref", transforms, [](pn::Call &k) -> py::object {
        py::object v = pn::steal(transform_core(k["value"].ptr(), k.data().ptr()));
        return auto_ref_of(v);
    });
}

// --- mixedmethod ---------------------------------------------------------------------------------

py::object mm_init(pn::Call &c) {
    py::handle self = c.self(), func = c["func"];
    self.attr("func") = func;
    self.attr("__doc__") = pn::getattr_or(func, "__doc__", py::none());
    self.attr("__isabstractmethod__") = py::bool_(abstract_flag(func));
    return py::none();
}

py::object mm_get(pn::Call &c) {
    py::object partial = G["partial"];
    PyObject *args[3] = {nullptr, nullptr, nullptr};
    py::object func = c.self().attr("func");
    args[0] = func.ptr();
    args[1] = c["inst"].ptr();
    args[2] = c["cls"].ptr();
    return pn::steal(PyObject_Vectorcall(partial.ptr(), args, 3, nullptr));
}

// --- registration --------------------------------------------------------------------------------

void set_in_dict(py::handle type, const char *name, py::handle value) {
    PyObject *d = ((PyTypeObject *)type.ptr())->tp_dict;
    if (PyDict_SetItemString(d, name, value.ptr()) < 0) throw py::error_already_set();
    PyType_Modified((PyTypeObject *)type.ptr());
}

void register_managedattribute(py::module_ m) {
    py::object tp = pn::steal(PyType_FromModuleAndSpec(m.ptr(), &ma_type_def, nullptr));
    // Messages name the class as a class statement's would: 'managedattribute'.
    ((PyTypeObject *)tp.ptr())->tp_name = "managedattribute";
    MA_TYPE.set(tp);
    m.attr("managedattribute") = tp;

    py::object Enum = m.attr("Enum");
    auto make_enum = [&](const char *name, py::list members, const char *doc) {
        py::dict kw;
        kw["module"] = MOD;
        kw["qualname"] = std::string("managedattribute.") + name;
        py::object e = Enum(name, members, **kw);
        e.attr("__doc__") = doc;
        return e;
    };
    py::list cm;
    cm.append(py::make_tuple("not_specified", 1));
    py::object Constants = make_enum("Constants", cm, "Constants of managedattribute.");
    tp.attr("Constants") = Constants;
    for (py::handle member : Constants) tp.attr(member.attr("name")) = member;
    NOT_GIVEN.set(Constants.attr("not_specified"));

    py::list am;
    for (auto [n, v] :
         {std::pair{"function_return_default", "fdef"}, std::pair{"function_set_init", "finit"},
          std::pair{"method_return_default", "fdef_method"}, std::pair{"method_set_init", "finit_method"},
          std::pair{"value_return_default", "default"}, std::pair{"value_set_init", "init"}}) {
        am.append(py::make_tuple(n, v));
    }
    py::object Actions =
        make_enum("DefaultActions", am, "How the default source is used when a read finds no value.");
    tp.attr("DefaultActions") = Actions;
    DEFAULT_ACTIONS.set(Actions);
    ACT_FRD.set(Actions.attr("function_return_default"));
    ACT_FSI.set(Actions.attr("function_set_init"));
    ACT_MRD.set(Actions.attr("method_return_default"));
    ACT_MSI.set(Actions.attr("method_set_init"));
    ACT_VRD.set(Actions.attr("value_return_default"));
    ACT_VSI.set(Actions.attr("value_set_init"));

    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    py::object property = py::module_::import("builtins").attr("property");
    auto fn = [&](const char *name, const char *sig, pn::Body body, const char *doc = nullptr) {
        pn::FunctionOptions o;
        std::string qn = std::string("managedattribute.") + name;
        o.qualname = qn.c_str();
        o.doc = doc;
        return pn::make_function(m, name, sig, std::move(body), o);
    };
    auto def_static = [&](const char *name, const char *sig, pn::Body body, const char *doc = nullptr) {
        py::object f = fn(name, sig, std::move(body), doc);
        py::object sm = staticmethod(f);
        tp.attr(name) = sm;
        return std::pair{f, sm};
    };
    def_static("test_is", "(other)", st_test_is, "Transformation that admits only `other` itself.");
    def_static("test_isinstance", "(classinfo)", st_test_isinstance,
               "Transformation that admits instances of `classinfo`.");
    def_static("test_istype", "(classinfo)", st_test_istype,
               "Transformation that admits values whose exact type is `classinfo` (or one of them).");
    def_static("test_issubclass", "(classinfo)", st_test_issubclass,
               "Transformation that admits classes derived from `classinfo`.");
    def_static("test_in", "(container)", st_test_in, "Transformation that admits members of `container`.");
    def_static(
        "test_set_of", "(transforms)", [](pn::Call &c) { return container_of(c, K_SET, "test_set_of"); },
        "Transformation that turns an iterable into a new set of transformed items.");
    def_static(
        "test_list_of", "(transforms)", [](pn::Call &c) { return container_of(c, K_LIST, "test_list_of"); },
        "Transformation that turns an iterable into a new list of transformed items.");
    def_static(
        "test_tuple_of", "(transforms)",
        [](pn::Call &c) { return container_of(c, K_TUPLE, "test_tuple_of"); },
        "Transformation that turns an iterable into a new tuple of transformed items.");
    def_static("test_auto_ref", "(transforms)", st_test_auto_ref,
               "Transformation that transforms the value, then keeps a weak reference to it when it can.");
    auto ar =
        def_static("auto_ref", "(value)", st_auto_ref, "A weak reference to `value`, or `value` itself.");
    AUTO_REF_FN.set(ar.first);
    def_static("auto_unref", "(value)", st_auto_unref,
               "The object a weak reference refers to, or `value` itself.");
    auto tr = def_static("_transform", "(value, transforms)", ma_transform_fn,
                         "Run `value` through the alternatives `transforms`; the first that accepts wins.");
    E_TRANSFORM.set(tr.second);

    py::object dg = fn("_default_getter", "(self, inst)", ma_default_getter_fn);
    tp.attr("_default_getter") = dg;
    E_DEFAULT_GETTER.set(dg);
    py::object ds = fn("_default_setter", "(self, inst, value)", ma_default_setter_fn);
    tp.attr("_default_setter") = ds;
    E_DEFAULT_SETTER.set(ds);
    py::object dd = fn("_default_deleter", "(self, inst)", ma_default_deleter_fn);
    tp.attr("_default_deleter") = dd;
    E_DEFAULT_DELETER.set(dd);

    py::object init_fn =
        fn("__init__",
           "(self, fget=managedattribute.not_specified, fset=managedattribute.not_specified, "
           "fdel=managedattribute.not_specified, fdef=managedattribute.not_specified, "
           "fdef_method=managedattribute.not_specified, default=managedattribute.not_specified, "
           "finit=managedattribute.not_specified, finit_method=managedattribute.not_specified, "
           "init=managedattribute.not_specified, name=None, attr=None, type=None, gettype=None, "
           "read_only=False, doc=None)",
           ma_init, "Declare a managed attribute (see the class documentation).");
    tp.attr("__init__") = init_fn;
    E_INIT.set(init_fn);
    py::object copy_fn =
        fn("copy", "(self, **kwargs)", ma_copy,
           "A new descriptor of the same class with these settings, overridden by `kwargs`.");
    tp.attr("copy") = copy_fn;
    E_COPY.set(copy_fn);
    tp.attr("__copy__") = fn("__copy__", "(self)", ma_dunder_copy);
    tp.attr("getter") = fn(
        "getter", "(self, fget)",
        [](pn::Call &c) { return accessor(c, "fget", "fget", "getter argument not callable"); },
        "A copy with another getter.");
    tp.attr("setter") = fn(
        "setter", "(self, fset)",
        [](pn::Call &c) { return accessor(c, "fset", "fset", "setter argument not callable"); },
        "A copy with another setter.");
    tp.attr("deleter") = fn(
        "deleter", "(self, fdel)",
        [](pn::Call &c) { return accessor(c, "fdel", "fdel", "deleter argument not callable"); },
        "A copy with another deleter.");
    tp.attr("defaulter") = fn(
        "defaulter", "(self, fdef)",
        [](pn::Call &c) { return accessor(c, "fdef", "fdef_method", "defaulter argument not callable"); },
        "A copy whose default is this method's result (not stored).");
    tp.attr("initter") = fn(
        "initter", "(self, finit)",
        [](pn::Call &c) { return accessor(c, "finit", "finit_method", "initter argument not callable"); },
        "A copy whose initial value is this method's result (stored on the first read).");
    // The descriptor operations go straight into the class dictionary: the C slots stay in place.
    py::object get_fn = fn("__get__", "(self, inst, cls=None)", ma_get_fn);
    set_in_dict(tp, "__get__", get_fn);
    E_GET.set(get_fn);
    set_in_dict(tp, "__set__", fn("__set__", "(self, inst, value)", ma_set_fn));
    set_in_dict(tp, "__delete__", fn("__delete__", "(self, inst)", ma_delete_fn));
    tp.attr("__isabstractmethod__") = property(fn("__isabstractmethod__", "(self)", ma_isabstract));
    tp.attr("_inherit") =
        fn("_inherit", "(self, inst)", ma_inherit, "A copy whose default is the current value on `inst`.");
    tp.attr("__reduce__") = fn("__reduce__", "(self)", ma_reduce);

    // The class dictionary lists the members in the order of the class body.
    static const char *const order[] = {"__module__",      "__doc__",
                                        "Constants",       "not_specified",
                                        "DefaultActions",  "test_is",
                                        "test_isinstance", "test_istype",
                                        "test_issubclass", "test_in",
                                        "test_set_of",     "test_list_of",
                                        "test_tuple_of",   "test_auto_ref",
                                        "auto_ref",        "auto_unref",
                                        "_transform",      "_default_getter",
                                        "_default_setter", "_default_deleter",
                                        "__init__",        "copy",
                                        "__copy__",        "getter",
                                        "setter",          "deleter",
                                        "defaulter",       "initter",
                                        "__get__",         "__set__",
                                        "__delete__",      "__isabstractmethod__",
                                        "_inherit",        "__reduce__"};
    PyObject *d = ((PyTypeObject *)tp.ptr())->tp_dict;
    py::dict rest = py::reinterpret_steal<py::dict>(PyDict_Copy(d));
    PyDict_Clear(d);
    for (const char *name : order) {
        PyObject *v = PyDict_GetItemString(rest.ptr(), name);
        if (!v) continue;
        if (PyDict_SetItemString(d, name, v) < 0) throw py::error_already_set();
        if (PyDict_DelItemString(rest.ptr(), name) < 0) throw py::error_already_set();
    }
    if (PyDict_Update(d, rest.ptr()) < 0) throw py::error_already_set();
    PyType_Modified((PyTypeObject *)tp.ptr());
}

void register_mixedmethod(py::module_ m) {
    pn::ClassBuilder b(m, "mixedmethod");
    b.doc("Method decorator: the method receives the instance (None through the class) and the class.");
    b.def("__init__", "(self, func)", mm_init);
    b.def("__get__", "(self, inst, cls)", mm_get);
    b.finish();
}

}  // namespace

PN_MODULE(decorator, m) {
    m.attr("__all__") = py::make_tuple("mixedmethod", "managedattribute");
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    py::object weakref = py::module_::import("weakref");
    m.attr("weakref") = weakref;
    WEAKREF.set(weakref);
    py::object partial = py::module_::import("functools").attr("partial");
    m.attr("partial") = partial;
    G.bind(m);
    register_mixedmethod(m);
    register_managedattribute(m);
}
