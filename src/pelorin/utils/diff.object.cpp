// The Diff class: construction (argument checks, the exclusion list), findDiff, its text form,
// and the methods the walk calls through self.
#include "diff.hpp"

namespace pelorin::utils::diff {

// These hold the function objects that Diff itself defines, filled at the end of register_Diff.
// diff_of_two_lists checks self against IndexCollectorMethod: only while `_index_collector` is
// still this class's own does it take positions from a hashed table instead of calling the method,
// so a subclass's override keeps its effect.
pn::Holder GetKeysMethod, GetAttrMethod, ConvertMethod, IsRecursiveMethod, GetPathMethod, FindDiffObjMethod,
    IndexCollectorMethod;

namespace {

pn::Holder ListsMoveMethod, DiffOfTwoListsMethod;

// Both argument checks run before the first attribute is set, so a rejected call leaves none of
// these attributes behind.
obj Diff_init(pn::Call &c) {
    py::handle self = c.self(), obj1 = c["obj1"], obj2 = c["obj2"], mode = c["mode"], exclude = c["exclude"];
    obj cls2 = obj2.attr(PN_STR("__class__"));
    // The test goes one way: obj1 must be an instance of obj2's class. An OrderedDict as obj1 with
    // a plain dict as obj2 passes, while the same two swapped raise TypeError.
    if (!isinst(obj1, cls2)) {
        pn::raise(PyExc_TypeError,
                  pn::concat_str({"Both object are not of the same type, cannot be compared\n ",
                                  py::handle((PyObject *)Py_TYPE(obj1.ptr())), "\n",
                                  py::handle((PyObject *)Py_TYPE(obj2.ptr()))}));
    }
    // Read through self, so a subclass can offer other modes. None is in the default list and is
    // stored as "" below; passing "" itself is rejected, since the list does not hold it.
    obj allowed = self.attr(PN_STR("allowed_mode"));
    if (!pn::contains(allowed, mode)) {
        obj gm = pn::steal(PyObject_Format(mode.ptr(), nullptr));
        pn::raise(PyExc_ValueError,
                  pn::concat_str({"'", gm, "' is not part of the available mode ", allowed}));
    }
    set(self, PN_STR("mode"), mode.ptr() == Py_None ? py::handle(PN_STR("")) : mode);
    set(self, PN_STR("obj1"), obj1);
    set(self, PN_STR("obj2"), obj2);
    set(self, PN_STR("verbose"), c["verbose"]);
    set(self, PN_STR("list_order"), c["list_order"]);
    set(self, PN_STR("config"), py::bool_(isinst(obj1, G["Config"])));
    // "_parent" and "parent" are excluded whatever the caller gives. Both lists are set on self
    // before `exclude` is read, and the loop below goes on filling these same objects.
    obj excl = G["ExcludeList"]();
    excl.attr(PN_STR("append"))(PN_STR("_parent"));
    excl.attr(PN_STR("append"))(PN_STR("parent"));
    obj callables = pn::steal(PyList_New(0));
    set(self, PN_STR("exclude"), excl);
    set(self, PN_STR("_callables"), callables);
    // None, an empty list and an empty string all end here, leaving just the two default names.
    if (!pn::truthy(exclude)) return py::none();
    obj given = borrow(exclude.ptr());
    // A lone value becomes a list of one, so "abc" is one name to exclude and not three letters.
    // PyList_SET_ITEM takes over the reference, hence the release().
    if (!is_list(given)) {
        obj one = pn::steal(PyList_New(1));
        PyList_SET_ITEM(one.ptr(), 0, given.release().ptr());
        given = one;
    }
    obj re = G["re"];
    // The loop walks a copy because startswith, append and compile can run Python code that
    // changes the caller's list. The copy also keeps each borrowed `ex` alive.
    for (py::handle ex : obj(pn::steal(PySequence_List(given.ptr())))) {
        // This comes before the startswith test, which a function would not survive. A callable
        // goes into both lists.
        if (PyCallable_Check(ex.ptr())) {
            if (PyList_Append(callables.ptr(), ex.ptr()) < 0) throw py::error_already_set();
            excl.attr(PN_STR("append"))(ex);
            continue;
        }
        // The opening parenthesis alone decides: "(ab.*)" is compiled as a pattern, while "ab.*"
        // is kept as it is.
        if (!pn::truthy(ex.attr(PN_STR("startswith"))(PN_STR("(")))) {
            excl.attr(PN_STR("append"))(ex);
            continue;
        }
        obj compiled;
        // A pattern such as "(" fails to compile and is reported as ValueError with the original
        // error as its cause. Whatever pn::is_exception does not accept goes on unchanged.
        try {
            compiled = re.attr(PN_STR("compile"))(ex);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            pn::raise_from(PyExc_ValueError, pn::concat_str({"'", ex, "' is not a valid regex expression"}),
                           e.value());
        }
        excl.attr(PN_STR("append"))(compiled);
    }
    return py::none();
}

// The two objects are handed over swapped, so the walk's obj1 is the constructor's obj2. That
// fixes the signs: with a={'b': 7} and b={'f': 7}, Diff(a, b) gives "+f: 7" and "-b: 7". The
// result is kept in `diffs`, which the text methods read.
obj Diff_findDiff(pn::Call &c) {
    py::handle self = c.self();
    obj diffs =
        self.attr(PN_STR("_findDiff_obj"))(py::arg("obj1") = self.attr(PN_STR("obj2")),
                                           py::arg("obj2") = self.attr(PN_STR("obj1")), py::arg("path") = "");
    set(self, PN_STR("diffs"), diffs);
    return py::none();
}

obj Diff_findDiff_obj(pn::Call &c) {
    return find_diff_obj(c.self(), c["obj1"], c["obj2"], c["path"], pn::truthy(c["iterable_parent"]));
}

// Needs findDiff to have run: without `diffs` the attribute lookup raises, unlike diff_string,
// which then answers with an empty string.
obj Diff_str(pn::Call &c) { return pn::steal(PyObject_Str(c.self().attr(PN_STR("diffs")).ptr())); }

obj Diff_diff_string(pn::Call &c) {
    obj diffs = pn::getattr_opt(c.self(), PN_STR("diffs"));
    if (!diffs) return borrow(PN_STR(""));
    return diffs.attr(PN_STR("diff_string"))(c["diff_type"]);
}

obj Diff_lists_move(pn::Call &c) {
    return lists_move(c.self(), c["obj1_item"], c["obj2_item"], c["items"], c["temp_path"]);
}
// `items` is part of the signature but is not passed on: new items are gathered in order_dict by
// position, and lists_move copies them into `items` after both passes.
obj Diff_diff_of_two_lists(pn::Call &c) {
    return diff_of_two_lists(c.self(), c["list1"], c["list2"], c["func"], c["path"], c["order_dict"]);
}
// Equality decides, not type: looking for 1 in [1, 2, True] gives positions 0 and 2, and a value
// that is absent gives an empty list.
obj Diff_index_collector(pn::Call &c) { return index_collector(c["value"], c["list_to_check"]); }
obj Diff_get_path(pn::Call &c) { return get_path(kinds(), c["obj"], c["path"], c["key"]); }
obj Diff_convert(pn::Call &c) { return convert(c["obj"], c["var"]); }
obj Diff_find_parent_class(pn::Call &c) { return find_parent_class(c["obj"]); }
obj Diff_get_keys(pn::Call &c) { return get_keys(kinds(), c["obj"]); }
obj Diff_get_attr(pn::Call &c) { return get_attr(kinds(), c["obj"], c["name"]); }
obj Diff_is_recursive(pn::Call &c) { return py::bool_(is_recursive(kinds(), c["obj1"], c["obj2"])); }

const char *DIFF_DOC =
    "Class to compare objects together.\n"
    "\n"
    "    At the moment supports Dict, Config object and Conf Features Output is very\n"
    "    similar to Linux diff\n"
    "\n"
    "    Args:\n"
    "        obj1 (`dict/Config object/Conf Feature`): First object to compare\n"
    "        obj2 (`dict/Config object/Conf Feature`): Second object to compare\n"
    "        mode (`str`): Type of diff desired ? Choice are : add, remove, modified\n"
    "                      or None for all together. (Defaults to None)\n"
    "        exclude (`list`): List of item to ignore. Supports Regex. Regex\n"
    "                          must begins with ( )\n"
    "\n"
    "    Returns:\n"
    "            Diff object\n"
    "\n"
    "    Examples:\n"
    "        Diff between two dicts\n"
    "\n"
    "        >>> a = {'a':5, 'b':7, 'c':{'ca':8, 'cb':9}}\n"
    "        >>> b = {'a':5, 'f':7, 'c':{'ca':8, 'cb':9}}\n"
    "\n"
    "        >>> dd = Diff(a,b)\n"
    "        >>> dd.findDiff()\n"
    "        >>> str(dd)\n"
    "        '+f: 7\n"
    "-b: 7'\n"
    "    ";

const char *GET_KEYS_DOC =
    "Find the keys to compare\n"
    "\n"
    "        Objects: keys of the instance dictionary (__dict__)\n"
    "        Dictionaries: keys()\n"
    "        Config objects: config.keys()\n"
    "        ";

}  // namespace

void register_Diff(py::module_ m) {
    // The parameter names in these signature strings are the keys the functions above read with
    // c["..."], so a rename has to be made in both places.
    pn::ClassBuilder b(m, "Diff");
    b.doc(DIFF_DOC)
        .attr("allowed_mode", py::list(py::make_tuple("add", "remove", "modified", py::none())))
        .def("__init__", "(self, obj1, obj2, mode=None, exclude=None, verbose=False, list_order=False)",
             Diff_init, "Accepts two objects to compare")
        .def("findDiff", "(self)", Diff_findDiff, "Figure out the difference")
        .def("_findDiff_obj", "(self, obj1, obj2, path='', iterable_parent=False, list_order=False)",
             Diff_findDiff_obj, "Recursive function to figure out the diff between two objects")
        .def("__str__", "(self)", pn::guarded(" while getting the str of a Diff", Diff_str))
        .def("diff_string", "(self, diff_type)", Diff_diff_string)
        .def("_diff_of_lists_with_list_indices_move", "(self, obj1_item, obj2_item, items, temp_path)",
             Diff_lists_move)
        .def("_diff_of_two_lists", "(self, list1, list2, items, func, path, order_dict)",
             Diff_diff_of_two_lists)
        .def("_index_collector", "(self, value, list_to_check)", Diff_index_collector)
        .def("_get_path", "(self, obj, path, key)", Diff_get_path)
        .def("_convert", "(self, obj, var)", Diff_convert,
             "Convert managed attribute name to name expected by the user")
        .def("_find_parent_class", "(self, obj)", Diff_find_parent_class,
             "Find the top level parent class; useful for Conf object ")
        .def("_get_keys", "(self, obj)", Diff_get_keys, GET_KEYS_DOC)
        .def("_get_attr", "(self, obj, name)", Diff_get_attr,
             "Retrieve value of an attribute name for an object")
        .def("_is_recursive", "(self, obj1, obj2)", Diff_is_recursive,
             "Is obj1 and obj2 objects that we need to dig further in?");
    // The functions are taken from the namespace the definitions above have filled, so each name
    // must match its def; a missing key raises while the module is being set up.
    py::dict ns = b.ns();
    GetKeysMethod.set(py::object(ns["_get_keys"]));
    GetAttrMethod.set(py::object(ns["_get_attr"]));
    ConvertMethod.set(py::object(ns["_convert"]));
    IsRecursiveMethod.set(py::object(ns["_is_recursive"]));
    GetPathMethod.set(py::object(ns["_get_path"]));
    FindDiffObjMethod.set(py::object(ns["_findDiff_obj"]));
    ListsMoveMethod.set(py::object(ns["_diff_of_lists_with_list_indices_move"]));
    DiffOfTwoListsMethod.set(py::object(ns["_diff_of_two_lists"]));
    IndexCollectorMethod.set(py::object(ns["_index_collector"]));
    DiffCls.set(b.finish());
}

}  // namespace pelorin::utils::diff
