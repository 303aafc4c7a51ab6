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
extern pn::Logger LOG;

extern pn::Holder AttributesInheriterCls, KeyedSubAttributesCls, DeviceSubAttributesCls,
    InterfaceSubAttributesCls, SanitizedDictCls, SubAttributesDictCls;
extern pn::Holder F_PYTYPE_LOOKUP, F_GAI, F_IMA, F_GETATTRIBUTE;
extern pn::Holder INSPECT_ISMETHOD, OBJ_GETATTRIBUTE, OBJ_SETATTR, OBJ_DELATTR;
extern pn::Holder SD_MARKER;

// A module global read now (interned name, no temporary string): a borrowed object or null.
#define PN_GLOBAL(text) (PyDict_GetItemWithError(G.dict().ptr(), PN_STR(text).ptr()))

// attributes.cpp: the lazy iterator
py::object make_lazy(std::function<PyObject *()> next, std::function<int(visitproc, void *)> visit);
int visit_objects(visitproc visit, void *arg, std::initializer_list<PyObject *> objs);

// attributes.inheriter.cpp
bool is_private(PyObject *name);
PyObject *instance_dict_item(PyObject *obj, PyObject *name);
bool plain_inheriter(PyObject *obj);
py::object next_entry(PyObject *obj, PyObject *slot);
PyObject *next_read(PyObject *self, PyObject *name);
PyObject *next_write(PyObject *self, PyObject *name, PyObject *value);
PyObject *read_private(PyObject *self, PyObject *name);
int read_private_opt(PyObject *self, PyObject *name, PyObject **out);
PyObject *pytype_lookup_core(PyObject *cls, PyObject *name);
PyObject *pytype_lookup(PyObject *cls, PyObject *name);
PyObject *ima_dispatch(PyObject *self, PyObject *name);
PyObject *gai_dispatch(PyObject *self, PyObject *name, bool test);
PyObject *read_attr(PyObject *obj, PyObject *name);
PyObject *call_inherit(PyObject *descr, PyObject *inst);
PyObject *ima_core(PyObject *self, PyObject *name);
bool is_data_known(PyObject *descr);
PyObject *missing_attribute(PyObject *self, PyObject *name);
int ismethod(PyObject *v);
PyObject *gai_core(PyObject *self, PyObject *name, bool test);
PyObject *write_core(PyObject *self, PyObject *name, PyObject *value);
py::object ai_init(pn::Call &c);
PyObject *ai_getattro(PyObject *self, PyObject *name);
py::object ai_gai(pn::Call &c);
py::object ai_setattr(pn::Call &c);
py::object ai_isinherited(pn::Call &c);
py::object ai_dir(pn::Call &c);
std::string hex_id(py::handle o);
py::object inheriter_repr(py::handle self, const std::string &middle);
py::object f_pytype_lookup(pn::Call &c);
void register_inheriter(py::module_ m);

// attributes.helper.cpp
void register_helper(py::module_ m);

}  // namespace pelorin::conf::base::attributes
