// pelorin native glue: the opening of a module written as one unit (one <leaf>.cpp, no private
// header). It includes the glue, names it `pn` and pybind11 `py`, and gives the unit, in its
// anonymous namespace, `obj` for py::object, `Call` for the bound arguments of a function, and
// `G`, the module's globals (bind it first thing in the module's init: G.bind(m)).
//
// Include it once, in the unit that holds the module's init. A module split into units opens each
// of them with its private header instead, which declares its globals in the module's namespace.
#pragma once

#include <pelorin/native/native.hpp>

namespace pn = pelorin::native;
namespace py = pybind11;

namespace {

using obj = py::object;
using pn::Call;

pn::Globals G;

}  // namespace
