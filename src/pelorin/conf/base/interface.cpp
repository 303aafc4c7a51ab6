// Interfaces of the network object model: BaseInterface and its kinds.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/objmodel.hpp>

#include <cstdio>

namespace {

// Hold the two class objects that the functions below need at call time: the type checks in
// comparisons and the super() lookups go through them. Registration fills each holder once its
// class is finished, so they must not be read before that. A C++ function has no implicit class
// cell as a Python method has, so super() needs the class named explicitly.
pn::Holder BaseInterfaceCls, LoopbackInterfaceCls;
const char *const kModule = "pelorin.conf.base.interface";

// ---------------------------------------------------------------------------------------------
// BaseInterface

py::object BaseInterface_new(Call &c) {
    // The lambda puts off the lookup of the warning class until the helper asks for it.
    return pn::new_or_extended(c, BaseInterfaceCls.get(), "pelorin.libs.conf.interface", "Interface",
                               "Interface", [] { return G["PelorinLibsConfNotAvailableWarning"]; });
}

py::object BaseInterface_init(Call &c) {
    py::handle self = c.self();
    py::handle name = c["name"], alias = c["alias"], device = c["device"];
    // Each instance gets its own list here and its own set below, hiding the None defaults on the
    // class. The features set has to exist before add_feature runs at the end.
    self.attr("aliases") = py::list();
    // An empty or missing alias falls back to the name: name "Ethernet3/3" with alias None gives
    // alias "Ethernet3/3" at this point.
    if (!pn::truthy(alias)) self.attr("alias") = name;
    self.attr("features") = py::set();
    self.attr("name") = name;
    if (!device.is_none()) {
        // With attach, the device is told about the interface and self.device is not written here;
        // _on_added_from_device is the method that stores it. Without attach, the interface points
        // at the device but the device is not told. The name is set beforehand, so add_interface
        // can already read it.
        if (pn::truthy(c["attach"]))
            device.attr("add_interface")(self);
        else
            self.attr("device") = device;
    }
    py::dict kwargs = c.kwargs();
    py::dict base_kw;
    // The base receives the alias argument as it was passed, None included, not the fallback
    // computed above.
    base_kw["alias"] = alias;
    for (auto item : kwargs) base_kw[item.first] = item.second;
    pn::call(G["olvaneInterface"].attr("__init__"), py::make_tuple(self, name, c["type"]), base_kw);
    py::dict conf_kw;
    for (auto item : kwargs) conf_kw[item.first] = item.second;
    pn::call(G["ConfigurableBase"].attr("__init__"), py::make_tuple(self), conf_kw);
    // Links and features come last because their calls receive or use an interface that both base
    // constructors have already set up. If one of these calls raises, the error leaves the
    // constructor and nothing done earlier is undone here.
    for (py::handle link : c["links"]) link.attr("connect_interface")(self);
    for (py::handle feature : c["features"]) self.attr("add_feature")(feature);
    return py::none();
}

// Equality means same name and equal device; the kind of interface is not compared. "Ethernet1" on
// r1 differs from "Ethernet1" on r2 through the second item. For a foreign type, NotImplemented
// lets Python try the other operand before it falls back to identity.
py::object BaseInterface_eq(Call &c) {
    py::handle self = c.self(), other = c["other"];
    if (!pn::is_instance(other, BaseInterfaceCls.get())) return pn::not_implemented();
    py::tuple mine = py::make_tuple(self.attr("name"), self.attr("device"));
    py::tuple theirs = py::make_tuple(other.attr("name"), other.attr("device"));
    return pn::rich_compare(mine, theirs, Py_EQ);
}

// The device comes first here, unlike in __eq__, so sorting groups interfaces by device and then
// orders them by name. Names compare as plain strings: "eth10" sorts before "eth2". Tuple
// comparison applies < to the first unequal pair, so two different devices must themselves be
// orderable.
py::object BaseInterface_lt(Call &c) {
    py::handle self = c.self(), other = c["other"];
    if (!pn::is_instance(other, BaseInterfaceCls.get())) return pn::not_implemented();
    py::tuple mine = py::make_tuple(self.attr("device"), self.attr("name"));
    py::tuple theirs = py::make_tuple(other.attr("device"), other.attr("name"));
    return pn::rich_compare(mine, theirs, Py_LT);
}

// Equal interfaces have equal names, so hashing the name alone agrees with __eq__. Namesakes on
// different devices share a hash and are told apart by __eq__. Moving to another device keeps the
// hash, but renaming an interface held in a set or dict breaks its lookup.
py::object BaseInterface_hash(Call &c) { return py::int_(py::hash(c.self().attr("name"))); }

py::object BaseInterface_repr(Call &c) {
    py::handle self = c.self();
    py::object name, device_name;
    // Both values are read before any text is built. An interface whose device is None fails on
    // the second read, since None has no name, and gets the inherited repr instead. Errors that
    // is_exception does not accept are passed on.
    try {
        name = self.attr("name");
        device_name = self.attr("device").attr("name");
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        return pn::super(BaseInterfaceCls.get(), self).attr("__repr__")();
    }
    // A 64-bit address takes at most 16 hex digits plus the terminator, so 32 bytes are enough.
    char addr[32];
    std::snprintf(addr, sizeof addr, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(self.ptr())));
    // The type name comes from the object, so subclasses show their own: <LoopbackInterface object
    // 'lo0' on 'r1' at 0x7f10>.
    return pn::concat_str({"<", py::type::handle_of(self).attr("__name__"), " object ", py::repr(name),
                           " on ", py::repr(device_name), " at 0x", addr, ">"});
}

py::object BaseInterface_links_get(Call &c) {
    pn::warn(py::handle(PyExc_DeprecationWarning),
             "Starting v2.2.0, 'links' is deprecated from the interface Pelorin object. Use "
             "'link' instead.",
             1);
    // The list is built anew on each read and holds zero or one link, so changing it does not
    // change the interface.
    py::object result = G["WeakList"]();
    py::object link = pn::getattr_opt(c.self(), "link");
    if (link && pn::truthy(link)) result.attr("append")(link);
    return result;
}

py::object BaseInterface_links_set(Call &c) {
    py::handle link = c["value"];
    // A falsy value such as None or an empty list is ignored without error, so this setter cannot
    // clear the link.
    if (pn::truthy(link)) c.self().attr("link") = link;
    return py::none();
}

// Worked out on each read, so it follows the interface when its device changes. A missing device
// attribute and a None device both give None.
py::object BaseInterface_testbed(Call &c) {
    py::object device = pn::getattr_opt(c.self(), "device");
    if (!device || device.is_none()) return py::none();
    return device.attr("testbed");
}

py::object BaseInterface_add_feature(Call &c) {
    pn::attach_feature(c, G["InterfaceFeature"], "_on_added_from_interface");
    return py::none();
}

py::object BaseInterface_remove_feature(Call &c) {
    pn::detach_feature(c, "_on_removed_from_interface");
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// LoopbackInterface

py::object LoopbackInterface_init(Call &c) {
    py::handle self = c.self();
    // The base constructor must run first, because the lines below read the testbed, device and
    // name that it sets up.
    pn::call(pn::super(LoopbackInterfaceCls.get(), self).attr("__init__"), c.args(), c.kwargs());
    py::dict kw;
    kw["testbed"] = self.attr("testbed");
    // Interface "lo0" on device "r1" names its link "r1:lo0". A loopback therefore needs a device
    // by now: with None, this lookup raises and construction fails.
    kw["name"] = py::str("{}:{}").format(self.attr("device").attr("name"), self.attr("name"));
    py::list members;
    members.append(self);
    kw["interfaces"] = members;
    py::object link = pn::call(G["LoopbackLink"], py::tuple(), kw);
    self.attr("_link") = link;
    return py::none();
}

const char *BASE_INTERFACE_DOC =
    "Base Interface class\n"
    "\n"
    "Super class of the physical and virtual interfaces.\n"
    "\n"
    "Args:\n"
    "    name (str): interface name. The full interface name is recommended\n"
    "        (ethernet3/3 rather than eth3/3 or e3/3).\n"
    "    device (Device): the device the interface belongs to.\n"
    "    links (WeakList): the links the interface belongs to.\n"
    "    aliases (list): the interface's aliases.\n"
    "    kwargs (dict): interface attributes to assign when the object is created.\n"
    "\n"
    "Returns:\n"
    "    a BaseInterface object\n";

const char *LOOPBACK_INTERFACE_DOC =
    "Base Loopback Interface class\n"
    "\n"
    "Loopback interfaces are virtual interfaces that create their own virtual loopback\n"
    "link of type LoopbackLink, which the interface's `link` attribute gives.\n";

// ---------------------------------------------------------------------------------------------
// Registration

void register_BaseInterface(py::module_ m) {
    // Base order sets the lookup order: a name that both bases define is taken from
    // olvaneInterface.
    pn::ClassBuilder b(m, "BaseInterface",
                       py::make_tuple(m.attr("olvaneInterface"), m.attr("ConfigurableBase")));
    b.doc(BASE_INTERFACE_DOC);
    b.attr("__module__", py::str(kModule));
    // Class-wide defaults. None rather than a list or set keeps instances from sharing one mutable
    // object.
    b.attr("aliases", py::none());
    b.attr("features", py::none());
    b.attr("vrf", py::none());
    b.attr("obj_state", py::str("active"));
    b.def_static("__new__", "(cls, *args, **kwargs)", BaseInterface_new);
    b.def("__init__",
          "(self, name, type=None, device=None, links=(), features=(), alias=None, attach=True, "
          "*args, **kwargs)",
          BaseInterface_init);
    b.def("__eq__", "(self, other)", pn::guarded(" while comparing an interface", BaseInterface_eq));
    b.def("__lt__", "(self, other)", pn::guarded(" while comparing an interface", BaseInterface_lt));
    b.def("__hash__", "(self)", pn::guarded(" while hashing an interface", BaseInterface_hash));
    b.def("__repr__", "(self)", pn::guarded(" while getting the repr of an interface", BaseInterface_repr));
    b.def_property("links", BaseInterface_links_get, BaseInterface_links_set, nullptr,
                   "Deprecated: the link of the interface as a WeakList. Use 'link'.");
    b.def_property("testbed", BaseInterface_testbed, nullptr, nullptr,
                   "The testbed of the interface's device, or None.");
    b.def("_on_added_from_device", "(self, device)", [](Call &c) -> py::object {
        c.self().attr("device") = c["device"];
        return py::none();
    });
    // Once the device is None, testbed gives None and repr uses its fallback. The arguments are
    // accepted but not needed.
    b.def("_on_removed_from_device", "(self, *args, **kwargs)", [](Call &c) -> py::object {
        c.self().attr("device") = py::none();
        return py::none();
    });
    // Both link hooks do nothing and leave the interface's link as it is; subclasses can override
    // them.
    b.def("_on_added_from_link", "(self, link)", [](Call &) -> py::object { return py::none(); });
    b.def("_on_removed_from_link", "(self, link)", [](Call &) -> py::object { return py::none(); });
    b.def("add_feature", "(self, feature)", BaseInterface_add_feature, "Attach an interface feature.");
    b.def("remove_feature", "(self, feature)", BaseInterface_remove_feature, "Detach an interface feature.");
    b.def("find_features", "(self, *rs, iterable=None, count=None, cls=InterfaceFeature, **kwargs)",
          pn::find_features, "Find the features of this interface that match the requirements.");
    // The base kinds contribute no configuration text, whatever keywords are given.
    b.def("build_config", "(self, **kwargs)", [](Call &) -> py::object { return py::str(""); });
    b.def("build_unconfig", "(self, **kwargs)", [](Call &) -> py::object { return py::str(""); });
    // The names must match methods defined above, and wrapping has to happen before finish()
    // creates the class.
    pn::decorate(b, G["log_it"],
                 {"_on_added_from_device", "_on_removed_from_device", "_on_added_from_link",
                  "_on_removed_from_link", "add_feature", "remove_feature", "find_features"});
    py::object cls = b.finish();
    pn::complete_ordering(m, cls, "BaseInterface");
    BaseInterfaceCls.set(cls);
}

void register_PhysicalInterface(py::module_ m) {
    pn::ClassBuilder b(m, "PhysicalInterface", py::make_tuple(BaseInterfaceCls.obj()));
    b.attr("__module__", py::str(kModule));
    b.attr("__doc__", py::none());
    b.finish();
}

// Must run before the pseudo and loopback classes are registered, since both fetch this class from
// the module as their base.
void register_VirtualInterface(py::module_ m) {
    pn::ClassBuilder b(m, "VirtualInterface", py::make_tuple(BaseInterfaceCls.obj()));
    b.attr("__module__", py::str(kModule));
    b.attr("__doc__", py::none());
    b.finish();
}

void register_PseudoInterface(py::module_ m) {
    pn::ClassBuilder b(m, "PseudoInterface", py::make_tuple(m.attr("VirtualInterface")));
    b.attr("__module__", py::str(kModule));
    b.attr("__doc__", py::none());
    b.finish();
}

void register_LoopbackInterface(py::module_ m) {
    pn::ClassBuilder b(m, "LoopbackInterface", py::make_tuple(m.attr("VirtualInterface")));
    b.doc(LOOPBACK_INTERFACE_DOC);
    b.attr("__module__", py::str(kModule));
    b.def("__init__", "(self, *args, **kwargs)", LoopbackInterface_init);
    // Filled here because the constructor's super() call reads it for each new loopback.
    LoopbackInterfaceCls.set(b.finish());
}

}  // namespace

PN_MODULE(interface, m) {
    m.doc() = "Interface module";
    G.bind(m);
    m.attr("__all__") = py::make_tuple("BaseInterface", "PhysicalInterface", "VirtualInterface",
                                       "PseudoInterface", "LoopbackInterface");

    // These names must be on the module before registration, which reads the base classes and
    // log_it from it. A failed import stops the module before any class is made.
    m.attr("functools") = py::module_::import("functools");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("WeakList") = py::module_::import("olvane.datastructures").attr("WeakList");
    m.attr("olvaneInterface") = py::module_::import("olvane.topology.interface").attr("Interface");
    py::module_ base = py::module_::import("pelorin.conf.base.base");
    m.attr("ConfigurableBase") = base.attr("ConfigurableBase");
    m.attr("InterfaceFeature") = base.attr("InterfaceFeature");
    m.attr("LoopbackLink") = py::module_::import("pelorin.conf.base.link").attr("LoopbackLink");
    m.attr("log_it") = py::module_::import("pelorin.conf.base.decorator").attr("log_it");
    m.attr("PelorinLibsConfNotAvailableWarning") =
        py::module_::import("pelorin.conf.base.warnings").attr("PelorinLibsConfNotAvailableWarning");

    // Order matters: each class must exist before those derived from it.
    register_BaseInterface(m);
    register_PhysicalInterface(m);
    register_VirtualInterface(m);
    register_PseudoInterface(m);
    register_LoopbackInterface(m);
}
