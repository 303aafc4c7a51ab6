// The testbed of the network object model.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/objmodel.hpp>

namespace {

// Builds the Python class Testbed, the root that holds devices and links, and fills the module
// namespace its methods read. Loading stores the imported classes and caches as module attributes
// first, then registers the class, because its bases and its decorator are taken from those
// attributes. The methods look names up through G when they are called. Interface and feature
// collections are computed afresh from the devices and links on each access, while
// set_active_interfaces writes obj_state onto the objects themselves.
const pn::Logger logger(PELORIN_MODULE_NAME);
// Set at the end of register_Testbed. Holding the class itself, not the type of self, lets super()
// in Testbed_init continue after Testbed even for a subclass instance, which would otherwise
// re-enter the same method.
pn::Holder TestbedCls;

// ---------------------------------------------------------------------------------------------

py::object Testbed_new(Call &c) {
    // The warning category goes in as a function, so G is read only if the helper asks for it.
    return pn::new_or_extended(c, TestbedCls.get(), "pelorin.libs.conf.testbed", "Testbed", "Testbed",
                               [] { return G["PelorinLibsConfNotAvailableWarning"]; });
}

// Passes name and the extra keywords on to the base classes, but keeps links and devices back,
// since those are added one by one once the base initialisation has run.
py::object Testbed_init(Call &c) {
    py::handle self = c.self();
    py::dict kw;
    kw["name"] = c["name"];
    for (auto item : c.kwargs()) kw[item.first] = item.second;
    pn::call(pn::super(TestbedCls.get(), self).attr("__init__"), py::tuple(), kw);
    // The caches are set before any link or device is added, so code run by add_link or add_device
    // can already use them.
    self.attr("ipv4_cache") = G["IPv4InterfaceCache"]();
    self.attr("ipv6_cache") = G["IPv6InterfaceCache"]();
    self.attr("mac_cache") = G["MACCache"]();
    // Links given at creation join the testbed as the devices do (when the testbed can take them).
    py::handle links = c["links"];
    if (!links.is_none() && pn::truthy(links)) {
        py::object add_link = pn::getattr_opt(self, "add_link");
        if (add_link)
            for (py::handle link : links) add_link(link);
    }
    py::handle devices = c["devices"];
    // None and an empty list both skip the loop, and then add_device is not even looked up.
    if (pn::truthy(devices)) {
        py::object add = self.attr("add_device");
        for (py::handle device : devices) add(device);
    }
    return py::none();
}

py::object Testbed_object_instances(Call &c) {
    py::handle cls = c["cls"];
    py::object base = G["Base"];
    // The type check comes first so that a non-class, such as the string "Device", gets this
    // ValueError instead of reaching the subclass test.
    if (!PyType_Check(cls.ptr()) || !pn::is_subclass(cls, base))
        pn::raise(PyExc_ValueError,
                  pn::concat_str({py::repr(cls), " is not a subclass of ", base.attr("__qualname__")}));
    py::dict kw;
    kw["testbed"] = c.self();
    kw["subclasses"] = c["subclasses"];
    return pn::call(cls.attr("_Base_instances"), py::tuple(), kw);
}

// Walks devices in their mapping order and, within each, interfaces in theirs. The tuple is a
// snapshot: interfaces added later appear only on the next access.
py::object Testbed_interfaces(Call &c) {
    py::list all;
    for (py::handle device : c.self().attr("devices").attr("values")())
        for (py::handle intf : device.attr("interfaces").attr("values")()) all.append(intf);
    return py::tuple(all);
}

// Grows the given objects into a group that also holds their devices and, for links, their
// interfaces, then writes obj_state from membership in that group. Only the mapping's values
// count, and its keys are ignored.
py::object Testbed_set_active_interfaces(Call &c) {
    py::handle self = c.self();
    py::object values = c["interfaces"].attr("values")();
    // Duplicates collapse here, and an unhashable value raises before any state has changed.
    PyObject *raw = PySet_New(values.ptr());
    if (!raw) throw py::error_already_set();
    py::object group = pn::own(raw);
    auto add = [&](py::handle o) {
        if (PySet_Add(group.ptr(), o.ptr()) < 0) throw py::error_already_set();
    };
    py::object base_interface = G["BaseInterface"], link_cls = G["Link"];
    // The loop adds to the group, and a Python set must not grow while it is iterated, so a copy
    // is walked. Objects added on the way are not visited themselves, which is why the link branch
    // adds each interface's device too.
    py::list snapshot(group);
    for (py::handle o : snapshot) {
        if (pn::is_instance(o, base_interface)) {
            // An interface without a device brings no device into the group.
            py::object device = o.attr("device");
            if (!device.is_none()) add(device);
        } else if (pn::is_instance(o, link_cls)) {
            for (py::handle intf : o.attr("interfaces")) {
                add(intf);
                py::object device = intf.attr("device");
                if (!device.is_none()) add(device);
            }
        }
    }
    py::str active("active"), inactive("inactive");
    // Everything in the group becomes active here, so the loops below need to handle only what is
    // outside it.
    for (py::handle o : py::list(group)) o.attr("obj_state") = active;
    for (py::handle device : self.attr("devices").attr("values")()) {
        if (!pn::contains(group, device)) device.attr("obj_state") = inactive;
        for (py::handle intf : device.attr("interfaces").attr("values")())
            if (!pn::contains(group, intf)) intf.attr("obj_state") = inactive;
    }
    for (py::handle link : self.attr("links")) {
        if (pn::contains(group, link)) continue;
        int members = 0;
        for (py::handle intf : link.attr("interfaces"))
            if (pn::contains(group, intf)) ++members;
        // A link that was not given stays active only if two of its ends do. With interfaces A, B
        // and C, giving A and B counts 2 and yields active; giving A alone counts 1 and yields
        // inactive.
        link.attr("obj_state") = members >= 2 ? active : inactive;
    }
    return py::none();
}

py::object Testbed_features(Call &c) {
    py::handle self = c.self();
    PyObject *raw = PySet_New(nullptr);
    if (!raw) throw py::error_already_set();
    py::object result = pn::own(raw);
    // Adds through raw, which stays valid because result owns the set. A feature reached through
    // both a device and its interface is kept once.
    auto gather = [&](py::handle holder) {
        for (py::handle f : holder.attr("features"))
            if (PySet_Add(raw, f.ptr()) < 0) throw py::error_already_set();
    };
    for (py::handle device : self.attr("devices").attr("values")()) gather(device);
    for (py::handle link : self.attr("links")) gather(link);
    for (py::handle intf : self.attr("interfaces")) gather(intf);
    return result;
}

void register_Testbed(py::module_ m) {
    // ConfigurableBase comes first, so it wins over OlvaneTestbed where both define an attribute.
    pn::ClassBuilder b(m, "Testbed", py::make_tuple(m.attr("ConfigurableBase"), m.attr("OlvaneTestbed")));
    b.doc(
        "Testbed class: the root of the network object model, holding devices and links.\n\n"
        "Args:\n"
        "    name (str): the testbed name.\n"
        "    links (iterable): accepted for compatibility; links join the testbed through the\n"
        "        framework's operations.\n"
        "    devices (iterable): devices added to the testbed at creation.\n"
        "    kwargs: attributes passed on to the base classes.");
    b.attr("__module__", py::str("pelorin.conf.base.testbed"));
    b.def_static("__new__", "(cls, *args, **kwargs)", Testbed_new);
    b.def("__init__", "(self, name=None, links=None, devices=None, **kwargs)", Testbed_init);
    b.def("object_instances", "(self, cls=Base, subclasses=True)", Testbed_object_instances,
          "Return the objects of `cls` (and, with `subclasses`, of its subclasses) in this testbed.");
    // Lets code that asks an object for its testbed treat the root like the objects below it.
    b.def_property(
        "testbed", [](Call &c) -> py::object { return pn::borrow(c.self()); },
        nullptr, nullptr, "The testbed itself.");
    // The obj_state default is the value set_active_interfaces writes, so objects it made inactive
    // need an explicit obj_state to be found.
    b.def(
        "find_devices", "(self, *rs, iterable=None, count=None, cls=Device, obj_state='active', **kwargs)",
        [](Call &c) -> py::object {
            return pn::find_objects(c, pn::search_iterable(c, "devices", true), true);
        },
        "Find the devices of this testbed that match the requirements.");
    b.def(
        "find_links", "(self, *rs, iterable=None, count=None, cls=Link, obj_state='active', **kwargs)",
        [](Call &c) -> py::object {
            return pn::find_objects(c, pn::search_iterable(c, "links", false), true);
        },
        "Find the links of this testbed that match the requirements.");
    b.def(
        "find_interfaces",
        "(self, *rs, iterable=None, count=None, cls=BaseInterface, obj_state='active', **kwargs)",
        [](Call &c) -> py::object {
            return pn::find_objects(c, pn::search_iterable(c, "interfaces", true), true);
        },
        "Find the interfaces of this testbed's devices that match the requirements.");
    b.def_property("interfaces", Testbed_interfaces, nullptr, nullptr,
                   "Tuple of every interface of every device of the testbed.");
    b.def("set_active_interfaces", "(self, interfaces)", Testbed_set_active_interfaces,
          "Keep the given interfaces and links (and what they join) active, the rest inactive.");
    b.def_property("features", Testbed_features, nullptr, nullptr,
                   "Set of the features of the testbed's devices, links and interfaces.");
    b.def("find_features", "(self, *rs, iterable=None, count=None, cls=FeatureBase, **kwargs)",
          pn::find_features, "Find the features of this testbed that match the requirements.");
    // Wraps methods already defined on the builder, so it has to follow their definitions and
    // precede finish().
    pn::decorate(b, G["log_it"], {"find_devices", "find_links", "find_interfaces", "find_features"});
    TestbedCls.set(b.finish());
}

}  // namespace

PN_MODULE(testbed, m) {
    m.doc() = "Testbed module";
    G.bind(m);
    m.attr("inspect") = py::module_::import("inspect");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("logging") = py::module_::import("logging");
    m.attr("gc") = py::module_::import("gc");

    m.attr("TopologyDict") = py::module_::import("olvane.topology.bases").attr("TopologyDict");
    // Stored under another name because the class registered below takes the name Testbed in this
    // module.
    m.attr("OlvaneTestbed") = py::module_::import("olvane.topology.testbed").attr("Testbed");
    py::module_ texc = py::module_::import("olvane.topology.exceptions");
    for (const char *n : {"DuplicateDeviceError", "UnknownDeviceError", "DuplicateLinkError"})
        m.attr(n) = texc.attr(n);
    py::module_ base = py::module_::import("pelorin.conf.base.base");
    for (const char *n :
         {"Base", "ConfigurableBase", "FeatureBase", "DeviceFeature", "LinkFeature", "InterfaceFeature"})
        m.attr(n) = base.attr(n);
    m.attr("Link") = py::module_::import("pelorin.conf.base.link").attr("Link");
    m.attr("Device") = py::module_::import("pelorin.conf.base.device").attr("Device");
    m.attr("BaseInterface") = py::module_::import("pelorin.conf.base.interface").attr("BaseInterface");
    m.attr("log_it") = py::module_::import("pelorin.conf.base.decorator").attr("log_it");
    m.attr("UnknownLinkError") = py::module_::import("pelorin.conf.base.exceptions").attr("UnknownLinkError");
    m.attr("PelorinLibsConfNotAvailableWarning") =
        py::module_::import("pelorin.conf.base.warnings").attr("PelorinLibsConfNotAvailableWarning");
    py::module_ utils = py::module_::import("pelorin.conf.base.utils");
    for (const char *n : {"IPv4InterfaceCache", "IPv6InterfaceCache", "MACCache"}) m.attr(n) = utils.attr(n);
    logger.publish(m, "logger");

    // Runs last, since it reads ConfigurableBase, OlvaneTestbed and log_it, which the lines above
    // provide.
    register_Testbed(m);
}
