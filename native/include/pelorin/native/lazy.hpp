// Module globals imported on first read, so that loading a module does not load what only some of
// its calls need (a command's `--help` should not pay for the device model or a progress bar).
//
// A registered name behaves like any other global of the module once read: Globals reads it
// (G["name"]), attribute access and `from module import name` find it, and a test may patch it,
// before or after its first read. Until then it is absent from the module's dict.
#pragma once

#include <pelorin/native/native.hpp>

#include <functional>
#include <initializer_list>

namespace pelorin::native {

struct LazyGlobal {
    const char *name;
    const char *module;             // imported on first read
    const char *attr = nullptr;     // this attribute of it; null: the module itself
};

// Register `names` as globals of `m` imported on first read, and give `m` the module __getattr__
// that resolves them for Python code. Call once per module, after Globals::bind.
void lazy_globals(py::module_ m, std::initializer_list<LazyGlobal> names);
// One more lazy global whose value `load` computes (for a value that is not one import away).
void lazy_global(py::module_ m, const char *name, std::function<py::object()> load);

// The platform's parallel call: `pcall` of olvane.async where that module exists, else of
// olvane.async_ (the name a host on which `async` is a keyword can import). An ImportError of the
// second is raised as it is.
py::object import_pcall();
// `pcall` as a global of `m` looked up by import_pcall() on first read: the one lookup of the
// parallel call, patchable like any other global (a test may replace `module.pcall`).
void lazy_pcall(py::module_ m);

// The value of a registered name of the module whose dict is `dict`, now stored there; a null
// object when `name` is not registered. Globals reads it for a name missing from the dict.
py::object resolve_lazy_global(PyObject *dict, PyObject *name);

}  // namespace pelorin::native
