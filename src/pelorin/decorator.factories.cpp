// pelorin.decorator: the transformation factories of managedattribute (test_is, test_in,
// test_isinstance, test_istype, test_issubclass, the container transforms, auto_ref/auto_unref).
#include "decorator.hpp"

namespace pelorin::decorator {

// --- transformation factories --------------------------------------------------------------------

namespace {

// The bodies passed in capture nothing, so what a test needs travels in o.data and is read back
// through k.data() at each call. qn is a named local because o.qualname only points into it, so it
// has to live until make_function returns.
py::object make_f(const char *owner, py::object data, pn::Body body) {
    pn::FunctionOptions o;
    std::string qn = std::string("managedattribute.") + owner + ".<locals>.f";
    o.qualname = qn.c_str();
    o.data = data;
    return pn::make_function(py::module_::import(MOD), "f", "(value)", std::move(body), o);
}

[[noreturn]] void refuse(py::handle msg) { pn::raise(PyExc_ValueError, pn::borrow<py::str>(msg)); }

}  // namespace

// The comparison is by identity, so an equal but distinct object is refused. The message is built
// once, with repr(other) as it reads now: None gives "Not None.".
py::object managedattribute_test_is(pn::Call &c) {
    py::object other = pn::borrow(c["other"]);
    py::str msg = pn::concat_str({"Not ", py::repr(other), "."});
    return make_f("test_is", py::make_tuple(other, msg), [](pn::Call &k) -> py::object {
        py::tuple d = pn::borrow<py::tuple>(k.data());
        if (k["value"].is(d[0])) return pn::borrow(k["value"]);
        refuse(d[1]);
    });
}

// The container is held by reference, not copied, so a later change to a mutable one changes what
// the test accepts while the message keeps the old repr. For (1, 2) the message is "Not in (1,
// 2).".
py::object managedattribute_test_in(pn::Call &c) {
    py::object container = pn::borrow(c["container"]);
    py::str msg = pn::concat_str({"Not in ", py::repr(container), "."});
    return make_f("test_in", py::make_tuple(container, msg), [](pn::Call &k) -> py::object {
        py::tuple d = pn::borrow<py::tuple>(k.data());
        if (pn::contains(d[0], k["value"])) return pn::borrow(k["value"]);
        refuse(d[1]);
    });
}

namespace {

std::string class_name(py::handle cls) {
    return pn::str(pn::steal(PyObject_GetAttrString(cls.ptr(), "__name__")));
}

// Joins the names for a message: (int, str, float) gives "int, str or float". n - 1 cannot wrap
// below zero because check_classinfo has already refused the empty tuple.
std::string class_names(py::handle classinfo) {
    if (Py_TYPE(classinfo.ptr()) != &PyTuple_Type) return class_name(classinfo);
    py::tuple t = pn::borrow<py::tuple>(classinfo);
    size_t n = t.size();
    if (n == 1) return class_name(t[0]);
    std::string out;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (i) out += ", ";
        out += class_name(t[i]);
    }
    return out + " or " + class_name(t[n - 1]);
}

// Makes a bad classinfo fail when the factory is called, not at the first value. The answers of
// the two probes are dropped, as only their exceptions matter; the truth test has to catch the
// empty tuple, which both probes would accept.
void check_classinfo(py::handle classinfo, bool subclass) {
    if (!pn::truthy(classinfo)) pn::raise_exc(py::handle(PyExc_ValueError)(classinfo));
    // A test against a known object raises the host's TypeError for anything not a class (tuple).
    if (subclass)
        pn::is_subclass((PyObject *)&PyBaseObject_Type, classinfo);
    else
        pn::is_instance(Py_None, classinfo);
}

}  // namespace

py::object managedattribute_test_isinstance(pn::Call &c) {
    py::object ci = pn::borrow(c["classinfo"]);
    check_classinfo(ci, false);
    py::str msg("Not an instance of " + class_names(ci) + ".");
    return make_f("test_isinstance", py::make_tuple(ci, msg), [](pn::Call &k) -> py::object {
        py::tuple d = pn::borrow<py::tuple>(k.data());
        if (pn::is_instance(k["value"], d[0])) return pn::borrow(k["value"]);
        refuse(d[1]);
    });
}

// Compares the exact type, so True is refused where classinfo is int, since its type is bool.
// Separate bodies for the tuple and the single class settle the shape once here instead of at each
// call.
py::object managedattribute_test_istype(pn::Call &c) {
    py::object ci = pn::borrow(c["classinfo"]);
    check_classinfo(ci, false);
    py::str msg("Not of type " + class_names(ci) + ".");
    if (Py_TYPE(ci.ptr()) == &PyTuple_Type) {
        return make_f("test_istype", py::make_tuple(ci, msg), [](pn::Call &k) -> py::object {
            py::tuple d = pn::borrow<py::tuple>(k.data());
            if (pn::contains(d[0], py::type::handle_of(k["value"])))
                return pn::borrow(k["value"]);
            refuse(d[1]);
        });
    }
    return make_f("test_istype", py::make_tuple(ci, msg), [](pn::Call &k) -> py::object {
        py::tuple d = pn::borrow<py::tuple>(k.data());
        if ((PyObject *)Py_TYPE(k["value"].ptr()) == d[0].ptr())
            return pn::borrow(k["value"]);
        refuse(d[1]);
    });
}

py::object managedattribute_test_issubclass(pn::Call &c) {
    py::object ci = pn::borrow(c["classinfo"]);
    check_classinfo(ci, true);
    py::str msg("Not a subclass of " + class_names(ci) + ".");
    return make_f("test_issubclass", py::make_tuple(ci, msg), [](pn::Call &k) -> py::object {
        py::tuple d = pn::borrow<py::tuple>(k.data());
        int r = PyObject_IsSubclass(k["value"].ptr(), d[0].ptr());
        // A value that is not a class makes PyObject_IsSubclass raise TypeError; it becomes the
        // same ValueError that a class outside classinfo gets. Other kinds of error go on
        // unchanged.
        if (r < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            pn::replace_error(PyExc_ValueError, d[1].ptr());
            throw py::error_already_set();
        }
        if (r) return pn::borrow(k["value"]);
        refuse(d[1]);
    });
}

namespace {

// Only an exact tuple counts as several transformations; a list or a tuple subclass is wrapped as
// a single one.
py::tuple normalise_transforms(py::handle t) {
    py::tuple out =
        Py_TYPE(t.ptr()) == &PyTuple_Type ? pn::borrow<py::tuple>(t) : py::make_tuple(t);
    if (out.size() == 0) pn::raise(PyExc_ValueError, "Empty tuple of transformations.");
    return out;
}

}  // namespace

py::object container_of(pn::Call &c, Kind kind, const char *owner) {
    py::tuple transforms = normalise_transforms(c["transforms"]);
    return make_f(owner, py::make_tuple(transforms, py::int_((int)kind)), [](pn::Call &k) -> py::object {
        py::tuple d = pn::borrow<py::tuple>(k.data());
        PyObject *transforms = d[0].ptr();
        Kind kind = (Kind)PyLong_AsLong(d[1].ptr());
        PyObject *it = PyObject_GetIter(k["value"].ptr());
        if (!it) throw py::error_already_set();
        // A tuple is gathered as a list first, since its length is not known until the iterator
        // ends.
        PyObject *out = kind == K_SET ? PySet_New(nullptr) : PyList_New(0);
        if (!out) {
            Py_DECREF(it);
            throw py::error_already_set();
        }
        PyObject *item;
        bool failed = false;
        // PyIter_Next returns null both at the end and on an error, which is why PyErr_Occurred is
        // checked after the loop as well as failed.
        while ((item = PyIter_Next(it))) {
            PyObject *r = transform_core(item, transforms);
            Py_DECREF(item);
            if (!r) {
                failed = true;
                break;
            }
            // Both calls take their own reference to r, so ours is dropped whatever the outcome.
            // For a set, an unhashable r fails here with TypeError.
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
            // Only a ValueError, the kind the tests refuse with, is reworded. If an item fails
            // test_in((1, 2)), a list transform reports "Not cast to list (Not in (1, 2).).".
            if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                // Indexed by Kind, so the order has to match the enum.
                static const char *const what[] = {"set", "list", "tuple"};
                PyObject *s;
                {
                    pn::ErrorIndicator error;  // put back: replace_error makes it the context
                    s = error ? PyObject_Str(error.exception().ptr()) : nullptr;
                }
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

namespace {

// weakref.ref(v), or v itself when it cannot be weakly referenced; `weakref` is the module global.
py::object auto_ref_of(py::handle value) {
    PyObject *v = value.ptr();
    py::object wr = G["weakref"];
    // The direct C call is used only while the global is still the held module; a replacement has
    // its own ref called instead.
    PyObject *r = wr.is(WeakrefModule.get()) ? PyWeakref_NewRef(v, nullptr)
                                             : PyObject_CallOneArg(wr.attr("ref").ptr(), v);
    if (r) return pn::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    // Without this, the TypeError would still be pending when the plain value is returned.
    PyErr_Clear();
    return pn::borrow(v);
}

}  // namespace

py::object managedattribute_auto_ref(pn::Call &c) { return auto_ref_of(c["value"]); }

py::object managedattribute_auto_unref(pn::Call &c) {
    PyObject *v = c["value"].ptr();
    py::object wr = G["weakref"];
    bool is_ref;
    if (wr.is(WeakrefModule.get())) {
        is_ref = PyWeakref_CheckRef(v);
    } else {
        is_ref = pn::is_instance(v, wr.attr("ReferenceType"));
    }
    // Calling a reference whose target is gone gives None, not an error.
    if (is_ref) return pn::steal(PyObject_CallNoArgs(v));
    return pn::borrow(v);
}

// None gives the shared AutoRefFunction and makes no new function. Otherwise the transforms run
// first and the reference is made to their result, not to the incoming value.
py::object managedattribute_test_auto_ref(pn::Call &c) {
    py::handle t = c["transforms"];
    if (t.is_none()) return AutoRefFunction.obj();
    py::tuple transforms = normalise_transforms(t);
    return make_f("test_auto_ref", transforms, [](pn::Call &k) -> py::object {
        py::object v = pn::steal(transform_core(k["value"].ptr(), k.data().ptr()));
        return auto_ref_of(v);
    });
}

}  // namespace pelorin::decorator
