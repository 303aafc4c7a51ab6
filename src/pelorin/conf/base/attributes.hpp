// pelorin.conf.base.attributes, private to the module: what its units share.
//
// Units:
//   attributes.cpp            module init, the lazy iterator, sub-attribute objects and dictionaries
//   attributes.inheriter.cpp  AttributesInheriter: reading attributes through a parent chain
//   attributes.helper.cpp     AttributesHelper: attribute selection and restricted formatting
#pragma once

#include <pelorin/native/native.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace py = pybind11;
namespace pn = pelorin::native;

namespace pelorin::conf::base::attributes {

extern pn::Globals G;
extern pn::Logger logger;

extern pn::Holder AttributesInheriterCls;
extern pn::Holder PytypeLookupFn, GetattributeInheritFn, InheritManagedAttributeFn, GetattributeWrapper;
extern pn::Holder InspectIsmethodFn, ObjectGetattribute, ObjectSetattr, ObjectDelattr;

// A module global read now (interned name, no temporary string): a borrowed object or null.
#define PN_GLOBAL(text) (PyDict_GetItemWithError(G.dict().ptr(), PN_STR(text).ptr()))

// attributes.cpp: the lazy iterator
py::object make_lazy(std::function<PyObject *()> next, std::function<int(visitproc, void *)> visit);
int visit_objects(visitproc visit, void *arg, std::initializer_list<PyObject *> objs);

// attributes.inheriter.cpp
py::object inheriter_repr(py::handle self, const py::str &middle);
py::object f_pytype_lookup(pn::Call &c);
void register_inheriter(py::module_ m);

// attributes.helper.cpp
void register_helper(py::module_ m);

}  // namespace pelorin::conf::base::attributes
