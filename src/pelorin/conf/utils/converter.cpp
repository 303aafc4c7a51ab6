// pelorin.conf.utils.converter: Converter, which turns a topology loaded by the framework into the
// system's objects (testbed, devices with their interfaces, links), carrying every framework
// object's own attributes over, handing the connection manager over and re-pointing credentials.
#include <pelorin/native/prelude.hpp>

namespace {

const pn::Logger logger(PELORIN_MODULE_NAME);
pn::Holder RealMutableMapping;  // collections.abc.MutableMapping as imported at load

// The keys of obj's instance dictionary, in order (a snapshot: values are read by attribute
// lookup afterwards, which may run arbitrary code).
py::list instance_keys(py::handle obj) {
    py::object d = obj.attr(PN_STR("__dict__"));
    return pn::steal(PySequence_List(d.ptr()));
}

// Whether `key` is in obj's own instance dictionary.
bool own_key(py::handle obj, py::handle key) {
    py::object d = pn::getattr_opt(obj, PN_STR("__dict__"));
    if (!d) return false;
    return pn::contains(d, key);
}

// One entry of the attribute transfer: a dictionary value is merged into a dictionary that the
// new object already holds under the same key in its own instance dictionary; everything else is
// set as it is.
void transfer_value(py::handle target, py::handle key, py::handle value, bool ignore_update) {
    if (PyDict_Check(value.ptr()) && own_key(target, key)) {
        py::object current = pn::steal(PyObject_GetAttr(target.ptr(), key.ptr()));
        py::object merge_dict = G["merge_dict"];
        merge_dict(current, value, py::arg("ignore_update") = py::bool_(ignore_update));
        return;
    }
    if (PyObject_SetAttr(target.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object read(py::handle obj, py::handle key) { return pn::steal(PyObject_GetAttr(obj.ptr(), key.ptr())); }

bool key_is(py::handle key, const char *text) {
    if (!PyUnicode_Check(key.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(key.ptr(), text) == 0;
}

// isinstance(obj, mapping_abc). Every dictionary is a MutableMapping (the ABC registers dict, and
// the registration covers its subclasses), so the ABC's own check is asked only for other objects
// or when the module's MutableMapping has been replaced.
bool is_mutable_mapping(py::handle obj, py::handle mapping_abc) {
    if (mapping_abc.ptr() == RealMutableMapping.ptr() && PyDict_Check(obj.ptr())) return true;
    return pn::is_instance(obj, mapping_abc);
}

// ---------------------------------------------------------------------------------------------
py::object Converter_reparent_credentials(pn::Call &c) {
    py::handle self = c.self(), obj = c["obj_with_credentials"], new_parent = c["new_parent"];
    pn::RecursionGuard guard(" while re-pointing credentials");
    py::object credentials_cls = G["Credentials"];
    py::object creds = pn::getattr_or(obj, PN_STR("credentials"), py::none());
    if (!creds.is_none() && pn::is_instance(creds, credentials_cls))
        creds.attr(PN_STR("parent")) = new_parent;
    if (is_mutable_mapping(obj, G["MutableMapping"])) {
        py::object keys = pn::steal(PySequence_List(pn::steal(PyObject_GetIter(obj.ptr())).ptr()));
        for (py::handle key : keys) {
            py::object value = pn::steal(PyObject_GetItem(obj.ptr(), key.ptr()));
            self.attr(PN_STR("reparent_credentials"))(value, new_parent);
        }
    }
    return py::none();
}

py::object Converter_convert_tb(pn::Call &c) {
    py::handle self = c.self(), fw_tb = c["olvane_testbed"];
    pn::GCPause no_gc;  // thousands of long-lived objects are built here: no collection passes meanwhile
    py::object testbed_cls = G["Testbed"];
    py::dict kw;
    kw[PN_STR("name")] = read(fw_tb, PN_STR("name"));
    py::object testbed = testbed_cls(**kw);

    // devices, with their interfaces
    py::object items = fw_tb.attr(PN_STR("devices")).attr(PN_STR("items"))();
    for (py::handle pair : items) {
        py::object fw_device = pn::pair(pair).second;
        self.attr(PN_STR("convert_device"))(fw_device, testbed);
    }

    // links, connected to the converted interfaces found by device name and interface name
    py::object fw_links = read(fw_tb, PN_STR("links"));
    for (py::handle fw_link : fw_links) {
        py::object name = read(fw_link, PN_STR("name"));
        py::object links = testbed.attr(PN_STR("links"));
        if (pn::contains(links, name)) continue;
        if (pn::equal(name, PN_STR("netboot"))) continue;
        py::object link = self.attr(PN_STR("convert_link"))(fw_link, testbed);
        py::object fw_ifaces = read(fw_link, PN_STR("interfaces"));
        for (py::handle fw_iface : fw_ifaces) {
            py::object dev_name = read(read(fw_iface, PN_STR("device")), PN_STR("name"));
            py::object iface_name = read(fw_iface, PN_STR("name"));
            py::object iface;
            try {
                py::object device =
                    pn::steal(PyObject_GetItem(read(testbed, PN_STR("devices")).ptr(), dev_name.ptr()));
                iface =
                    pn::steal(PyObject_GetItem(read(device, PN_STR("interfaces")).ptr(), iface_name.ptr()));
            } catch (py::error_already_set &e) {
                // The lookup error goes to the caller unchanged; a note names the link and the
                // interface it could not place.
                if (e.matches(PyExc_LookupError)) {
                    py::str note =
                        pn::concat_str({"while connecting interface ", py::repr(iface_name), " of device ",
                                        py::repr(dev_name), " to link ", py::repr(name),
                                        ": no such device or interface in the converted testbed"});
                    py::object add_note = pn::getattr_opt(e.value(), PN_STR("add_note"));
                    if (add_note) {
                        try {
                            add_note(note);
                        } catch (py::error_already_set &note_error) {
                            if (!pn::is_exception(note_error)) throw;  // only an Exception is passed over
                        }
                    }
                }
                throw;
            }
            link.attr(PN_STR("connect_interface"))(iface);
        }
    }

    // the testbed's own attributes, after every device and link exists
    for (py::handle key : instance_keys(fw_tb)) {
        py::object value = read(fw_tb, key);
        transfer_value(testbed, key, value, true);
        if (key_is(key, "servers"))
            self.attr(PN_STR("reparent_credentials"))(testbed.attr(PN_STR("servers")), testbed);
    }
    return testbed;
}

py::object Converter_convert_device(pn::Call &c) {
    py::handle self = c.self(), fw_device = c["olvane_device"], testbed = c["testbed"];
    py::dict kw;
    py::object os = pn::getattr_opt(fw_device, PN_STR("os"));  // read first; absent: no keyword
    kw[PN_STR("name")] = read(fw_device, PN_STR("name"));
    kw[PN_STR("aliases")] = py::list(py::make_tuple(read(fw_device, PN_STR("alias"))));
    kw[PN_STR("testbed")] = testbed;
    if (os) kw[PN_STR("os")] = os;
    py::object device = G["Device"](**kw);

    py::object credentials_cls = G["Credentials"];
    for (py::handle key : instance_keys(fw_device)) {
        if (key_is(key, "connectionmgr")) {
            // The converted device keeps its own manager, which takes over the framework
            // manager's state and refers back to the converted device.
            py::object fw_mgr = fw_device.attr(PN_STR("connectionmgr"));
            py::object mgr = device.attr(PN_STR("connectionmgr"));
            py::object state = G["copy"].attr(PN_STR("copy"))(fw_mgr.attr(PN_STR("__dict__")));
            mgr.attr(PN_STR("__dict__")) = state;
            mgr.attr(PN_STR("__dict__"))["__device__"] = G["weakref"].attr(PN_STR("ref"))(device);
            py::object fw_conns = fw_mgr.attr(PN_STR("connections"));
            if (pn::truthy(fw_conns.attr(PN_STR("get"))("default"))) {
                py::object conn = pn::steal(PyObject_GetItem(fw_conns.ptr(), PN_STR("default").ptr()));
                py::object conns = mgr.attr(PN_STR("connections"));
                if (PyObject_SetItem(conns.ptr(), PN_STR("cli").ptr(), conn.ptr()) < 0)
                    throw py::error_already_set();
            }
            continue;
        }
        if (key_is(key, "interfaces") || key_is(key, "__testbed__")) continue;
        py::object value = read(fw_device, key);
        if (pn::is_instance(value, credentials_cls)) {
            if (PyObject_SetAttr(device.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
            read(device, key).attr(PN_STR("parent")) = testbed;
            continue;
        }
        transfer_value(device, key, value, false);
        if (key_is(key, "connections"))
            self.attr(PN_STR("reparent_credentials"))(device.attr(PN_STR("connections")), device);
    }

    for (py::handle fw_iface : fw_device.attr(PN_STR("interfaces")).attr(PN_STR("values"))())
        self.attr(PN_STR("convert_interface"))(fw_iface, device);

    // default abstraction order
    py::object custom = device.attr(PN_STR("custom"));
    py::object abstraction = pn::getattr_opt(custom, PN_STR("abstraction"));
    bool has_order = false;
    if (abstraction && pn::truthy(abstraction)) {
        py::object keys = abstraction.attr(PN_STR("keys"))();
        has_order = pn::contains(keys, PN_STR("order"));
    }
    if (!has_order) {
        py::object section = custom.attr("setdefault")("abstraction", py::dict());
        py::list order;
        order.append(py::str("os"));
        if (PyObject_SetItem(section.ptr(), PN_STR("order").ptr(), order.ptr()) < 0)
            throw py::error_already_set();
    }
    return device;
}

py::object Converter_convert_interface(pn::Call &c) {
    py::handle fw_iface = c["olvane_interface"], device = c["device"];
    py::dict kw;
    kw[PN_STR("aliases")] = py::list(py::make_tuple(read(fw_iface, PN_STR("alias"))));
    kw[PN_STR("name")] = read(fw_iface, PN_STR("name"));
    kw[PN_STR("type")] = read(fw_iface, PN_STR("type"));
    kw[PN_STR("device")] = device;
    py::object iface = G["BaseInterface"](**kw);
    for (py::handle key : instance_keys(fw_iface)) {
        py::object value = read(fw_iface, key);
        if (key_is(key, "ipv4") || key_is(key, "ipv6")) {
            if (PyObject_SetAttr(iface.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        transfer_value(iface, key, value, false);
    }
    iface.attr(PN_STR("device")) = device;
    return iface;
}

py::object Converter_convert_link(pn::Call &c) {
    py::handle fw_link = c["olvane_link"], testbed = c["testbed"];
    py::dict kw;
    kw[PN_STR("name")] = read(fw_link, PN_STR("name"));
    kw[PN_STR("aliases")] = py::list(py::make_tuple(read(fw_link, PN_STR("alias"))));
    kw[PN_STR("testbed")] = testbed;
    py::object link = G["Link"](**kw);
    for (py::handle key : instance_keys(fw_link)) {
        if (key_is(key, "interfaces")) continue;
        transfer_value(link, key, read(fw_link, key), false);
    }
    return link;
}

void register_Converter(py::module_ m) {
    pn::ClassBuilder b(m, "Converter");
    b.doc(
        "Converts the framework's base objects (testbed, device, link, interface) into the system's "
        "base objects.");
    b.def_class("reparent_credentials", "(self, obj_with_credentials, new_parent)",
                Converter_reparent_credentials,
                "Point the credentials of an object, and of every mapping nested in it, at a new parent.")
        .def_class("convert_tb", "(self, olvane_testbed)", Converter_convert_tb,
                   "Convert a framework testbed, with its devices, interfaces and links, into a Testbed.")
        .def_class("convert_device", "(self, olvane_device, testbed)", Converter_convert_device,
                   "Convert a framework device, with its interfaces, into a Device of the given testbed.")
        .def_class("convert_interface", "(self, olvane_interface, device)", Converter_convert_interface,
                   "Convert a framework interface into a BaseInterface of the given device.")
        .def_class("convert_link", "(self, olvane_link, testbed)", Converter_convert_link,
                   "Convert a framework link into a Link of the given testbed, with no interface connected.");
    b.finish();
}

}  // namespace

PN_MODULE(converter, m) {
    G.bind(m);
    m.attr("logging") = py::module_::import("logging");
    m.attr("weakref") = py::module_::import("weakref");
    m.attr("copy") = py::module_::import("copy");
    RealMutableMapping.set(py::module_::import("collections.abc").attr("MutableMapping"));
    m.attr("MutableMapping") = RealMutableMapping.obj();
    m.attr("Credentials") = py::module_::import("olvane.topology.credentials").attr("Credentials");
    m.attr("merge_dict") = py::module_::import("pelorin.lexica.util").attr("merge_dict");
    m.attr("BaseInterface") = py::module_::import("pelorin.conf.base.interface").attr("BaseInterface");
    m.attr("Link") = py::module_::import("pelorin.conf.base.link").attr("Link");
    m.attr("Device") = py::module_::import("pelorin.conf.base.device").attr("Device");
    m.attr("Testbed") = py::module_::import("pelorin.conf.base.testbed").attr("Testbed");
    logger.publish(m, "logger");
    register_Converter(m);
}
