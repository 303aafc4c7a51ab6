// pelorin.utils.diff: structural differences between two nested objects, as a "+"/"-" listing.
// What the units do is told in diff.hpp.
#include "diff.hpp"

namespace pelorin::utils::diff {

pn::Globals G;
pn::Holder DiffListCls, ExcludeListCls, DiffCls, BaseItemCls, UnchangedItemCls, AddedItemCls, RemovedItemCls,
    ModifiedItemCls;
pn::Holder EmptyTuple, PatternCls;

}  // namespace pelorin::utils::diff

PN_MODULE(diff, m) {
    using namespace pelorin::utils::diff;
    G.bind(m);
    // new_instance hands this tuple to tp_new as the empty argument list, so it must be set before
    // the first item is built.
    EmptyTuple.set(py::tuple());
    py::object re = py::module_::import("re");
    m.attr("re") = re;
    // Which name exists depends on the Python in use. If both are missing, the second lookup
    // raises and the import fails.
    py::object pattern = pn::getattr_opt(re, "_pattern_type");
    if (!pattern) pattern = re.attr("Pattern");
    m.attr("Pattern") = pattern;
    PatternCls.set(pattern);
    // kinds() looks these classes up by name at run time, so the names set here must match the
    // strings used there.
    m.attr("_pelorin_Base") = py::module_::import("pelorin.base").attr("Base");
    m.attr("FeatureBase") = py::module_::import("pelorin.conf.base.base").attr("FeatureBase");
    py::object attributes = py::module_::import("pelorin.conf.base.attributes");
    m.attr("SubAttributesDict") = attributes.attr("SubAttributesDict");
    m.attr("SubAttributes") = attributes.attr("SubAttributes");
    m.attr("Config") = py::module_::import("pelorin.utils.config").attr("Config");
    m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");

    register_DiffList(m);
    register_ExcludeList(m);
    register_Diff(m);
    register_items(m);
    register_expand(m);
}
