// Harness discovery: what a harness run executes and in which order. The discoverers that the test
// engine uses for a harness testscript, its testcases and its common sections, and the module
// functions that load processors and build and order the common subsections.
#include <pelorin/native/native.hpp>

#include "discovery.hpp"

#include <unordered_set>

namespace pelorin::harness::discovery {

pn::Globals G;
pn::Logger logger("pelorin.harness.discovery");

namespace {

// An object that is not text counts as having no prefix instead of raising, so numbers in an
// `order` list or unusual uids can be tested directly.
bool starts_with(py::handle o, const char *prefix) {
    return pn::is_text(o) && pn::truthy(o.attr("startswith")(prefix));
}

}  // namespace

py::object make_iterator(std::function<py::object()> step) {
    return pn::make_iterator(G.module(), std::move(step), "The next object of a discovery.");
}

// The first alias wins over the name: aliases ["uut", "spare"] on device R1 give "uut". A missing,
// None or empty `aliases` falls back to the name.
py::object device_label(py::handle device) {
    py::object aliases = pn::getattr_opt(device, "aliases");
    if (aliases && !aliases.is_none() && pn::truthy(aliases)) return aliases[py::int_(0)];
    return device.attr("name");
}

// Binds by the descriptor protocol, so `f` receives `target` as its first argument. `f` must carry
// `__testcls__`; without it the attribute lookup raises.
py::object bind_to(py::handle f, py::handle target) {
    return f.attr("__get__")(target, f.attr("__testcls__"));
}

// ---------------------------------------------------------------------------------------------
// Function copies

py::object copy_func(py::handle f0) {
    py::object f = pn::borrow(f0);
    // a bound method: its function is what gets copied
    if (py::object under = pn::getattr_opt(f, "__func__")) f = under;
    // The copy shares code, globals and closure cells with the original but has an attribute
    // dictionary of its own, so a marker set on the copy stays off the shared function.
    py::object copy =
        G["types"].attr("FunctionType")(f.attr("__code__"), f.attr("__globals__"), f.attr("__name__"),
                                        f.attr("__defaults__"), f.attr("__closure__"));
    // Brings over the name, the docstring and the attributes already set on the function. It also
    // sets `__wrapped__`, so the deletion below finds it every time.
    G["functools"].attr("update_wrapper")(copy, f);
    // the copy must not lead back to the shared function
    py::delattr(copy, "__wrapped__");
    // The constructor above is not given the keyword-only defaults; without this line a call that
    // relies on one would fail with a missing argument.
    copy.attr("__kwdefaults__") = f.attr("__kwdefaults__");
    return copy;
}

bool is_key(py::handle key, std::initializer_list<const char *> names) {
    if (!PyUnicode_Check(key.ptr())) return false;
    for (const char *name : names)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) return true;
    return false;
}

// Keeps the entries that have no `source`. From {"T1": {"source": {}}, "order": ["T1"]} only
// `order` remains: T1 answers the lookup and is left out, while a list cannot be indexed by a text
// and so is kept.
py::object Discovery_clean_data(Call &c) {
    py::dict out;
    py::list items(c["data"].attr("items")());
    for (size_t i = 0; i < items.size(); ++i) {
        auto [key, value] = pn::pair(py::object(items[i]));
        try {
            // The assignment to an object forces the lookup; `value[...]` alone is a lazy accessor
            // that would read nothing and raise nothing.
            py::object probe = value[PN_STR("source")];
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            out[key] = value;
        }
    }
    return out;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Processors

py::object deep_dict_update(py::handle global, py::handle local) {
    // Each nested dictionary adds a native call, so the depth is guarded against input that is
    // nested very deeply or contains itself.
    pn::RecursionGuard guard(" while merging processors");
    py::list items(local.attr("items")());
    for (size_t i = 0; i < items.size(); ++i) {
        auto [key, value] = pn::pair(py::object(items[i]));
        // `order` is joined at whatever depth it occurs: local ["b", "a"] with global ["a", "c"]
        // gives ["b", "a", "c"].
        if (pn::is_text(key) && pn::equal(key, PN_STR("order"))) {
            // local names first, then the global names not yet listed, each once
            py::list merged;
            py::set seen;
            for (py::handle side : {local, global}) {
                py::object names = get(side, "order", py::list());
                for (py::handle name : py::iter(names)) {
                    if (pn::contains(seen, name)) continue;
                    pn::add(seen, name);
                    merged.append(name);
                }
            }
            // Stores a new list, so neither of the two source lists is changed.
            global[key] = merged;
            continue;
        }
        if (pn::contains(global, key)) {
            py::object mine = global[key];
            // Only two dictionaries are merged. In any other pairing the local value replaces the
            // global one, and it is stored as it is, so the merged dictionary then shares that
            // object with `local`.
            if (PyDict_Check(mine.ptr()) && PyDict_Check(value.ptr())) {
                deep_dict_update(mine, value);
                continue;
            }
        }
        global[key] = value;
    }
    return pn::borrow(global);
}

py::object load_processor(py::handle data, py::handle device) {
    if (!PyDict_Check(data.ptr()))
        pn::raise(PyExc_ValueError, pn::concat_str({"Invalid dictionary; cannot translate '", data,
                                                    "' into a processor object"}));
    py::object order;
    if (pn::contains(data, PN_STR("order"))) {
        order = data[PN_STR("order")];
        // Another iterable, such as a tuple, becomes a new list. A value that is a list already is
        // used itself, so the names appended below also show up in `data`; loading the same block
        // again still gives the same run order.
        if (!PyList_Check(order.ptr())) order = py::list(order);
    } else {
        order = py::list();
    }
    py::list names = order.cast<py::list>();
    // Checked before anything is loaded, so an `order` with an unknown name fails without a single
    // processor having been imported.
    for (size_t i = 0; i < names.size(); ++i)
        if (!pn::contains(data, names[i]))
            pn::raise(PyExc_Exception, "processor found in order not found in datafile");
    py::set listed;
    for (size_t i = 0; i < names.size(); ++i) pn::add(listed, names[i]);
    py::list keys = pn::steal(PySequence_List(data.ptr()));
    // Processors not named in `order` follow in sorted order, so the run order does not depend on
    // the layout of the datafile: with order ["z"] and entries b, a and z the result is z, a, b.
    // Keys that cannot be compared with each other make the sort raise.
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (pn::contains(listed, keys[i])) continue;
        pn::add(listed, keys[i]);
        names.append(keys[i]);
    }
    py::list result;
    for (size_t i = 0; i < names.size(); ++i) {
        py::object name = names[i];
        // `order` is itself a key of the block and came in with the sorted keys, but it describes
        // no processor.
        if (pn::is_text(name) && pn::equal(name, PN_STR("order"))) continue;
        py::object record = data[name];
        py::object fn = G["load_method"](get(record, "pkg"), get(record, "method"), device);
        py::object params = get(record, "parameters", py::dict());
        // Parameters are bound as keyword arguments: {"timeout": 5} makes the processor run with
        // timeout=5. The partial is a new object, so the `__report__` mark below then lands on it
        // and not on the loaded function.
        if (pn::truthy(params))
            fn = pn::call(G["functools"].attr("partial"), py::make_tuple(fn), py::dict(params));
        fn.attr("__report__") = true;
        result.append(fn);
    }
    return result;
}

py::object load_processors(py::handle testcase, py::handle device, py::handle data_values,
                           py::handle target) {
    py::object procs = testcase.attr("get")("processors", py::dict());
    // `data_values` may be None, which the truth test catches before the membership test could
    // raise on it.
    if (pn::truthy(data_values) && pn::contains(data_values, PN_STR("global_processors"))) {
        // every entry starts from the datafile's global processors as loaded
        py::object merged = G["copy"].attr("deepcopy")(data_values[PN_STR("global_processors")]);
        // Writes into its first argument, hence the copy above: without it the processors of one
        // testcase would stay in the globals for the next. Where both sides set the same value,
        // the testcase's own wins.
        G["deep_dict_update"](merged, procs);
        procs = merged;
    }
    py::object loader = G["_load_processor"];
    py::list lists;
    // The position in the tuple tells the kind, so pre, post, exception must keep this order. A
    // kind that is not given yields an empty list, not a gap.
    for (const char *kind : {"pre", "post", "exception"})
        lists.append(loader(get(procs, kind, py::dict()), device, target));
    return py::tuple(lists);
}

// ---------------------------------------------------------------------------------------------
// Ordering of common subsections

py::object identifier(py::handle item) {
    // A uid of None counts as no uid. An item with neither a uid nor a `__name__` raises here.
    py::object uid = pn::getattr_opt(item, "uid");
    if (uid && !uid.is_none()) return uid;
    return item.attr("__name__");
}

py::object order_common_subsection(py::handle items, py::handle orderer, py::handle type_) {
    // No order, or an empty one, means no filtering: the caller gets the same `items` object back,
    // not a copy.
    if (orderer.is_none() || !pn::truthy(orderer)) return pn::borrow(items);
    py::list order = pn::steal(PySequence_List(orderer.ptr()));
    py::str field = pn::text_of(type_);
    // The single text "None" asks for no subsections at all, which an empty list cannot express
    // because it keeps them all. The profile subsections that are otherwise added at the end are
    // left out as well.
    if (order.size() == 1 && pn::is_text(order[0]) && pn::equal(order[0], PN_STR("None"))) return py::list();
    py::set seen, dups;
    // Gathers every repeated entry before raising, so one message names them all: a, b, a, b
    // reports both a and b.
    for (size_t i = 0; i < order.size(); ++i) {
        if (pn::contains(seen, order[i]))
            pn::add(dups, order[i]);
        else
            pn::add(seen, order[i]);
    }
    if (!dups.empty())
        pn::raise(PyExc_ValueError,
                  pn::concat_str({"Duplicate value has been found in the subsection datafile in the field ",
                                  field, " 'order'\r\n", py::repr(dups)}));
    py::list all = pn::steal(PySequence_List(items.ptr()));
    if (all.size() == 0)
        pn::raise(
            PyExc_ValueError,
            pn::concat_str(
                {field, " 'order' was specified in the datafile, but no subsection is available to sort."}));
    // `ids[i]` belongs to `all[i]`; the loops below rely on the shared index, so neither list may
    // be reordered or filtered on its own.
    std::vector<py::object> ids;
    ids.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) ids.push_back(identifier(all[i]));
    // Placement is tracked by object identity, so two subsections with equal uids remain distinct.
    // The raw pointers stay valid because `all` holds a reference to each item until the function
    // returns.
    std::unordered_set<PyObject *> placed;
    py::list result;
    for (size_t e = 0; e < order.size(); ++e) {
        py::object entry = order[e];
        std::vector<size_t> taken;
        // Tells "exists but already placed" from "does not exist": with order ["(con.*)",
        // "connect"] the second entry takes nothing, yet it is no error.
        bool named = false;
        // A leading "(" marks an entry as a pattern; any other entry must equal an identifier
        // exactly.
        if (starts_with(entry, "(")) {
            try {
                py::object pattern = G["re"].attr("compile")(entry);
                for (size_t i = 0; i < all.size(); ++i) {
                    if (placed.count(all[i].ptr())) continue;
                    // `match` anchors at the start only, so "(con)" takes both "connect" and
                    // "configure". Items already placed are passed over, and a pattern left with
                    // no new item ends in the error below.
                    if (!pattern.attr("match")(ids[i]).is_none()) taken.push_back(i);
                }
            } catch (py::error_already_set &err) {
                if (!pn::is_exception(err)) throw;
                pn::raise_from(PyExc_ValueError,
                               pn::concat_str({"'", entry, "' is not a valid regex expression"}),
                               err.value());
            }
        } else {
            // an item placed by an earlier entry is not taken again: no subsection runs twice
            for (size_t i = 0; i < all.size(); ++i) {
                if (!pn::equal(ids[i], entry)) continue;
                named = true;
                if (!placed.count(all[i].ptr())) taken.push_back(i);
            }
        }
        if (taken.empty() && !named)
            pn::raise(PyExc_ValueError,
                      pn::concat_str(
                          {type_, " '", entry,
                           "' was specified in the field 'order', but does not exists in the datafile."}));
        // Items taken by one entry keep their relative order from `items`; only the entries of
        // `order` move groups of them around.
        for (size_t i : taken) {
            placed.insert(all[i].ptr());
            result.append(all[i]);
        }
    }
    // Subsections that `order` does not name are dropped, except those whose identifier starts
    // with "profile_", which go last. Items connect, configure and profile_system with order
    // ["configure"] give configure, profile_system. `profile_traffic` is excluded from this and
    // runs only when it is listed.
    for (size_t i = 0; i < all.size(); ++i) {
        if (placed.count(all[i].ptr())) continue;
        if (starts_with(ids[i], "profile_") && !pn::equal(ids[i], PN_STR("profile_traffic"))) {
            placed.insert(all[i].ptr());
            result.append(all[i]);
        }
    }
    return result;
}

// `load_processors` finds `deep_dict_update` and `_load_processor` under these module names, so a
// rename here must be made there too, and a replacement set on the module takes effect.
void register_functions(py::module_ &m) {
    pn::def_function(
        m, "deep_dict_update", "(global_dic, local_dic)",
        [](Call &c) { return deep_dict_update(c["global_dic"], c["local_dic"]); },
        "Merge `local_dic` into `global_dic` in place (recursively; `order` lists are joined, local "
        "names first) and return `global_dic`.");
    pn::def_function(
        m, "_load_processors", "(testcase, device=None, data_values=None, target=None)",
        [](Call &c) {
            return load_processors(c["testcase"], c["device"], c["data_values"], c["target"]);
        },
        "load processors from trigger data file");
    pn::def_function(
        m, "_load_processor", "(processors_data, device=None, target=None)",
        [](Call &c) { return load_processor(c["processors_data"], c["device"]); },
        "The callables of one processors block, in run order.");
    pn::def_function(
        m, "copy_func", "(f)", [](Call &c) { return copy_func(c["f"]); },
        "A private copy of a function (of the function beneath a bound method).");
    pn::def_function(
        m, "order_common_subsection", "(items, orderer, type_)",
        [](Call &c) { return order_common_subsection(c["items"], c["orderer"], c["type_"]); },
        "Filter and order the subsections of a common section by the datafile's `order` list.");
}

}  // namespace

}  // namespace pelorin::harness::discovery

namespace discovery = pelorin::harness::discovery;
namespace py = pybind11;

// The names set below are read through `G` when the functions run, not when they are registered.
// Removing one that is still needed would therefore not fail the import but the first call that
// looks it up.
PN_MODULE(discovery, m) {
    discovery::G.bind(m);
    py::module_ engine = py::module_::import("olvane.caseloom");
    m.attr("container") = engine.attr("container");
    m.attr("processors") = engine.attr("processors");
    m.attr("CommonSetup") = engine.attr("CommonSetup");
    m.attr("CommonCleanup") = engine.attr("CommonCleanup");
    m.attr("ParameterDict") = py::module_::import("olvane.caseloom.parameters").attr("ParameterDict");
    py::module_ base = py::module_::import("olvane.caseloom.base");
    m.attr("Source") = base.attr("Source");
    m.attr("TestableMeta") = base.attr("TestableMeta");
    py::module_ loop = py::module_::import("olvane.caseloom.loop");
    m.attr("loopable") = loop.attr("loopable");
    m.attr("get_iterations") = loop.attr("get_iterations");
    py::module_ sections = py::module_::import("olvane.caseloom.sections");
    m.attr("SetupSection") = sections.attr("SetupSection");
    m.attr("CleanupSection") = sections.attr("CleanupSection");
    py::module_ bases = py::module_::import("olvane.caseloom.discovery");
    for (const char *name : {"ScriptDiscovery", "TestcaseDiscovery", "CommonDiscovery"})
        m.attr(name) = bases.attr(name);
    m.attr("TriggerDeviceNotFound") = py::module_::import("pelorin.libs.sdk.triggers.template.devicenotfound")
                                          .attr("TriggerDeviceNotFound");
    m.attr("ops") = py::module_::import("pelorin.libs.ops");
    m.attr("conf") = py::module_::import("pelorin.libs.conf");
    m.attr("sdk") = py::module_::import("pelorin.libs.sdk");
    m.attr("parser") = py::module_::import("pelorin.libs.parser");
    m.attr("Lookup") = py::module_::import("pelorin.abstract").attr("Lookup");
    m.attr("Sift") = py::module_::import("pelorin.utils").attr("Sift");
    py::module_ utils = py::module_::import("pelorin.harness.utils");
    m.attr("load_class") = utils.attr("load_class");
    m.attr("load_method") = utils.attr("load_method");
    m.attr("unloadable_subsection") = utils.attr("unloadable_subsection");
    m.attr("BaseOps") = py::module_::import("pelorin.ops.base.base").attr("Base");
    m.attr("ProfileSystem") = py::module_::import("pelorin.harness.commons").attr("ProfileSystem");
    py::module_ hbase = py::module_::import("pelorin.harness.base");
    for (const char *name :
         {"Trigger", "TestcaseVerification", "TestcaseVerificationOps", "TestcaseVerificationCallable"})
        m.attr(name) = hbase.attr(name);
    m.attr("TestScript") = py::module_::import("pelorin.harness.script").attr("TestScript");
    m.attr("PelorinStandalones") =
        py::module_::import("pelorin.harness.standalone").attr("PelorinStandalones");
    // The functions above take `deepcopy`, `partial`, `update_wrapper`, `compile` and
    // `FunctionType` from these modules by way of `G`.
    for (const char *name : {"copy", "functools", "re", "types", "collections"})
        m.attr(name) = py::module_::import(name);
    discovery::logger.publish(m, "log");

    discovery::register_functions(m);
    discovery::register_script(m);
    discovery::register_sections(m);
}
