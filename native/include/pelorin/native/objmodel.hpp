// pelorin native glue: class-level helpers shared by the modules that build the object model
// (devices, interfaces, links, testbeds): derived comparisons, decorating methods of a class
// under construction, the extended-class hand-over in __new__, and the search methods' call.
#pragma once

#include "pelorin/native/native.hpp"

#include <initializer_list>

namespace pelorin::native {

// Adds __gt__, __le__ and __ge__ derived from __lt__ (consistent with equality: a > b is b < a,
// the "or equal" forms add a == b) where neither the class nor its bases define them. The new
// methods are functions of module `m` with qualname "<qualname>.__gt__" and so on.
void complete_ordering(py::module_ m, py::handle cls, const char *qualname);

// Replaces each named entry of the class namespace by decorator(entry), as a decorator line
// above each of those methods would.
void decorate(ClassBuilder &b, py::handle decorator, std::initializer_list<const char *> names);

// __new__(cls, *args, **kwargs) of a base class that hands its own creation over to the extended
// class `ext_name` of module `ext_module` when that can be imported. When it cannot, a warning of
// the category that `category()` returns (asked only then) says "Community-based Pelorin version
// not available; Extended <kind> functionality will not be available: <error>" and the base class
// itself is created. `base` is the defining class (the start of the super() lookup).
py::object new_or_extended(Call &c, py::handle base, const char *ext_module, const char *ext_name,
                           const char *kind, const std::function<py::object()> &category);

// The iterable a search method walks: the call's `iterable` argument, or the object's attribute
// `own` when that is None. A dict is searched as the set of its values when `dict_values`.
py::object search_iterable(Call &c, const char *own, bool dict_values);

// The search methods' common call: self._find_objects(*rs, iterable=iterable, count=count,
// cls=cls, obj_state=obj_state, **kwargs), with obj_state only `with_state` and cls the call's own
// unless given.
py::object find_objects(Call &c, py::handle iterable, bool with_state, py::handle cls = py::handle());

// Features of a device, interface or link. `attach_feature` asserts (unless Python runs with -O)
// that the feature is a `kind`, adds it to self.features and calls feature.<hook>(self);
// `detach_feature` removes it and calls feature.<hook>(self). Both return the feature.
py::object attach_feature(Call &c, py::handle kind, const char *hook);
py::object detach_feature(Call &c, const char *hook);
// find_features(self, *rs, iterable=None, count=None, cls=..., **kwargs) of every model object.
py::object find_features(Call &c);

}  // namespace pelorin::native
