// The stand-alone container `PelorinStandalones`: a testcase whose sections are those of the
// triggers and verifications it loads by name (plus, in the order a user's class gives, that
// class's own sections), and `PelorinStandalone`, whose creation hands out such a container in
// place of the user's class.
#include <pelorin/native/native.hpp>

#include "standalone.hpp"

#include <memory>
#include <unordered_map>

namespace pelorin::harness::standalone {

namespace {

// Both holders are filled at the end of the matching register function and read back when a
// `super()` call is made. Naming the class explicitly, rather than taking the type of the object
// at hand, keeps that call right for classes derived from these two.
pn::Holder StandalonesCls;
pn::Holder StandaloneTestcaseCls;

py::object uid_of(py::handle base, py::handle part) { return py::str("{}.{}").format(base, part); }

// ---------------------------------------------------------------------------------------------
// Construction

py::object Standalones_init(Call &c) {
    py::handle self = c.self();
    py::object init = pn::super(StandalonesCls.get(), self).attr("__init__");
    pn::call(init, c.args(), c.kwargs());
    py::handle cls = c["cls"];
    self.attr("_cls") = cls;
    for (const char *name : {"verifications", "triggers", "order"}) {
        py::handle given = c[name];
        if (pn::truthy(given)) {
            self.attr(name) = given;
            continue;
        }
        py::object inherited = pn::getattr_opt(cls, name);
        self.attr(name) = inherited ? inherited : py::list();
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Loading triggers and verifications

// A copy of the containers in `value` (dicts, lists, tuples, sets, at every depth) holding the same
// leaf objects: each testcase gets parameters of its own, while devices and other objects stay the
// ones the run holds. A container met twice is copied once.
py::object copy_containers(py::handle value, std::unordered_map<PyObject *, py::object> &memo) {
    PyObject *p = value.ptr();
    bool dict = PyDict_CheckExact(p), list = PyList_CheckExact(p), tuple = PyTuple_CheckExact(p),
         set = PySet_CheckExact(p);
    // The checks are exact, so an instance of a dict or list subclass counts as a leaf and stays
    // shared between testcases.
    if (!dict && !list && !tuple && !set) return pn::borrow(value);
    auto known = memo.find(p);
    if (known != memo.end()) return known->second;
    pn::RecursionGuard guard(" while copying testcase parameters");
    if (dict) {
        py::dict out;
        // The copy is recorded before it is filled, here and for lists, so a container that holds
        // itself finds its own copy instead of recursing without end.
        memo[p] = out;
        // the keys and values are held while the copy is built: copying may run Python code
        py::list items = pn::steal(PyDict_Items(p));
        for (py::handle pair : items) {
            auto kv = pn::unpack(pair, 2);
            // Only values are copied; keys are hashable and go over as they are.
            out[kv[0]] = copy_containers(kv[1], memo);
        }
        return out;
    }
    if (list) {
        py::list out;
        memo[p] = out;
        py::list items = pn::steal(PySequence_List(p));
        for (py::handle item : items) out.append(copy_containers(item, memo));
        return out;
    }
    // Tuples and sets are built from finished parts and so can be recorded only afterwards.
    // Recursion still ends, because a cycle through a tuple has to pass through a mutable object,
    // and a dict or list on the way is already in `memo`.
    py::list parts;
    for (py::handle item : py::iter(value)) parts.append(copy_containers(item, memo));
    py::object out = tuple ? py::object(py::tuple(parts)) : pn::steal(PySet_New(parts.ptr()));
    memo[p] = out;
    return out;
}

// A fresh memo for each call gives every testcase separate containers, while two names for one
// list inside the same parameters still share one copy.
py::object copy_containers(py::handle value) {
    std::unordered_map<PyObject *, py::object> memo;
    return copy_containers(value, memo);
}

// The parameters of one testcase: the entry's view for one device, with the class's values and
// custom arguments, then `params`.
py::dict merged_parameters(py::handle self, py::handle view, py::handle uut, py::handle name,
                           py::handle params) {
    // `uut` goes in first, so a `uut` key in the entry or in `params` can replace it here. The
    // call goes through the object's own `_add_parameters`, which a derived class may override.
    py::dict start;
    start["uut"] = uut;
    py::object merged = self.attr("_add_parameters")(view, start, name);
    if (pn::truthy(params)) merged.attr("update")(params);
    return pn::borrow(merged).cast<py::dict>();
}

// Shared body of both loaders. It returns one testcase per device and repetition, in device order,
// and raises when the name is not in the datafile or when the testscript's datafile is None.
py::object load(Call &c, bool trigger) {
    py::handle self = c.self();
    py::handle name = c["name"];
    py::handle params = c["params"];
    py::object uut = self.attr("parameters")[PN_STR("uut")];
    py::object parent = self.attr("parent");
    py::object datafile = parent.attr(trigger ? "triggers" : "verifications");
    if (!holds(datafile, name))
        pn::raise(PyExc_Exception,
                  pn::concat_str({"'", name, "' is not a valid ", trigger ? "trigger" : "verification"}));
    py::list result;
    py::object entry = datafile[name];
    if (!trigger && !pn::hasattr(parent, "verf")) parent.attr("verf") = py::dict();

    // which devices: the entry as the device under test sees it
    py::object first_view = self.attr("_update_parameters")(entry, device_name(uut));
    // This first merge serves only to find `devices`. Because it passes through the class's values
    // and `params`, either of them can replace the device list given in the datafile.
    py::dict first = merged_parameters(self, first_view, uut, name, params);
    py::list devices = pn::steal(PySequence_List(py::object(first[PN_STR("devices")]).ptr()));
    py::object testbed = parent.attr("parameters")[PN_STR("testbed")];

    for (size_t i = 0; i < devices.size(); ++i) {
        py::object d = devices[i];
        py::object device = testbed.attr("devices")[d];
        // each device reads the entry under its own devices_attributes
        py::object view = self.attr("_update_parameters")(entry, device_name(d));
        py::dict parameters = merged_parameters(self, view, uut, name, params);
        // Set after the merge, so the testcase runs on the device of this round even when `params`
        // carries a `uut`.
        parameters["uut"] = device;
        // A count of zero or less yields no testcase for this device, and a value that is not
        // integer-like raises TypeError.
        long count = pn::contains(parameters, py::str("count")) ? as_count(parameters["count"]) : 1;
        py::object cls;
        if (trigger) {
            // Collect the `ip` of each connection that has one. Entries that do not support
            // membership tests are passed over, and the list may be empty when it reaches
            // `learn_management`.
            py::list addresses;
            py::object connections = device.attr("connections");
            py::list pairs = pn::steal(PySequence_List(connections.attr("items")().ptr()));
            for (size_t k = 0; k < pairs.size(); ++k) {
                auto pair = pn::unpack(pairs[k], 2);
                if (pn::hasattr(pair[1], "__contains__") && pn::contains(pair[1], PN_STR("ip")))
                    addresses.append(pair[1][PN_STR("ip")]);
            }
            device.attr("learn_management")(addresses);
            cls = G["load_class"](view, device);
            py::object mapping = pn::getattr_opt(cls, "mapping");
            // For a class with a non-empty `mapping`, these two values are written to the
            // datafile's entry itself, not to this testcase's parameters. They therefore stay
            // visible to later views of the same entry.
            if (mapping && pn::truthy(mapping)) {
                for (const char *key : {"static", "num_values"})
                    if (pn::contains(parameters, py::str(key))) entry[key] = parameters[key];
            }
        } else {
            cls = G["TestcaseVerificationOps"];
        }
        // For name `Flap` and device `R1` the base is `Flap.R1`. With a count of 2 the testcases
        // become `Flap.R1.1` and `Flap.R1.2`; with a count of 1 there is no suffix.
        py::object base = uid_of(name, d);
        for (long k = 1; k <= count; ++k) {
            py::dict kw;
            // a testcase of its own parameters, nested values included: the next device's and the
            // next repetition's must not show through
            kw["parameters"] = copy_containers(parameters);
            kw["uid"] = count > 1 ? uid_of(base, py::int_(k)) : base;
            kw["parent"] = parent;
            py::object testcase = pn::call(cls, py::tuple(), kw);
            if (!trigger) {
                testcase.attr("child") = G["Template"];
                testcase.attr("verification") = name;
            }
            result.append(testcase);
        }
    }
    return result;
}

py::object Standalones_load_trigger(Call &c) { return load(c, true); }
py::object Standalones_load_verification(Call &c) { return load(c, false); }

// Precedence runs from the entry, through the class attribute, to `custom_arguments[name]`. With
// `timeout` 10 in the entry, 20 on the class and 30 in the custom arguments, the result is 30.
// `merged_parameters` then lays `params` on top.
py::object Standalones_add_parameters(Call &c) {
    py::handle self = c.self();
    py::handle data = c["data"];
    py::handle parameters = c["parameters"];
    py::handle name = c["name"];
    py::object cls = self.attr("_cls");
    bool has_cls = !cls.is_none();
    py::list items = pn::steal(PySequence_List(data.attr("items")().ptr()));
    for (size_t i = 0; i < items.size(); ++i) {
        auto pair = pn::unpack(items[i], 2);
        py::object key = pair[0], value = pair[1];
        // Unlike `Standalone._add_parameters`, this one lets `devices` and `count` through,
        // because `load` reads both from the merged result.
        if (is_key(key, {"source", "devices_attributes", "parameters", "processors"})) continue;
        if (has_cls && PyUnicode_Check(key.ptr())) {
            // Only keys present in the entry are looked up on the class, so a class attribute
            // replaces a value but never adds one. Inherited attributes count too, and so does an
            // attribute set to None.
            if (py::object mine = pn::getattr_opt(cls, key)) value = mine;
        }
        if (is_key(key, {"groups"}))
            self.attr("groups") = value;
        else
            parameters[key] = value;
    }
    // Custom arguments, by contrast, may add keys that the entry lacks. A `groups` key given here
    // lands in the parameters, not on the container.
    if (has_cls && pn::truthy(name)) {
        py::object custom = pn::getattr_opt(cls, "custom_arguments");
        if (custom && pn::contains(custom, name)) {
            py::object own = custom[name];
            py::list pairs = pn::steal(PySequence_List(own.attr("items")().ptr()));
            for (size_t i = 0; i < pairs.size(); ++i) {
                auto pair = pn::unpack(pairs[i], 2);
                if (is_key(pair[0], {"source", "devices_attributes", "parameters", "processors"})) continue;
                parameters[pair[0]] = pair[1];
            }
        }
    }
    return pn::borrow(parameters);
}

// ---------------------------------------------------------------------------------------------
// Order and iteration

py::object Standalones_local_sections(Call &c) {
    py::handle self = c.self();
    py::dict kw;
    // `_default` makes `PelorinStandalone.__new__` return a real instance of the class. Without it
    // the call would build another container. `parent` is needed even so, since `__new__` checks
    // for it first.
    kw["_default"] = true;
    kw["parent"] = self.attr("parent");
    py::object instance = pn::call(self.attr("_cls"), py::tuple(), kw);
    py::dict local;
    for (py::handle section : py::iter(instance)) {
        py::object key = section.attr("function").attr("__name__");
        // Several sections can come from one function, so each name maps to a list, and naming it
        // in `order` runs them all.
        if (!pn::contains(local, key)) local[key] = py::list();
        local[key].cast<py::list>().append(section);
    }
    return local;
}

py::object Standalones_name_expander(Call &c) {
    py::list out;
    for (py::handle testcase : py::iter(c["container"])) {
        py::object prefix = testcase.attr("uid");
        for (py::handle section : py::iter(testcase)) {
            // The uid is changed on the section itself: section `check` of testcase `Flap.R1`
            // becomes `Flap.R1_check`.
            section.attr("uid") = py::str("{}_{}").format(prefix, section.attr("uid"));
            out.append(section);
        }
    }
    return out;
}

void extend(py::list &out, py::handle more) {
    for (py::handle item : py::iter(more)) out.append(item);
}

// Everything is loaded here, before the first section is handed out, so an unknown name in `order`
// stops the run before any section is returned.
py::object Standalones_sorter(Call &c) {
    py::handle self = c.self();
    py::handle triggers = c["triggers"], verifications = c["verifications"], local = c["local"],
               order = c["order"];
    py::list out;
    py::object expand = self.attr("_name_expander");
    py::object load_trigger = self.attr("_load_trigger"), load_verification = self.attr("_load_verification");
    if (order.is_none() || !pn::truthy(order)) {
        // The names are copied to a list because they are walked once per trigger and once more at
        // the end. Verifications V1, V2 and triggers T1, T2 give V1 V2 T1 V1 V2 T2 V1 V2. Each
        // sweep loads new testcases, and local sections are left out, as they run only when
        // `order` names them.
        py::list verfs = pn::steal(PySequence_List(verifications.ptr()));
        for (py::handle t : py::iter(triggers)) {
            for (size_t v = 0; v < verfs.size(); ++v) extend(out, expand(load_verification(verfs[v])));
            extend(out, expand(load_trigger(t)));
        }
        for (size_t v = 0; v < verfs.size(); ++v) extend(out, expand(load_verification(verfs[v])));
        return out;
    }
    // A name found in more than one place is taken as a trigger first, then as a verification,
    // then as a local section.
    for (py::handle item : py::iter(order)) {
        if (pn::contains(triggers, item))
            extend(out, expand(load_trigger(item)));
        else if (pn::contains(verifications, item))
            extend(out, expand(load_verification(item)));
        else if (pn::contains(local, item))
            extend(out, local[item]);
        else
            pn::raise(PyExc_Exception, pn::concat_str({"No idea what is '", item}));
    }
    return out;
}

py::object timeout_part(py::handle value, const char *name) {
    // a datafile gives the allowance as a mapping; an object with the two attributes works as well
    if (py::object found = pn::getattr_opt(value, name)) return found;
    if (PyDict_Check(value.ptr())) return pn::borrow(value)[name];
    // Reached when the value is neither a dict nor has the attribute; the second read raises the
    // usual AttributeError.
    return value.attr(name);
}

// State of one pass over the container. `remembered` is the last testcase whose timeout was
// converted, and it stays null until that first happens.
struct Walk {
    py::object self;
    py::list sections;
    size_t next = 0;
    bool built = false;
    py::object remembered;
};

// The first call loads and sorts all the sections; each call then prepares and returns one. An
// empty object, as distinct from None, marks the end.
py::object walk_step(Walk &w) {
    py::handle self = w.self;
    if (!w.built) {
        // Set before the work, so if sorting fails, a further call finds an empty list and ends
        // instead of loading everything again.
        w.built = true;
        // Reading `uut` here brings out a missing one before any testcase is loaded.
        py::object params = self.attr("parameters");
        (void)params[PN_STR("uut")];
        py::object cls = self.attr("_cls");
        py::object local = pn::truthy(cls) ? self.attr("_local_sections")() : py::dict();
        py::dict kw;
        kw["triggers"] = self.attr("triggers");
        kw["verifications"] = self.attr("verifications");
        kw["local"] = local;
        kw["order"] = self.attr("order");
        py::object sorted = pn::call(self.attr("sorter"), py::tuple(), kw);
        w.sections = pn::steal(PySequence_List(sorted.ptr()));
        for (size_t i = 0; i < w.sections.size(); ++i) {
            py::object section = w.sections[i];
            // The position keeps uids distinct when a verification is loaded in several sweeps:
            // `V1.R1_check` at positions 1 and 4 becomes `V1.R1_check.1` and `V1.R1_check.4`.
            section.attr("uid") = py::str("{}.{}").format(section.attr("uid"), i + 1);
        }
    }
    if (w.next >= w.sections.size()) return py::object();
    py::object section = w.sections[w.next++];
    py::object own = self.attr("parameters");
    py::object sp = section.attr("parameters");
    // The container's own `uut` follows the device of the section about to run; a section without
    // one leaves the previous device in place. The update below then passes the container's
    // parameters to the testcase, where they replace values of the same name.
    if (py::object uut = lookup(sp, PN_STR("uut"))) own[PN_STR("uut")] = uut;
    py::object testcase = section.attr("parent");
    testcase.attr("parameters").attr("update")(py::dict(own));
    // Convert the timeout once for a run of consecutive sections of one testcase. A testcase is
    // remembered only after a timeout was found, so if its first section has none, the following
    // ones are still examined.
    if (!w.remembered || !testcase.is(w.remembered)) {
        if (py::object timeout = lookup(sp, PN_STR("timeout"))) {
            w.remembered = testcase;
            py::dict kw;
            kw["max_time"] = timeout_part(timeout, "max_time");
            kw["interval"] = timeout_part(timeout, "interval");
            sp[PN_STR("timeout")] = pn::call(G["Timeout"], py::tuple(), kw);
        }
    }
    return section;
}

py::object Standalones_iter(Call &c) {
    // Each `iter()` gets a walk of its own. It is held by shared pointer so that copies of the
    // closure advance the same position.
    auto walk = std::make_shared<Walk>();
    walk->self = pn::borrow(c.self());
    return pn::make_iterator(
        G.module(), [walk]() { return walk_step(*walk); }, "The next section of the container.");
}

// ---------------------------------------------------------------------------------------------
// PelorinStandalone: the user's class stands for a container

py::object StandaloneTestcase_new(Call &c) {
    py::handle cls = c["cls"];
    py::dict kwargs = c.kwargs();
    if (!pn::contains(kwargs, py::str("parent"))) {
        pn::raise(PyExc_KeyError, "parent");
    }
    py::object parent = kwargs["parent"];
    if (pn::truthy(c["_default"])) return pn::super(StandaloneTestcaseCls.get(), cls).attr("__new__")(cls);

    // This has to come before the testbed is read, because it puts the organised testbed in the
    // parent's parameters and loads the datafiles.
    G["Standalone"].attr("_new_check_datafile")(cls, parent);
    py::object testbed = parent.attr("parameters")[PN_STR("testbed")];
    py::object uut = pn::getattr_or(cls, "uut", PN_STR("uut"));
    cls.attr("uut") = uut;
    py::object devices = testbed.attr("devices");
    if (!pn::contains(devices, uut))
        pn::raise(PyExc_Exception, pn::concat_str({"Device '", uut, "' does not exists"}));
    py::dict parameters;
    parameters["uut"] = devices[uut];
    if (!pn::hasattr(cls, "triggers") && !pn::hasattr(cls, "verifications"))
        pn::raise(PyExc_Exception, "Need to provided 'triggers' or 'verifications'");

    py::dict kw;
    // Triggers, verifications and order are not passed on from the class here; the container's
    // `__init__` picks them up from `cls`.
    kw["cls"] = cls;
    kw["uid"] = cls.attr("__name__");
    kw["parameters"] = parameters;
    for (auto item : kwargs) {
        // A caller who also passes `cls`, `uid` or `parameters` gets a TypeError, as with any
        // repeated keyword, instead of silently replacing the value.
        if (pn::contains(kw, item.first))
            pn::raise(PyExc_TypeError, pn::concat_str({"PelorinStandalones() got multiple values for keyword "
                                                       "argument '",
                                                       item.first, "'"}));
        kw[item.first] = item.second;
    }
    return pn::call(G["PelorinStandalones"], c.args(), kw);
}

}  // namespace

// The module must already hold `Testcase` and `Standalone`, which are read here as base classes,
// so `register_standalone` has to run first.
void register_standalones(py::module_ &m) {
    pn::ClassBuilder b(m, "PelorinStandalones", py::make_tuple(m.attr("Testcase"), m.attr("Standalone")));
    b.doc("New class with __iter__ modification so we can add the\n    Triggers and Verifications");
    b.attr("__module__", py::str("pelorin.harness.standalone"));
    b.def("__init__", "(self, cls, verifications=None, triggers=None, order=None, *args, **kwargs)",
          Standalones_init);
    b.def("_load_trigger", "(self, name, params=None)", Standalones_load_trigger,
          "The testcases of the trigger `name`: one per device of its `devices`, `count` times each.");
    b.def("_load_verification", "(self, name, params=None)", Standalones_load_verification,
          "The testcases of the verification `name`: one per device of its `devices`, `count` times each.");
    b.def("_name_expander", "(self, container, name=None)", Standalones_name_expander,
          "The sections of the testcases in `container`, each uid prefixed with its testcase's uid.");
    b.def("sorter", "(self, triggers, verifications, local, order)", Standalones_sorter,
          "The sections to run, in order: by `order` when given, else each trigger between sweeps of\n"
          "the verifications.");
    // Bound to the same function that `Standalone` uses, so both give identical views of an entry.
    b.def("_update_parameters", "(self, data, dev)", Standalone_update_parameters,
          "A view of the entry `data` under the values its `devices_attributes` gives for the device\n"
          "named `dev`.");
    b.def("_add_parameters", "(self, data, parameters, name=None)", Standalones_add_parameters,
          "Copy the keys of `data` into `parameters`, the class's attributes and custom arguments for\n"
          "`name` taking precedence, and return it.");
    b.def("_local_sections", "(self)", Standalones_local_sections,
          "The sections of one instance of the user's class, by function name.");
    b.def("__iter__", "(self)", Standalones_iter);
    StandalonesCls.set(b.finish());
}

void register_standalone_testcase(py::module_ &m) {
    pn::ClassBuilder b(m, "PelorinStandalone", py::make_tuple(m.attr("Testcase"), m.attr("Standalone")));
    b.doc(
        "We need to modify the __iter__ but also keep track of the orignal\n    class,  so this temporary "
        "class play this role");
    b.attr("__module__", py::str("pelorin.harness.standalone"));
    // `__new__` is a static method in Python, hence `def_static` with `cls` as an ordinary first
    // argument. `_default` is a named parameter, so it is never forwarded to the container.
    b.def_static("__new__", "(cls, _default=False, *args, **kwargs)", StandaloneTestcase_new);
    StandaloneTestcaseCls.set(b.finish());
}

}  // namespace pelorin::harness::standalone
