// pelorin.conf.base.attributes: inheritance of attributes from a parent object, sub-attribute
// objects and dictionaries (units: see attributes.hpp).
#include "attributes.hpp"

namespace pelorin::conf::base::attributes {

// Builds classes whose objects take what they lack from a parent, and dictionaries that create
// such objects on first access. Reading `d[key]` sanitizes the key and looks in the stored data;
// on a miss, `__missing__` checks the key, makes an item bound to the dictionary's parent, stores
// it and returns it. A small garbage-collected iterator type serves as the module's generator. The
// holders below keep Python objects that the C++ code needs directly; module initialization fills
// several of them, and its order matters because later classes take earlier ones as bases.
pn::Globals G;
pn::Logger logger("pelorin.conf.base.attributes");

pn::Holder AttributesInheriterCls;
pn::Holder PytypeLookupFn, GetattributeInheritFn, InheritManagedAttributeFn, GetattributeWrapper;
pn::Holder InspectIsmethodFn, ObjectGetattribute, ObjectSetattr, ObjectDelattr;

namespace {

pn::Holder KeyedSubAttributesCls, DeviceSubAttributesCls, InterfaceSubAttributesCls, SanitizedDictCls,
    SubAttributesDictCls;
pn::Holder SanitizedDictMarker;

}  // namespace

namespace {

// ------------------------------------------------------------------------------------------------
// A lazy iterator whose steps are a C++ closure: the generator operations of this module.
// The closure's state holds Python objects (the helper, its source object, the container walked),
// so the iterator takes part in the cyclic garbage collection: `visit` reports every object the
// state holds, and clearing drops the state.
struct Lazy {
    // Raw owning pointers, because PyObject_GC_New allocates memory without running C++
    // constructors. make_lazy creates both functions and lazy_release deletes them; null means
    // that they are already released.
    PyObject_HEAD std::function<PyObject *()> *next;
    std::function<int(visitproc, void *)> *visit;
    // Set at the end of the walk, after an error, or by close(); it is not cleared again, so a
    // finished iterator stays finished.
    bool done;
    // True while a step executes. It refuses re-entry from Python code that the step calls, and
    // keeps the closure from being deleted under its own feet.
    bool running;
};

pn::Holder LazyIteratorType;

// Drop the steps and what they hold (not while a step runs: the running step owns them).
void lazy_release(Lazy *self) {
    if (self->running) return;
    // The fields are set to null before the deletes because dropping the closures can release
    // Python objects, whose finalizers may come back to this iterator. They then find nothing left
    // to run or free.
    std::function<PyObject *()> *next = self->next;
    std::function<int(visitproc, void *)> *visit = self->visit;
    self->next = nullptr;
    self->visit = nullptr;
    delete next;
    delete visit;
}

int lazy_traverse(PyObject *op, visitproc visit, void *arg) {
    Lazy *self = (Lazy *)op;
    // Instances of a heap type own a reference to their type, so the collector must be told about
    // it.
    Py_VISIT(Py_TYPE(op));
    // References left unreported during a step look to the collector as if they were held from
    // outside, which keeps the objects alive until the step is over.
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
    // Untracking comes first, so that a collection triggered while the state is released cannot
    // traverse a half-destroyed object.
    PyObject_GC_UnTrack(op);
    // Cleared so that lazy_release cannot return early and leak the closures.
    self->running = false;
    lazy_release(self);
    tp->tp_free(op);
    // The type is released last, and through the saved pointer, because `op` is no longer valid
    // after tp_free.
    Py_DECREF(tp);
}

PyObject *lazy_iternext(PyObject *op) {
    Lazy *self = (Lazy *)op;
    // Returning null with no exception set is how tp_iternext signals the end of the iteration.
    if (self->done || !self->next) return nullptr;
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // The step may run Python code that drops the last outside reference to this iterator; the
    // extra one keeps `self` valid until the flags are updated.
    Py_INCREF(op);
    self->running = true;
    PyObject *r = pn::slot_call([self] { return (*self->next)(); });
    self->running = false;
    if (!r) {
        // Null means either the end or an error, and both finish the iterator, just as a Python
        // generator is finished once it has raised.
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
    // Closing twice, or after the end, is harmless: the flag is already set and lazy_release
    // deletes null pointers.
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

}  // namespace

// Report each of `objs` (null entries skipped) to a cyclic-GC visit.
int visit_objects(visitproc visit, void *arg, std::initializer_list<PyObject *> objs) {
    // Py_VISIT returns from this function as soon as the visitor gives a nonzero result, so a
    // caller has to pass the returned value on.
    for (PyObject *o : objs) Py_VISIT(o);
    return 0;
}

namespace {

PyType_Spec lazy_type_def = {
    "pelorin.conf.base.attributes.generator", sizeof(Lazy), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,  lazy_slots,
};

}  // namespace

// `next` returns a new reference, or null at the end or on error. `visit` must report the Python
// objects that the closures' shared state owns, since a cycle through an unreported one could not
// be collected.
py::object make_lazy(std::function<PyObject *()> next, std::function<int(visitproc, void *)> visit) {
    PyTypeObject *tp = (PyTypeObject *)LazyIteratorType.ptr();
    Lazy *self = PyObject_GC_New(Lazy, tp);
    if (!self) throw py::error_already_set();
    self->next = new std::function<PyObject *()>(std::move(next));
    self->visit = new std::function<int(visitproc, void *)>(std::move(visit));
    self->done = false;
    self->running = false;
    // Tracking comes after the fields are filled, because from this point the collector may call
    // lazy_traverse on the object.
    PyObject_GC_Track((PyObject *)self);
    return pn::own((PyObject *)self);
}

// ------------------------------------------------------------------------------------------------
// Sub-attribute objects

namespace {

// Turns a KeyError from `body` into AttributeError, since `hasattr` and `getattr` with a default
// accept only that type as "absent". The message reads like Python's own, for example
// "'DeviceSubAttributes' object has no attribute 'device'", and the KeyError stays as context.
// Other errors pass unchanged.
py::object device_lookup(py::handle self, const char *what, std::function<py::object()> body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        pn::raise_with_context(PyExc_AttributeError,
                               pn::concat_str({py::repr(py::str(py::type::of(self).attr("__name__"))),
                                               " object has no attribute ", py::repr(py::str(what))}),
                               e.value());
    }
}

py::object DeviceSubAttributes_device(pn::Call &c) {
    py::handle self = c.self();
    return device_lookup(self, "device", [&]() {
        py::object tb = self.attr("testbed");
        return py::object(tb.attr("devices")[self.attr("device_name")]);
    });
}

py::object InterfaceSubAttributes_interface(pn::Call &c) {
    py::handle self = c.self();
    return device_lookup(self, "interface", [&]() {
        // This class defines no `device` of its own, so the value is inherited. It is read inside
        // the body, so a KeyError raised on the way is converted as well.
        py::object dev = self.attr("device");
        return py::object(dev.attr("interfaces")[self.attr("interface_name")]);
    });
}

py::object DeviceSubAttributes_interfaces(pn::Call &c) {
    py::object self = pn::borrow(c.self());
    struct State {
        py::object self, device, it;
        bool started = false;
    };
    // Both closures share this state, so what `visit` reports is what the step function currently
    // holds. `device` and `it` are null until the first step, and visit_objects skips null
    // entries.
    auto st = std::make_shared<State>();
    st->self = self;
    auto visit = [st](visitproc v, void *a) {
        return visit_objects(v, a, {st->self.ptr(), st->device.ptr(), st->it.ptr()});
    };
    return make_lazy(
        [st]() -> PyObject * {
            if (!st->started) {
                // The device and the parent's interfaces are read at the first step, not when the
                // property is read, so an error in either shows up when iteration begins.
                st->started = true;
                st->device = st->self.attr("device");
                st->it = pn::steal(PyObject_GetIter(st->self.attr("parent").attr("interfaces").ptr()));
            }
            PyObject *item;
            // PyIter_Next returns an owned item. A match passes that reference to the caller and
            // any other item is released here. Null covers both the end and an error; in the
            // second case the exception is already set and goes on from the return below.
            while ((item = PyIter_Next(st->it.ptr()))) {
                PyObject *dev = PyObject_GetAttrString(item, "device");
                if (!dev) {
                    Py_DECREF(item);
                    return nullptr;
                }
                // Devices are compared by identity, not equality: an equal but distinct device
                // object does not match.
                bool same = dev == st->device.ptr();
                Py_DECREF(dev);
                if (same) return item;
                Py_DECREF(item);
            }
            return nullptr;
        },
        visit);
}

py::object SubAttributes_testbed(pn::Call &c) { return c.self().attr("parent").attr("testbed"); }

py::object KeyedSubAttributes_init(pn::Call &c) {
    py::handle self = c.self();
    // The marker is the default, so anything else means that a subclass passed its key on instead
    // of storing it. The check catches this at construction, where the key would otherwise be lost
    // silently.
    if (!c["key"].is(G["_marker"])) {
        pn::raise(PyExc_TypeError, pn::concat_str({py::type::of(self).attr("__name__"),
                                                   ".__init__ must consume the \"key\" argument!"}));
    }
    py::dict kw;
    kw["parent"] = c["parent"];
    pn::super(KeyedSubAttributesCls.get(), self).attr("__init__")(**kw);
    return py::none();
}

py::object DeviceSubAttributes_os(pn::Call &c) { return c.self().attr("device").attr("os"); }

// The classes keyed by a name take text keys only.
py::object string_keys_only(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) pn::raise(PyExc_KeyError, "Only string keys allowed");
    return py::none();
}

py::object DeviceSubAttributes_assert_key_allowed(pn::Call &c) { return string_keys_only(c["key"]); }
py::object InterfaceSubAttributes_assert_key_allowed(pn::Call &c) { return string_keys_only(c["key"]); }

// The members a sub-attributes class keyed by a name shares: the read-only key attribute `key_name`
// (stored in `storage`), the class's check of a key (`assert_key_allowed`: string keys only), the
// constructor that stores the key, and the repr "<...`repr_middle`'key'>".
void named_key_class(pn::ClassBuilder &b, pn::Holder &cls, py::handle managedattribute, const char *key_name,
                     const char *storage, const char *key_doc, const char *repr_middle,
                     pn::Body assert_key_allowed) {
    py::dict kw;
    kw["name"] = key_name;
    kw["read_only"] = true;
    kw["doc"] = key_doc;
    b.attr(key_name, managedattribute(**kw));
    b.def_class("_assert_key_allowed", "(cls, key)", std::move(assert_key_allowed));
    // The holder is captured by reference because it is still empty here: the caller sets it after
    // finish(), and it is read only when an object is constructed. The string pointers are kept as
    // they are, so callers must pass text that outlives the class, such as literals.
    b.def("__init__", "(self, parent, key)", [&cls, storage](pn::Call &c) -> py::object {
        py::handle self = c.self();
        // The key goes to the storage attribute, as the public one is read-only, and it goes there
        // before the base constructor runs, so that code called from there can already read it.
        // Its type is not checked here; the dictionary does that through `_assert_key_allowed`.
        if (PyObject_SetAttrString(self.ptr(), storage, c["key"].ptr()) < 0) throw py::error_already_set();
        py::dict kw;
        kw["parent"] = c["parent"];
        pn::super(cls.get(), self).attr("__init__")(**kw);
        return py::none();
    });
    b.def(
        "__repr__", "(self)",
        pn::guarded(" while getting the repr of an attributes object", [key_name, repr_middle](pn::Call &c) {
            return inheriter_repr(c.self(), pn::concat_str({repr_middle, py::repr(c.self().attr(key_name))}));
        }));
}

void register_subattributes(py::module_ m) {
    py::object ConfigurableBase = m.attr("ConfigurableBase");
    pn::ClassBuilder sa(m, "SubAttributes", py::make_tuple(AttributesInheriterCls.obj(), ConfigurableBase));
    sa.doc("A configurable subset of a feature: every attribute it does not set comes from its parent.");
    sa.def_property("testbed", SubAttributes_testbed, nullptr, nullptr, "The parent's testbed.");
    py::object SubAttributes = sa.finish();

    pn::ClassBuilder ks(m, "KeyedSubAttributes", py::make_tuple(SubAttributes));
    ks.doc(
        "Sub-attributes that know the key under which a SubAttributesDict holds them.\n\n"
        "Subclasses take `key` in their own constructor and do not pass it on.");
    ks.def("__init__", "(self, parent, key=_marker)", KeyedSubAttributes_init);
    py::object Keyed = ks.finish();
    // KeyedSubAttributes_init uses this holder to find the next constructor in line, so it must be
    // set before an object of the class or a subclass is made.
    KeyedSubAttributesCls.set(Keyed);
    py::object ma = m.attr("managedattribute");

    pn::ClassBuilder ds(m, "DeviceSubAttributes", py::make_tuple(Keyed));
    ds.doc("Sub-attributes keyed by device name (a device object given as key is stored by its name).");
    named_key_class(ds, DeviceSubAttributesCls, ma, "device_name", "_device_name",
                    "The device name (read-only key)", " for device ",
                    DeviceSubAttributes_assert_key_allowed);
    ds.def_property("device", DeviceSubAttributes_device, nullptr, nullptr,
                    "The device named `device_name` in the testbed.");
    ds.def_property("os", DeviceSubAttributes_os, nullptr, nullptr, "The device's operating system.");
    ds.def_property("interfaces", DeviceSubAttributes_interfaces, nullptr, nullptr,
                    "The parent's interfaces that belong to the device (a new generator at each read).");
    DeviceSubAttributesCls.set(ds.finish());

    pn::ClassBuilder is(m, "InterfaceSubAttributes", py::make_tuple(Keyed));
    is.doc("Sub-attributes keyed by interface name; the interface is found on the inherited `device`.");
    named_key_class(is, InterfaceSubAttributesCls, ma, "interface_name", "_interface_name",
                    "The interface name (read-only key)", " for interface ",
                    InterfaceSubAttributes_assert_key_allowed);
    is.def_property("interface", InterfaceSubAttributes_interface, nullptr, nullptr,
                    "The interface named `interface_name` on the inherited device.");
    InterfaceSubAttributesCls.set(is.finish());
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// SanitizedDict

namespace {

// The hook is looked up on the object by name at each call, so a subclass method or an instance
// attribute, as set by SubAttributesDict_init, takes effect.
py::object call_hook(py::handle self, const char *hook, py::handle arg) {
    return pn::steal(PyObject_CallMethodOneArg(self.ptr(), py::str(hook).ptr(), arg.ptr()));
}

py::object sd_super(py::handle self) { return pn::super(SanitizedDictCls.get(), self); }

py::object SanitizedDict_contains(pn::Call &c) {
    py::object k = call_hook(c.self(), "_sanitize_key", c["key"]);
    return sd_super(c.self()).attr("__contains__")(k);
}

py::object SanitizedDict_delitem(pn::Call &c) {
    py::object k = call_hook(c.self(), "_sanitize_key", c["key"]);
    return sd_super(c.self()).attr("__delitem__")(k);
}

py::object SanitizedDict_getitem(pn::Call &c) {
    py::object k = call_hook(c.self(), "_sanitize_key", c["key"]);
    return sd_super(c.self()).attr("__getitem__")(k);
}

py::object SanitizedDict_setitem(pn::Call &c) {
    py::handle self = c.self();
    // The key is settled before the item is looked at, and the checks see the sanitized forms. An
    // exception from any of the four hooks leaves the dictionary unchanged.
    py::object k = call_hook(self, "_sanitize_key", c["key"]);
    call_hook(self, "_assert_key_allowed", k);
    py::object item = call_hook(self, "_sanitize_item", c["item"]);
    call_hook(self, "_assert_item_allowed", item);
    return sd_super(self).attr("__setitem__")(k, item);
}

py::object SanitizedDict_sanitize_key(pn::Call &c) { return pn::borrow(c["key"]); }
py::object SanitizedDict_sanitize_item(pn::Call &c) { return pn::borrow(c["item"]); }
py::object SanitizedDict_assert_key_allowed(pn::Call &) { return py::none(); }
py::object SanitizedDict_assert_item_allowed(pn::Call &) { return py::none(); }

py::object SanitizedDict_pop(pn::Call &c) {
    py::handle self = c.self();
    py::object k = call_hook(self, "_sanitize_key", c["key"]);
    // Pops from the underlying dict, because the inherited pop reads `self[key]` first, which in a
    // dictionary with `__missing__` would create the very item to be removed.
    py::object data = self.attr("data");
    if (c["default"].is(SanitizedDictMarker.get())) return data.attr("pop")(k);
    return data.attr("pop")(k, c["default"]);
}

py::object SanitizedDict_setdefault(pn::Call &c) {
    py::handle self = c.self();
    py::object k = call_hook(self, "_sanitize_key", c["key"]);
    // The key, already sanitized, passes through `_sanitize_key` again in the test, the store and
    // the read. An override must therefore return a sanitized key unchanged. The final read
    // returns the item in its stored form.
    if (!pn::contains(self, k)) {
        if (PyObject_SetItem(self.ptr(), k.ptr(), c["default"].ptr()) < 0) throw py::error_already_set();
    }
    return pn::steal(PyObject_GetItem(self.ptr(), k.ptr()));
}

void register_sanitized_dict(py::module_ m) {
    pn::ClassBuilder b(m, "SanitizedDict", py::make_tuple(m.attr("UserDict")));
    b.doc(
        "Dictionary whose keys and items pass through overridable hooks.\n\n"
        "Every key operation runs `_sanitize_key` first; storing also runs `_assert_key_allowed`,\n"
        "`_sanitize_item` and `_assert_item_allowed` (KeyError / ValueError refuse).");
    // the hooks are Python code that may use this dictionary again
    static const char *const kSanitizedWhere = " while using a SanitizedDict";
    b.def("__contains__", "(self, key)", pn::guarded(kSanitizedWhere, SanitizedDict_contains));
    b.def("__delitem__", "(self, key)", pn::guarded(kSanitizedWhere, SanitizedDict_delitem));
    b.def("__getitem__", "(self, key)", pn::guarded(kSanitizedWhere, SanitizedDict_getitem));
    b.def("__setitem__", "(self, key, item)", pn::guarded(kSanitizedWhere, SanitizedDict_setitem));
    b.def("_sanitize_key", "(self, key)", SanitizedDict_sanitize_key,
          "The key in the form used for keying (default: unchanged).");
    b.def("_sanitize_item", "(self, item)", SanitizedDict_sanitize_item,
          "The item in the form stored (default: unchanged).");
    b.def("_assert_key_allowed", "(self, key)", SanitizedDict_assert_key_allowed,
          "Raise KeyError for a key that is not allowed (default: every key is).");
    b.def("_assert_item_allowed", "(self, item)", SanitizedDict_assert_item_allowed,
          "Raise ValueError for an item that is not allowed (default: every item is).");
    py::object marker =
        pn::own(PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type));
    SanitizedDictMarker.set(marker);
    // The name is what Python makes of `__marker` inside the class body. The class attribute, the
    // default of pop and the holder must be one and the same object, since pop recognizes a
    // missing default by identity.
    b.attr("_SanitizedDict__marker", marker);
    m.attr("_SanitizedDict__marker") = marker;  // for the default below; removed again after
    b.def("pop", "(self, key, default=_SanitizedDict__marker)", SanitizedDict_pop);
    b.def("setdefault", "(self, key, default=None)", SanitizedDict_setdefault);
    SanitizedDictCls.set(b.finish());
    py::delattr(m, "_SanitizedDict__marker");
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// SubAttributesDict

namespace {

// KeyError(fmt.format(cls=<cls name>, allowed_keys=allowed, key=key)) unless `key` is in `allowed`.
void refuse_key_unless_in(py::handle allowed, py::handle key, py::handle cls, const char *fmt) {
    // With the format "{cls} only accepts {allowed_keys}, not {key!r}", a class X, allowed keys
    // ('a', 'b') and the key 'c', the message is "X only accepts ('a', 'b'), not 'c'".
    if (pn::contains(allowed, key)) return;
    py::dict kw;
    kw["cls"] = cls.attr("__name__");
    kw["allowed_keys"] = allowed;
    kw["key"] = key;
    pn::raise(PyExc_KeyError, py::str(py::str(fmt).attr("format")(**kw)));
}

// Gives a null object, not None, when no attribute was named; callers test for that to choose the
// plain dictionary behavior. The attribute is read afresh each time, so changes in the parent show
// at once.
py::object parent_keys_of(py::handle self) {
    py::object attr = self.attr("_parent_keys_attribute");
    if (attr.is_none()) return py::object();
    return pn::steal(PyObject_GetAttr(self.attr("_parent").ptr(), attr.ptr()));
}

py::object SubAttributesDict_init(pn::Call &c) {
    py::handle self = c.self();
    py::handle cls = c["cls"];
    self.attr("_cls") = cls;
    self.attr("_parent") = c["parent"];
    self.attr("_parent_keys_attribute") = c["parent_keys_attribute"];
    for (const char *hook : {"_sanitize_key", "_assert_key_allowed", "_sort_key"}) {
        // A hook found on `cls` becomes an instance attribute and hides this class's method. A
        // class with its own `_assert_key_allowed` thus replaces the checks against the parent's
        // keys and `allowed_keys` altogether.
        py::object v = pn::getattr_or(cls, hook, py::none());
        if (pn::truthy(v)) self.attr(hook) = v;
    }
    // This comes last because the base constructor stores initial content through `__setitem__`,
    // whose hooks need the fields set above.
    py::object init = pn::super(SubAttributesDictCls.get(), self).attr("__init__");
    return pn::call(init, c.args(), c.kwargs());
}

py::object SubAttributesDict_iter(pn::Call &c) {
    py::handle self = c.self();
    py::object keys = parent_keys_of(self);
    if (!keys) return pn::super(SubAttributesDictCls.get(), self).attr("__iter__")();
    py::object sanitize = self.attr("_sanitize_key");
    // Iteration follows the parent's keys, not the stored items, so it can yield keys whose items
    // do not exist yet; indexing with one of them creates its item.
    return py::module_::import("builtins").attr("map")(sanitize, keys);
}

py::object SubAttributesDict_len(pn::Call &c) {
    py::handle self = c.self();
    py::object keys = parent_keys_of(self);
    if (!keys) return pn::super(SubAttributesDictCls.get(), self).attr("__len__")();
    py::object Sized = G["collections"].attr("abc").attr("Sized");
    // The parent may supply a generator, which has no length; it is copied to a list to be
    // counted. The count is of the parent's keys: two keys and nothing stored still give 2.
    if (!pn::is_instance(keys, Sized)) keys = py::list(keys);
    Py_ssize_t n = PyObject_Length(keys.ptr());
    if (n < 0) throw py::error_already_set();
    return py::int_(n);
}

py::object SubAttributesDict_clear(pn::Call &c) {
    py::handle self = c.self();
    // The inherited clear calls popitem until it raises KeyError. popitem finds only items whose
    // keys the parent still lists, so the line below removes those stored under keys that the
    // parent has since dropped.
    pn::super(SubAttributesDictCls.get(), self).attr("clear")();
    self.attr("data").attr("clear")();
    return py::none();
}

py::object SubAttributesDict_popitem(pn::Call &c) {
    py::handle self = c.self();
    py::object keys = parent_keys_of(self);
    if (!keys) return pn::super(SubAttributesDictCls.get(), self).attr("popitem")();
    py::object sanitize = self.attr("_sanitize_key");
    for (py::handle k : keys) {
        py::object sk = sanitize(k);
        // Only stored items qualify: the membership test looks at the data and creates nothing.
        // When no listed key has an item, the bare KeyError after the loop is also what ends the
        // inherited clear.
        if (pn::contains(self, sk)) {
            py::object item = self.attr("pop")(sk);
            return py::make_tuple(sk, item);
        }
    }
    pn::raise(PyExc_KeyError);
}

py::object SubAttributesDict_sanitize_key(pn::Call &c) {
    py::handle key = c["key"];
    // Lets callers index with the configuration object itself; one without a `name` is used as the
    // key unchanged.
    if (pn::is_instance(key, G["Base"])) return pn::getattr_or(key, "name", key);
    return pn::borrow(key);
}

py::object SubAttributesDict_assert_key_allowed(pn::Call &c) {
    py::handle self = c.self(), key = c["key"];
    py::object cls = self.attr("_cls");
    py::object keys = parent_keys_of(self);
    // Both checks apply when both are present, so a key has to pass the parent's list and then the
    // class's `allowed_keys`. The parent's keys are sanitized first, because `key` arrives in that
    // form.
    if (keys) {
        py::object sanitize = self.attr("_sanitize_key");
        py::list allowed;
        for (py::handle k : keys) allowed.append(sanitize(k));
        refuse_key_unless_in(allowed, key, cls, "{cls}'s parent only accepts {allowed_keys}, not {key!r}");
    }
    py::object allowed = pn::getattr_or(cls, "allowed_keys", py::none());
    if (!allowed.is_none()) {
        refuse_key_unless_in(allowed, key, cls, "{cls} only accepts {allowed_keys}, not {key!r}");
    }
    return py::none();
}

py::object SubAttributesDict_new_item(pn::Call &c) {
    py::handle self = c.self(), key = c["key"];
    py::object cls = self.attr("_cls");
    py::dict kw;
    kw["parent"] = self.attr("_parent");
    // `cls` may be any callable, and the subclass test is valid only for classes, so isclass comes
    // first. A plain factory gets `parent` alone.
    if (pn::truthy(G["isclass"](cls)) && pn::is_subclass(cls, G["KeyedSubAttributes"])) kw["key"] = key;
    return cls(**kw);
}

py::object SubAttributesDict_missing(pn::Call &c) {
    py::handle self = c.self(), key = c["key"];
    // The check comes before the item is made, so a refused key builds nothing. Storing then runs
    // the hooks again.
    call_hook(self, "_assert_key_allowed", key);
    py::object item = self.attr("_new_item")(key);
    if (PyObject_SetItem(self.ptr(), key.ptr(), item.ptr()) < 0) throw py::error_already_set();
    // Reads the item back rather than returning `item`, since `_sanitize_item` may have stored
    // something else.
    return pn::steal(PyObject_GetItem(self.ptr(), key.ptr()));
}

void register_subattributes_dict(py::module_ m) {
    pn::ClassBuilder b(m, "SubAttributesDict", py::make_tuple(SanitizedDictCls.obj()));
    b.doc(
        "Dictionary of sub-attribute objects, created on first access and bound to `parent`.\n\n"
        "`cls` makes the items (a KeyedSubAttributes subclass receives the key); its `_sanitize_key`,\n"
        "`_assert_key_allowed` and `_sort_key` replace this dictionary's own. With\n"
        "`parent_keys_attribute`, the named attribute of the parent lists the allowed keys.");
    b.def("__init__", "(self, cls, parent, parent_keys_attribute=None, *args, **kwargs)",
          SubAttributesDict_init);
    b.def("__iter__", "(self)", SubAttributesDict_iter);
    b.def("__len__", "(self)", SubAttributesDict_len);
    b.def("clear", "(self)", SubAttributesDict_clear);
    b.def("popitem", "(self)", SubAttributesDict_popitem);
    b.def("_sanitize_key", "(self, key)", SubAttributesDict_sanitize_key,
          "A configuration object (Base) is keyed by its `name`.");
    b.def("_assert_key_allowed", "(self, key)", SubAttributesDict_assert_key_allowed);
    b.def("_new_item", "(self, key)", SubAttributesDict_new_item,
          "The item that a missing `key` would get, made but not stored (readers that must not change "
          "the dictionary use it).");
    b.def("__missing__", "(self, key)", SubAttributesDict_missing);
    SubAttributesDictCls.set(b.finish());
}

py::object make_warning_class(py::module_ m) {
    pn::ClassBuilder b(m, "UnsupportedAttributeWarning", py::make_tuple(py::handle(PyExc_UserWarning)));
    b.doc(
        "Warning class for Unsupported Attributes: a configuration builder asked for an attribute\n"
        "that it cannot render.");
    return b.finish();
}

}  // namespace

}  // namespace pelorin::conf::base::attributes

PN_MODULE(attributes, m) {
    using namespace pelorin::conf::base::attributes;
    // 1. Standard library.
    py::module_ collections = py::module_::import("collections");
    m.attr("defaultdict") = collections.attr("defaultdict");
    m.attr("UserDict") = collections.attr("UserDict");
    // Makes sure that `collections.abc` is loaded as an attribute of `collections`;
    // SubAttributesDict_len reaches `Sized` through it.
    py::module_::import("collections.abc");
    m.attr("collections") = collections;
    m.attr("copy") = py::module_::import("copy").attr("copy");
    py::module_ inspect = py::module_::import("inspect");
    m.attr("ismethod") = inspect.attr("ismethod");
    m.attr("isclass") = inspect.attr("isclass");
    InspectIsmethodFn.set(inspect.attr("ismethod"));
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
    logger.publish(m, "log");
    // Has to exist before the classes are registered, as the signature of KeyedSubAttributes names
    // it as a default.
    m.attr("_marker") =
        pn::own(PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type));
    G.bind(m);
    // The attribute slots of `object` itself, taken from its class dictionary, so that they stay
    // reachable whatever a subclass overrides.
    py::dict objdict = pn::borrow<py::dict>(PyBaseObject_Type.tp_dict);
    ObjectGetattribute.set(objdict["__getattribute__"]);
    ObjectSetattr.set(objdict["__setattr__"]);
    ObjectDelattr.set(objdict["__delattr__"]);
    // Must be set before anything calls make_lazy. The dotted name in the spec supplies the type's
    // `__module__` and `__name__`; only the name used in C-level messages is replaced afterwards.
    LazyIteratorType.set(pn::steal(PyType_FromSpec(&lazy_type_def)));
    // Messages name the type as the host names its own generators: 'generator'.
    ((PyTypeObject *)LazyIteratorType.ptr())->tp_name = "generator";
    // 6. Warning category and the class-dictionary walk.
    make_warning_class(m);
    PytypeLookupFn.set(pn::def_function(m, "_PyType_Lookup", "(cls, name)", f_pytype_lookup,
                                        "The first value of `name` in the class dictionaries along "
                                        "`cls.__mro__`; None when absent."));
    // 7. Classes.
    register_inheriter(m);
    // Needs the inheriter class registered just before it as a base, and likewise
    // SubAttributesDict below derives from the SanitizedDict registered ahead of it.
    register_subattributes(m);
    register_sanitized_dict(m);
    register_subattributes_dict(m);
    register_helper(m);
}
