// Module globals imported on first read.
#include "pelorin/native/lazy.hpp"

#include <string>
#include <unordered_map>

namespace pelorin::native {

namespace {

using Loaders = std::unordered_map<std::string, std::function<py::object()>>;

// Keyed by the module's dict, which lives as long as the module. Never destroyed.
std::unordered_map<PyObject *, Loaders> &registry() {
    static auto *r = new std::unordered_map<PyObject *, Loaders>();
    return *r;
}

PyObject *module_dict(py::module_ m) { return PyModule_GetDict(m.ptr()); }

void install_getattr(py::module_ m) {
    if (PyDict_GetItemString(module_dict(m), "__getattr__")) return;
    PyObject *dict = module_dict(m);
    def_function(m, "__getattr__", "(name)", [dict](Call &call) -> py::object {
        py::handle name = call[0];
        py::object v;
        if (PyUnicode_Check(name.ptr())) v = resolve_lazy_global(dict, name.ptr());
        if (v) return v;
        // the interpreter's own text, the names kept as Python text (either may be any str)
        PyObject *modname = PyDict_GetItemWithError(dict, PN_STR("__name__").ptr());
        if (!modname && PyErr_Occurred()) throw py::error_already_set();
        if (modname && PyUnicode_Check(modname))
            raise(PyExc_AttributeError,
                  concat_str({"module '", py::handle(modname), "' has no attribute '", name, "'"}));
        raise(PyExc_AttributeError, concat_str({"module has no attribute '", name, "'"}));
    });
    // dir() lists the registered names too, loaded or not, so tools that list a module see them.
    def_function(m, "__dir__", "()", [dict](Call &) -> py::object {
        py::object names = steal(PySequence_List(dict));
        auto found = registry().find(dict);
        if (found != registry().end())
            for (const auto &entry : found->second) {
                py::str name(entry.first);
                if (!PyDict_Contains(dict, name.ptr()) && PyList_Append(names.ptr(), name.ptr()) < 0)
                    throw py::error_already_set();
            }
        if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
        return names;
    });
}

}  // namespace

void lazy_global(py::module_ m, const char *name, std::function<py::object()> load) {
    registry()[module_dict(m)][name] = std::move(load);
    install_getattr(m);
}

void lazy_globals(py::module_ m, std::initializer_list<LazyGlobal> names) {
    for (const LazyGlobal &g : names) {
        std::string module = g.module, attr = g.attr ? g.attr : "";
        lazy_global(m, g.name, [module, attr]() -> py::object {
            py::object v = py::module_::import(module.c_str());
            return attr.empty() ? v : py::object(v.attr(attr.c_str()));
        });
    }
}

py::object import_pcall() {
    py::object import_module = py::module_::import("importlib").attr("import_module");
    try {
        return import_module("olvane.async").attr("pcall");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return import_module("olvane.async_").attr("pcall");
}

void lazy_pcall(py::module_ m) { lazy_global(m, "pcall", import_pcall); }

py::object resolve_lazy_global(PyObject *dict, PyObject *name) {
    auto &r = registry();
    auto found = r.find(dict);
    if (found == r.end()) return py::object();
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) {
        // a name that is not UTF-8 text (a lone surrogate) is none of the registered ones
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    auto loader = found->second.find(std::string(text, static_cast<size_t>(size)));
    if (loader == found->second.end()) return py::object();
    py::object v = loader->second();
    // a value stored meanwhile (the import may run code that patches it) wins
    if (PyObject *now = PyDict_GetItemWithError(dict, name)) return py::reinterpret_borrow<py::object>(now);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyDict_SetItem(dict, name, v.ptr()) < 0) throw py::error_already_set();
    return v;
}

}  // namespace pelorin::native
