// The discoverers of a testcase's sections (with a trigger's local verifications) and of the
// common setup and cleanup (subsection datafile blocks and system-profile sections).
#include <pelorin/native/native.hpp>

#include "discovery.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::harness::discovery {

namespace {

// Each holder keeps a finished class for the native `discover` functions, which pass it to
// `super()` to start the lookup past that class. `register_sections` fills them, so no `discover`
// here can run before registration.
pn::Holder TestcasesCls, SetupCls, CleanupCls;

// Builds the record through `G["Source"]`, with `obj` positional and `objcls` by keyword.
py::object new_source(py::handle obj, py::handle objcls) {
    py::dict kw;
    kw["objcls"] = objcls;
    return pn::call(G["Source"], py::make_tuple(obj), kw);
}

// The three-argument call of Python's `type`: name, a one-element tuple of bases and an empty
// namespace. Each call gives a new class, so attributes set on one do not show on another of the
// same name.
py::object make_class(py::handle name, py::handle base) {
    return pn::borrow((PyObject *)&PyType_Type)(name, py::make_tuple(base), py::dict());
}

// ---------------------------------------------------------------------------------------------
// Testcase sections

// pre_local + sections + post_local, with the setup section first and the cleanup section last.
py::object Testcases_order(Call &c) {
    // The parts must be real lists, and a tuple is refused. `sections` is checked first, which
    // decides the part that the error names when several are wrong.
    py::handle sections = c["sections"], pre_local = c["pre_local"], post_local = c["post_local"];
    for (py::handle part : {sections, pre_local, post_local})
        if (!PyList_Check(part.ptr()))
            pn::raise(PyExc_TypeError,
                      "can only concatenate list (not \"" + pn::type_name(part) + "\") to list");
    // A new list is filled, so the three input lists stay as they were. With pre_local [p],
    // sections [A, B], post_local [q], setup S and cleanup C the result is [S, p, A, B, q, C].
    py::list out;
    for (py::handle part : {pre_local, sections, post_local})
        for (py::handle s : py::iter(part)) out.append(s);
    py::handle setup = c["setup"], cleanup = c["cleanup"];
    // Setup and cleanup are placed after the parts are joined, so local verifications cannot come
    // before the setup section or after the cleanup section.
    if (!setup.is_none()) out.insert(0, setup);
    if (!cleanup.is_none()) out.append(cleanup);
    return out;
}

// A mapping of device values, or nothing for an empty one or the text "None".
py::object device_layer(py::handle attributes, py::handle dev) {
    // Nothing is returned as a null `py::object`, not as Python's None, so that callers can write
    // `if (py::object l = device_layer(...))`. A None object would pass that test.
    py::object values = attributes.attr("get")(dev);
    if (values.is_none()) return py::object();
    // The text "None" is truthy in Python, so the truth test below would let it through.
    if (PyUnicode_Check(values.ptr()) && pn::equal(values, PN_STR("None"))) return py::object();
    if (!pn::truthy(values)) return py::object();
    return values;
}

// Picks the testcase base class by the kind of `lib`: a plain Python function gets the callable
// base, a class derived from `BaseOps` gets the ops base, and the rest end in a TypeError.
// `PyType_Check` comes first because a subclass test needs a class.
py::object verification_base(py::handle lib) {
    if (pn::is_instance(lib, G["types"].attr("FunctionType"))) return G["TestcaseVerificationCallable"];
    if (PyType_Check(lib.ptr()) && pn::is_subclass(lib, G["BaseOps"])) return G["TestcaseVerificationOps"];
    pn::raise(PyExc_TypeError, pn::concat_str({"'", lib, "' is of wrong type for Verifications"}));
}

// One local verification testcase: a class named `uid` around `lib` whose own copy of `verify`
// carries the source record, the parameters and the section uid.
py::object local_verification(py::handle uid, py::handle base, py::handle lib, py::handle run_uid,
                              py::handle parent) {
    // The class is made afresh on every call, because `child` and `verify` are set on the class
    // and two verifications must not overwrite each other's.
    py::object cls = make_class(uid, base);
    cls.attr("child") = lib;
    // `verify` is inherited from the base at this point. It is copied before attributes are set on
    // it, as they would otherwise land on the function that every class from this base shares.
    py::object verify = copy_func(cls.attr("verify"));
    verify.attr("source") = new_source(lib, py::type::of(lib));
    verify.attr("parameters") = G["ParameterDict"]();
    verify.attr("uid") = run_uid;
    cls.attr("verify") = verify;
    py::dict kw;
    kw["parent"] = parent;
    kw["uid"] = run_uid;
    // The instance is returned, not the class. The caller takes the bound `verify` from it, and
    // reaches the parameters through its type.
    return pn::call(cls, py::tuple(), kw);
}

// Starts from the sections that the base class finds and attaches the processors listed under the
// `sections` parameter. For a trigger with local verifications it then builds one pre section per
// verification and device, and one post section per repetition, and lets `_order` join them.
// Without a trigger, or without local verifications, the sections are returned as they stand after
// the first two steps.
py::object Testcases_discover(Call &c) {
    py::object self = pn::borrow(c.self());
    py::object target = self.attr("target");
    // `PySequence_List` makes a new list, so the deletions of setup and cleanup further down do
    // not alter the list that the base class returned.
    py::list sections =
        pn::steal(PySequence_List(pn::super(TestcasesCls.get(), self).attr("discover")().ptr()));
    py::object params = target.attr("parameters");

    if (pn::contains(params, PN_STR("sections"))) {
        py::object table = params[PN_STR("sections")];
        for (size_t i = 0; i < sections.size(); ++i) {
            py::object section = sections[i];
            py::object name = section.attr("__name__");
            // The keys are copied to a list, so the walk does not depend on the table staying
            // unchanged while processors are loaded. Keys are matched to the section's `__name__`
            // by equality, and a key that matches no section has no effect.
            py::list keys(table);
            for (size_t k = 0; k < keys.size(); ++k) {
                if (!pn::equal(keys[k], name)) continue;
                auto lists = pn::unpack(G["_load_processors"](table[keys[k]], target), 3);
                G["processors"].attr("add")(section, py::arg("pre") = lists[0], py::arg("post") = lists[1],
                                            py::arg("exception") = lists[2]);
            }
        }
    }
    if (!pn::is_instance(target, G["Trigger"])) return sections;

    py::object own = target.attr("__parameters__");
    if (!pn::contains(own, PN_STR("verifications"))) return sections;
    py::object local = own[PN_STR("verifications")];
    // An empty value and the text "None" both mean that the trigger has no local verifications, so
    // no verification datafile is asked for.
    if (!pn::truthy(local) || (PyUnicode_Check(local.ptr()) && pn::equal(local, PN_STR("None"))))
        return sections;

    // A parent without `verifications` and one where it is None must end in the same message. The
    // None case therefore raises its own AttributeError inside the `try`, and the handler below
    // turns both into the error about the datafile, with the first error as its cause.
    py::object vdata;
    try {
        vdata = target.attr("parent").attr("verifications");
        if (vdata.is_none()) pn::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        pn::raise_from(PyExc_AttributeError,
                       "Local verification require a verificationdatafile, which was not provided.",
                       e.value());
    }
    // The cleaned top level of the datafile supplies values common to its verifications. It is
    // computed once and becomes a layer of each view built below.
    py::object shared = self.attr("_clean_data")(vdata);

    // Setup and cleanup are lifted out of the list and handed to `_order` separately, so that the
    // pre verifications can go between setup and the first test section, and the post ones between
    // the last test section and cleanup.
    py::object setup = py::none(), cleanup = py::none();
    if (sections.size()) {
        py::object first = sections[0];
        // `last` is fetched before anything is deleted. With a single section it is the same
        // object as `first`.
        py::object last = sections[sections.size() - 1];
        if (pn::is_subclass(first.attr("__testcls__"), G["SetupSection"])) {
            setup = first;
            PySequence_DelItem(sections.ptr(), 0);
        }
        // The size is tested again because removing the setup may have emptied the list, and the
        // index size - 1 would then be -1.
        if (pn::is_subclass(last.attr("__testcls__"), G["CleanupSection"]) && sections.size()) {
            cleanup = last;
            PySequence_DelItem(sections.ptr(), (Py_ssize_t)sections.size() - 1);
        }
    }

    py::list pre_local, post_local;
    py::object testbed = params[PN_STR("testbed")];
    // Sorting gives a repeatable order whatever the order in the trigger's entry. Pairs compare by
    // name first and names in a mapping are distinct, so the info values are not compared. The
    // names must be comparable with each other: a mix of text and numbers raises.
    py::list pairs = pn::steal(PySequence_List(local.attr("items")().ptr()));
    if (PyList_Sort(pairs.ptr()) < 0) throw py::error_already_set();
    for (size_t p = 0; p < pairs.size(); ++p) {
        auto [lver, vinfo] = pn::pair(py::object(pairs[p]));
        py::object entry;
        try {
            entry = vdata[lver];
        } catch (py::error_already_set &e) {
            // Just a missing name is reworded for the user. Another error from the lookup passes
            // out as it is.
            if (!e.matches(PyExc_KeyError)) throw;
            pn::raise_from(PyExc_KeyError,
                           pn::concat_str({"Local verification ", lver,
                                           " does not exists in the given verification datafile"}),
                           e.value());
        }
        if (!pn::contains(vinfo, PN_STR("devices"))) {
            // nothing names where it would run: said, so that a check left out is never silent
            logger.warning("Local verification '%s' of '%s' is not run: its entry under the trigger's "
                           "'verifications' lists no 'devices' to run it on",
                           lver, target.attr("uid"));
            continue;
        }
        py::dict parser_kwargs(get(entry, "parser_kwargs", py::dict()));
        parser_kwargs.attr("update")(get(vinfo, "parameters", py::dict()));
        py::dict merged;
        merged["parser_kwargs"] = parser_kwargs;

        for (py::handle dev : py::iter(vinfo[PN_STR("devices")])) {
            py::object device = testbed.attr("devices")[dev];
            // The class is loaded for each device, since the device is one of the inputs and the
            // result may differ between two devices of one verification. For the same reason the
            // base is chosen inside the loop.
            py::object lib = G["load_class"](entry, device);
            // The layers are added from the most specific to the most general, because a ChainMap
            // answers from the first mapping that has the key. The order is the trigger's values
            // for this device, the datafile's values for this device, the datafile entry, the
            // shared values and the merged `parser_kwargs`. If the trigger's device values say
            // count 3 and the entry says count 1, the view gives 3.
            py::list layers;
            if (py::object l1 = device_layer(get(vinfo, "devices_attributes", py::dict()), dev))
                layers.append(l1);
            try {
                if (py::object l2 = device_layer(get(entry, "devices_attributes", py::dict()), dev))
                    layers.append(l2);
            } catch (py::error_already_set &e) {
                // An ordinary error while reading the datafile's device values leaves this layer
                // out and the others still apply. The trigger's own layer above has no such guard,
                // so its errors end the discovery.
                if (!pn::is_exception(e)) throw;
            }
            layers.append(entry);
            layers.append(shared);
            layers.append(merged);
            py::object view = pn::call(G["collections"].attr("ChainMap"), py::tuple(layers), py::dict());
            // `count` is read through the view, so it can be set for one device alone. Without it
            // there is a single post verification.
            long count = pn::contains(view, PN_STR("count")) ? as_count(view[PN_STR("count")]) : 1;
            py::object base = verification_base(lib);
            py::object uid = py::str("{}.{}").format(lver, device_label(device));

            // One pre section is made per device whatever the count, since the repetitions concern
            // the post side. For verification `V` on a device labelled `uut` its uid is
            // `pre_V.uut`.
            py::object pre_uid = py::str("pre_{}").format(uid);
            py::object pre = local_verification(uid, base, lib, pre_uid, target);
            // This is the parameters object held by the class's own `verify`. The section is
            // appended to `pre_local` before the loop below fills in its values, which works
            // because both refer to the same object.
            py::object pre_params = py::type::of(pre).attr("verify").attr("parameters");
            pre_params[PN_STR("uut")] = device;
            pre_local.append(pre.attr("verify"));

            py::list keys(view);
            for (long rep = 0; rep < count; ++rep) {
                // Numbers are added for more than one repetition and start at 1. A count of 2
                // gives `post_V.uut.1` and `post_V.uut.2`, while a count of 1 gives plain
                // `post_V.uut`. The class name stays `V.uut` in each case.
                py::object temp = count > 1 ? py::object(py::str("{}.{}").format(uid, rep + 1)) : uid;
                py::object post_uid = py::str("post_{}").format(temp);
                py::object post = local_verification(uid, base, lib, post_uid, target);
                py::object post_params = py::type::of(post).attr("verify").attr("parameters");
                for (size_t k = 0; k < keys.size(); ++k) {
                    py::object key = keys[k];
                    // These keys tell what to load and where to run, and are not passed to the
                    // verification. The remaining keys are, `count` and `parser_kwargs` among
                    // them.
                    if (is_key(key, {"source", "devices", "devices_attributes"})) continue;
                    py::object value = view[key];
                    // An entry's own `parameters` key is passed under the name
                    // `pelorin_parameters`.
                    py::object as =
                        is_key(key, {"parameters"}) ? py::object(py::str("pelorin_parameters")) : key;
                    pre_params[as] = value;
                    post_params[as] = value;
                }
                post_params[PN_STR("uut")] = device;
                post_local.append(post.attr("verify"));
            }
        }
    }
    // The call goes through the Python attribute, so a subclass that overrides `_order` decides
    // the final order.
    return self.attr("_order")(sections, pre_local, post_local, setup, cleanup);
}

// ---------------------------------------------------------------------------------------------
// Common subsections

py::object name_unknown_after(py::handle source, py::handle target) {
    // A source named "unknown" takes the name and location of the target's source, so that the
    // section still points somewhere useful. The record is changed in place and handed back to
    // allow use inside an assignment.
    if (pn::equal(source.attr("name"), PN_STR("unknown"))) {
        py::object own = target.attr("source");
        source.attr("name") = own.attr("name");
        source.attr("location") = own.attr("location");
    }
    return pn::borrow(source);
}

// The section function that a list-form item names: a text is a path for `load_method`.
py::object listed_function(py::handle item) {
    py::object fn = pn::borrow(item);
    // An item that is not text is taken to be the function itself and is returned unchanged.
    if (PyUnicode_Check(fn.ptr())) fn = G["load_method"](py::none(), fn);
    return fn;
}

// The method path of a mapping-form entry: its `method`, else the section name when that tests
// true.
py::object entry_path(py::handle name, py::handle entry) {
    py::object path = entry.attr("get")("method");
    // The name stands in when `method` is absent or None. An entry `pkg.mod.configure: {}` gives
    // the path `pkg.mod.configure`. An empty text as `method` is not None and is kept.
    if (path.is_none() && pn::truthy(name)) path = pn::borrow(name);
    return path;
}

// Turns a function into a subsection of `target`. Uid and source are set on a copy, so the
// function that was passed in keeps its own attributes and can be listed in both blocks. The uid
// is the function's `__name__`.
py::object list_subsection(py::handle target, py::handle fn) {
    py::object copy = copy_func(fn);
    copy.attr("uid") = copy.attr("__name__");
    copy.attr("source") = name_unknown_after(new_source(fn, py::type::of(copy)), target);
    return bind_to(copy, target);
}

// The mapping-form counterpart of `list_subsection`. The uid is the key in the datafile instead of
// the function's name, so one function can appear under several names, and the entry also brings
// processors and parameters.
py::object entry_subsection(py::handle target, py::handle name, py::handle entry, py::handle fn) {
    py::dict kw;
    kw["target"] = target;
    // The processors are registered on the loaded function itself, before the copy is made.
    auto lists = pn::unpack(pn::call(G["_load_processors"], py::make_tuple(entry), kw), 3);
    G["processors"].attr("add")(fn, py::arg("pre") = lists[0], py::arg("post") = lists[1],
                                py::arg("exception") = lists[2]);
    py::object copy = copy_func(fn);
    copy.attr("uid") = name;
    py::object params = entry.attr("get")("parameters");
    // Given parameters are attached without a copy, so a change made through the section also
    // shows in the loaded datafile. Without any, the section gets a new dict of its own.
    copy.attr("parameters") = params.is_none() ? py::object(py::dict()) : params;
    // The source record is made from the datafile entry, where the list form uses the function.
    copy.attr("source") = name_unknown_after(new_source(entry, py::type::of(copy)), target);
    return bind_to(copy, target);
}

// The block `type_` of the subsection datafile with its order list and sections, or nothing.
struct Block {
    // Both stay null handles until `present` is true, so callers test `present` before touching
    // them.
    py::object order, sections;
    bool present = false;
};

// A parent without subsection data, empty data, a missing block and an empty block all come back
// as not present. A present block without an `order` gets an empty list.
Block read_block(py::handle target, py::handle type_) {
    Block b;
    py::object data = pn::getattr_or(target.attr("parent"), "subsection_data", py::none());
    if (data.is_none() || !pn::truthy(data)) return b;
    py::object block = data.attr("get")(type_);
    if (block.is_none() || !pn::truthy(block)) return b;
    b.present = true;
    b.order = block.attr("get")("order", py::list());
    b.sections = get(block, "sections");
    return b;
}

// The subsections of one block. `tolerant`: a section whose method cannot be loaded becomes a
// subsection that ends errored with the load error, so that the block's other sections still run
// (a cleanup releases what it can); otherwise the first failure passes out.
py::object build_subsections(py::handle target, py::handle type_, bool tolerant) {
    py::list found;
    Block b = read_block(target, type_);
    // The pair keeps its shape when there is no block, so the caller can unpack it without a
    // special case.
    if (!b.present) return py::make_tuple(py::list(), found);
    // To be called just from inside a catch handler, because the bare `throw` passes on the
    // exception being handled there. That happens when the build is not tolerant or when
    // `is_exception` rejects the error.
    auto standin = [&](py::handle name, py::error_already_set &e) {
        if (!tolerant || !pn::is_exception(e)) throw;
        logger.error("Section '%s' of the common %s cannot be loaded: %s", py::str(name), py::str(type_),
                  py::str(e.value()));
        py::object fn = G["unloadable_subsection"](name, e.value());
        return list_subsection(target, fn);
    };
    // A list names functions or paths, and a dict maps section names to entries. A `sections`
    // value of another type adds no subsections, and the order is still returned.
    if (PyList_Check(b.sections.ptr())) {
        py::list items(b.sections);
        for (size_t i = 0; i < items.size(); ++i) {
            py::object item = items[i];
            try {
                found.append(list_subsection(target, listed_function(item)));
            } catch (py::error_already_set &e) {
                // A path is shortened to the part after its last dot: `pkg.mod.release` gives
                // `release`. A text without a dot is used whole, since `rpartition` puts it in the
                // last position.
                found.append(standin(PyUnicode_Check(item.ptr()) ? item.attr("rpartition")(".")[py::int_(2)]
                                                                 : py::object(py::str(item)),
                                     e));
            }
        }
    } else if (PyDict_Check(b.sections.ptr())) {
        py::list items(b.sections.attr("items")());
        for (size_t i = 0; i < items.size(); ++i) {
            auto [name, entry] = pn::pair(py::object(items[i]));
            try {
                // Loading and building share one `try`, so bad processors in an entry are handled
                // in the same way as a method that cannot be loaded.
                py::object fn = G["load_method"](py::none(), entry_path(name, entry));
                found.append(entry_subsection(target, name, entry, fn));
            } catch (py::error_already_set &e) {
                found.append(standin(name, e));
            }
        }
    }
    return py::make_tuple(b.order, found);
}

py::object get_common_subsection(py::handle target, py::handle type_) {
    return build_subsections(target, type_, false);
}

// What cannot be loaded of the methods that a block names: an empty list when every one resolves,
// else one description per section. A malformed block is left to the discovery itself to report.
py::list unloadable_methods(py::handle target, const char *type_) {
    // Works as a dry run: it loads each named method, drops the result and collects the failures.
    // The discovery loads the methods again when it builds the sections.
    py::list problems;
    Block b;
    try {
        b = read_block(target, py::str(type_));
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        return problems;
    }
    if (!b.present) return problems;
    std::vector<std::pair<py::object, py::object>> named;
    if (PyList_Check(b.sections.ptr())) {
        // Items that are not text are functions already and need no loading.
        for (py::handle item : py::iter(b.sections))
            if (PyUnicode_Check(item.ptr())) named.emplace_back(pn::borrow(item), pn::borrow(item));
    } else if (PyDict_Check(b.sections.ptr())) {
        for (py::handle pair : py::iter(b.sections.attr("items")())) {
            py::object name = pair[py::int_(0)], entry = pair[py::int_(1)];
            // Entries that are not dicts are passed over here. The path rule is the one used for
            // building, so the check tries the same path as the discovery will.
            if (PyDict_Check(entry.ptr())) named.emplace_back(name, entry_path(name, entry));
        }
    }
    for (auto &[name, path] : named) {
        try {
            G["load_method"](py::none(), path);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            // A failure reads, for example: setup section 'configure' ('pkg.mod.configure'):
            // ImportError: followed by the error's text.
            problems.append(pn::concat_str({type_, " section '", name, "' (", py::repr(path),
                                            "): ", pn::type_name(e.value()).c_str(), ": ", e.value()}));
        }
    }
    return problems;
}

// Every method that the setup and cleanup blocks name is resolved before the common setup runs
// anything: the names that cannot be loaded are reported together then, before any device is
// touched, and the common setup ends errored.
void check_common_methods(py::handle target) {
    py::list problems = unloadable_methods(target, "setup");
    // The cleanup block is checked along with the setup block, so a bad cleanup path is known at
    // the start of the run and not at its end.
    for (py::handle cleanup : unloadable_methods(target, "cleanup")) problems.append(cleanup);
    if (problems.size())
        pn::raise(PyExc_ImportError, pn::concat_str({"Common section methods cannot be loaded: ",
                                                     py::str("; ").attr("join")(problems)}));
}

// Makes one profile subsection per feature, in the order of `features`, as a copy of the
// `ProfileSystem` section. Features whose entry has no devices are left out.
py::object Common_profile(Call &c) {
    py::object target = c.self().attr("target");
    py::object features = pn::borrow(c["features"]);
    py::object location = pn::borrow(c["location"]);
    // One dict is shared by the sections of this call, so what one of them stores there is visible
    // to the others.
    py::dict container;
    py::list result;
    py::object cls = G["ProfileSystem"];
    py::object section = cls.attr("ProfileSystem");
    for (py::handle feature : py::iter(features)) {
        // A feature counts as a show command when it begins with "show" or is not exactly one
        // word: `show version` and `dir flash` do, `bgp` does not.
        bool show = pn::truthy(feature.attr("startswith")("show")) || py::len(feature.attr("split")()) != 1;
        py::object pts = target.attr("parent").attr("pts_data");
        py::object entry;
        try {
            entry = pts[feature];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) throw;
            // A single-word feature must be described in the datafile. A show command need not be:
            // it gets an entry that runs on the device `uut`.
            if (!show)
                pn::raise_from(PyExc_KeyError,
                               pn::concat_str({"'", feature, "' does not exists in pts_data file"}),
                               e.value());
            py::dict fresh;
            py::list devices;
            devices.append("uut");
            fresh["devices"] = devices;
            // The new entry is stored in the parent's `pts_data`, so a later lookup of the same
            // command finds it there.
            pts[feature] = fresh;
            entry = fresh;
        }
        py::object devices;
        try {
            devices = entry[PN_STR("devices")];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) throw;
            continue;
        }
        if (py::len(devices) == 0) continue;
        py::object copy = copy_func(section);
        // Spaces become underscores and the location is added, which keeps the two profiles of a
        // feature apart: `show version` gives `profile_show_version_pre` and
        // `profile_show_version_post`.
        copy.attr("uid") = py::str("profile_{}_{}").format(feature.attr("replace")(" ", "_"), location);
        py::dict params;
        params["feature"] = feature;
        params["container"] = container;
        copy.attr("parameters") = params;
        copy.attr("source") = new_source(section, py::type::of(copy));
        result.append(bind_to(copy, target));
    }
    return result;
}

// Shared by setup and cleanup. The list grows in this order: sections of the base class,
// subsections from the datafile, profile sections. The block's order list is applied to the whole
// at the end, so it covers the three kinds.
py::object common_discover(py::handle self0, py::handle cls, const char *block, const char *location) {
    py::object self = pn::borrow(self0);
    py::object target = self.attr("target");
    bool cleanup = std::string(block) == "cleanup";
    // Runs ahead of the rest so that a bad path stops the setup before a section is handed out.
    // Cleanup must not stop here and takes the tolerant route below instead.
    if (!cleanup) check_common_methods(target);
    py::list found(pn::super(cls, self).attr("discover")());
    // whatever cannot be loaded, the cleanup's other sections still release what the run holds
    py::object subsections = cleanup && unloadable_methods(target, block).size()
                                 ? build_subsections(target, py::str(block), true)
                                 : G["get_common_subsection"](target, block);
    auto pair = pn::unpack(subsections, 2);
    for (py::handle s : py::iter(pair[1])) found.append(s);
    py::object features = target.attr("parent").attr("pts_features");
    // Text is split at white space, so "bgp ospf" gives two features. A command of several words
    // has to come in a list, since "show version" would be split into `show` and `version`.
    if (PyUnicode_Check(features.ptr())) features = features.attr("split")();
    for (py::handle s : py::iter(self.attr("_discover_profile")(features, location))) found.append(s);
    return G["order_common_subsection"](found, pair[0], block);
}

py::object Setup_discover(Call &c) { return common_discover(c.self(), SetupCls.get(), "setup", "pre"); }
py::object Cleanup_discover(Call &c) {
    return common_discover(c.self(), CleanupCls.get(), "cleanup", "post");
}

// The state of one pass over the common setup. Each `step` returns one section instance, and a
// looped subsection gives one instance per iteration before the walk moves on. With A looping
// twice followed by B, the steps give A, A and B, then an empty object.
struct SetupWalk {
    py::object self, target, items;
    size_t next = 0;
    py::list iterations;
    py::object looped;
    size_t next_iteration = 0;

    py::object step() {
        // Discovery waits for the first step, so its errors appear when iteration begins and not
        // when the iterator is made.
        if (!items) items = py::list(self.attr("discover")());
        py::list all = items.cast<py::list>();
        for (;;) {
            if (looped && next_iteration < iterations.size()) {
                py::object it = iterations[next_iteration++];
                py::dict kw;
                kw["uid"] = it.attr("uid");
                kw["parameters"] = it.attr("parameters");
                kw["parent"] = target;
                return pn::call(looped.attr("__testcls__"), py::make_tuple(looped), kw);
            }
            // Reached when no loop is active or its iterations are used up. Clearing `looped`
            // moves the walk on to the next item.
            looped = py::object();
            if (next >= all.size()) return py::object();
            py::object item = all[next++];
            if (!pn::hasattr(item, "__testcls__"))
                pn::raise(PyExc_TypeError,
                          "Expected a subsection object with '__testcls__' set by the section decorator");
            if (pn::truthy(G["loopable"](item))) {
                iterations = py::list(G["get_iterations"](item));
                next_iteration = 0;
                looped = item;
                // Nothing is returned yet: the next turn of the loop hands out the first
                // iteration. A subsection with no iterations falls through to the next item and
                // gives no instance.
                continue;
            }
            py::dict kw;
            kw["parent"] = target;
            return pn::call(item.attr("__testcls__"), py::make_tuple(item), kw);
        }
    }
};

py::object Setup_iter(Call &c) {
    // Held by a shared pointer so that the walk lives as long as the lambda that uses it, and
    // copies of the lambda advance the same position. Each `__iter__` call begins a new walk.
    auto walk = std::make_shared<SetupWalk>();
    walk->self = pn::borrow(c.self());
    walk->target = walk->self.attr("target");
    return make_iterator([walk]() { return walk->step(); });
}

}  // namespace

// The base classes `TestcaseDiscovery` and `CommonDiscovery` are read from the module, so they
// must be registered there before this is called.
void register_sections(py::module_ &m) {
    {
        pn::ClassBuilder b(m, "PelorinTestcasesDiscover", py::make_tuple(m.attr("TestcaseDiscovery")));
        b.def("discover", "(self)", Testcases_discover,
              "Discover the section to executes and local verification");
        b.def("_order", "(self, sections, pre_local, post_local, setup=None, cleanup=None)", Testcases_order,
              "Set order of execution");
        b.def("_clean_data", "(self, data)", Discovery_clean_data);
        TestcasesCls.set(b.finish());
    }
    // Declared outside the block because both classes below derive from it and inherit
    // `_discover_profile`.
    py::object common;
    {
        pn::ClassBuilder b(m, "PelorinCommonDiscovery", py::make_tuple(m.attr("CommonDiscovery")));
        b.def("_discover_profile", "(self, features, location)", Common_profile);
        common = b.finish();
    }
    {
        pn::ClassBuilder b(m, "PelorinCommonSetupDiscover", py::make_tuple(common));
        // The setup class alone gets this `__iter__`; the cleanup class keeps the one it inherits.
        b.def("__iter__", "(self)", Setup_iter);
        b.def("discover", "(self)", Setup_discover);
        SetupCls.set(b.finish());
    }
    {
        pn::ClassBuilder b(m, "PelorinCommonCleanupDiscover", py::make_tuple(common));
        b.def("discover", "(self)", Cleanup_discover);
        CleanupCls.set(b.finish());
    }
    pn::def_function(
        m, "get_common_subsection", "(target, type_)",
        [](Call &c) { return get_common_subsection(c["target"], c["type_"]); },
        "The `order` list and the subsections of the subsection datafile's block `type_`.");
}

}  // namespace pelorin::harness::discovery
