// pelorin.utils.diff, private to the module: what its units share.
//
// `Diff` lists the differences between two nested objects as a tree of difference items: the walk
// compares two objects key by key, reports keys only one side has, descends into pairs of nested
// containers and reports values that differ, each at its path. Items print as a "+"/"-" listing.
//
// Every method that the walk calls "through self" is called directly in C++ only while the
// object's class still uses our own version; a subclass that overrides one gets its override.
//
// Units:
//   diff.cpp          module init: what the module loads, then the classes in order
//   diff.access.cpp   object kinds, keys, values, shown names and child paths
//   diff.exclude.cpp  ExcludeList and its membership test
//   diff.object.cpp   the Diff class: construction, findDiff, its text and access methods
//   diff.walk.cpp     the object walk, with the shortcut for equal plain subtrees
//   diff.lists.cpp    list comparison by membership (list_order)
//   diff.items.cpp    difference items, groups and DiffList: construction and texts
//   diff.text.cpp     UTF-8 text helpers with Python's line boundaries; expand()
#pragma once

#include <pelorin/native/native.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
namespace pn = pelorin::native;

namespace pelorin::utils::diff {

using obj = py::object;

extern pn::Globals G;
// the classes made at init, to tell our own from a replacement
extern pn::Holder DiffListCls, ExcludeListCls, DiffCls, BaseItemCls, UnchangedItemCls, AddedItemCls,
    RemovedItemCls, ModifiedItemCls;
extern pn::Holder EmptyTuple;
extern pn::Holder PatternCls;  // the host's type of compiled patterns, as imported at init

using pn::borrow;

inline void set(py::handle o, py::handle name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// The list methods read their receiver as a list: anything else is refused as a method of the
// list type refuses it.
inline py::handle list_receiver(py::handle self, const char *method) {
    return pn::check_receiver(self, reinterpret_cast<PyObject *>(&PyList_Type), method);
}

// ---------------------------------------------------------------------------------------------
// Kinds of object (diff.access.cpp).

// The values that make up most of a compared structure: none of them can claim another class.
inline bool builtin_value(PyObject *p) {
    PyTypeObject *t = Py_TYPE(p);
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           p == Py_None || t == &PyBytes_Type || t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type;
}
// The host's instance test: besides the object's type it believes the class that the object's
// `__class__` names (object proxies stand in for what they wrap that way).
bool isinst(py::handle o, py::handle cls);
// Dictionary, list and tuple tests of any class, with the same belief in `__class__`.
bool claims(py::handle o, PyTypeObject *t);
inline bool is_dict(py::handle o) { return PyDict_Check(o.ptr()) || claims(o, &PyDict_Type); }
inline bool is_list(py::handle o) { return PyList_Check(o.ptr()) || claims(o, &PyList_Type); }
inline bool is_tuple(py::handle o) { return PyTuple_Check(o.ptr()) || claims(o, &PyTuple_Type); }
inline bool is_list_or_tuple(py::handle o) {
    return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()) || claims(o, &PyList_Type) ||
           claims(o, &PyTuple_Type);
}

// The classes of the configuration model, read from the module's names when a walk starts (a
// test or a user may replace them).
struct Kinds {
    obj FeatureBase, SAD, SA, Base, Config;
};
Kinds kinds();

// The access methods of Diff, as plain functions.
obj get_keys(const Kinds &k, py::handle o);
obj get_attr(const Kinds &k, py::handle o, py::handle name);
obj find_parent_class(py::handle o);
obj convert(py::handle o, py::handle var);
bool is_recursive(const Kinds &k, py::handle a, py::handle b);
obj get_path(const Kinds &k, py::handle o, py::handle path, py::handle key);
obj index_text(py::handle key);  // "index[<key>]"
bool path_empty(py::handle path);

// ---------------------------------------------------------------------------------------------
// Text (diff.text.cpp).

void append_str(std::string &out, py::handle o);  // str(o), as UTF-8
std::string to_str(py::handle o);
obj from_utf8(const std::string &s);
std::vector<std::string_view> split_lines(std::string_view s);  // str.splitlines()
size_t count_lines(std::string_view s);                         // len(str.splitlines())
bool needs_normalising(const std::string &s, size_t from);
void normalise(std::string &s, size_t from);
void expand_into(std::string &out, py::handle d, long indent, const std::string &sign, bool colon);

// ---------------------------------------------------------------------------------------------
// Items (diff.items.cpp).

// True when `cls` is our own class object (the module global was not replaced).
inline bool ours(py::handle cls, const pn::Holder &h) { return cls.ptr() == h.ptr(); }

// cls(item=..., path=..., value=..., [exclude=...,] config=...); `h` names which of our classes
// `cls` stands for.
obj make_item(py::handle cls, const pn::Holder &h, py::handle item, py::handle path, py::handle value,
              py::handle exclude, py::handle config);
// cls(items, exclude=..., config=..., [keep_order=...])
obj make_group(py::handle cls, py::handle items, py::handle exclude, py::handle config,
               py::handle keep_order);

// ---------------------------------------------------------------------------------------------
// Exclusions (diff.exclude.cpp).

obj pattern_type();
bool exclude_contains(py::handle self, py::handle item, py::handle Pattern, bool scan_patterns = true);

// ---------------------------------------------------------------------------------------------
// The walk (diff.walk.cpp) and the list comparison (diff.lists.cpp).

obj find_diff_obj(py::handle self, py::handle obj1, py::handle obj2, py::handle path, bool iterable_parent);
obj lists_move(py::handle self, py::handle obj1_item, py::handle obj2_item, py::handle items,
               py::handle temp_path);
obj diff_of_two_lists(py::handle self, py::handle list1, py::handle list2, py::handle func, py::handle path,
                      py::handle order_dict);
obj index_collector(py::handle value, py::handle list_to_check);

// Our own method objects, noted when the class is made: while `self` still uses one of them
// (pn::is_own_method), the walk calls the C++ function directly.
extern pn::Holder GetKeysMethod, GetAttrMethod, ConvertMethod, IsRecursiveMethod, GetPathMethod,
    FindDiffObjMethod, IndexCollectorMethod;

// ---------------------------------------------------------------------------------------------
// The classes, in the order the module defines them.

void register_DiffList(py::module_ m);
void register_ExcludeList(py::module_ m);
void register_Diff(py::module_ m);
void register_items(py::module_ m);  // BaseItem, UnchangedItem, AddedItem, RemovedItem, ModifiedItem
void register_expand(py::module_ m);

}  // namespace pelorin::utils::diff
