// Function: a vectorcall callable whose body is a C++ function, with CPython's argument binding.
#include "pelorin/native/native.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <structmember.h>

namespace pelorin::native {

// ---------------------------------------------------------------------------------------------
// Signature: parsed once, from Python's own parser (a throw-away `def` compiled at module init).
class Signature {
public:
    Signature(py::handle globals, const char *sig) {
        std::string src = std::string("def _f") + sig + ": pass\n";
        // The function lands in a separate locals dict, so `_f` never appears in the module.
        // Default expressions are evaluated here, once, against the module's globals.
        py::dict locals;
        py::object builtins = py::module_::import("builtins");
        builtins.attr("exec")(py::str(src), globals, locals);
        proto_ = locals["_f"];
        py::object code = proto_.attr("__code__");
        // co_argcount counts the positional-only parameters too, so n_posonly is a part of n_pos
        // and not an addition to it.
        n_pos = code.attr("co_argcount").cast<size_t>();
        n_posonly = code.attr("co_posonlyargcount").cast<size_t>();
        n_kwonly = code.attr("co_kwonlyargcount").cast<size_t>();
        int flags = code.attr("co_flags").cast<int>();
        // 0x04 and 0x08 are CPython's CO_VARARGS and CO_VARKEYWORDS code flags.
        has_varargs = (flags & 0x04) != 0;
        has_varkw = (flags & 0x08) != 0;
        py::tuple varnames = code.attr("co_varnames");
        size_t total = n_pos + n_kwonly + has_varargs + has_varkw;
        // co_varnames: positional, keyword-only, then *args, then **kwargs.
        std::vector<py::object> raw;
        // Names are interned so that keyword_slot() can usually match by pointer.
        // PyUnicode_InternInPlace may swap the object behind `s`, hence a reference of our own is
        // taken first.
        for (size_t i = 0; i < total; ++i) {
            PyObject *s = PyTuple_GET_ITEM(varnames.ptr(), i);
            Py_INCREF(s);
            PyUnicode_InternInPlace(&s);
            raw.push_back(py::reinterpret_steal<py::object>(s));
        }
        // slot order: positional, *args, keyword-only, **kwargs
        for (size_t i = 0; i < n_pos; ++i) names.push_back(raw[i]);
        // For "(self, a, *args, k=1, **kw)" raw holds self, a, k, args, kw and names becomes self,
        // a, args, k, kw. That gives varargs_slot 2, kwonly_start 3 and varkw_slot 4.
        if (has_varargs) names.push_back(raw[n_pos + n_kwonly]);
        for (size_t i = 0; i < n_kwonly; ++i) names.push_back(raw[n_pos + i]);
        if (has_varkw) names.push_back(raw[n_pos + n_kwonly + has_varargs]);
        for (auto &n : names) cnames.emplace_back(py::str(n));
        varargs_slot = has_varargs ? n_pos : SIZE_MAX;
        kwonly_start = n_pos + (has_varargs ? 1 : 0);
        varkw_slot = has_varkw ? kwonly_start + n_kwonly : SIZE_MAX;

        // A null object marks a parameter without a default. bind() reports such a parameter as
        // missing when the call leaves it out.
        defaults.assign(names.size(), py::object());
        py::object defs = proto_.attr("__defaults__");
        if (!defs.is_none()) {
            py::tuple t = defs;
            n_defaults = t.size();
            // Defaults belong to the last positional parameters: "(a, b=1, c=2)" has n_pos 3 and
            // n_defaults 2, so they fill slots 1 and 2.
            for (size_t i = 0; i < n_defaults; ++i) defaults[n_pos - n_defaults + i] = t[i];
        }
        py::object kwdefs = proto_.attr("__kwdefaults__");
        if (!kwdefs.is_none()) {
            py::dict d = kwdefs;
            for (size_t i = 0; i < n_kwonly; ++i) {
                // The reference is borrowed, and a null result here means the keyword-only
                // parameter is required.
                PyObject *v = PyDict_GetItemWithError(d.ptr(), names[kwonly_start + i].ptr());
                if (v) defaults[kwonly_start + i] = py::reinterpret_borrow<py::object>(v);
            }
        }
    }

    size_t size() const { return names.size(); }

    // Slot of a keyword name among the parameters that may be given by keyword; SIZE_MAX if none.
    // Sets *posonly when the name is a positional-only parameter.
    size_t keyword_slot(PyObject *key, bool *posonly) const {
        *posonly = false;
        size_t end = n_pos;
        // Pointer comparison over all keyword parameters comes first, as names written in source
        // code are normally interned. Only a miss pays for comparing text, which a key built at
        // run time may need.
        for (size_t i = n_posonly; i < end; ++i)
            if (names[i].ptr() == key) return i;
        for (size_t i = 0; i < n_kwonly; ++i)
            if (names[kwonly_start + i].ptr() == key) return kwonly_start + i;
        for (size_t i = n_posonly; i < end; ++i)
            if (PyUnicode_Compare(names[i].ptr(), key) == 0) return i;
        for (size_t i = 0; i < n_kwonly; ++i)
            if (PyUnicode_Compare(names[kwonly_start + i].ptr(), key) == 0) return kwonly_start + i;
        // Positional-only names are looked at last and give no slot: the flag lets bind() choose
        // between **kwargs and its own error text.
        for (size_t i = 0; i < n_posonly; ++i)
            if (names[i].ptr() == key || PyUnicode_Compare(names[i].ptr(), key) == 0) {
                *posonly = true;
                return SIZE_MAX;
            }
        return SIZE_MAX;
    }

    // Kept after parsing because __signature__ is computed from this plain Python function.
    py::object proto_;
    // In slot order, the order shared by names, cnames, defaults and the slots that bind() fills.
    std::vector<py::object> names;
    // The same names as C++ strings, for Call::index() and the error texts.
    std::vector<std::string> cnames;
    std::vector<py::object> defaults;
    size_t n_pos = 0, n_posonly = 0, n_kwonly = 0, n_defaults = 0;
    bool has_varargs = false, has_varkw = false;
    // SIZE_MAX stands for "no such parameter".
    size_t varargs_slot = SIZE_MAX, kwonly_start = 0, varkw_slot = SIZE_MAX;
};

// ---------------------------------------------------------------------------------------------
// The function object.
struct FunctionObject {
    // The interpreter finds this pointer through the __vectorcalloffset__ member below.
    PyObject_HEAD vectorcallfunc vectorcall;
    Signature *sig;  // shared: owned by the signature cache
    // Owned by this object and deleted in func_dealloc.
    Body *body;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *dict;
    // An optional object for the body, read through Call::data(); null reads as None.
    PyObject *data;
    // Cache of the inspect.Signature, null until __signature__ is first read.
    PyObject *signature;
    PyObject *weakreflist;
};

namespace {

PyTypeObject *function_type();

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" (CPython's own layout).
std::string quote_list(const std::vector<std::string> &names) {
    std::string out;
    size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (n == 2)
                out += " and ";
            else if (i == n - 1)
                out += ", and ";
            else
                out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

void set_type_error(PyObject *qualname, const std::string &rest) {
    // `rest` is passed as an argument and not as part of the format, so a percent sign in it stays
    // literal.
    PyErr_Format(PyExc_TypeError, "%U()%s", qualname, rest.c_str());
}

// Binds args into slots. Owned objects created here (the *args tuple, the **kwargs dict) are
// appended to `owned`. Returns false with a Python error set.
bool bind(FunctionObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames, PyObject **slots,
          unsigned *given, std::vector<PyObject *> &owned) {
    const Signature &s = *f->sig;
    // The raw count may carry the vectorcall offset flag in its top bit, which this macro removes.
    size_t nargs = PyVectorcall_NARGS(nargsf);
    size_t total = s.size();
    // Null means "not given" until the defaults are filled in. The duplicate check, the
    // keyword-only count and the missing-argument passes all depend on it.
    for (size_t i = 0; i < total; ++i) slots[i] = nullptr;
    *given = 0;

    // Surplus positional arguments are left for *args, or for the count error further down.
    size_t ncopy = nargs < s.n_pos ? nargs : s.n_pos;
    for (size_t i = 0; i < ncopy; ++i) {
        slots[i] = args[i];
        // The mask records what the caller passed, so a default filled in later leaves its bit
        // clear. Slots from 32 on have no bit.
        if (i < 32) *given |= 1u << i;
    }
    if (s.has_varargs) {
        size_t extra = nargs > s.n_pos ? nargs - s.n_pos : 0;
        // Made even when there is nothing extra, so the *args slot is never null once binding
        // succeeds. With n_pos 2 and five arguments it holds the last three.
        PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(extra));
        if (!t) return false;
        for (size_t i = 0; i < extra; ++i) {
            // PyTuple_SET_ITEM steals a reference, while the caller's arguments are only borrowed.
            Py_INCREF(args[s.n_pos + i]);
            PyTuple_SET_ITEM(t, i, args[s.n_pos + i]);
        }
        // The slot merely borrows the tuple; func_vectorcall drops the reference held in `owned`
        // after the body has run, or after a failed bind.
        owned.push_back(t);
        slots[s.varargs_slot] = t;
        if (s.varargs_slot < 32) *given |= 1u << s.varargs_slot;
    }
    PyObject *kwdict = nullptr;
    if (s.has_varkw) {
        kwdict = PyDict_New();
        if (!kwdict) return false;
        owned.push_back(kwdict);
        slots[s.varkw_slot] = kwdict;
        if (s.varkw_slot < 32) *given |= 1u << s.varkw_slot;
    }
    std::vector<std::string> posonly_names;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // Vectorcall puts keyword values right after the positional ones: for f(1, 2, c=3)
            // nargs is 2 and the value of c is args[2].
            PyObject *value = args[nargs + k];
            if (!PyUnicode_Check(key)) {
                set_type_error(f->qualname, " keywords must be strings");
                return false;
            }
            bool posonly = false;
            size_t j = s.keyword_slot(key, &posonly);
            if (j != SIZE_MAX) {
                // A filled slot means the parameter was already passed: for "(a)", the call f(1,
                // a=2) finds slot 0 taken by the 1.
                if (slots[j]) {
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname,
                                 key);
                    return false;
                }
                slots[j] = value;
                if (j < 32) *given |= 1u << j;
                continue;
            }
            // This comes before the positional-only check because **kwargs may take such a name:
            // with "(a, /, **kw)", f(1, a=2) binds a to 1 and kw to {'a': 2}.
            if (kwdict) {
                if (PyDict_SetItem(kwdict, key, value) < 0) return false;
                continue;
            }
            // Collected and not raised at once, so that one error can list every such name. An
            // unexpected keyword met during the loop is still reported first.
            if (posonly) {
                posonly_names.emplace_back(PyUnicode_AsUTF8(key));
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
            return false;
        }
    }
    if (!posonly_names.empty()) {
        std::string joined;
        for (size_t i = 0; i < posonly_names.size(); ++i) {
            if (i) joined += ", ";
            joined += posonly_names[i];
        }
        set_type_error(f->qualname,
                       " got some positional-only arguments passed as keyword arguments: '" + joined + "'");
        return false;
    }
    // Checked after the keywords because the message counts the keyword-only arguments given.
    // Defaults are not filled in yet, so a filled slot here came from the caller.
    if (nargs > s.n_pos && !s.has_varargs) {
        size_t kwonly_given = 0;
        for (size_t i = 0; i < s.n_kwonly; ++i)
            if (slots[s.kwonly_start + i]) ++kwonly_given;
        std::string sig;
        bool plural;
        // For "(a, b=1, c=2)" called with four arguments the text reads "takes from 1 to 3
        // positional arguments but 4 were given".
        if (s.n_defaults) {
            sig = "from " + std::to_string(s.n_pos - s.n_defaults) + " to " + std::to_string(s.n_pos);
            plural = true;
        } else {
            sig = std::to_string(s.n_pos);
            plural = s.n_pos != 1;
        }
        std::string kwonly_sig;
        // For "(a, *, k)" called as f(1, 2, k=3) the text reads "takes 1 positional argument but 2
        // positional arguments (and 1 keyword-only argument) were given".
        if (kwonly_given) {
            kwonly_sig = std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" +
                         (kwonly_given != 1 ? "s" : "") + ")";
        }
        set_type_error(f->qualname, " takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
                                        std::to_string(nargs) + kwonly_sig + " " +
                                        (nargs == 1 && !kwonly_given ? "was" : "were") + " given");
        return false;
    }
    // Missing positional arguments (those without defaults).
    std::vector<std::string> missing;
    for (size_t i = 0; i < s.n_pos; ++i) {
        if (slots[i]) continue;
        if (s.defaults[i]) {
            // Borrowed from the Signature, which is never freed. As in Python, a mutable default
            // is the same object in every call.
            slots[i] = s.defaults[i].ptr();
        } else {
            missing.push_back(s.cnames[i]);
        }
    }
    if (!missing.empty()) {
        set_type_error(f->qualname, " missing " + std::to_string(missing.size()) +
                                        " required positional argument" + (missing.size() != 1 ? "s" : "") +
                                        ": " + quote_list(missing));
        return false;
    }
    // Reached only when no positional argument is missing, so `missing` is empty and can be used
    // again.
    for (size_t i = 0; i < s.n_kwonly; ++i) {
        size_t j = s.kwonly_start + i;
        if (slots[j]) continue;
        if (s.defaults[j]) {
            slots[j] = s.defaults[j].ptr();
        } else {
            missing.push_back(s.cnames[j]);
        }
    }
    if (!missing.empty()) {
        set_type_error(f->qualname, " missing " + std::to_string(missing.size()) +
                                        " required keyword-only argument" + (missing.size() != 1 ? "s" : "") +
                                        ": " + quote_list(missing));
        return false;
    }
    return true;
}

// A traceback entry for the native function an error leaves, as a Python function's frame would
// give: `File "<module> (native)", line 0, in <qualname>`, so that a formatted traceback shows how
// the error was reached. The error itself is left as it is.
void add_native_frame(FunctionObject *f) {
    if (!PyErr_Occurred()) return;
    // The fallbacks matter because __module__ may hold any object, and because a text may have no
    // UTF-8 form. An error from that conversion is replaced when the saved one is put back.
    std::string qualname = "<native function>", module = "<native module>";
    {
        ErrorIndicator error;  // the names are read with no error pending
        if (f->qualname && PyUnicode_Check(f->qualname)) {
            if (const char *text = PyUnicode_AsUTF8(f->qualname)) qualname = text;
        }
        if (f->module && PyUnicode_Check(f->module)) {
            if (const char *text = PyUnicode_AsUTF8(f->module)) module = text;
        }
    }
    // The entry is attached to the pending error, so the block above must have ended and restored
    // it.
    _PyTraceback_Add(qualname.c_str(), (module + " (native)").c_str(), 0);
}

// Entry point for every call: binds the arguments into slots, runs the body on them and turns its
// outcome into a new reference, or into null with a Python error set.
PyObject *func_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    size_t total = f->sig->size();
    // Signatures of up to 16 slots need no heap allocation for them; longer ones use the vector,
    // which must live until the body returns.
    PyObject *stack_slots[16];
    std::vector<PyObject *> heap_slots;
    PyObject **slots = stack_slots;
    if (total > 16) {
        heap_slots.resize(total);
        slots = heap_slots.data();
    }
    std::vector<PyObject *> owned;
    unsigned given = 0;
    PyObject *result = nullptr;
    // When binding fails the error is already set, so the body is skipped and no traceback entry
    // is added.
    if (bind(f, args, nargsf, kwnames, slots, &given, owned)) {
        try {
            Call c(self, *f->sig, slots, given);
            py::object r = (*f->body)(c);
            // A body that returns a null object returns None to Python.
            result = r ? r.release().ptr() : Py_NewRef(Py_None);
        } catch (...) {
            // No C++ exception may pass into the interpreter's C code. The conversion comes first
            // because add_native_frame does nothing without a pending Python error.
            set_error_from_exception();
            add_native_frame(f);
        }
    }
    // Runs on success and failure alike. The result holds its own reference by now, so a body may
    // return its *args tuple.
    for (PyObject *o : owned) Py_DECREF(o);
    return result;
}

int func_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Instances of a heap type own a reference to it, so the collector must be told about the type
    // as well.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);  // any object may be assigned to __module__
    Py_VISIT(f->dict);
    Py_VISIT(f->data);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    return 0;
}

// Breaks reference cycles. The name and qualname stay until deallocation, since func_repr and the
// binding errors format the qualname without a null check.
int func_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->data);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    return 0;
}

void func_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    // Untracked first, so that a collection started by the releases below never traverses a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the fields are still intact, as their callbacks can run
    // Python code.
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    func_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    // The Signature is left alone: it belongs to the cache and other functions may share it.
    delete f->body;
    tp->tp_free(self);
    // The instance's reference to its type goes last, because tp_free is read from that type.
    Py_DECREF(tp);
}

PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // With no instance there is nothing to bind, so access through the class gives the function
    // itself.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *func_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject *get_str_field(PyObject *v) { return Py_NewRef(v ? v : Py_None); }

PyObject *func_get_name(PyObject *self, void *) {
    return get_str_field(reinterpret_cast<FunctionObject *>(self)->name);
}
PyObject *func_get_qualname(PyObject *self, void *) {
    return get_str_field(reinterpret_cast<FunctionObject *>(self)->qualname);
}
PyObject *func_get_module(PyObject *self, void *) {
    return get_str_field(reinterpret_cast<FunctionObject *>(self)->module);
}
PyObject *func_get_doc(PyObject *self, void *) {
    return get_str_field(reinterpret_cast<FunctionObject *>(self)->doc);
}

int set_str_field(PyObject **field, PyObject *value, const char *what) {
    // A null value is how Python asks for deletion, so `del f.__name__` raises the same TypeError
    // as assigning a non-string.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    // The macro stores the new value before it releases the old one, whose release could run code
    // that reads the field.
    Py_XSETREF(*field, value);
    return 0;
}

int func_set_name(PyObject *self, PyObject *v, void *) {
    return set_str_field(&reinterpret_cast<FunctionObject *>(self)->name, v, "__name__");
}
int func_set_qualname(PyObject *self, PyObject *v, void *) {
    return set_str_field(&reinterpret_cast<FunctionObject *>(self)->qualname, v, "__qualname__");
}
int func_set_module(PyObject *self, PyObject *v, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_XINCREF(v);
    // Deleting the attribute stores None, so the field is not left null.
    Py_XSETREF(f->module, v ? v : Py_NewRef(Py_None));
    return 0;
}
int func_set_doc(PyObject *self, PyObject *v, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_XINCREF(v);
    Py_XSETREF(f->doc, v ? v : Py_NewRef(Py_None));
    return 0;
}

// inspect.signature() consults this attribute on a callable. The first read computes it from the
// parsed prototype, and later reads return the same object.
PyObject *func_get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->signature) {
        try {
            py::object sig = py::module_::import("inspect").attr("signature")(f->sig->proto_);
            f->signature = sig.release().ptr();
        } catch (py::error_already_set &e) {
            // A getter reports failure by returning null with the error set, so the caught error
            // goes back on the indicator. The cache stays null and the next read tries again.
            e.restore();
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

// A string from __reduce__ tells pickle to store a global name, so the function is pickled by
// reference and must be reachable in its module under its qualname.
PyObject *func_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

// __signature__ has no setter, so assigning to it raises AttributeError.
PyGetSetDef func_getset[] = {
    {"__name__", func_get_name, func_set_name, nullptr, nullptr},
    {"__qualname__", func_get_qualname, func_set_qualname, nullptr, nullptr},
    {"__module__", func_get_module, func_set_module, nullptr, nullptr},
    {"__doc__", func_get_doc, func_set_doc, nullptr, nullptr},
    {"__signature__", func_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec recognises these three names and sets the type's vectorcall, dict and weak
// reference offsets from them.
PyMemberDef func_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *function_type() {
    // Built on first use and kept for the life of the process. If creation throws, the static
    // stays uninitialised and the next call tries again.
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(func_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void *>(func_traverse)},
            {Py_tp_clear, reinterpret_cast<void *>(func_clear)},
            {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void *>(func_descr_get)},
            {Py_tp_repr, reinterpret_cast<void *>(func_repr)},
            {Py_tp_getset, func_getset},
            {Py_tp_methods, func_methods},
            {Py_tp_members, func_members},
            {0, nullptr},
        };
        // The method-descriptor flag lets the interpreter call obj.method(x) with obj placed
        // before x, without creating a bound method. Calls through tp_call also end up in
        // func_vectorcall.
        PyType_Spec type_def = {
            "pelorin.function",
            sizeof(FunctionObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
            slots,
        };
        PyObject *t = PyType_FromSpec(&type_def);
        if (!t) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject *>(t);
    }();
    return type;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Call

py::handle Call::operator[](const char *name) const { return slots_[index(name)]; }

// Gives the slot number by a linear search of the names. An unknown name is a mistake in the body
// itself; the exception is caught in func_vectorcall and reaches Python as an error.
size_t Call::index(const char *name) const {
    for (size_t i = 0; i < sig_.cnames.size(); ++i)
        if (sig_.cnames[i] == name) return i;
    throw std::logic_error(std::string("no parameter named ") + name);
}

py::tuple Call::args() const {
    if (!sig_.has_varargs) return py::tuple();
    // bind() always fills this slot when the signature has *args, so the borrowed pointer is not
    // null. The same holds for **kwargs below.
    return py::reinterpret_borrow<py::tuple>(slots_[sig_.varargs_slot]);
}

py::dict Call::kwargs() const {
    if (!sig_.has_varkw) return py::dict();
    return py::reinterpret_borrow<py::dict>(slots_[sig_.varkw_slot]);
}

size_t Call::size() const { return sig_.size(); }

py::handle Call::data() const {
    PyObject *d = reinterpret_cast<FunctionObject *>(func_)->data;
    return d ? d : Py_None;
}

// ---------------------------------------------------------------------------------------------
// Creation

namespace {

// Parsing a signature runs the compiler: do it once per (module globals, signature text). Functions
// made at call time (wrappers, bound callers) then cost an allocation, not a compile. Signatures
// live as long as the process, like the modules whose globals they were evaluated in.
Signature *cached_signature(py::handle globals, const char *sig) {
    // Allocated and never deleted, so no static destructor releases Python objects after the
    // interpreter has shut down.
    static auto *cache = new std::map<std::pair<PyObject *, std::string>, Signature *>();
    // The globals are part of the key because defaults are evaluated in them. The text must match
    // exactly: "(a,b)" and "(a, b)" are parsed separately.
    auto key = std::make_pair(globals.ptr(), std::string(sig));
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
    // If parsing raises, nothing has been stored, so a later call with the same key parses again.
    auto *s = new Signature(globals, sig);
    Py_INCREF(globals.ptr());  // keep the globals (and so the key) alive with the entry
    cache->emplace(std::move(key), s);
    return s;
}

}  // namespace

py::object make_function(py::handle module, const char *name, const char *sig, Body body,
                         const FunctionOptions &opts) {
    py::object globals, modname;
    // `module` may be a module or a globals dict. A dict without "__name__" gives the function
    // None as its __module__.
    if (PyModule_Check(module.ptr())) {
        globals = py::reinterpret_borrow<py::object>(PyModule_GetDict(module.ptr()));
        modname = module.attr("__name__");
    } else {
        globals = py::reinterpret_borrow<py::object>(module);
        modname = py::reinterpret_borrow<py::dict>(module).attr("get")("__name__");
    }
    // Parsed before the object is allocated, so a bad signature raises with no half-made function
    // to clean up.
    Signature *s = cached_signature(globals, sig);
    PyTypeObject *tp = function_type();
    // The allocator leaves the fields after the object header uninitialised, so each of them has
    // to be set below.
    auto *f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = func_vectorcall;
    f->sig = s;
    f->body = new Body(std::move(body));
    f->name = PyUnicode_InternFromString(name);
    f->qualname = PyUnicode_FromString(opts.qualname ? opts.qualname : name);
    f->module = modname.release().ptr();
    f->doc = opts.doc ? PyUnicode_FromString(opts.doc) : Py_NewRef(Py_None);
    f->dict = nullptr;
    f->data = opts.data ? Py_NewRef(opts.data.ptr()) : nullptr;
    f->signature = nullptr;
    f->weakreflist = nullptr;
    // Tracking starts only once every field is set, as the collector may traverse the object from
    // here on.
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

// Also sets the function on the module, replacing an attribute of the same name; the qualname is
// the bare name.
py::object def_function(py::module_ m, const char *name, const char *sig, Body body, const char *doc) {
    FunctionOptions o;
    o.doc = doc;
    py::object f = make_function(m, name, sig, std::move(body), o);
    m.attr(name) = f;
    return f;
}

// Builds the equivalent of iter(callable, sentinel): each call runs `step`, whose null object
// means the end and becomes the sentinel.
py::object make_iterator(py::handle module, std::function<py::object()> step, const char *doc) {
    // A fresh object as the end marker: nothing a step returns can be it.
    py::object sentinel = steal(PyBaseObject_Type.tp_alloc(&PyBaseObject_Type, 0));
    // The flag is shared through a pointer because a lambda that is not mutable cannot change its
    // own captures.
    auto done = std::make_shared<bool>(false);
    FunctionOptions opts;
    if (doc) opts.doc = doc;
    py::object fn = make_function(
        module, "_next", "()",
        [step = std::move(step), done, sentinel](Call &) -> py::object {
            // After an end or an error `step` is not called again, so the iterator stays
            // exhausted, as a generator does once it has raised.
            if (*done) return sentinel;
            py::object item;
            try {
                item = step();
            } catch (...) {
                *done = true;
                throw;
            }
            if (!item) {
                *done = true;
                return sentinel;
            }
            return item;
        },
        opts);
    return steal(PyCallIter_New(fn.ptr(), sentinel.ptr()));
}

}  // namespace pelorin::native
