// pelorin.decorator: the managed-attribute descriptor and mixed methods.
//
// `managedattribute` is a real data descriptor type (tp_descr_get / tp_descr_set) so that reads and
// writes on instances cost no Python frame. Its state lives in C fields, visible and writable as the
// ordinary attributes `_managedattribute__get` ... `__name__`; `__doc__` lives in the instance
// dictionary (so that subclasses with a docstring of their own still show each descriptor's text).
// The methods are glue functions; `__get__`, `__set__` and `__delete__` are put straight into the
// class dictionary so that the C slots stay in place for the class itself.
#include "decorator.hpp"

namespace pelorin::decorator {

namespace {

// Set once by register_managedattribute. as_ma checks objects against it, and `_inherit` takes its
// fast path for objects of exactly this type.
pn::Holder ManagedAttributeType;
// The enum whose member values are constructor keywords. copy iterates it to find out whether the
// caller named a default source.
pn::Holder DefaultActionsCls;
// the class's own __get__, copy and __init__, so that a subclass that replaces one is noticed
pn::Holder GetEntry, CopyEntry, InitEntry;

}  // namespace

// Stands for an argument that was not passed, which differs from None: an accessor left at this
// value selects the default accessor, while None makes the operation refuse with AttributeError.
pn::Holder NotGiven;
// DefaultActions members.
pn::Holder FunctionReturnDefault, FunctionSetInit, MethodReturnDefault, MethodSetInit, ValueReturnDefault,
    ValueSetInit;
// The class-dictionary entries the descriptor operations compare against (fast-path checks).
pn::Holder DefaultGetterEntry, DefaultSetterEntry, DefaultDeleterEntry, TransformEntry;
// Holds the bare function behind `auto_ref`, not the staticmethod wrapper that goes into the class
// dictionary.
pn::Holder AutoRefFunction;
pn::Holder WeakrefModule;
// Bound to the module during its initialisation; mixedmethod_get takes `partial` from here.
pn::Globals G;

// --- glue-function bodies ------------------------------------------------------------------------

namespace {

// The glue functions can be called through the class with an arbitrary first argument, so the type
// is checked before the cast to the C struct. Subclass instances pass.
MA *as_ma(py::handle h) {
    if (!PyObject_TypeCheck(h.ptr(), (PyTypeObject *)ManagedAttributeType.ptr())) {
        pn::raise(PyExc_TypeError,
                  "descriptor requires a 'managedattribute' object but received '" + pn::type_name(h) + "'");
    }
    return (MA *)h.ptr();
}

// Compares with Python's `!=`, where an object never differs from itself. An exception raised by a
// custom comparison is passed on as a C++ exception.
bool ne(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_callable(py::handle a) { return PyCallable_Check(a.ptr()) != 0; }

// Works out and checks the settings in local variables and touches the object's fields in step 11
// only, so arguments refused before that leave an already initialised descriptor as it was.
py::object managedattribute_init(pn::Call &c) {
    MA *self = as_ma(c.self());
    py::handle ns = NotGiven.get();
    py::object fget = pn::borrow(c["fget"]);
    py::object fset = pn::borrow(c["fset"]);
    py::object fdel = pn::borrow(c["fdel"]);
    py::handle fdef = c["fdef"], fdef_method = c["fdef_method"], dflt = c["default"];
    py::handle finit = c["finit"], finit_method = c["finit_method"], init = c["init"];
    py::object name = pn::borrow(c["name"]);
    py::object attr = pn::borrow(c["attr"]);
    py::object type = pn::borrow(c["type"]);
    py::object gettype = pn::borrow(c["gettype"]);
    py::handle read_only = c["read_only"];
    py::object doc = pn::borrow(c["doc"]);

    // 1-2. Name and documentation from the getter.
    bool getter_doc = false;
    if (!fget.is(ns)) {
        // Raises AttributeError for a getter without `__name__`, such as a functools.partial or an
        // explicit None, unless `name` was passed as well.
        if (name.is_none()) name = pn::steal(PyObject_GetAttrString(fget.ptr(), "__name__"));
        if (doc.is_none()) {
            doc = pn::getattr_or(fget, "__doc__", py::none());
            // Remembers that the text came from the getter. copy then leaves it out, so that a
            // copy with another getter takes that getter's docstring.
            getter_doc = !doc.is_none();
        }
    }
    // 3. Read-only.
    if (pn::truthy(read_only)) {
        // An omitted setter and an explicit None both pass; a real setter contradicts read_only.
        if (ne(fset, py::none()) && ne(fset, ns))
            pn::raise(PyExc_TypeError, "read-only attributes cannot have a setter");
        if (ne(fdel, py::none()) && ne(fdel, ns))
            pn::raise(PyExc_TypeError, "read-only attributes cannot have a deleter");
        if (!type.is_none()) pn::raise(PyExc_TypeError, "read-only attributes cannot have a type");
        // None, unlike not_specified, makes run_accessor refuse writes and deletes. This is the
        // lasting record of read_only, which has no field of its own.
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
    // Counts by identity with not_specified, so an explicit None is a given source: fdef=None
    // together with default=3 makes 2 and is refused.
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
        def = pn::borrow(src);
        // A source of None leaves def and action both None, the same state as no source at all.
        // copy depends on this when it passes fdef=None for a descriptor without a default.
        action = pn::truthy(src) ? act.obj() : pn::borrow(src);
    };
    if (!fdef.is(ns))
        callable_source(fdef, "fdef argument not callable", FunctionReturnDefault);
    else if (!fdef_method.is(ns))
        callable_source(fdef_method, "fdef_method argument not callable", MethodReturnDefault);
    else if (!dflt.is(ns)) {
        // No callable check here, since the value is handed out as it is. default=None is a real
        // default: the action is set, so an unset attribute reads as None instead of raising.
        def = pn::borrow(dflt);
        action = ValueReturnDefault.obj();
    } else if (!finit.is(ns))
        callable_source(finit, "finit argument not callable", FunctionSetInit);
    else if (!finit_method.is(ns))
        callable_source(finit_method, "finit_method argument not callable", MethodSetInit);
    else if (!init.is(ns)) {
        def = pn::borrow(init);
        action = ValueSetInit.obj();
    }
    // 7. Name.
    if (name.is_none()) pn::raise(PyExc_TypeError, "name argument missing");
    // An exact type check: instances of str subclasses are refused too.
    if (Py_TYPE(name.ptr()) != &PyUnicode_Type) pn::raise(PyExc_TypeError, "name argument not a str");
    // A storage name equal to the name would make every access reach this descriptor again.
    if (PyUnicode_Check(attr.ptr()) && pn::truthy(attr)) {
        int same = PyUnicode_Compare(attr.ptr(), name.ptr());
        // PyUnicode_Compare returns -1 both for "sorts before" and for failure, so the error
        // indicator has to decide. An empty `attr` skips this block because storage_name then
        // falls back to "_" + name.
        if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (same == 0) pn::raise(PyExc_TypeError, "attr argument cannot be the attribute name itself");
    }
    // 8. Documentation.
    if (!doc.is_none() && Py_TYPE(doc.ptr()) != &PyUnicode_Type)
        pn::raise(PyExc_TypeError, "doc argument not a str");
    // 9-10. Transformations.
    auto transforms = [&](py::object t, const char *msg) -> py::object {
        // Brings a declaration into the form transform_core walks without an iterator, an exact
        // tuple. type=int becomes (int,), (None, int) stays as it is, and None stays None, meaning
        // no transformation. A list is wrapped like a single item and then refused, because a list
        // is not callable.
        if (t.is_none()) return t;
        if (Py_TYPE(t.ptr()) != &PyTuple_Type) t = py::make_tuple(t);
        for (py::handle item : pn::borrow<py::tuple>(t)) {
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
    // Written even when doc is None: the entry in the instance dictionary hides the docstring of
    // the class, which a read of `__doc__` would otherwise find. The generic setter also bypasses
    // a `__setattr__` defined by a subclass.
    if (PyObject_GenericSetAttr((PyObject *)self, PN_STR("__doc__").ptr(), doc.ptr()) < 0)
        throw py::error_already_set();
    put(self->type, type);
    put(self->gettype, gettype);
    Py_CLEAR(self->storage);  // worked out again on first use
    // 12. Next initialiser.
    pn::super(ManagedAttributeType.get(), c.self()).attr("__init__")();
    return py::none();
}

// The explicit `__get__` call. It follows the same rule as the C slot, where access without an
// instance gives the descriptor itself, and then shares get_core with it.
py::object managedattribute_get(pn::Call &c) {
    MA *self = as_ma(c.self());
    py::handle inst = c["inst"];
    if (inst.is_none()) return pn::borrow(c.self());
    return pn::steal(get_core(self, inst.ptr()));
}

// Shares set_core with the C slot, so the accessor choice and the refusal of read-only attributes
// are the same for an explicit call and an assignment.
py::object managedattribute_set(pn::Call &c) {
    return pn::steal(set_core(as_ma(c.self()), c["inst"].ptr(), c["value"].ptr()));
}
py::object managedattribute_delete(pn::Call &c) {
    return pn::steal(del_core(as_ma(c.self()), c["inst"].ptr()));
}
// Lets a subclass that overrides `_default_getter` call up to the built-in behaviour. While
// nothing overrides it, run_accessor goes to default_get directly and this glue is not entered.
py::object managedattribute_default_getter(pn::Call &c) {
    return pn::steal(default_get(as_ma(c.self()), c["inst"].ptr()));
}
py::object managedattribute_default_setter(pn::Call &c) {
    return pn::steal(default_set(as_ma(c.self()), c["inst"].ptr(), c["value"].ptr()));
}
py::object managedattribute_default_deleter(pn::Call &c) {
    return pn::steal(default_del(as_ma(c.self()), c["inst"].ptr()));
}
py::object managedattribute_transform(pn::Call &c) {
    return pn::steal(transform_core(c["value"].ptr(), c["transforms"].ptr()));
}

// Returns an owned reference, so the value stays alive if Python code run by the caller rewrites
// the field. An unset field raises AttributeError.
py::object field(MA *self, int f) { return pn::steal(Py_XNewRef(field_or_raise(self, f))); }

// Turns the fields back into constructor keywords, lays `kwargs` over them and calls the class
// again, so a copy goes through the same checks as a new declaration. A subclass whose `__init__`
// does not accept these keywords has to override copy.
py::object managedattribute_copy(pn::Call &c) {
    MA *self = as_ma(c.self());
    py::dict kwargs = c.kwargs();
    py::dict m;
    m["fget"] = field(self, F_GET);
    m["fset"] = field(self, F_SET);
    m["fdel"] = field(self, F_DEL);
    static const char *const sources[] = {"fdef", "fdef_method", "default", "finit", "finit_method", "init"};
    // Starts with no source given; at most one is filled in below, because the constructor refuses
    // two.
    for (const char *s : sources) m[s] = NotGiven.obj();
    m["name"] = field(self, F_NAME);
    m["attr"] = field(self, F_ATTR);
    // A docstring taken from the getter is passed as None, so the constructor derives it again
    // from whichever getter the copy ends up with.
    m["doc"] =
        pn::truthy(field(self, F_GETTER_DOC)) ? py::none() : pn::getattr_or(c.self(), "__doc__", py::none());
    m["type"] = field(self, F_TYPE);
    m["gettype"] = field(self, F_GETTYPE);
    bool names_source = false;
    for (py::handle member : DefaultActionsCls.obj()) {
        // Any source named by the caller replaces the present one. For a descriptor with
        // default=1000, copy(init=0) must not carry the 1000 along, or the constructor would count
        // two sources and raise TypeError.
        if (pn::contains(kwargs, member.attr("value"))) {
            names_source = true;
            break;
        }
    }
    if (!names_source) {
        // The action's value is the keyword that produced it: for default=1000 it is "default", so
        // m["default"] becomes 1000.
        py::object act = field(self, F_DEF_ACTION);
        if (pn::truthy(act))
            m[act.attr("value")] = field(self, F_DEF);
        else
            m["fdef"] = py::none();
    }
    // Applied last so that the caller's settings win. They are still checked against the carried
    // ones: copy(read_only=True) raises TypeError if this descriptor has a setter, a deleter or a
    // `type`.
    for (auto item : kwargs) m[item.first] = item.second;
    // Calls the object's own class, so a copy of a subclass instance is again of that subclass.
    return pn::steal(PyObject_Call((PyObject *)Py_TYPE(c.self().ptr()), py::tuple().ptr(), m.ptr()));
}

// Goes through the attribute, so copy.copy() follows a subclass that overrides `copy`.
py::object managedattribute_dunder_copy(pn::Call &c) { return c.self().attr("copy")(); }

// Common body of the decorator-style methods. `param` is the name in the method's signature and
// `keyword` the constructor argument it feeds; they differ for defaulter, which takes `fdef` but
// passes it as `fdef_method`. The descriptor itself is left unchanged, and the result has to be
// bound to a name.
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

// Read by the abc machinery when a class is created: a descriptor with an abstract accessor or
// default function keeps its class abstract.
py::object managedattribute_isabstractmethod(pn::Call &c) {
    MA *self = as_ma(c.self());
    for (int f : {F_GET, F_SET, F_DEL}) {
        py::object acc = field(self, f);
        if (ne(acc, py::none()) && ne(acc, NotGiven.get())) {
            if (abstract_flag(acc)) return py::bool_(true);
        }
    }
    py::object def = field(self, F_DEF);
    if (def.is_none()) return py::bool_(false);
    py::object act = field(self, F_DEF_ACTION);
    bool fn_action = false;
    // The default is examined for the four actions that call it. Under value_return_default and
    // value_set_init it is plain data, and an `__isabstractmethod__` on it has no meaning here.
    for (pn::Holder *h : {&FunctionReturnDefault, &FunctionSetInit, &MethodReturnDefault, &MethodSetInit}) {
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
    // Repeats the constructor's step 2: with no text of its own to carry, the copy takes the
    // getter's docstring and records where it came from.
    if (!getter.is(NotGiven.get()) && doc.is_none()) {
        doc = pn::getattr_or(getter, "__doc__", py::none());
        new_getter_doc = !doc.is_none();
    }
    PyTypeObject *tp = (PyTypeObject *)ManagedAttributeType.ptr();
    // Allocates without running `__init__`. The memory starts zeroed, so the object can be
    // released at any point below even if some fields are still NULL.
    py::object obj = pn::steal(tp->tp_alloc(tp, 0));
    MA *n = (MA *)obj.ptr();
    // These values passed the constructor's checks or were written as fields; they are shared with
    // the original, not duplicated.
    for (int f : {F_GET, F_SET, F_DEL, F_NAME, F_ATTR, F_TYPE, F_GETTYPE})
        *field_ptr(n, f) = Py_XNewRef(*field_ptr(self, f));
    // There was no value to inherit, so the copy has no default at all. The slow path ends in the
    // same state, since default=not_specified counts as naming a source and suppresses the carried
    // one.
    if (value.is(NotGiven.get())) {
        n->def = Py_NewRef(Py_None);
        n->def_action = Py_NewRef(Py_None);
    } else {
        n->def = Py_NewRef(value.ptr());
        n->def_action = Py_NewRef(ValueReturnDefault.ptr());
    }
    n->getter_doc = Py_NewRef(new_getter_doc ? Py_True : Py_False);
    if (PyObject_GenericSetAttr(obj.ptr(), PN_STR("__doc__").ptr(), doc.ptr()) < 0)
        throw py::error_already_set();
    // Name and attr are the same as in the original, so its storage name, if already worked out,
    // holds for the copy too.
    n->storage = Py_XNewRef(self->storage);
    return obj;
}

// Reads the attribute on `inst` and returns a copy with that value as its default. If `inst` holds
// 100 where the descriptor says default=1000, the copy has default=100. The read is a real one: a
// finit, finit_method or init source stores its value on `inst` on the way.
py::object managedattribute_inherit(pn::Call &c) {
    MA *self = as_ma(c.self());
    py::object getter = field(self, F_GET);
    // An unreadable attribute has no value to take over, so the descriptor itself is returned
    // instead of a copy.
    if (getter.is_none()) return pn::borrow(c.self());
    PyObject *op = c.self().ptr();
    // The shortcut is valid while the class is exactly this one and `__get__`, `copy` and
    // `__init__` are the entries recorded at registration; anything else has to go through the
    // attributes below.
    if (Py_TYPE(op) == (PyTypeObject *)ManagedAttributeType.ptr() &&
        pn::is_own_method(op, PN_STR("__get__").ptr(), GetEntry.ptr()) &&
        pn::is_own_method(op, PN_STR("copy").ptr(), CopyEntry.ptr()) &&
        pn::type_lookup(Py_TYPE(op), PN_STR("__init__").ptr()) == InitEntry.ptr()) {
        PyObject *v = get_core(self, c["inst"].ptr());
        py::object value;
        if (v) {
            value = pn::own(v);
        } else {
            // AttributeError means the attribute has no value at present; other exceptions are
            // real failures and leave the method.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            value = NotGiven.obj();
        }
        return fast_copy_with_default(self, value);
    }
    py::object value;
    try {
        // Slow path: the read and the copy both go through attributes, so replacements in a
        // subclass take effect.
        value = c.self().attr("__get__")(c["inst"]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        value = NotGiven.obj();
    }
    py::dict kw;
    kw["default"] = value;
    return c.self().attr("copy")(**kw);
}

// Pickling and deep copies: a new object of the same class (made without its initialiser, as for
// any instance) that gets the instance dictionary (with `__doc__`) and, through its attribute
// writes, the fields.
py::object managedattribute_reduce(pn::Call &c) {
    MA *self = as_ma(c.self());
    py::object dict = py::none();
    // An empty or missing dictionary is passed on as None. Otherwise a copy is handed out, so that
    // a consumer cannot change this object's own dictionary.
    if (self->dict && PyDict_GET_SIZE(self->dict) > 0)
        dict = pn::own(PyDict_Copy(self->dict));
    if (!dict) throw py::error_already_set();
    py::dict fields;
    // Unset fields are left out and stay unset in the new object. The storage name is not part of
    // the state, as it can be worked out again from the name and attr.
    for (int f = 0; f < F_COUNT; ++f) {
        PyObject *v = *field_ptr(self, f);
        if (v) fields[FIELD_NAMES[f]] = py::handle(v);
    }
    py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    // A state of the form (dict, fields) is the one pickle and copy understand: the first part
    // updates the instance dictionary, the second is written attribute by attribute and so reaches
    // field_set.
    return py::make_tuple(newobj, py::make_tuple(py::type::of(c.self())), py::make_tuple(dict, fields));
}

// --- mixedmethod ---------------------------------------------------------------------------------

py::object mixedmethod_init(pn::Call &c) {
    py::handle self = c.self(), func = c["func"];
    self.attr("func") = func;
    self.attr("__doc__") = pn::getattr_or(func, "__doc__", py::none());
    // Taken over once, when the method is decorated; a later change of the flag on the function is
    // not seen here.
    self.attr("__isabstractmethod__") = py::bool_(abstract_flag(func));
    return py::none();
}

// Binds by building partial(func, inst, cls). For a method m of class C, obj.m(1) calls func(obj,
// C, 1) and C.m(1) calls func(None, C, 1).
py::object mixedmethod_get(pn::Call &c) {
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
    // Writes past the type's own attribute assignment, which for names like `__get__` would
    // replace the C slot with a generic one that calls the Python-level method. The method cache
    // does not notice such a write, hence PyType_Modified.
    PyObject *d = ((PyTypeObject *)type.ptr())->tp_dict;
    if (PyDict_SetItemString(d, name, value.ptr()) < 0) throw py::error_already_set();
    PyType_Modified((PyTypeObject *)type.ptr());
}

// Builds the class in an order its parts depend on: the type and its constants first, because the
// signature of `__init__` names managedattribute.not_specified, then the methods, and last the
// ordering of the class dictionary.
void register_managedattribute(py::module_ m) {
    py::object tp = pn::steal(PyType_FromModuleAndSpec(m.ptr(), &managedattribute_spec, nullptr));
    // Messages name the class as a class statement's would: 'managedattribute'.
    ((PyTypeObject *)tp.ptr())->tp_name = "managedattribute";
    ManagedAttributeType.set(tp);
    m.attr("managedattribute") = tp;

    py::object Enum = m.attr("Enum");
    auto make_enum = [&](const char *name, py::list members, const char *doc) {
        py::dict kw;
        kw["module"] = MOD;
        // Pickle finds an enum class by module and qualified name, so the nested path has to be
        // spelled out for the functional Enum call. Unpickled members are then the same objects,
        // which default_get needs, as it compares actions by identity.
        kw["qualname"] = std::string("managedattribute.") + name;
        py::object e = Enum(name, members, **kw);
        e.attr("__doc__") = doc;
        return e;
    };
    py::list cm;
    cm.append(py::make_tuple("not_specified", 1));
    py::object Constants = make_enum("Constants", cm, "Constants of managedattribute.");
    tp.attr("Constants") = Constants;
    // Makes each constant reachable from the class directly, as managedattribute.not_specified.
    for (py::handle member : Constants) tp.attr(member.attr("name")) = member;
    NotGiven.set(Constants.attr("not_specified"));

    py::list am;
    // The values have to match the constructor's parameter names, because copy uses them as
    // keyword names.
    for (auto [n, v] :
         {std::pair{"function_return_default", "fdef"}, std::pair{"function_set_init", "finit"},
          std::pair{"method_return_default", "fdef_method"}, std::pair{"method_set_init", "finit_method"},
          std::pair{"value_return_default", "default"}, std::pair{"value_set_init", "init"}}) {
        am.append(py::make_tuple(n, v));
    }
    py::object Actions =
        make_enum("DefaultActions", am, "How the default source is used when a read finds no value.");
    tp.attr("DefaultActions") = Actions;
    DefaultActionsCls.set(Actions);
    FunctionReturnDefault.set(Actions.attr("function_return_default"));
    FunctionSetInit.set(Actions.attr("function_set_init"));
    MethodReturnDefault.set(Actions.attr("method_return_default"));
    MethodSetInit.set(Actions.attr("method_set_init"));
    ValueReturnDefault.set(Actions.attr("value_return_default"));
    ValueSetInit.set(Actions.attr("value_set_init"));

    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    py::object property = py::module_::import("builtins").attr("property");
    auto fn = [&](const char *name, const char *sig, pn::Body body, const char *doc = nullptr) {
        pn::FunctionOptions o;
        std::string qn = std::string("managedattribute.") + name;
        o.qualname = qn.c_str();
        o.doc = doc;
        return pn::make_function(m, name, sig, std::move(body), o);
    };
    // Returns both the plain function and its staticmethod wrapper, since later steps need one or
    // the other for their holders.
    auto def_static = [&](const char *name, const char *sig, pn::Body body, const char *doc = nullptr) {
        py::object f = fn(name, sig, std::move(body), doc);
        py::object sm = staticmethod(f);
        tp.attr(name) = sm;
        return std::pair{f, sm};
    };
    def_static("test_is", "(other)", managedattribute_test_is,
               "Transformation that admits only `other` itself.");
    def_static("test_isinstance", "(classinfo)", managedattribute_test_isinstance,
               "Transformation that admits instances of `classinfo`.");
    def_static("test_istype", "(classinfo)", managedattribute_test_istype,
               "Transformation that admits values whose exact type is `classinfo` (or one of them).");
    def_static("test_issubclass", "(classinfo)", managedattribute_test_issubclass,
               "Transformation that admits classes derived from `classinfo`.");
    def_static("test_in", "(container)", managedattribute_test_in,
               "Transformation that admits members of `container`.");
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
    def_static("test_auto_ref", "(transforms)", managedattribute_test_auto_ref,
               "Transformation that transforms the value, then keeps a weak reference to it when it can.");
    auto ar = def_static("auto_ref", "(value)", managedattribute_auto_ref,
                         "A weak reference to `value`, or `value` itself.");
    AutoRefFunction.set(ar.first);
    def_static("auto_unref", "(value)", managedattribute_auto_unref,
               "The object a weak reference refers to, or `value` itself.");
    auto tr = def_static("_transform", "(value, transforms)", managedattribute_transform,
                         "Run `value` through the alternatives `transforms`; the first that accepts wins.");
    // The wrapper is recorded, not the function, because the wrapper is what the class dictionary
    // contains and what an override check has to meet.
    TransformEntry.set(tr.second);

    py::object dg = fn("_default_getter", "(self, inst)", managedattribute_default_getter);
    tp.attr("_default_getter") = dg;
    DefaultGetterEntry.set(dg);
    py::object ds = fn("_default_setter", "(self, inst, value)", managedattribute_default_setter);
    tp.attr("_default_setter") = ds;
    DefaultSetterEntry.set(ds);
    py::object dd = fn("_default_deleter", "(self, inst)", managedattribute_default_deleter);
    tp.attr("_default_deleter") = dd;
    DefaultDeleterEntry.set(dd);

    py::object init_fn =
        fn("__init__",
           "(self, fget=managedattribute.not_specified, fset=managedattribute.not_specified, "
           "fdel=managedattribute.not_specified, fdef=managedattribute.not_specified, "
           "fdef_method=managedattribute.not_specified, default=managedattribute.not_specified, "
           "finit=managedattribute.not_specified, finit_method=managedattribute.not_specified, "
           "init=managedattribute.not_specified, name=None, attr=None, type=None, gettype=None, "
           "read_only=False, doc=None)",
           managedattribute_init, "Declare a managed attribute (see the class documentation).");
    // Ordinary attribute assignment on purpose: the type's own setattr then installs the
    // initialiser slot, which the type spec does not provide.
    tp.attr("__init__") = init_fn;
    InitEntry.set(init_fn);
    py::object copy_fn =
        fn("copy", "(self, **kwargs)", managedattribute_copy,
           "A new descriptor of the same class with these settings, overridden by `kwargs`.");
    tp.attr("copy") = copy_fn;
    CopyEntry.set(copy_fn);
    tp.attr("__copy__") = fn("__copy__", "(self)", managedattribute_dunder_copy);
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
    // The parameter is called `fdef` but is passed on as `fdef_method`, so the decorated function
    // receives the instance.
    tp.attr("defaulter") = fn(
        "defaulter", "(self, fdef)",
        [](pn::Call &c) { return accessor(c, "fdef", "fdef_method", "defaulter argument not callable"); },
        "A copy whose default is this method's result (not stored).");
    tp.attr("initter") = fn(
        "initter", "(self, finit)",
        [](pn::Call &c) { return accessor(c, "finit", "finit_method", "initter argument not callable"); },
        "A copy whose initial value is this method's result (stored on the first read).");
    // The descriptor operations go straight into the class dictionary: the C slots stay in place.
    py::object get_fn = fn("__get__", "(self, inst, cls=None)", managedattribute_get);
    set_in_dict(tp, "__get__", get_fn);
    GetEntry.set(get_fn);
    set_in_dict(tp, "__set__", fn("__set__", "(self, inst, value)", managedattribute_set));
    set_in_dict(tp, "__delete__", fn("__delete__", "(self, inst)", managedattribute_delete));
    // Wrapped in a property because the flag is read as an attribute; a bare method would be a
    // true value for every descriptor.
    tp.attr("__isabstractmethod__") =
        property(fn("__isabstractmethod__", "(self)", managedattribute_isabstractmethod));
    tp.attr("_inherit") = fn("_inherit", "(self, inst)", managedattribute_inherit,
                             "A copy whose default is the current value on `inst`.");
    tp.attr("__reduce__") = fn("__reduce__", "(self)", managedattribute_reduce);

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
    // The entries are moved out and put back in the wanted order, which works because dictionaries
    // keep insertion order. The objects stay the same, so the recorded entries and the C slots
    // remain valid.
    py::dict rest = pn::own<py::dict>(PyDict_Copy(d));
    PyDict_Clear(d);
    for (const char *name : order) {
        PyObject *v = PyDict_GetItemString(rest.ptr(), name);
        if (!v) continue;
        // Inserted before it is removed from `rest`, since `v` is borrowed and `rest` may hold the
        // last reference to it.
        if (PyDict_SetItemString(d, name, v) < 0) throw py::error_already_set();
        if (PyDict_DelItemString(rest.ptr(), name) < 0) throw py::error_already_set();
    }
    // Whatever the list does not name, such as the `_managedattribute__get` field descriptors,
    // follows at the end.
    if (PyDict_Update(d, rest.ptr()) < 0) throw py::error_already_set();
    PyType_Modified((PyTypeObject *)tp.ptr());
}

// The class defines `__get__` but no `__set__`, so an instance attribute of the same name takes
// precedence over the method.
void register_mixedmethod(py::module_ m) {
    pn::ClassBuilder b(m, "mixedmethod");
    b.doc("Method decorator: the method receives the instance (None through the class) and the class.");
    b.def("__init__", "(self, func)", mixedmethod_init);
    b.def("__get__", "(self, inst, cls)", mixedmethod_get);
    b.finish();
}

}  // namespace

}  // namespace pelorin::decorator

PN_MODULE(decorator, m) {
    using namespace pelorin::decorator;
    m.attr("__all__") = py::make_tuple("mixedmethod", "managedattribute");
    // Has to be set before register_managedattribute, which reads Enum back from the module to
    // build its constants.
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    py::object weakref = py::module_::import("weakref");
    m.attr("weakref") = weakref;
    WeakrefModule.set(weakref);
    py::object partial = py::module_::import("functools").attr("partial");
    m.attr("partial") = partial;
    G.bind(m);
    register_mixedmethod(m);
    register_managedattribute(m);
}
