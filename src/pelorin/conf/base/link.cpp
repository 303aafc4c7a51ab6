// Links of the network object model: Link, LoopbackLink, VirtualLink and EmulatedLink.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/objmodel.hpp>

namespace {

// Implements the Python link classes natively: the functions work on `self` through Python
// attributes, and the register functions at the end turn them into types. Membership is held on
// both sides, in the link's `interfaces` and in the interface's `link`, and connecting or
// disconnecting updates the two together. Features are attached to the link and may also mark the
// objects it holds. Link has to be registered first, because the other three classes derive from
// the class kept in LinkCls, which also serves the super call and the type check in Link's own
// methods.
pn::Logger logger("pelorin.conf.base.link");
pn::Holder LinkCls, LoopbackLinkCls;

// Sets attribute `attr` to `value` on what the link's attribute `link_attr` holds: each member of
// a list or tuple, each value of a dict, or the object itself.
void register_one(py::handle link, py::handle link_attr, py::handle attr, py::handle value) {
    py::object x = link.attr(link_attr);
    // Only lists, tuples, dicts and their subclasses are walked. Any other container counts as a
    // single object and takes the attribute itself.
    if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) {
        for (py::handle member : x) py::setattr(member, attr, value);
    } else if (PyDict_Check(x.ptr())) {
        for (py::handle member : x.attr("values")()) py::setattr(member, attr, value);
    } else {
        py::setattr(x, attr, value);
    }
}

// `register_name` maps a link attribute to the attribute to set on what it holds: with
// {"interfaces": "feat"}, `feat` is set through `link.interfaces`. Adding a feature passes the
// feature as `value`, removing it passes None.
void registration_walk(py::handle link, py::handle feature, py::handle value) {
    py::object names;
    try {
        names = pn::getattr_opt(feature, "register_name");
    } catch (py::error_already_set &e) {
        // A feature whose `register_name` fails with an ordinary exception is treated like one
        // that has none; what pn::is_exception rejects travels on.
        if (!pn::is_exception(e)) throw;
        return;
    }
    if (!names) return;
    for (py::handle pair : names.attr("items")()) {
        std::vector<py::object> t = pn::unpack(pair, 2);
        // The try covers one pair, so a failure is logged and the next pair still runs. Members
        // set before the failing one keep the new value.
        try {
            register_one(link, t[0], t[1], value);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            logger.warning("Link %r: could not set %r on the members of %r for feature %r: %s", link, t[1],
                           t[0], feature, e.value());
        }
    }
}

// The interface module is imported when a method needs it, so loading this module does not depend
// on it. A missing class gives an ImportError worded like that of a `from ... import` statement.
py::object import_interface_class(const char *name) {
    py::object mod = py::module_::import("importlib").attr("import_module")("pelorin.conf.base.interface");
    py::object cls = pn::getattr_opt(mod, name);
    if (!cls)
        pn::raise(PyExc_ImportError,
                  std::string("cannot import name '") + name + "' from 'pelorin.conf.base.interface'");
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Link

// `_testbed` becomes a weak reference to `testbed`; an object that takes none is not remembered.
void remember_testbed(py::handle self, py::handle testbed) {
    PyObject *ref = PyWeakref_NewRef(testbed.ptr(), nullptr);
    if (ref) {
        self.attr("_testbed") = pn::own(ref);
    } else {
        // The pending TypeError must be cleared, or it would surface later in unrelated Python
        // code. An earlier `_testbed` stays as it was.
        PyErr_Clear();
    }
}

// A testbed that the bases stored on the instance would hide the `testbed` operation: keep it as a
// weak reference in `_testbed` instead, where `testbed()` finds it.
void keep_testbed_weakly(py::handle self) {
    py::object d = pn::getattr_opt(self, "__dict__");
    if (!d || !PyDict_Check(d.ptr())) return;
    PyObject *tb = PyDict_GetItemString(d.ptr(), "testbed");  // borrowed
    if (!tb) return;
    // Take an own reference before the delete: the dict may hold the last one, and the borrowed
    // pointer would then dangle.
    py::object testbed = pn::borrow(tb);
    if (PyDict_DelItemString(d.ptr(), "testbed") < 0) throw py::error_already_set();
    if (!testbed.is_none()) remember_testbed(self, testbed);
}

py::object Link_init(Call &c) {
    py::handle self = c.self();
    // The containers exist before the base initialisers run, so code reached from there can
    // already use or replace them.
    self.attr("aliases") = py::list();
    self.attr("features") = py::set();
    self.attr("interfaces") = G["WeakList"]();
    py::dict kw;
    kw["name"] = c["name"];
    for (auto item : c.kwargs()) kw[item.first] = item.second;
    // The super call starts from LinkCls, not from the type of `self`; with a subclass instance
    // the latter would find this initialiser again and recurse without end.
    pn::call(pn::super(LinkCls.get(), self).attr("__init__"), py::tuple(), kw);
    keep_testbed_weakly(self);
    // Interfaces come before features because registration_walk reaches only what the link holds
    // at that moment. Both calls go through `self`, so overrides in subclasses take part.
    for (py::handle intf : c["interfaces"]) self.attr("connect_interface")(intf);
    for (py::handle feature : c["features"]) self.attr("add_feature")(feature);
    return py::none();
}

py::object Link_devices(Call &c) {
    // The dict serves as an ordered set: interfaces on r1, r2, r1 give (r1, r2), in order of first
    // appearance. Devices must therefore be hashable.
    py::dict seen;
    for (py::handle intf : c.self().attr("interfaces")) {
        py::object dev = intf.attr("device");
        if (PyDict_SetItem(seen.ptr(), dev.ptr(), Py_None) < 0) throw py::error_already_set();
    }
    return py::tuple(seen);
}

// The testbed is kept through a weak reference, so a second call still answers (and a testbed that
// is gone is looked for again).
py::object Link_testbed(Call &c) {
    py::handle self = c.self();
    py::object stored = pn::getattr_opt(self, "_testbed");
    if (stored && pn::truthy(stored)) {
        py::object tb = stored();
        // None from a weak reference means the testbed is gone, so the search below runs. Any
        // other stored callable has the final word, even when it answers None.
        if (!tb.is_none() || !PyWeakref_CheckRef(stored.ptr())) return tb;
    }
    py::object interfaces = self.attr("interfaces");
    if (!pn::truthy(interfaces)) return py::none();
    for (py::handle intf : interfaces) {
        py::object devices = pn::getattr_opt(intf, "devices");
        py::list candidates;
        // The test is whether the attribute exists, not whether it has members: an empty `devices`
        // does not fall back to `device`.
        if (devices) {
            for (py::handle d : devices) candidates.append(d);
        } else {
            py::object d = pn::getattr_opt(intf, "device");
            if (d) candidates.append(d);
        }
        for (py::handle dev : candidates) {
            py::object tb = pn::getattr_opt(dev, "testbed");
            // The first device that has a `testbed` attribute decides, even if its value is None;
            // later devices are asked only when the attribute is missing.
            if (!tb) continue;
            if (!tb.is_none()) remember_testbed(self, tb);
            return tb;
        }
    }
    return py::none();
}

py::object Link_connect_interface(Call &c) {
    py::handle self = c.self(), intf = c["interface"];
    py::object interfaces = self.attr("interfaces");
    // Checked before anything changes, so a refused duplicate leaves both the link and the
    // interface as they were.
    if (pn::contains(interfaces, intf))
        pn::raise_exc(G["DuplicateInterfaceConnectionError"](intf.attr("name"), self.attr("name")));
    // An interface lies on one link: leave the previous one first.
    py::object old = pn::getattr_opt(intf, "link");
    if (old && !old.is_none() && !old.is(self)) {
        // disconnect_interface raises LinkError for an interface it does not hold, so membership
        // is tested first. Moving an interface from A to B takes it off A's list, clears its
        // `link`, then adds it to B and sets `link` to B.
        py::object old_members = pn::getattr_opt(old, "interfaces");
        if (old_members && !old_members.is_none() && pn::contains(old_members, intf))
            old.attr("disconnect_interface")(intf);
    }
    interfaces.attr("append")(intf);
    intf.attr("link") = self;
    return py::none();
}

py::object Link_disconnect_interface(Call &c) {
    py::handle self = c.self(), intf = c["interface"];
    py::object interfaces = self.attr("interfaces");
    if (!pn::contains(interfaces, intf)) pn::raise_exc(G["LinkError"](intf.attr("name"), self.attr("name")));
    interfaces.attr("remove")(intf);
    // Only this link's own mark is cleared: an interface that moved on keeps its current link.
    py::object current = pn::getattr_opt(intf, "link");
    // An interface without a `link` attribute gets one here, set to None.
    if (!current || current.is_none() || current.is(self)) intf.attr("link") = py::none();
    return py::none();
}

py::object Link_find_interfaces(Call &c) {
    py::object cls = pn::borrow(c["cls"]);
    // None stands for BaseInterface, which is resolved at call time through
    // import_interface_class.
    if (cls.is_none()) cls = import_interface_class("BaseInterface");
    return pn::find_objects(c, pn::search_iterable(c, "interfaces", false), true, cls);
}

py::object Link_add_feature(Call &c) {
    // Attach first: if that raises, no member has been marked with the feature.
    py::object feature = pn::attach_feature(c, G["LinkFeature"], "_on_added_from_link");
    registration_walk(c.self(), feature, feature);
    return py::none();
}

py::object Link_remove_feature(Call &c) {
    py::object feature = pn::detach_feature(c, "_on_removed_from_link");
    // The attributes are set to None rather than deleted, whatever value they hold at this point.
    registration_walk(c.self(), feature, py::none());
    return py::none();
}

py::object Link_lt(Call &c) {
    py::handle other = c["other"];
    // Any Link subclass can be compared. For other types NotImplemented lets Python try the other
    // operand before it raises TypeError.
    if (!pn::is_instance(other, LinkCls.get())) return pn::not_implemented();
    return pn::rich_compare(c.self().attr("name"), other.attr("name"), Py_LT);
}

// The hash follows the name, and the name can be changed: renaming a link that is in a set or a
// dict key makes lookups miss it.
py::object Link_hash(Call &c) { return py::int_(py::hash(c.self().attr("name"))); }

// ---------------------------------------------------------------------------------------------
// LoopbackLink

py::object LoopbackLink_init(Call &c) {
    py::handle self = c.self();
    py::dict kw;
    for (auto item : c.kwargs()) kw[item.first] = item.second;
    // `interfaces` is not passed up, so the connect loop in Link_init has nothing to do.
    // `features` travel in the keyword arguments and are thus attached before the interface is
    // connected below.
    pn::call(pn::super(LoopbackLinkCls.get(), self).attr("__init__"), py::make_tuple(c["name"]), kw);
    self.attr("interfaces") = G["WeakList"]();
    py::handle given = c["interfaces"];
    if (!given.is_none() && pn::truthy(given)) {
        // None or an empty value connects nothing, one interface is connected, two or more raise.
        // The argument needs a length and an index, so a generator does not work.
        if (py::len(given) > 1) pn::raise(PyExc_Exception);
        self.attr("connect_interface")(given[py::int_(0)]);
    }
    return py::none();
}

py::object LoopbackLink_connect_interface(Call &c) {
    py::handle self = c.self(), intf = c["interface"];
    // This check comes first, so connecting the same interface twice also gives this error and not
    // the duplicate one. To exchange the interface, disconnect the old one beforehand.
    if (pn::truthy(self.attr("interfaces"))) pn::raise_exc(G["SingleLoopbackConnectionError"]());
    py::object loopback = import_interface_class("LoopbackInterface");
    if (!pn::is_instance(intf, loopback)) pn::raise_exc(G["LoopbackConnectionTypeError"]());
    // Link's method does the rest: leaving a previous link, appending, and setting the interface's
    // `link`.
    pn::super(LoopbackLinkCls.get(), self).attr("connect_interface")(intf);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Registration

void register_Link(py::module_ m) {
    pn::ClassBuilder b(m, "Link", py::make_tuple(m.attr("Base"), m.attr("olvaneLink")));
    b.doc(
        "Link class: joins interfaces of devices.\n\n"
        "Args:\n"
        "    name (str): the link name.\n"
        "    features (iterable): link features to attach.\n"
        "    interfaces (iterable): interfaces to connect.\n"
        "    kwargs: passed on to the base classes (aliases, testbed, ...).");
    b.attr("__module__", py::str("pelorin.conf.base.link"));
    b.attr("_name", py::none());
    // The class-level None lets `testbed()` find the attribute, and go on to search, on a link
    // that has remembered nothing yet.
    b.attr("_testbed", py::none());
    b.attr("aliases", py::none());
    b.attr("features", py::none());
    b.attr("interfaces", py::none());
    b.attr("obj_state", py::str("active"));
    b.def("__init__", "(self, name, features=(), interfaces=(), **kwargs)", Link_init);
    py::object getter =
        b.function("name", "(self)", [](Call &c) -> py::object { return c.self().attr("_name"); });
    py::object setter = b.function("name", "(self, key)", [](Call &c) -> py::object {
        c.self().attr("_name") = c["key"];
        return py::none();
    });
    // A property takes precedence over the instance dict, so a plain `self.name = x` in a base
    // initialiser also ends up in `_name`.
    b.attr("name",
           py::module_::import("builtins").attr("property")(getter, setter, py::none(), "The link name."));
    b.def_property("devices", Link_devices, nullptr, nullptr,
                   "Tuple of the distinct devices of the connected interfaces.");
    b.def("testbed", "(self)", Link_testbed, "Return the testbed of the link, or None.");
    b.def("connect_interface", "(self, interface)", Link_connect_interface,
          "Connect an interface to this link.");
    b.def("disconnect_interface", "(self, interface)", Link_disconnect_interface,
          "Disconnect an interface from this link.");
    b.def("find_interfaces", "(self, *rs, iterable=None, count=None, cls=None, obj_state='active', **kwargs)",
          Link_find_interfaces, "Find the interfaces of this link that match the requirements.");
    b.def("add_feature", "(self, feature)", Link_add_feature, "Attach a link feature.");
    b.def("remove_feature", "(self, feature)", Link_remove_feature, "Detach a link feature.");
    b.def("find_features", "(self, *rs, iterable=None, count=None, cls=LinkFeature, **kwargs)",
          pn::find_features, "Find the features of this link that match the requirements.");
    b.def("__lt__", "(self, other)", pn::guarded(" while comparing a Link", Link_lt));
    b.def("__hash__", "(self)", pn::guarded(" while hashing a Link", Link_hash));
    pn::decorate(b, G["log_it"],
                 {"connect_interface", "disconnect_interface", "find_interfaces", "add_feature",
                  "remove_feature", "find_features"});
    py::object cls = b.finish();
    pn::complete_ordering(m, cls, "Link");
    // Set before any link is created, since Link_init and Link_lt read this holder when they are
    // called.
    LinkCls.set(cls);
}

void register_LoopbackLink(py::module_ m) {
    pn::ClassBuilder b(m, "LoopbackLink", py::make_tuple(LinkCls.obj()));
    b.doc("Loopback link: the soft link of exactly one loopback interface.");
    b.attr("__module__", py::str("pelorin.conf.base.link"));
    b.def("__init__", "(self, name, interfaces=None, **kwargs)", LoopbackLink_init);
    b.def("connect_interface", "(self, interface)", LoopbackLink_connect_interface,
          "Connect the one loopback interface of this link.");
    // The override is wrapped on its own, and its super call enters Link's wrapped method, so one
    // connect passes through `log_it` twice.
    pn::decorate(b, G["log_it"], {"connect_interface"});
    LoopbackLinkCls.set(b.finish());
}

void register_VirtualLink(py::module_ m) {
    pn::ClassBuilder b(m, "VirtualLink", py::make_tuple(LinkCls.obj()));
    b.doc(
        "Base class of virtual links: non-physical, indirect connections between interfaces\n"
        "that network protocols define (bridge domains, cross-connects, ...).");
    b.attr("__module__", py::str("pelorin.conf.base.link"));
    // The finished class is not put in a holder, as no native code here makes a super call or a
    // type check with it.
    b.finish();
}

void register_EmulatedLink(py::module_ m) {
    pn::ClassBuilder b(m, "EmulatedLink", py::make_tuple(LinkCls.obj()));
    b.doc(
        "Base class of emulated links: non-physical connections between interfaces of\n"
        "physical devices and interfaces of emulated devices.");
    b.attr("__module__", py::str("pelorin.conf.base.link"));
    b.finish();
}

}  // namespace

PN_MODULE(link, m) {
    m.doc() = "Link module";
    G.bind(m);

    // The imported names go onto the module before the classes are registered: register_Link takes
    // its bases `Base` and `olvaneLink` from there.
    py::module_ ds = py::module_::import("olvane.datastructures");
    m.attr("WeakList") = ds.attr("WeakList");
    py::module_ texc = py::module_::import("olvane.topology.exceptions");
    m.attr("DuplicateInterfaceConnectionError") = texc.attr("DuplicateInterfaceConnectionError");
    m.attr("LinkError") = texc.attr("LinkError");
    // Published under another name because `Link` on this module is the class defined here.
    m.attr("olvaneLink") = py::module_::import("olvane.topology.link").attr("Link");
    py::module_ base = py::module_::import("pelorin.conf.base.base");
    m.attr("Base") = base.attr("Base");
    m.attr("LinkFeature") = base.attr("LinkFeature");
    m.attr("log_it") = py::module_::import("pelorin.conf.base.decorator").attr("log_it");
    py::module_ exc = py::module_::import("pelorin.conf.base.exceptions");
    m.attr("SingleLoopbackConnectionError") = exc.attr("SingleLoopbackConnectionError");
    m.attr("LoopbackConnectionTypeError") = exc.attr("LoopbackConnectionTypeError");
    logger.publish(m, "logger");

    register_Link(m);
    register_LoopbackLink(m);
    register_VirtualLink(m);
    register_EmulatedLink(m);
}
