// Private declarations shared by the units of the stand-alone trigger runner.
#pragma once

#include <pelorin/native/native.hpp>

#include "shared.hpp"

#include <initializer_list>

namespace pelorin::harness::standalone {

namespace py = pybind11;
namespace pn = pelorin::native;
using pn::Call;

extern pn::Globals G;
extern pn::Logger logger;

// `key in mapping`, where a mapping that is none holds nothing (a datafile that was not loaded).
bool holds(py::handle mapping, py::handle key);
// obj[key] when the lookup finds it (read-through tables included), else a null object.
py::object lookup(py::handle mapping, py::handle key);
// The name under which a device is known in datafiles: its `name`, or the object itself when it
// has none (a name given as text).
py::object device_name(py::handle device);
// Whether `key` is text equal to one of `names`.
bool is_key(py::handle key, std::initializer_list<const char *> names);

// The shared layering of an entry under one device's attributes.
py::object Standalone_update_parameters(Call &c);

void register_run(py::module_ &m);
void register_standalones(py::module_ &m);
void register_standalone_testcase(py::module_ &m);

}  // namespace pelorin::harness::standalone
