// Private declarations shared by the units of the harness discovery module.
#pragma once

#include <pelorin/native/native.hpp>

#include <functional>

namespace pelorin::harness::discovery {

namespace py = pybind11;
namespace pn = pelorin::native;
using pn::Call;

extern pn::Globals G;
extern pn::Logger log;

// mapping.get(key, default) through the mapping's own `get`.
py::object get(py::handle mapping, const char *key, py::handle dflt = py::none());
// A new lazy iterator: `step` gives the next object, or a null object at the end. An error raised
// by `step` ends the iteration there.
py::object make_iterator(std::function<py::object()> step);
// The uid part that names a device: its first alias, or its name when it has none.
py::object device_label(py::handle device);
// f.__get__(target, f.__testcls__): the copy bound to the section object that runs it.
py::object bind_to(py::handle f, py::handle target);

py::object copy_func(py::handle f);
// A repetition count: any integer-like object, else the interpreter's TypeError.
long as_count(py::handle value);

void register_functions(py::module_ &m);
void register_script(py::module_ &m);
void register_sections(py::module_ &m);

}  // namespace pelorin::harness::discovery
