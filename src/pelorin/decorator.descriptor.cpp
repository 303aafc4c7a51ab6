// pelorin.decorator: the managed-attribute descriptor type, its C fields and its read, write and
// delete paths (the default accessors and transformations included).
#include "decorator.hpp"

namespace pelorin::decorator {

// Maps a field number to the address of its slot, so that loops over F_COUNT, the attribute table
// and the copying code share one mapping. The slot may hold NULL. A number without a case of its
// own falls through to `gettype`, so a new field needs its own case here.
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

namespace {

// The storage name: `attr` when true, else "_" + name. Worked out on first use and kept until
// `name` or `attr` changes (which clears it). Borrowed, or NULL with an error set.
PyObject *storage_name(MA *self) {
    if (self->storage) return self->storage;
    // An unset or empty attr counts as false and selects the derived name: for name "speed" and
    // attr None the result is "_speed", while attr "raw" is used as it stands.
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
    // The descriptor keeps this reference and callers get a borrowed one. They take their own
    // before running Python code, because a write to the name or attr clears the cache.
    self->storage = n;
    return n;
}

}  // namespace

// Returns a borrowed reference, or NULL with AttributeError set. A field is NULL if the object was
// made without its initialiser, as unpickling does, or if the field was deleted.
PyObject *field_or_raise(MA *self, int f) {
    PyObject *v = *field_ptr(self, f);
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                     FIELD_NAMES[f]);
    }
    return v;
}

// --- helpers -------------------------------------------------------------------------------------

namespace {

// An AttributeError without arguments that leaves an accessor gets the attribute's name.
void name_attribute_error(MA *self) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    pn::ErrorIndicator error;  // put back, named or not, when this returns
    PyObject *v = error.exception().ptr();
    if (v && self->name) {
        PyObject *args = PyObject_GetAttrString(v, "args");
        if (!args) {
            PyErr_Clear();
        } else {
            // An error that already carries arguments keeps them. A bare AttributeError() raised
            // while reading `speed` leaves as AttributeError('speed'); a failure to attach the
            // name is dropped so that the first error survives.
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
}

}  // namespace

// --- _transform ----------------------------------------------------------------------------------

PyObject *transform_core(PyObject *value, PyObject *transforms) {
    if (transforms == Py_None) return Py_NewRef(value);
    bool is_tuple = PyTuple_CheckExact(transforms);
    int truth = is_tuple ? PyTuple_GET_SIZE(transforms) > 0 : PyObject_IsTrue(transforms);
    if (truth < 0) return nullptr;
    // An empty set of alternatives admits nothing, so it is reported like a read-only attribute,
    // with AttributeError instead of ValueError.
    if (!truth) {
        PyErr_SetString(PyExc_AttributeError, "can't set attribute");
        return nullptr;
    }
    // Exact tuples (what declarations store) are walked in place; anything else is iterated.
    PyObject *it = nullptr;
    Py_ssize_t index = 0;
    if (is_tuple) {
        // Holds the tuple during the walk, since the callables run arbitrary code that could
        // replace the field it came from. release() gives back either this reference or the
        // iterator.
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
            // The list is created at the first refusal, so a value accepted straight away costs no
            // allocation.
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
            // Reached whenever the type is not an exact match. True for the alternative int comes
            // here, because a bool is not exactly an int, and int(True) gives 1.
            res = PyObject_CallOneArg(alt, value);
        }
        Py_DECREF(alt);
        if (res) {
            release();
            Py_XDECREF(reasons);
            return res;
        }
        // Other exceptions are taken as failures of the callable, not as a refusal, and end the
        // search at once.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
            release();
            Py_XDECREF(reasons);
            return nullptr;
        }
        py::object refused = pn::ErrorIndicator().take();  // this alternative's reason, handled here
        PyObject *s = refused ? PyObject_Str(refused.ptr()) : PyUnicode_FromString("");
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
    // PyIter_Next returns NULL both at the end and on failure; the error indicator tells the two
    // apart. Refusals were taken off it above, so an error found here comes from the iteration.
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
    // Ends each reason with a full stop unless it has one. For value 'x' and alternatives (None,
    // int) the message becomes: x: Not None. invalid literal for int() with base 10: 'x'.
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
    // Formatting with an empty format spec gives the text an f-string would show for the value,
    // and follows a `__format__` defined by its class.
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
    // pn::raise throws a C++ exception, while callers of this function expect NULL with the Python
    // error set; slot_call stands between the two.
    return pn::slot_call([&]() -> PyObject * { pn::raise(PyExc_ValueError, pn::own<py::str>(msg)); });
}

namespace {

// self._transform(value, transforms), with the C path when `_transform` is the class's own.
PyObject *transform_via(PyObject *self, PyObject *value, PyObject *transforms) {
    if (transforms == Py_None) return Py_NewRef(value);
    // The check is made on every call, so a `_transform` overridden in a subclass takes part in
    // both reads and writes.
    if (pn::is_own_method(self, PN_STR("_transform").ptr(), TransformEntry.ptr()))
        return transform_core(value, transforms);
    PyObject *fn = PyObject_GetAttr(self, PN_STR("_transform").ptr());
    if (!fn) return nullptr;
    PyObject *args[2] = {value, transforms};
    PyObject *res = PyObject_Vectorcall(fn, args, 2, nullptr);
    Py_DECREF(fn);
    return res;
}

}  // namespace

// --- default accessors ---------------------------------------------------------------------------

PyObject *default_get(MA *self, PyObject *inst) {
    // Reads the stored value or falls back on the default source. The three "return" actions hand
    // out their result at once, without `gettype`; a stored value and the three "set" actions go
    // on to the `gettype` step.
    PyObject *storage = storage_name(self);
    if (!storage) return nullptr;
    // Own reference, because the lookup and the default callables can run code that renames the
    // descriptor and so clears the cached name.
    Py_INCREF(storage);
    PyObject *value = nullptr;
    int found = pn::lookup_attr(inst, storage, &value);
    if (found < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(storage);
            return nullptr;
        }
        // An AttributeError from the lookup counts as "not stored", so the default applies; other
        // errors leave the read.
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
            // Raised without arguments on purpose: name_attribute_error fills in the attribute's
            // name when the error passes through run_accessor.
            PyErr_SetNone(PyExc_AttributeError);
            return nullptr;
        }
        // Actions are compared by identity with the enum members held since registration. `src` is
        // already an owned reference and is given to the caller.
        if (act == ValueReturnDefault.ptr()) {
            Py_DECREF(storage);
            return src;
        }
        if (act == MethodReturnDefault.ptr()) {
            // Called again on each read that finds nothing stored, because the result is not kept.
            PyObject *r = PyObject_CallOneArg(src, inst);
            Py_DECREF(src);
            Py_DECREF(storage);
            return r;
        }
        if (act == FunctionReturnDefault.ptr()) {
            PyObject *r = PyObject_CallNoArgs(src);
            Py_DECREF(src);
            Py_DECREF(storage);
            return r;
        }
        if (act == ValueSetInit.ptr()) {
            value = Py_NewRef(src);
        } else if (act == MethodSetInit.ptr()) {
            value = PyObject_CallOneArg(src, inst);
        } else if (act == FunctionSetInit.ptr()) {
            value = PyObject_CallNoArgs(src);
        } else {
            Py_DECREF(src);
            Py_DECREF(storage);
            return pn::slot_call(
                [&]() -> PyObject * { pn::raise_exc(py::handle(PyExc_ValueError)(pn::borrow(act))); });
        }
        Py_DECREF(src);
        if (!value) {
            Py_DECREF(storage);
            return nullptr;
        }
        // Stored before `gettype` runs and without passing through `type`. The next read finds it
        // and does not call the source again, even if `gettype` refuses the value this time.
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
    // For a reader a refused value means there is no usable attribute, so it has to be an
    // AttributeError, which hasattr() and getattr() with a default understand.
    if (!res && PyErr_ExceptionMatches(PyExc_ValueError)) pn::replace_error(PyExc_AttributeError);
    return res;
}

PyObject *default_set(MA *self, PyObject *inst, PyObject *value) {
    PyObject *type = self->type ? self->type : Py_None;
    Py_INCREF(type);
    // Transforms before anything is stored, so a refused value leaves the old one on the instance.
    // With type=(int,), assigning "5" stores 5.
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
        // Exceptions of other types raised by the instance's own `__setattr__` go out as they are.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) pn::replace_error(PyExc_AttributeError);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Removes the stored value alone; the default source stays, so the next read falls back on it. On
// an ordinary instance, deleting an attribute that was never stored raises AttributeError, even
// when there is a default.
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
    // An accessor that reads its own attribute would come back here without end and use up the C
    // stack; the recursion count turns that into a Python error. Each successful entry is matched
    // by the leave below.
    if (pn::enter_recursion(where)) return nullptr;
    // A spare slot in front lets a bound method put its object there instead of copying.
    PyObject *buf[3] = {nullptr, inst, value};
    PyObject *const *args = buf + 1;
    // Counts the instance, and the value when writing: 1 for get and delete, 2 for set. The offset
    // flag tells the callee that the slot before args may be overwritten during the call.
    size_t nargs = (value ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject *res;
    // Kept alive during the call, since the accessor itself may replace the field that holds it.
    Py_INCREF(acc);
    if (acc == NotGiven.ptr()) {
        // Calls the C function directly while the class's own default accessor is in place;
        // otherwise the override is fetched from the object, already bound, and called with the
        // same arguments.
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
    // Applies to default, overridden and user-supplied accessors alike, and does nothing for
    // exceptions other than AttributeError.
    if (!res) name_attribute_error(self);
    return res;
}

// Shared by the C slot, the explicit `__get__` and `_inherit`. Returns a new reference, or NULL
// with an error set.
PyObject *get_core(MA *self, PyObject *inst) {
    return run_accessor(
        self, F_GET, "unreadable attribute", " while reading a managed attribute",
        PN_STR("_default_getter").ptr(), DefaultGetterEntry.ptr(), [&] { return default_get(self, inst); },
        inst);
}

PyObject *set_core(MA *self, PyObject *inst, PyObject *value) {
    return run_accessor(
        self, F_SET, "can't set attribute", " while writing a managed attribute",
        PN_STR("_default_setter").ptr(), DefaultSetterEntry.ptr(),
        [&] { return default_set(self, inst, value); }, inst, value);
}

PyObject *del_core(MA *self, PyObject *inst) {
    return run_accessor(
        self, F_DEL, "can't delete attribute", " while deleting a managed attribute",
        PN_STR("_default_deleter").ptr(), DefaultDeleterEntry.ptr(), [&] { return default_del(self, inst); },
        inst);
}

namespace {

PyObject *managedattribute_descr_get(PyObject *op, PyObject *inst, PyObject *) {
    // Access through the class arrives with a NULL instance, and an explicit call may pass None;
    // both give the descriptor itself.
    if (!inst || inst == Py_None) return Py_NewRef(op);
    return get_core((MA *)op, inst);
}

int managedattribute_descr_set(PyObject *op, PyObject *inst, PyObject *value) {
    // Python uses one slot for assignment and deletion, and a NULL value means delete. The
    // accessor's result is dropped, whatever it returned.
    PyObject *r = value ? set_core((MA *)op, inst, value) : del_core((MA *)op, inst);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// --- type plumbing -------------------------------------------------------------------------------

int managedattribute_traverse(PyObject *op, visitproc visit, void *arg) {
    MA *self = (MA *)op;
    for (int f = 0; f < F_COUNT; ++f) Py_VISIT(*field_ptr(self, f));
    Py_VISIT(self->storage);
    Py_VISIT(self->dict);
    // Instances of a heap type own a reference to their type, so the collector has to see it to
    // resolve cycles that run through the class.
    Py_VISIT(Py_TYPE(op));
    return 0;
}

// Also used by dealloc. Py_CLEAR empties each slot before dropping the reference, so code run by a
// finaliser finds NULL and not a dying object.
int managedattribute_clear(PyObject *op) {
    MA *self = (MA *)op;
    for (int f = 0; f < F_COUNT; ++f) Py_CLEAR(*field_ptr(self, f));
    Py_CLEAR(self->storage);
    Py_CLEAR(self->dict);
    return 0;
}

void managedattribute_dealloc(PyObject *op) {
    PyTypeObject *tp = Py_TYPE(op);
    // Untracked first, so that a collection started while the fields are released does not visit a
    // half-cleared object. Weak references are cleared next, while the fields are still there.
    PyObject_GC_UnTrack(op);
    if (((MA *)op)->weakreflist) PyObject_ClearWeakRefs(op);
    managedattribute_clear(op);
    tp->tp_free(op);
    // The type is released last, because its tp_free is needed to free the object.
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
    // Deleting a field that is already unset raises AttributeError, as for an ordinary attribute;
    // deleting a set one leaves the slot NULL.
    if (!value && !*slot) {
        PyErr_SetString(PyExc_AttributeError, FIELD_NAMES[f]);
        return -1;
    }
    Py_XSETREF(*slot, Py_XNewRef(value));
    // The storage name depends on these two fields. After a rename from "speed" to "rate" the
    // default accessors look for "_rate", and values already stored as "_speed" are no longer
    // found. Writes to the fields are not checked the way constructor arguments are.
    if (f == F_NAME || f == F_ATTR) Py_CLEAR(self->storage);
    return 0;
}

// The closure carries the field number, so one getter and one setter serve all the fields. The
// keys that `__reduce__` takes from FIELD_NAMES have to be writable through this table.
PyGetSetDef managedattribute_getset[] = {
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

// These two names are recognised when a type is made from a spec: they tell the interpreter where
// the instance dictionary and the weak reference list lie in the struct.
PyMemberDef managedattribute_members[] = {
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

// Has no initialiser slot, as `__init__` is added during registration. PyType_GenericNew ignores
// the arguments and leaves the fields NULL, the state in which unpickling starts.
PyType_Slot managedattribute_slots[] = {
    {Py_tp_dealloc, (void *)managedattribute_dealloc},
    {Py_tp_traverse, (void *)managedattribute_traverse},
    {Py_tp_clear, (void *)managedattribute_clear},
    {Py_tp_descr_get, (void *)managedattribute_descr_get},
    {Py_tp_descr_set, (void *)managedattribute_descr_set},
    {Py_tp_getset, (void *)managedattribute_getset},
    {Py_tp_members, (void *)managedattribute_members},
    {Py_tp_new, (void *)PyType_GenericNew},
    {Py_tp_doc, (void *)MA_DOC},
    {0, nullptr},
};

}  // namespace

// Subclassing is allowed, which is why the fast paths check for overrides. The garbage collection
// flag goes together with the traverse and clear slots. Registration shortens the type's name
// afterwards for use in messages.
PyType_Spec managedattribute_spec = {
    "pelorin.decorator.managedattribute",
    sizeof(MA),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    managedattribute_slots,
};

}  // namespace pelorin::decorator
