// Class-level helpers shared by the object model's modules.
#include "pelorin/native/objmodel.hpp"

#include <string>

namespace pelorin::native {

namespace {

// Reads __lt__ from the class, so an instance attribute of that name is ignored. Calling the
// method directly also hands back NotImplemented as it is, where the < operator would go on to try
// the reflected comparison.
py::object lt_of(py::handle a, py::handle b) {
    py::object lt = py::type::handle_of(a).attr("__lt__");
    return lt(a, b);
}

// Computes b < a. NotImplemented becomes false here and must be caught before truthy(), because it
// is not a real truth value.
bool reflected_lt(py::handle a, py::handle b) {
    py::object r = lt_of(b, a);
    if (r.is(py::handle(Py_NotImplemented))) return false;
    return truthy(r);
}

void add_derived(py::module_ m, py::handle cls, const std::string &qualname, const char *name,
                 const char *doc, Body body) {
    FunctionOptions o;
    // The options hold only a pointer into this string, so it has to stay alive until
    // make_function returns.
    std::string qn = qualname + "." + name;
    o.qualname = qn.c_str();
    o.doc = doc;
    cls.attr(name) = make_function(m, name, "(self, other)", std::move(body), o);
}

}  // namespace

void complete_ordering(py::module_ m, py::handle cls, const char *qualname) {
    py::handle object_type(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    // An operator counts as missing when the class resolves it to the very object that `object`
    // defines. One inherited from any other base is kept. The derived methods all rest on __lt__,
    // so the class needs its own.
    auto missing = [&](const char *op) { return py::getattr(cls, op).is(py::getattr(object_type, op)); };
    std::string q(qualname);
    if (missing("__gt__")) {
        add_derived(m, cls, q, "__gt__", "Return a > b.  Computed from b < a.", [](Call &c) -> py::object {
            // The forward comparison is asked only whether the operands can be compared:
            // NotImplemented goes back to Python, which can then try the other operand. For 3 > 2,
            // 3 < 2 is false but not NotImplemented, so the answer comes from 2 < 3, true.
            py::object r = lt_of(c.self(), c[1]);
            if (r.is(py::handle(Py_NotImplemented))) return r;
            return py::bool_(reflected_lt(c.self(), c[1]));
        });
    }
    if (missing("__le__")) {
        add_derived(m, cls, q, "__le__", "Return a <= b.  Computed from a < b or a == b.",
                    [](Call &c) -> py::object {
                        py::object r = lt_of(c.self(), c[1]);
                        // Both NotImplemented and a true result are returned unchanged; equality
                        // is tested only after a false one.
                        if (r.is(py::handle(Py_NotImplemented)) || truthy(r)) return r;
                        return py::bool_(equal(c.self(), c[1]));
                    });
    }
    if (missing("__ge__")) {
        add_derived(m, cls, q, "__ge__", "Return a >= b.  Computed from b < a or a == b.",
                    [](Call &c) -> py::object {
                        // For 2 >= 2, the forward 2 < 2 shows that the operands compare, the
                        // reflected 2 < 2 is false, and equality then gives true.
                        py::object r = lt_of(c.self(), c[1]);
                        if (r.is(py::handle(Py_NotImplemented))) return r;
                        if (reflected_lt(c.self(), c[1])) return py::bool_(true);
                        return py::bool_(equal(c.self(), c[1]));
                    });
    }
}

void decorate(ClassBuilder &b, py::handle decorator, std::initializer_list<const char *> names) {
    py::dict ns = b.ns();
    // Each name must already be in the namespace; a missing one raises KeyError, and the names
    // before it stay decorated.
    for (const char *n : names) ns[n] = decorator(ns[n]);
}

py::object new_or_extended(Call &c, py::handle base, const char *ext_module, const char *ext_name,
                           const char *kind, const std::function<py::object()> &category) {
    py::handle cls = c["cls"];
    py::object target = py::reinterpret_borrow<py::object>(cls);
    py::tuple args = c.args();
    py::dict kwargs = c.kwargs();
    // Only a direct call on the base is redirected to the extension class. A subclass always
    // builds itself.
    if (cls.is(base)) {
        try {
            py::object mod = py::module_::import("importlib").attr("import_module")(ext_module);
            target = mod.attr(ext_name);
        } catch (py::error_already_set &e) {
            // A module that cannot be imported and one that lacks the name both count as an absent
            // extension. Other errors propagate, and so does the warning when filters turn it into
            // an exception.
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
            warn(category(), concat_str({"Community-based Pelorin version not available; Extended ", kind,
                                         " functionality will not be available: ", e.value()}));
            target = py::reinterpret_borrow<py::object>(cls);
        }
    }
    // The redirected class runs its own __new__, with itself put in front as the cls argument.
    if (!target.is(cls)) return call(target.attr("__new__"), prepend(target, args), kwargs);
    py::object next_new = super(base, cls).attr("__new__");
    py::handle object_type(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    // object.__new__ may reject extra arguments, so they are dropped when it is next in the MRO.
    // Any other __new__ receives all of them.
    if (next_new.is(object_type.attr("__new__"))) return next_new(target);
    return call(next_new, prepend(target, args), kwargs);
}

py::object search_iterable(Call &c, const char *own, bool dict_values) {
    py::object iterable = py::reinterpret_borrow<py::object>(c["iterable"]);
    // None means the caller gave no iterable, so the object's own collection is searched.
    if (iterable.is_none()) iterable = c.self().attr(own);
    if (dict_values && PyDict_Check(iterable.ptr())) {
        // Each object once, in the mapping's order: a search's result order (and so the order in
        // which callers act on devices) is the same from run to run.
        py::object seen = steal(PySet_New(nullptr));
        py::list values;
        for (py::handle v : iterable.attr("values")()) {
            // The set decides membership, so values must be hashable, and equal values count as
            // one. {a: X, b: Y, c: X} gives [X, Y].
            int had = PySet_Contains(seen.ptr(), v.ptr());
            if (had < 0 || (!had && PySet_Add(seen.ptr(), v.ptr()) < 0)) throw py::error_already_set();
            if (!had) values.append(v);
        }
        return values;
    }
    return iterable;
}

py::object find_objects(Call &c, py::handle iterable, bool with_state, py::handle cls) {
    py::dict kw;
    kw["iterable"] = iterable;
    kw["count"] = c["count"];
    kw["cls"] = cls ? cls : c["cls"];
    if (with_state) kw["obj_state"] = c["obj_state"];
    // Extra keywords are merged last, so one named like an entry above replaces it.
    for (auto item : c.kwargs()) kw[item.first] = item.second;
    return call(c.self().attr("_find_objects"), c.args(), kw);
}

py::object attach_feature(Call &c, py::handle kind, const char *hook) {
    py::handle self = c.self(), feature = c["feature"];
    if (assertions_enabled() && !is_instance(feature, kind)) raise(PyExc_AssertionError);
    // The feature is added before its hook runs, so the hook already finds it in the owner's
    // features.
    self.attr("features").attr("add")(feature);
    feature.attr(hook)(self);
    return py::reinterpret_borrow<py::object>(feature);
}

py::object detach_feature(Call &c, const char *hook) {
    py::handle self = c.self(), feature = c["feature"];
    // Removal comes first: if it raises, the hook is not called.
    self.attr("features").attr("remove")(feature);
    feature.attr(hook)(self);
    return py::reinterpret_borrow<py::object>(feature);
}

py::object find_features(Call &c) { return find_objects(c, search_iterable(c, "features", false), false); }

}  // namespace pelorin::native
