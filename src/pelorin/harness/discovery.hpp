// Private declarations shared by the units of the harness discovery module.
#pragma once

#include <pelorin/native/native.hpp>

#include "shared.hpp"

#include <functional>
#include <initializer_list>

namespace pelorin::harness::discovery {

namespace py = pybind11;
namespace pn = pelorin::native;
using pn::Call;

extern pn::Globals G;
extern pn::Logger logger;

// A new lazy iterator: `step` gives the next object, or a null object at the end. An error raised
// by `step` ends the iteration there.
py::object make_iterator(std::function<py::object()> step);
// The uid part that names a device: its first alias, or its name when it has none.
py::object device_label(py::handle device);
// f.__get__(target, f.__testcls__): the copy bound to the section object that runs it.
py::object bind_to(py::handle f, py::handle target);

py::object copy_func(py::handle f);
// True when the datafile key `key` is a text equal to one of `names`, compared as Python text (a
// key may hold any text, lone surrogates too).
bool is_key(py::handle key, std::initializer_list<const char *> names);
// `_clean_data(self, data)` of the discoverers: the entries of a datafile mapping that are no item
// of their own (no `source`), the values its items share.
py::object Discovery_clean_data(Call &c);

void register_script(py::module_ &m);
void register_sections(py::module_ &m);

}  // namespace pelorin::harness::discovery
