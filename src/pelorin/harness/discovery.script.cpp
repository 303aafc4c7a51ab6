// The script discoverer of a harness run: common setup, a sweep of global verifications before
// each trigger and once more after the last, common cleanup; the selection and loading of the
// trigger and verification datafile entries.
#include <pelorin/native/native.hpp>

#include "discovery.hpp"

#include <deque>
#include <memory>
#include <unordered_map>

namespace pelorin::harness::discovery {

namespace {

// Filled by register_script once the class is built. Script_init needs it to reach the base class
// through super, so no instance can be made before registration has finished.
pn::Holder ScriptCls;

// These keys are used in two places that must agree: is_entry accepts an entry holding any one of
// them without a source, and Script_load_item then builds that entry from PelorinStandalones
// instead of loading a class.
const char *const SUB_KEYS[] = {"sub_order", "sub_triggers", "sub_verifications"};

// Only the presence of a key counts, not its value. A value that is not a dict, such as the list
// under `order`, is never an entry.
bool is_entry(py::handle value) {
    // a loadable entry names its source, or the triggers and verifications it runs
    if (!PyDict_Check(value.ptr())) return false;
    if (pn::contains(value, PN_STR("source"))) return true;
    for (const char *key : SUB_KEYS)
        if (pn::contains(value, py::str(key))) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// The run order

struct ScriptRun {
    py::object self, target;
    // The phase that step() enters when the queue runs dry: 0 common setup, 1 selection, 2 one
    // trigger per pass, 3 the closing sweep, 4 common cleanup, 5 finished.
    int stage = 0;
    // Sections already built but not yet handed out. A stage may add several or none, and step()
    // moves on only when this is empty.
    std::deque<py::object> queue;
    py::list triggers;
    size_t next_trigger = 0;
    // Stays null until a trigger has been queued, so with no triggers at all the closing sweep
    // runs without a skip list.
    py::object last_trigger;
    py::object trigger_names, verification_names, trigger_order, verification_order;

    // Builds the setup or cleanup section and attaches the processors of its datafile block. It
    // returns early, with no processors added, when the target has no subsection data; a missing
    // or empty block instead goes through `_load_processors` as an empty dict.
    py::object common(const char *cls, const char *doc, const char *block_name) {
        py::dict kw;
        kw["parent"] = target;
        py::object obj = pn::call(G[cls], py::tuple(), kw);
        obj.attr("__doc__") = doc;
        py::object data;
        try {
            data = pn::getattr_opt(target, "subsection_data");
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            data = py::object();
        }
        if (!data || data.is_none() || !pn::truthy(data)) return obj;
        // a datafile without this block configures nothing for it
        py::object block = get(data, block_name);
        if (block.is_none() || !pn::truthy(block)) block = py::dict();
        // The three lists come back in the order pre, post, exception, and are passed on by
        // position. Script_load_item relies on the same order.
        auto lists = pn::unpack(G["_load_processors"](block, target), 3);
        if (pn::contains(block, PN_STR("telemetry_plugins"))) {
            // A dict with this single key is merged, so the block's other keys do not end up in
            // the section's parameters.
            py::dict one;
            one["telemetry_plugins"] = block[PN_STR("telemetry_plugins")];
            obj.attr("parameters").attr("update")(one);
        }
        G["processors"].attr("add")(obj, py::arg("pre") = lists[0], py::arg("post") = lists[1],
                                    py::arg("exception") = lists[2]);
        return obj;
    }

    // Loads the selected verifications afresh and queues those the trigger does not skip. The
    // numbers come from `uid_counter`, which lives on across sweeps: with triggers A and B,
    // verification V and device label R1, the run is setup, V.R1.1, A, V.R1.2, B, V.R1.3, cleanup.
    void sweep(py::handle trigger) {
        py::object verfs = self.attr("_parse_datafiles")(
            target.attr("verifications"), py::arg("verification") = true,
            py::arg("order") = verification_order, py::arg("to_load") = verification_names);
        py::object skip;
        if (trigger) {
            py::object params = trigger.attr("parameters");
            if (pn::contains(params, PN_STR("skip_global_verifications")))
                skip = params[PN_STR("skip_global_verifications")];
        }
        for (py::handle v : py::iter(verfs)) {
            if (skip) {
                // The entry name is the part before the first dot, so V.R1.2 is looked up as V. A
                // skipped verification was already loaded and has used its number: if V.R1.2 is
                // skipped, the next sweep gives V.R1.3.
                py::object name = py::str(v.attr("uid")).attr("split")(".", 1)[py::int_(0)];
                if (pn::contains(skip, name)) continue;
            }
            queue.push_back(pn::borrow(v));
        }
    }

    // Runs once, on the first request after the common setup was handed out, so it reads the
    // target's settings as they stand then. All triggers are loaded here, while for verifications
    // only names and order are kept, because each sweep loads its own.
    void select() {
        auto chosen = pn::unpack(self.attr("_get_triggers_and_verifications_to_load")(), 2);
        trigger_names = chosen[0];
        verification_names = chosen[1];
        auto orders = pn::unpack(self.attr("_get_trigger_verification_order")(), 2);
        trigger_order = orders[0];
        verification_order = orders[1];
        py::object loaded = self.attr("_parse_datafiles")(
            target.attr("triggers"), py::arg("order") = trigger_order, py::arg("to_load") = trigger_names);
        // Sorting on a random key shuffles the triggers. sorted() calls the key once per item, so
        // the changing values do not upset the sort. The order of verifications is not touched.
        // The function holds its own reference to the target.
        if (pn::truthy(target.attr("random"))) {
            py::object owner = target;
            py::object key = pn::make_function(
                G.module(), "random_key", "(item)",
                [owner](Call &) -> py::object { return owner.attr("random").attr("random")(); });
            py::dict kw;
            kw["key"] = key;
            loaded = pn::call(py::module_::import("builtins").attr("sorted"), py::make_tuple(loaded), kw);
        }
        triggers = py::list(loaded);
    }

    // Advances through the stages until one leaves something in the queue, then gives its front.
    // The loop is needed because selection queues nothing and a sweep may come out empty. Once
    // finished, every further call returns a null object again.
    py::object step() {
        while (queue.empty()) {
            switch (stage) {
                case 0:
                    queue.push_back(common("CommonSetup", "Pelorin Common Setup", "setup"));
                    stage = 1;
                    break;
                case 1:
                    select();
                    stage = 2;
                    break;
                case 2:
                    if (next_trigger < triggers.size()) {
                        py::object trigger = triggers[next_trigger++];
                        // The sweep is queued ahead of the trigger, so a trigger's
                        // `skip_global_verifications` governs the verifications that run just
                        // before it.
                        sweep(trigger);
                        queue.push_back(trigger);
                        last_trigger = trigger;
                    } else {
                        stage = 3;
                    }
                    break;
                case 3:
                    // The last trigger's skip list is used a second time here, as no later trigger
                    // follows to supply one.
                    sweep(last_trigger);
                    stage = 4;
                    break;
                case 4:
                    queue.push_back(common("CommonCleanup", "Pelorin Common Cleanup", "cleanup"));
                    stage = 5;
                    break;
                default:
                    return py::object();
            }
        }
        py::object item = queue.front();
        queue.pop_front();
        return item;
    }
};

py::object Script_init(Call &c) {
    py::object self = pn::borrow(c.self());
    // The counter belongs to the discoverer and not to one run, so a second discover() on the same
    // object continues the numbering. It is set before the base `__init__`, so it already exists
    // while that runs.
    self.attr("uid_counter") = py::dict();
    pn::call(pn::super(ScriptCls.get(), self).attr("__init__"), c.args(), c.kwargs());
    return py::none();
}

py::object Script_discover(Call &c) {
    // The state is shared because the lambda outlives this call and std::function needs something
    // it can copy; each call to discover gets a run of its own.
    auto run = std::make_shared<ScriptRun>();
    run->self = pn::borrow(c.self());
    run->target = run->self.attr("target");
    return make_iterator([run]() {
        // a failed step ends the discovery: nothing further is yielded
        return pn::undo_on_error([&] { return run->step(); },
                                 [&] {
                                     // Items queued by a half-finished sweep are dropped, and
                                     // stage 5 makes any later step report the end instead of
                                     // resuming midway.
                                     run->queue.clear();
                                     run->stage = 5;
                                 });
    });
}

// Passes on the sections of discover(), giving a loopable one once per iteration. `looped` is
// non-null only while such a section is being repeated.
struct LoopWalk {
    py::object self, target, inner;
    py::object looped, saved, clone;
    py::list iterations;
    size_t next = 0;

    // Sets up the same section object for its next iteration and returns it, so a caller must be
    // done with one pass before asking for the next.
    py::object again() {
        py::object it = iterations[next++];
        looped.attr("uid") = it.attr("uid");
        py::object params = looped.attr("parameters");
        // The original parameters go in first, so values changed by the previous pass are
        // restored, and the iteration's own then win. With saved {a: 1, b: 1} and iteration {b: 2}
        // the section sees a=1, b=2. Keys added meanwhile are not removed.
        params.attr("update")(saved);
        params.attr("update")(it.attr("parameters"));
        looped.attr("parent") = target;
        looped.attr("result") = clone;
        return looped;
    }

    py::object step() {
        if (looped && next < iterations.size()) return again();
        looped = py::object();
        // Needs a loop because a loopable section without iterations is not yielded at all; the
        // walk simply goes on to the next one.
        for (;;) {
            py::object s = pn::next_of(inner);
            if (!s) return py::object();
            if (!pn::is_instance(s, G["container"].attr("TestContainer")))
                pn::raise(
                    PyExc_TypeError,
                    pn::concat_str(
                        {"Expected sections inheriting from caseloom.TestContainer class but got: ", s}));
            if (!pn::truthy(G["loopable"](s))) return s;
            // The copy must be taken before the first again(), which writes into this very
            // mapping.
            saved = s.attr("parameters").attr("copy")();
            clone = s.attr("result").attr("clone")();
            iterations = py::list(G["get_iterations"](s));
            next = 0;
            looped = s;
            if (next < iterations.size()) return again();
        }
    }
};

py::object Script_iter(Call &c) {
    auto walk = std::make_shared<LoopWalk>();
    walk->self = pn::borrow(c.self());
    walk->target = walk->self.attr("target");
    // discover is looked up on the object, so an override in a subclass is honoured here.
    walk->inner = py::iter(walk->self.attr("discover")());
    return make_iterator([walk]() { return walk->step(); });
}

// ---------------------------------------------------------------------------------------------
// Selection

py::object Script_order(Call &c) {
    // Returns the pair (trigger order, verification order). A list of uids is itself the order;
    // for anything else, a callable for instance, the datafile's `order` key is used. A datafile
    // of None has no `get`, and that error yields an empty order.
    py::object target = c.self().attr("target");
    // Cuts each dot with the word characters after it, so a full uid such as Trig.R1.2 becomes the
    // entry name Trig, the form _parse_datafiles compares with.
    py::object strip = G["re"].attr("compile")("\\.[\\w]+");
    py::list pair;
    for (const char *kind : {"trigger", "verification"}) {
        py::object uids = target.attr((std::string(kind) + "_uids").c_str());
        py::object names;
        if (PyList_Check(uids.ptr())) {
            names = uids;
        } else {
            py::object data = target.attr((std::string(kind) + "s").c_str());
            try {
                names = data.attr("get")("order", py::list());
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                names = py::list();
            }
        }
        py::list rewritten;
        for (py::handle name : py::iter(names)) rewritten.append(strip.attr("sub")("", name));
        pair.append(rewritten);
    }
    return py::tuple(pair);
}

// Gives the names, in datafile order, of the entries the callable accepts. `_type` is read by
// substring: `trigger_groups` picks the triggers and passes each entry's groups,
// `verification_uids` picks the verifications and passes each name.
py::object Script_via_callable(Call &c) {
    py::object target = c.self().attr("target");
    std::string type = pn::str(c["_type"]);
    py::handle test = c["_callable"];
    bool trigger = type.find("trigger") != std::string::npos;
    py::object data = target.attr(trigger ? "triggers" : "verifications");
    py::list result;
    if (data.is_none() || !pn::truthy(data)) return result;
    bool uids = type.find("uids") != std::string::npos;
    py::list items(data.attr("items")());
    for (size_t i = 0; i < items.size(); ++i) {
        auto [key, value] = pn::pair(py::object(items[i]));
        // only loadable entries are offered, never the datafile's own keys such as
        // global_processors
        if (!is_entry(value)) continue;
        // An entry with no groups, or empty ones, is passed over without calling the callable,
        // which therefore need not cope with a missing value.
        py::object tested = uids ? key : get(value, "groups");
        if (!pn::truthy(tested)) continue;
        if (pn::truthy(test(tested))) result.append(key);
    }
    return result;
}

py::object Script_to_load(Call &c) {
    py::object self = pn::borrow(c.self());
    py::object target = self.attr("target");
    py::list pair;
    for (const char *kind : {"trigger", "verification"}) {
        py::object uids = target.attr((std::string(kind) + "_uids").c_str());
        py::object groups = target.attr((std::string(kind) + "_groups").c_str());
        // Nothing set for this kind means an empty selection, and _parse_datafiles then loads none
        // of it, whatever the order says.
        if (!pn::truthy(uids) && !pn::truthy(groups)) {
            pair.append(py::list());
            continue;
        }
        py::list from_uids, from_groups;
        for (auto [setting, which, out] :
             {std::tuple{&uids, "uids", &from_uids}, std::tuple{&groups, "groups", &from_groups}}) {
            if (!pn::truthy(*setting)) continue;
            // A list is taken as it stands; any other value is treated as a callable and resolved
            // to entry names.
            if (PyList_Check(setting->ptr()))
                *out = pn::as_list(*setting, "a selection");
            else
                *out = pn::as_list(
                    self.attr("_get_triggers_verifications_via_callable")(
                        py::arg("_type") = std::string(kind) + "_" + which, py::arg("_callable") = *setting),
                    "a selection");
        }
        logger.debug("%s_uids: %s", kind, py::str(from_uids));
        logger.debug("%s_groups: %s", kind, py::str(from_groups));
        py::list chosen;
        // When both lists have names, a name must be in both, and the order of the uids is kept
        // without repeats: uids [B, A, B, C] with group matches [A, B] give [B, A]. When only one
        // list has names, it is used whole.
        if (from_uids.size() && from_groups.size()) {
            py::set in_groups(from_groups), seen;
            for (size_t i = 0; i < from_uids.size(); ++i) {
                py::object name = from_uids[i];
                if (pn::contains(in_groups, name) && !pn::contains(seen, name)) {
                    pn::add(seen, name);
                    chosen.append(name);
                }
            }
        } else if (from_uids.size()) {
            chosen = from_uids;
        } else if (from_groups.size()) {
            chosen = from_groups;
        }
        logger.debug("elected %ss: %s", kind, py::str(chosen));
        pair.append(chosen);
    }
    return py::tuple(pair);
}

// Loads the selected entries in order and returns their testcases as one flat list. The selection
// decides what is loaded and the order decides when and how often: a name listed twice is loaded
// twice, and an ordered name that is not selected is skipped.
py::object Script_parse(Call &c) {
    py::object self = pn::borrow(c.self());
    py::handle data = c["data_values"];
    py::handle verification_arg = c["verification"];
    bool verification = pn::truthy(verification_arg);
    py::list result;
    if (data.is_none() || !pn::truthy(data)) return result;
    py::list order = pn::as_list(c["order"], "order");
    py::list to_load = pn::as_list(c["to_load"], "to_load");
    py::set selected;
    for (size_t i = 0; i < to_load.size(); ++i) pn::add(selected, to_load[i]);
    if (to_load.size()) {
        py::list missing;
        py::set reported;
        for (size_t i = 0; i < to_load.size(); ++i) {
            py::object name = to_load[i];
            if (pn::contains(data, name) || pn::contains(reported, name)) continue;
            pn::add(reported, name);
            missing.append(name);
        }
        if (missing.size()) {
            const char *type = verification ? "verification" : "trigger";
            pn::raise(
                PyExc_ValueError,
                pn::concat_str({"The following items specified through either the '", type, "_uids' or the '",
                                type, "_groups' do not exist in the datafile: '", missing, "'."}));
        }
        py::set present;
        for (size_t i = 0; i < order.size(); ++i) pn::add(present, order[i]);
        // Selected names the order lacks go at its end, sorted so the result does not depend on
        // set ordering: order [C] with selection [B, A, C] becomes [C, A, B].
        py::list extra = pn::steal(PySequence_List(selected.ptr()));
        if (PyList_Sort(extra.ptr()) < 0) throw py::error_already_set();
        for (size_t i = 0; i < extra.size(); ++i)
            if (!pn::contains(present, extra[i])) order.append(extra[i]);
    }
    // how often each name occurs in the order, counted once for the whole walk
    py::dict occurrences;
    for (size_t i = 0; i < order.size(); ++i) {
        py::object name = order[i];
        occurrences[name] =
            py::int_(pn::contains(occurrences, name) ? occurrences[name].cast<long>() + 1 : 1);
    }
    // This is the discoverer's own dict and not a copy, so the numbers written below carry over to
    // later calls.
    py::dict counter = self.attr("uid_counter").cast<py::dict>();
    py::object load = self.attr("_load_item");
    for (size_t i = 0; i < order.size(); ++i) {
        py::object name = order[i];
        if (!pn::contains(selected, name)) continue;
        py::object number;
        if (pn::contains(counter, name)) {
            // a name first loaded without a number continues at 2
            py::object last = counter[name];
            number = last.is_none() ? py::object(py::int_(2)) : last + py::int_(1);
        } else if (verification || occurrences[name].cast<long>() > 1) {
            number = py::int_(1);
        } else {
            number = py::none();
        }
        // Stored before the load, so a number is used up even when loading fails.
        counter[name] = number;
        try {
            py::object loaded =
                load(name, data, py::arg("verification") = verification_arg, py::arg("counter") = number);
            for (py::handle tc : py::iter(loaded)) result.append(tc);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            pn::raise_from(PyExc_Exception, pn::concat_str({"Issue while loading ", name}), e.value());
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Testcases of one entry

py::list device_names(py::handle entry, py::handle testbed) {
    if (pn::contains(entry, PN_STR("devices"))) return pn::as_list(entry[PN_STR("devices")], "devices");
    py::object values = G["Sift"](entry).attr("get_values")("device");
    py::str marker("%VARIABLES");
    for (py::handle value : py::iter(values)) {
        bool variable = false;
        // In text the marker may stand anywhere, while in a list it must equal a whole element.
        if (PyUnicode_Check(value.ptr()) || PyList_Check(value.ptr())) variable = pn::contains(value, marker);
        if (!variable) {
            py::list one;
            one.append(value);
            return one;
        }
    }
    // the testbed's first active device, in the testbed's own order so that every run picks
    // the same one
    py::set active;
    for (py::handle device : py::iter(testbed.attr("find_devices")())) active.add(device.attr("name"));
    py::list one;
    if (active.size()) {
        for (py::handle name : py::iter(testbed.attr("devices"))) {
            if (pn::contains(active, name)) {
                one.append(name);
                return one;
            }
        }
    }
    one.append("uut");
    return one;
}

// Makes the testcases of one entry, `count` of them for each device. The uid grows in steps:
// Trig.R1, with counter 2 Trig.R1.2, and with a count of 3 Trig.R1.2.1 to Trig.R1.2.3.
py::object Script_load_item(Call &c) {
    py::object self = pn::borrow(c.self());
    py::object item = pn::borrow(c["item"]);
    py::handle data = c["data_values"];
    bool verification = pn::truthy(c["verification"]);
    py::object counter = pn::borrow(c["counter"]);
    py::object target = self.attr("target");

    py::object entry = data[item];
    if (!PyDict_Check(entry.ptr())) pn::raise(PyExc_NotImplementedError);
    py::object cleaned = self.attr("_clean_data")(data);
    py::object testbed = target.attr("parameters")[PN_STR("testbed")];
    py::list result;
    py::list devices = device_names(entry, testbed);
    py::dict packages;
    for (const char *name : {"sdk", "conf", "ops", "parser"}) packages[name] = G[name];

    for (size_t d = 0; d < devices.size(); ++d) {
        py::object dev = devices[d];
        py::object values = get(entry, "devices_attributes", py::dict()).attr("get")(dev, py::dict());
        if (PyUnicode_Check(values.ptr()) && pn::equal(values, PN_STR("None"))) values = py::dict();
        // The first mapping holding a key wins: the device's own attributes, then the entry, then
        // the shared values. With a timeout of 5 shared, 10 in the entry and 20 for R1, R1 gets 20
        // and the other devices 10.
        py::object view = G["collections"].attr("ChainMap")(values, entry, cleaned);

        py::object device;
        // A device absent from the testbed does not stop the load: a placeholder testcase takes
        // its place and the other devices go on. Its uid uses the name as listed, because there is
        // no device to take a label from.
        try {
            device = testbed.attr("devices")[dev];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) throw;
            py::dict kw;
            kw["parent"] = target;
            kw["uid"] = py::str("{}.{}").format(item, dev);
            py::object placeholder = pn::call(G["TriggerDeviceNotFound"], py::tuple(), kw);
            if (pn::contains(entry, PN_STR("groups"))) placeholder.attr("groups") = entry[PN_STR("groups")];
            result.append(placeholder);
            continue;
        }

        bool standalone = false;
        for (const char *key : SUB_KEYS)
            if (pn::contains(view, py::str(key))) standalone = true;
        py::object cls = standalone ? G["PelorinStandalones"] : G["load_class"](view, device);

        py::object uid = py::str("{}.{}").format(item, device_label(device));
        if (!counter.is_none()) uid = py::str("{}.{}").format(uid, counter);

        // A verification's function or ops class is not a testcase, so it is wrapped in a new
        // class that refers to it as `child`. The class check comes before the subclass test
        // because issubclass raises on anything that is not a class.
        if (verification) {
            py::object base;
            if (pn::is_instance(cls, G["types"].attr("FunctionType")))
                base = G["TestcaseVerificationCallable"];
            else if (PyType_Check(cls.ptr()) && pn::is_subclass(cls, G["BaseOps"]))
                base = G["TestcaseVerificationOps"];
            else
                pn::raise(PyExc_TypeError,
                          pn::concat_str({"'", cls, "' is of wrong type for Verifications"}));
            // Calls type(uid, (base,), {}). A fresh class for each load keeps `child` and `source`
            // off the shared base, where the next verification would overwrite them.
            py::object made = pn::borrow(reinterpret_cast<PyObject *>(&PyType_Type))(
                uid, py::make_tuple(base), py::dict());
            made.attr("child") = cls;
            py::dict kw;
            kw["objcls"] = py::type::of(cls);
            made.attr("source") = pn::call(G["Source"], py::make_tuple(cls), kw);
            cls = made;
        } else if (!pn::is_instance(cls, G["TestableMeta"])) {
            pn::raise(PyExc_TypeError, pn::concat_str({"'", cls, "' is of wrong type for Trigger"}));
        }

        // Read from the merged view, so a device may have its own count. The processors below come
        // from the entry itself and are loaded once per device, then shared by all its
        // repetitions.
        long count = pn::contains(view, PN_STR("count")) ? as_count(view[PN_STR("count")]) : 1;
        auto lists = pn::unpack(G["_load_processors"](entry, device, data, target), 3);
        for (long rep = 0; rep < count; ++rep) {
            py::object tc_uid = count > 1 ? py::object(py::str("{}.{}").format(uid, rep + 1)) : uid;
            py::dict kw;
            kw["parent"] = target;
            kw["uid"] = tc_uid;
            if (standalone) {
                kw["order"] = get(view, "sub_order", py::list());
                kw["verifications"] = get(view, "sub_verifications", py::list());
                kw["triggers"] = get(view, "sub_triggers", py::list());
                kw["cls"] = py::none();
            }
            py::object tc = pn::call(cls, py::tuple(), kw);
            // each testcase runs its own copy of `verify`, with parameters of its own
            try {
                py::object verify = copy_func(tc.attr("verify"));
                verify.attr("parameters") = G["ParameterDict"]();
                tc.attr("verify") = verify.attr("__get__")(tc, py::type::of(tc));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_AttributeError)) throw;
            }
            py::object params = tc.attr("parameters");
            params[PN_STR("uut")] = device;
            params[PN_STR("abstract")] =
                G["Lookup"].attr("from_device")(device, py::arg("packages") = packages);
            G["processors"].attr("add")(tc, py::arg("pre") = lists[0], py::arg("post") = lists[1],
                                        py::arg("exception") = lists[2]);
            if (verification) params[PN_STR("parser_kwargs")] = get(entry, "parameters", py::dict());
            // Each key appears once, with the value of highest precedence. Keys already used for
            // loading are skipped, `groups` and `description` become attributes, and the rest
            // become parameters. As this runs after `uut` and `abstract` are set, an entry key of
            // that name replaces them.
            py::list keys(view);
            for (size_t k = 0; k < keys.size(); ++k) {
                py::object key = keys[k];
                if (is_key(key, {"source", "devices", "devices_attributes", "count", "parameters",
                                 "processors"}))
                    continue;
                if (is_key(key, {"groups", "description"}))
                    py::setattr(tc, key, view[key]);
                else
                    params[key] = view[key];
            }
            result.append(tc);
        }
    }
    return result;
}

}  // namespace

// The base class is fetched from the module, so ScriptDiscovery must already be there. The methods
// call one another through these Python names, which lets a subclass override a single step; a
// rename here must be matched in those calls.
void register_script(py::module_ &m) {
    pn::ClassBuilder b(m, "PelorinScriptDiscover", py::make_tuple(m.attr("ScriptDiscovery")));
    b.doc("Pelorin script discoverer");
    b.def("__init__", "(self, *args, **kwargs)", Script_init);
    b.def("__iter__", "(self)", Script_iter);
    b.def("discover", "(self)", Script_discover);
    b.def("_get_trigger_verification_order", "(self)", Script_order);
    b.def("_get_triggers_and_verifications_to_load", "(self)", Script_to_load);
    b.def("_get_triggers_verifications_via_callable", "(self, _type=None, _callable=None)",
          Script_via_callable);
    b.def("_parse_datafiles", "(self, data_values, verification=False, order=None, to_load=None)",
          Script_parse);
    b.def("_clean_data", "(self, data)", Discovery_clean_data);
    // The default counter is 0 and not None, so a direct call that omits it gives uids ending in
    // .0.
    b.def("_load_item", "(self, item, data_values, verification, counter=0)", Script_load_item);
    ScriptCls.set(b.finish());
}

}  // namespace pelorin::harness::discovery
