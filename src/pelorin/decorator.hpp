// pelorin.decorator, private to the module: what its units share.
//
// Units:
//   decorator.cpp             module init, the managed attribute's methods, mixedmethod
//   decorator.descriptor.cpp  the descriptor type: its C fields, the read/write/delete paths and
//                             the default accessors, transformations, type plumbing
//   decorator.factories.cpp   the transformation factories (test_is, test_isinstance, ...)
#pragma once

#include <pelorin/native/native.hpp>

#include <structmember.h>

#include <cstddef>
#include <string>

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::decorator {

inline constexpr const char *MOD = "pelorin.decorator";

extern pn::Holder NotGiven;
// The members of DefaultActions, the ways a read that finds no value uses the default source.
extern pn::Holder FunctionReturnDefault, FunctionSetInit, MethodReturnDefault, MethodSetInit,
    ValueReturnDefault, ValueSetInit;
// The class-dictionary entries the descriptor operations compare against (fast-path checks).
extern pn::Holder DefaultGetterEntry, DefaultSetterEntry, DefaultDeleterEntry, TransformEntry;
extern pn::Holder AutoRefFunction;
extern pn::Holder WeakrefModule;
extern pn::Globals G;

struct MA {
    PyObject_HEAD PyObject *get;
    PyObject *set;
    PyObject *del;
    PyObject *def;
    PyObject *def_action;
    PyObject *name;
    PyObject *attr;
    PyObject *getter_doc;
    PyObject *type;
    PyObject *gettype;
    PyObject *storage;  // derived from attr / name; never exposed
    PyObject *dict;
    PyObject *weakreflist;
};

enum Field {
    F_GET,
    F_SET,
    F_DEL,
    F_DEF,
    F_DEF_ACTION,
    F_NAME,
    F_ATTR,
    F_GETTER_DOC,
    F_TYPE,
    F_GETTYPE,
    F_COUNT
};

inline const char *const FIELD_NAMES[F_COUNT] = {
    "_managedattribute__get",     "_managedattribute__set",        "_managedattribute__del",
    "_managedattribute__def",     "_managedattribute__def_action", "__name__",
    "_managedattribute__attr",    "_managedattribute__getter_doc", "_managedattribute__type",
    "_managedattribute__gettype",
};

// decorator.descriptor.cpp
PyObject **field_ptr(MA *self, int f);
PyObject *field_or_raise(MA *self, int f);
PyObject *transform_core(PyObject *value, PyObject *transforms);
PyObject *default_get(MA *self, PyObject *inst);
PyObject *default_set(MA *self, PyObject *inst, PyObject *value);
PyObject *default_del(MA *self, PyObject *inst);
PyObject *get_core(MA *self, PyObject *inst);
PyObject *set_core(MA *self, PyObject *inst, PyObject *value);
PyObject *del_core(MA *self, PyObject *inst);
extern PyType_Spec managedattribute_spec;

// decorator.factories.cpp
py::object managedattribute_test_is(pn::Call &c);
py::object managedattribute_test_in(pn::Call &c);
py::object managedattribute_test_isinstance(pn::Call &c);
py::object managedattribute_test_istype(pn::Call &c);
py::object managedattribute_test_issubclass(pn::Call &c);
py::object managedattribute_auto_unref(pn::Call &c);
py::object managedattribute_test_auto_ref(pn::Call &c);
py::object managedattribute_auto_ref(pn::Call &c);
// The container a container transform builds.
enum Kind { K_SET, K_LIST, K_TUPLE };
py::object container_of(pn::Call &c, Kind kind, const char *owner);

}  // namespace pelorin::decorator
