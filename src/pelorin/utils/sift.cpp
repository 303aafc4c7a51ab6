// pelorin.utils.sift: Sift, a chainable query over a nested dictionary flattened into rows of
// (path, value). The design and the map of the module's units are in sift.hpp.
#include "sift.hpp"

namespace pelorin::utils::sift {

// Builds the extension module and its Sift class, and holds the process-wide objects that the
// query units share. Module initialisation binds the globals, publishes the imported helpers as
// module attributes, captures the list dictionary types and registers the class last. The query
// code then reads this state at call time: the filters, for example, fetch re through G when a
// pattern is first needed. The holders start empty, so no query may run before initialisation has
// filled them.
pn::Globals G;
pn::Holder SiftCls;
pn::Holder StandInListDict;
// Stays empty when the list dictionary module has no Row. Users must test it first, as contains
// does before it reads a row's tuple in place; without it, each row goes through row_parts.
pn::Holder StandInRow;
pn::Holder MarkerCacheCls;
pn::Holder MarkerCache;
const pn::Logger logger("pelorin.utils.sift");

// Instances have a fixed size and can be created only from C++, since calling the type from Python
// raises TypeError. The type is tracked by the garbage collector, so the slots must include a
// traverse function, and the array must end with a zero entry.
py::object make_private_type(const char *name, int size, PyType_Slot *slots) {
    PyType_Spec type_def = {
        name, size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return steal(PyType_FromSpec(&type_def));
}

namespace {

void register_sift(py::module_ &m) {
    register_rows_type();
    register_rows_held_type();
    pn::ClassBuilder b(m, "Sift");
    // The handlers fetch arguments by the names in these signature strings, as in
    // c["escape_special_chars"], so a parameter must be renamed in both places. The negated
    // filters look up their positive counterpart on self and pass _contains=False.
    b.doc("A chainable query over a nested dictionary flattened into (path, value) rows.")
        .def("__init__", "(self, var=None)", Sift_init)
        .def("__iter__", "(self)", Sift_iter)
        .def("__repr__", "(self)", pn::guarded(" while getting the repr of a Sift", Sift_repr))
        .def("__getitem__", "(self, key)", Sift_getitem)
        .def("__len__", "(self)", Sift_len)
        .def("__eq__", "(self, other)", Sift_eq)
        .def("contains", "(self, value, regex=False, _contains=True, level=None, escape_special_chars=None)",
             Sift_contains)
        .def("not_contains", "(self, *args, **kwargs)", Sift_not_contains)
        .def("_contains", "(self, value, item, _contains=False, regex=False)", Sift_contains_row)
        .def("_item_in_full_path_regex", "(self, value, full_path, _contains)", Sift_item_in_full_path_regex)
        .def("contains_key_value",
             "(self, key, value, key_regex=False, value_regex=False, _contains=True, "
             "escape_special_chars_key=None, escape_special_chars_value=None)",
             Sift_contains_key_value)
        .def("_contains_value_is_list", "(self, value, item, full_path, regex, _contains, key_indices=None)",
             Sift_contains_value_is_list)
        .def("not_contains_key_value", "(self, *args, **kwargs)", Sift_not_contains_key_value)
        .def("_item_matched_full_path", "(self, value, full_path, _regex)", Sift_item_matched_full_path)
        .def("_index_collector", "(self, value, full_path)", Sift_index_collector)
        .def("_contains_key_value", "(self, value, full_path, key_indices, value_regex, _contains)",
             Sift_contains_key_value_row)
        .def("value_operator", "(self, key, operator, value)", Sift_value_operator)
        .def("_evaluate_operator", "(self, value_left, value_right, operator)", Sift_evaluate_operator)
        .def("get_values", "(self, key, index=None)", Sift_get_values)
        .def("_subdict", "(self, item, exclude_length)", Sift_subdict)
        .def("count", "(self)", Sift_count)
        .def("raw", "(self, key)", Sift_raw)
        .def("reconstruct", "(self)", Sift_reconstruct)
        .def("_find_item_value", "(self, item, key)", Sift_find_item_value)
        .def_static("query_validator", "(query)", Sift_query_validator)
        .def_static("str_to_sift_query", "(output, query)", Sift_str_to_sift_query)
        .def_static("_splitted_query_list", "(query)", Sift_splitted_query_list)
        .def("_escape_special_chars", "(self, user_input, special_char_list)", Sift_escape_special_chars)
        .def("__getattr__", "(self, name)", Sift_getattr)
        .def("__delattr__", "(self, name)", Sift_delattr)
        .def("__getstate__", "(self)", Sift_getstate)
        .def_property("__dict__", Sift_dict_get, Sift_dict_set, Sift_dict_del)
        .attr("__slots__", py::make_tuple("__dict__", "__weakref__", "_rows"));
    py::object cls = b.finish();
    // Needs the finished class, because the descriptor for _rows comes into being only when the
    // class is created from __slots__.
    take_rows_slot(cls);
    SiftCls.set(cls);
}

}  // namespace
}  // namespace pelorin::utils::sift

PN_MODULE(sift, m) {
    using namespace pelorin::utils::sift;
    G.bind(m);
    m.attr("re") = py::module_::import("re");
    m.attr("ast") = py::module_::import("ast");
    m.attr("logging") = py::module_::import("logging");
    logger.publish(m, "log");
    py::module_ listdict = py::module_::import("olvane.datastructures.listdict");
    m.attr("ListDict") = listdict.attr("ListDict");
    m.attr("IndexMarker") = listdict.attr("IndexMarker");
    // A separate reference from the module attribute: rebinding ListDict on the module from Python
    // leaves this one unchanged.
    StandInListDict.set(listdict.attr("ListDict"));
    if (py::object row = pn::getattr_opt(listdict, "Row")) StandInRow.set(row);
    m.attr("str_to_list") = py::module_::import("pelorin.utils.attrfetch").attr("str_to_list");

    // Comes last, so an import that throws above leaves the module without a Sift class.
    register_sift(m);
}
