// KeyLedger: a dictionary that records which of its key paths its readers use.
#include <pelorin/native/prelude.hpp>

#include <cstring>

namespace {

pn::Holder KeyLedgerCls;

py::object attr(py::handle o, const char *name) { return o.attr(name); }

// Record the path of `item` under the ledger's name in the tracer held by KeyLedger itself.
void record(py::handle self, py::handle item) {
    py::object tracer = attr(KeyLedgerCls.get(), "tracer");
    py::object name = attr(self, "dictname");
    py::object entry = tracer[name];                // KeyError(name) when the name has no entry
    py::object path = attr(self, "key_map")[item];  // KeyError(item) when the key has no path
    if (PySet_Check(entry.ptr())) {
        if (PySet_Add(entry.ptr(), path.ptr()) < 0) throw py::error_already_set();
    } else {
        entry.attr("add")(path);
    }
}

bool is_ledger(py::handle v) { return pn::is_instance(v, KeyLedgerCls.get()); }

// Our methods read the receiver as a dict at C level, so, like dict's own methods, they refuse any
// other receiver (KeyLedger.keys(UserDict())) with dict's texts before touching it.
void require_dict(py::handle self, const char *method) {
    if (PyDict_Check(self.ptr())) return;
    const char *type = Py_TYPE(self.ptr())->tp_name;
    if (std::strcmp(method, "__init__") == 0)
        pn::raise(
            PyExc_TypeError,
            std::string("descriptor '__init__' requires a 'dict' object but received a '") + type + "'");
    pn::check_receiver(self, reinterpret_cast<PyObject *>(&PyDict_Type), method);
}

py::object KeyLedger_init(pn::Call &c) {
    require_dict(c.self(), "__init__");
    py::handle self = c.self();
    self.attr("key_map") = py::dict();
    self.attr("dictname") = py::none();
    py::tuple args = c.args();
    py::dict kwargs = c.kwargs();
    if ((PyObject *)Py_TYPE(self.ptr()) == KeyLedgerCls.ptr()) {
        // The next class in the MRO is dict itself.
        if (PyDict_Type.tp_init(self.ptr(), args.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    } else {
        // A subclass may put other classes between us and dict: initialise cooperatively.
        pn::call(pn::super(KeyLedgerCls.get(), self).attr("__init__"), args, kwargs);
    }
    return py::none();
}

py::object KeyLedger_getitem(pn::Call &c) {
    require_dict(c.self(), "__getitem__");
    py::handle self = c.self(), item = c["item"];
    PyObject *v = PyDict_Type.tp_as_mapping->mp_subscript(self.ptr(), item.ptr());
    if (!v) throw py::error_already_set();
    py::object value = pn::own(v);
    if (!is_ledger(value)) record(self, item);
    return value;
}

py::object KeyLedger_get(pn::Call &c) {
    require_dict(c.self(), "get");
    py::handle self = c.self(), item = c["item"];
    PyObject *v = PyDict_GetItemWithError(self.ptr(), item.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return pn::borrow(c["default"]);
    }
    py::object value = pn::borrow(v);
    if (!is_ledger(value)) record(self, item);
    return value;
}

void record_all(py::handle self) {
    // Snapshot the keys: recording must not be disturbed by what a tracer entry does.
    py::list keys = pn::own<py::list>(PyDict_Keys(self.ptr()));
    for (py::handle key : keys) record(self, key);
}

py::object dict_view(py::handle self, const char *name) {
    return pn::borrow((PyObject *)&PyDict_Type).attr(name)(self);
}

py::object KeyLedger_keys(pn::Call &c) {
    require_dict(c.self(), "keys");
    record_all(c.self());
    return dict_view(c.self(), "keys");
}

py::object KeyLedger_values(pn::Call &c) {
    require_dict(c.self(), "values");
    c.self().attr("keys")();
    return dict_view(c.self(), "values");
}

py::object KeyLedger_items(pn::Call &c) {
    require_dict(c.self(), "items");
    c.self().attr("keys")();
    return dict_view(c.self(), "items");
}

py::object convert(py::handle d, py::handle name, py::handle parent_key);

py::object KeyLedger_copy(pn::Call &c) {
    require_dict(c.self(), "copy");
    py::handle self = c.self();
    py::object plain = pn::own(PyDict_Copy(self.ptr()));
    if (!plain) throw py::error_already_set();
    pn::GCPause pause;  // bulk building: one ledger per dictionary level
    return convert(plain, attr(self, "dictname"), py::none());
}

py::object KeyLedger_pop(pn::Call &c) {
    require_dict(c.self(), "pop");
    py::handle self = c.self(), item = c["item"];
    py::tuple dflt = c.args();
    if (dflt.size() > 1) {
        pn::raise(PyExc_TypeError,
                  "pop expected at most 2 arguments, got " + std::to_string(dflt.size() + 1));
    }
    if (dflt.size() == 1) {
        int has = PyDict_Contains(self.ptr(), item.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) return pn::borrow(dflt[0]);
    }
    record(self, item);
    PyObject *v = PyObject_CallMethod((PyObject *)&PyDict_Type, "pop", "OO", self.ptr(), item.ptr());
    if (!v) throw py::error_already_set();
    return pn::own(v);
}

// A dictionary that holds itself fails at once ("Circular reference detected"), as json.dumps
// does, instead of being walked again at every level until the recursion limit.
py::object convert(py::handle d, py::handle name, py::handle parent_key, pn::PathSet &on_path) {
    pn::RecursionGuard guard(" while converting a dictionary to a KeyLedger");
    pn::OnPath here(on_path, d);
    py::list parent;
    if (!parent_key.is_none()) {
        PyObject *l = PySequence_List(parent_key.ptr());
        if (!l) throw py::error_already_set();
        parent = pn::own<py::list>(l);
    }
    py::object result = KeyLedgerCls.obj()();
    py::object key_map = attr(result, "key_map");
    py::object items = is_ledger(d) ? dict_view(d, "items") : d.attr("items")();
    for (py::handle kv : items) {
        py::object key = kv[py::int_(0)];
        py::object value = kv[py::int_(1)];
        py::list path = pn::own<py::list>(PySequence_List(parent.ptr()));
        path.append(key);
        key_map[key] = py::tuple(path);
        py::object stored = value;
        if (PyDict_Check(value.ptr())) stored = convert(value, name, path, on_path);
        if (PyDict_SetItem(result.ptr(), key.ptr(), stored.ptr()) < 0) throw py::error_already_set();
    }
    result.attr("dictname") = name;
    return result;
}

py::object convert(py::handle d, py::handle name, py::handle parent_key) {
    pn::PathSet on_path;
    return convert(d, name, parent_key, on_path);
}

py::object KeyLedger_convert(pn::Call &c) {
    pn::GCPause pause;  // bulk building: one ledger per dictionary level
    return convert(c["d"], c["name"], c["parent_key"]);
}

void register_KeyLedger(py::module_ m) {
    pn::ClassBuilder b(m, "KeyLedger", py::make_tuple(py::handle((PyObject *)&PyDict_Type)));
    b.attr("tracer", py::dict());
    b.def("__init__", "(self, *args, **kwargs)", KeyLedger_init);
    b.def("__getitem__", "(self, item)", KeyLedger_getitem);
    b.def("get", "(self, item, default=None)", KeyLedger_get);
    b.def("keys", "(self)", KeyLedger_keys);
    b.def("values", "(self)", KeyLedger_values);
    b.def("items", "(self)", KeyLedger_items);
    b.def("copy", "(self)", KeyLedger_copy);
    b.def("pop", "(self, item, *default)", KeyLedger_pop);
    b.def_static("convert", "(d, name, parent_key=None)", KeyLedger_convert);
    KeyLedgerCls.set(b.finish());
}

}  // namespace

PN_MODULE(keyledger, m) {
    G.bind(m);

    register_KeyLedger(m);
}
