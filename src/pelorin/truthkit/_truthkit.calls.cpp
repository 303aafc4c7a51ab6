// print_func (the text of a call with its bound arguments), and the predicates over a call and
// over ranges: FunctionCallEqualsPredicate and InRangePredicate.
#include "_truthkit.hpp"

#include <unordered_map>

namespace pelorin::truthkit::truthkit {
namespace {

pn::Holder PrintFuncFn;

// How the interpreter names a function in its call errors: "module.qualname()", or "qualname()"
// for a builtin, or the object's text when it has no qualified name.
py::object function_text(py::handle fn) {
    py::object qualname = pn::getattr_opt(fn, PN_STR("__qualname__"));
    if (!qualname) return pn::steal(PyObject_Str(fn.ptr()));
    py::object name = pn::steal(PyObject_Str(qualname.ptr()));
    py::object module = pn::getattr_opt(fn, PN_STR("__module__"));
    if (module && !module.is_none() && !pn::equal(module, PN_STR("builtins")))
        return join_texts({pn::steal(PyObject_Str(module.ptr())), py::str("."), name, py::str("()")});
    return join_texts({name, py::str("()")});
}

// The positional arguments of `fn(*args)`: a new tuple, or the interpreter's TypeError.
py::object star_args(py::handle fn, py::handle args) {
    if (PyTuple_CheckExact(args.ptr())) return pn::borrow(args);
    PyTypeObject *t = Py_TYPE(args.ptr());
    if (!t->tp_iter && !PySequence_Check(args.ptr()))
        pn::raise(PyExc_TypeError, pn::concat_str({function_text(fn), " argument after * must be an "
                                                   "iterable, not ", pn::type_name(args).c_str()}));
    return pn::steal(PySequence_Tuple(args.ptr()));
}

// The keyword arguments of `fn(**kwargs)`: a new dict (the caller's mapping is never handed on),
// or the interpreter's TypeError when `kwargs` is not a mapping.
py::object star_kwargs(py::handle fn, py::handle kwargs) {
    if (PyDict_Check(kwargs.ptr())) return pn::steal(PyDict_Copy(kwargs.ptr()));
    py::object merged = pn::steal(PyDict_New());
    if (PyDict_Merge(merged.ptr(), kwargs.ptr(), 1) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // as the interpreter words it for a call written with **
            PyErr_Clear();
            pn::raise(PyExc_TypeError, pn::concat_str({function_text(fn), " argument after ** must be a "
                                                       "mapping, not ", pn::type_name(kwargs).c_str()}));
        }
        throw py::error_already_set();
    }
    return merged;
}

// inspect.signature(func), kept per plain function while what the signature is made of stays the
// same (code, defaults, keyword defaults, and no __signature__ or __wrapped__ set on it), and
// while the module's `signature` is the one that made it. Anything else is asked every time.
//
// The cache holds each function weakly: when the function dies, a callback drops its entry, and
// with it the signature and the defaults it holds. Dropping an entry may run any Python code (a
// default's __del__ may call print_func again), so the map is never changed while an entry is
// being released: entries are taken out of it first and released once it is whole again.
struct SignatureEntry {
    py::object ref, maker, sig, code, defaults, kwdefaults;
};
using SignatureCache = std::unordered_map<PyObject *, SignatureEntry>;
constexpr size_t SIGNATURE_CACHE_SIZE = 256;

SignatureCache &signature_cache() {
    static auto *cache = new SignatureCache();  // module lifetime: never destroyed
    return *cache;
}

pn::Holder ForgetSignature;

// The weak reference's callback: the function died, its entry goes.
py::object forget_signature(pn::Call &c) {
    SignatureCache &cache = signature_cache();
    SignatureEntry gone;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->second.ref.ptr() == c["ref"].ptr()) {
            gone = std::move(it->second);
            cache.erase(it);
            break;
        }
    }
    return py::none();  // `gone` is released after this, with the map whole
}

bool same_kwdefaults(PyObject *kept, PyObject *now) {
    if (!kept || !now) return kept == now;
    if (PyDict_GET_SIZE(kept) != PyDict_GET_SIZE(now)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kept, &pos, &key, &value)) {
        PyObject *other = PyDict_GetItemWithError(now, key);
        if (other != value) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

bool still_valid(const SignatureEntry &e, py::handle maker, PyFunctionObject *f) {
    return PyWeakref_GetObject(e.ref.ptr()) == (PyObject *)f && e.maker.is(maker) &&
           e.code.ptr() == f->func_code && e.defaults.ptr() == f->func_defaults &&
           same_kwdefaults(e.kwdefaults.ptr(), f->func_kwdefaults);
}

py::object function_signature(py::handle maker, py::handle func) {
    if (!PyFunction_Check(func.ptr())) return maker(func);
    PyFunctionObject *f = (PyFunctionObject *)func.ptr();
    if (PyObject *d = f->func_dict) {
        for (PyObject *name : {PN_STR("__signature__").ptr(), PN_STR("__wrapped__").ptr()}) {
            if (PyDict_GetItemWithError(d, name)) return maker(func);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    SignatureCache &cache = signature_cache();
    auto found = cache.find(func.ptr());
    if (found != cache.end()) {
        // compared on a copy: comparing the keyword defaults may run a key's __eq__, which may
        // change the map
        SignatureEntry kept = found->second;
        bool valid = still_valid(kept, maker, f);
        found = cache.find(func.ptr());
        if (found != cache.end() && found->second.sig.is(kept.sig)) {
            if (valid) return kept.sig;
            SignatureEntry stale = std::move(found->second);
            cache.erase(found);
        }  // `stale` and `kept` are released here, with the map whole
    }
    py::object sig = maker(func);
    SignatureEntry e;
    e.ref = pn::steal(PyWeakref_NewRef(func.ptr(), ForgetSignature.ptr()));
    e.maker = pn::borrow(maker);
    e.sig = sig;
    e.code = pn::borrow(f->func_code);
    e.defaults = pn::borrow(f->func_defaults);
    if (f->func_kwdefaults) e.kwdefaults = pn::steal(PyDict_Copy(f->func_kwdefaults));
    // a full cache starts again; the old entries (and whatever the signature call put in for this
    // function meanwhile) are released when this call returns, after the map has its new entry
    SignatureCache dropped;
    if (cache.size() >= SIGNATURE_CACHE_SIZE) dropped.swap(cache);
    SignatureEntry replaced;
    SignatureEntry &slot = cache[func.ptr()];
    replaced = std::move(slot);
    slot = std::move(e);
    return sig;
}

py::object print_func(py::handle func, py::handle args, py::handle kwargs) {
    py::object sig = function_signature(G["signature"], func);
    py::object params = sig.attr("parameters");
    py::object bound = pn::call(sig.attr("bind"), args, kwargs);
    py::object arguments = bound.attr("arguments");
    py::object values = pn::steal(PySequence_List(params.attr("values")().ptr()));
    for (py::handle p : values) {
        py::object name = p.attr("name");
        if (pn::contains(arguments, name)) continue;
        py::object dflt = p.attr("default");
        if (!dflt.is(p.attr("empty"))) arguments[name] = dflt;
    }
    py::list pieces;
    pieces.append(format("{} (", {func.attr("__name__")}));
    const char *sep = "";
    py::object items = pn::steal(PySequence_List(arguments.attr("items")().ptr()));
    for (py::handle kv : items) {
        pieces.append(format("{}{}={!r}", {py::str(sep), kv[py::int_(0)], kv[py::int_(1)]}));
        sep = ", ";
    }
    pieces.append(py::str(")"));
    return py::str("").attr("join")(pieces);
}

py::object f_print_func(pn::Call &c) { return print_func(c["func"], c.args(), c.kwargs()); }

py::object FunctionCall_init(pn::Call &c) {
    py::handle self = c.self();
    // a function that cannot be called is reported now, not at the first test
    if (!PyCallable_Check(c["function"].ptr())) pn::raise(PyExc_ValueError, "function must be a callable.");
    self.attr("func") = c["function"];
    self.attr("expected_function_result") = c["expected_function_result"];
    self.attr("args") = c.args();
    self.attr("kwargs") = c.kwargs();
    self.attr("last_function_result") = py::none();
    return py::none();
}

py::object FunctionCall_dump(pn::Call &c) {
    py::handle self = c.self();
    // print_func(self.func, *self.args, **self.kwargs)
    py::object func = self.attr("func");
    py::object args = star_args(PrintFuncFn.get(), self.attr("args"));
    py::object kw = star_kwargs(PrintFuncFn.get(), self.attr("kwargs"));
    py::list pieces;
    pieces.append(format("FunctionCallEqualsPredicate (\n({} \n== {})",
                         {print_func(func, args, kw), self.attr("expected_function_result")}));
    py::object last = last_result(self);
    if (last.is_none())
        pieces.append(py::str(" , \nNotTestedYet"));
    else if (pn::truthy(last))
        pieces.append(py::str(", \nComparisonSucceeded"));
    else
        pieces.append(format(", \nComparisonFailed (actual = {})", {self.attr("last_function_result")}));
    pieces.append(py::str(")"));
    return py::str("").attr("join")(pieces);
}

py::object FunctionCall_test(pn::Call &c) {
    py::handle self = c.self();
    // self.func(*self.args, **self.kwargs)
    py::object func = self.attr("func");
    py::object args = star_args(func, self.attr("args"));
    py::object kw = star_kwargs(func, self.attr("kwargs"));
    py::object result = pn::call(func, args, kw);
    self.attr("last_function_result") = result;
    return pn::rich_compare(result, self.attr("expected_function_result"), Py_EQ);
}

py::object InRange_init(pn::Call &c) {
    c.self().attr("args") = c.args();
    c.self().attr("number") = c["number"];
    return py::none();
}

py::object InRange_test(pn::Call &c) {
    py::object number = c.self().attr(PN_STR("number"));
    py::object ranges = c.self().attr(PN_STR("args"));
    for (py::handle r : ranges)
        if (pn::contains(r, number)) return py::bool_(true);
    return py::bool_(false);
}

py::object InRange_dump(pn::Call &c) {
    py::handle self = c.self();
    py::list ranges;
    const char *delim = "";
    for (py::handle r : self.attr("args")) {
        py::object start, stop;
        if (PyRange_Check(r.ptr())) {
            start = r.attr("start");
            stop = r.attr("stop");
        } else {
            start = r[py::int_(0)];
            stop = pn::borrow(r[py::int_(-1)]) + py::int_(1);
        }
        ranges.append(format("{}({}, {})", {py::str(delim), start, stop}));
        delim = ", ";
    }
    py::list pieces;
    pieces.append(
        format("InRangePredicate (({} in {})", {self.attr("number"), py::str("").attr("join")(ranges)}));
    py::object last = last_result(self);
    pieces.append(py::str(last.is_none()     ? " , \nNotTestedYet"
                          : pn::truthy(last) ? ", \nInRange"
                                             : ", \nNotInRange"));
    pieces.append(py::str(")"));
    return py::str("").attr("join")(pieces);
}

// The report shows each range's start and stop, or another entry's first item and its last plus
// one: quiet for range objects and for lists or tuples of plain numbers.
bool InRange_quiet(PyObject *self, int) {
    PyObject *number = plain_attr(self, PN_STR("number")), *last = plain_attr(self, PN_STR("last_result"));
    PyObject *ranges = plain_attr(self, PN_STR("args"));
    if (!number || !last || !ranges || !plain_scalar(number) || !plain_scalar(last)) return false;
    if (!PyTuple_CheckExact(ranges)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(ranges); ++i) {
        PyObject *r = PyTuple_GET_ITEM(ranges, i);
        if (PyRange_Check(r)) {
            for (py::handle end : {PN_STR("start"), PN_STR("stop")}) {
                py::object value = pn::own(PyObject_GetAttr(r, end.ptr()));
                if (!value) return (PyErr_Clear(), false);
                if (!plain_scalar(value.ptr())) return false;
            }
            continue;
        }
        if (!PyList_CheckExact(r) && !PyTuple_CheckExact(r)) return false;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(r);
        if (n == 0 || !plain_scalar(PySequence_Fast_GET_ITEM(r, 0))) return false;
        // the last item plus one: an int (of any size that plain_scalar admits) or a float
        PyObject *stop = PySequence_Fast_GET_ITEM(r, n - 1);
        PyTypeObject *t = Py_TYPE(stop);
        bool number = t == &PyFloat_Type || t == &PyBool_Type || (t == &PyLong_Type && plain_scalar(stop));
        if (!number) return false;
    }
    return true;
}

}  // namespace

void register_calls(py::module_ m) {
    ForgetSignature.set(pn::make_function(m, "forget_signature", "(ref)", forget_signature));
    PrintFuncFn.set(pn::def_function(m, "print_func", "(func, *args, **kwargs)", f_print_func,
                                     "The text of a call of `func`: its name and every parameter with the "
                                     "value it would receive, defaults included."));
    py::tuple base = py::make_tuple(G["Predicate"]);
    pn::ClassBuilder f(m, "FunctionCallEqualsPredicate", base);
    f.doc("Calls a function when tested and compares its result with the expected one.")
        .def("__init__", "(self, function, expected_function_result, *args, **kwargs)", FunctionCall_init)
        .def("dump", "(self)", FunctionCall_dump)
        .def("test", "(self)", FunctionCall_test);
    f.finish();
    pn::ClassBuilder r(m, "InRangePredicate", base);
    r.doc("A number lies in at least one of a series of ranges.")
        .def("__init__", "(self, number, *args)", InRange_init)
        .def("dump", "(self)", InRange_dump)
        .def("test", "(self)", InRange_test);
    note_quiet_dump(r.finish(), InRange_quiet);
}

}  // namespace pelorin::truthkit::truthkit
