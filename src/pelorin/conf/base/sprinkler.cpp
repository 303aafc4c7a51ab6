// Test values for configuration: free interface names, MAC addresses derived from IP addresses, and
// successive IPv4/IPv6 test networks with their host addresses.
//
// Design. Addresses and networks are the objects of the standard `ipaddress` module, so callers can
// use them as they always do. The work is done here in integers:
//   - the network sequence of `Ip`/`Ipv6` is a small native iterator that steps one octet (hextet) of
//     the root network; once the stepped field has no room left it ends at once, without walking the
//     empty steps one by one;
//   - the host sequence and `next_ip` build the address and interface objects directly from their
//     integer value and the current network, as ipaddress itself would hold them, instead of
//     formatting and parsing a text per address.
// The public operations of `Ip` and `Ipv6` are wrapped by `log_it` when the classes are created.
#include <pelorin/native/prelude.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

pn::Holder HostIterType, NetSeqType;
// ipaddress's own classes and the member descriptors of their slots, for direct construction.
pn::Holder V4Address, V6Address, V4Interface, V6Interface, V4Network, V6Network;
pn::Holder V4AddrIp, V6AddrIp, V6AddrScope, V4PrefixLen, V6PrefixLen;

using u128 = unsigned __int128;

py::object next_or_stop(py::handle it);

py::object int_from_u128(u128 v) {
    unsigned char buf[16];
    for (int i = 15; i >= 0; --i) {
        buf[i] = (unsigned char)(v & 0xff);
        v >>= 8;
    }
    return pn::int_from_bytes(buf, 16, /*little_endian=*/false, /*is_signed=*/false);
}

u128 u128_from_int(py::handle o) {
    unsigned char buf[16];
    pn::int_to_bytes(o, buf, 16, /*little_endian=*/false, /*is_signed=*/false);
    u128 v = 0;
    for (int i = 0; i < 16; ++i) v = (v << 8) | buf[i];
    return v;
}

void set_slot(py::handle descr, py::handle obj, py::handle value) {
    descrsetfunc set = Py_TYPE(descr.ptr())->tp_descr_set;
    if (!set || set(descr.ptr(), obj.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object new_bare(py::handle cls) {
    static PyObject *empty = PyTuple_New(0);
    PyTypeObject *tp = (PyTypeObject *)cls.ptr();
    return pn::steal(tp->tp_new(tp, empty, nullptr));
}

// An address object of ipaddress holding `value`, made as its constructor makes it for an integer.
py::object make_address(bool v6, py::handle value) {
    py::object addr = new_bare(v6 ? V6Address.get() : V4Address.get());
    set_slot(v6 ? V6AddrIp.get() : V4AddrIp.get(), addr, value);
    if (v6) set_slot(V6AddrScope.get(), addr, py::none());
    return addr;
}

// ---------------------------------------------------------------------------------------------
// Host sequence: the usable hosts of a network, ascending, as `hosts()` of ipaddress yields them.

struct HostIter {
    PyObject_HEAD u128 next, last;  // the range [next, last] still to hand out
    bool v6, done;
};

void hostiter_dealloc(PyObject *op) {
    PyTypeObject *tp = Py_TYPE(op);
    tp->tp_free(op);
    Py_DECREF(tp);
}

PyObject *hostiter_next(PyObject *op) {
    HostIter *self = (HostIter *)op;
    if (self->done) return nullptr;
    u128 v = self->next;
    if (v == self->last)
        self->done = true;
    else
        ++self->next;
    return pn::slot_call([&] {
        py::object value = self->v6 ? int_from_u128(v) : pn::steal(PyLong_FromUnsignedLongLong((uint64_t)v));
        return make_address(self->v6, value).release().ptr();
    });
}

PyType_Slot hostiter_slots[] = {
    {Py_tp_dealloc, (void *)hostiter_dealloc},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)hostiter_next},
    {0, nullptr},
};
PyType_Spec hostiter_spec = {"pelorin.conf.base.sprinkler.hosts", sizeof(HostIter), 0, Py_TPFLAGS_DEFAULT,
                             hostiter_slots};

// Our own walk over the hosts of the plain network `net`/`plen` (plen below /31 or /127).
py::object host_iter(bool v6, int plen, u128 net) {
    int maxlen = v6 ? 128 : 32;
    u128 hostmask = plen == 0 ? ~(u128)0 : (((u128)1 << (maxlen - plen)) - 1);
    if (!v6) hostmask &= 0xffffffffu;
    u128 bcast = net | hostmask;
    HostIter *it = PyObject_New(HostIter, (PyTypeObject *)HostIterType.ptr());
    if (!it) throw py::error_already_set();
    it->next = net + 1;
    // as ipaddress: IPv4 leaves out the broadcast address, IPv6 keeps the last address
    it->last = v6 ? bcast : bcast - 1;
    it->v6 = v6;
    it->done = false;
    return pn::steal((PyObject *)it);
}

// The host sequence of `network`: our own walk for the plain ipaddress networks, the network's own
// `hosts()` otherwise (and for /31, /32, /127, /128, whose hosts ipaddress lists by its own rules).
py::object hosts_of(py::handle network) {
    py::handle tp = (PyObject *)Py_TYPE(network.ptr());
    bool v4 = tp.is(V4Network.get()), v6 = tp.is(V6Network.get());
    if (v4 || v6) {
        int maxlen = v6 ? 128 : 32;
        // `prefixlen` reads `_prefixlen` as long as it is ipaddress's own property
        py::handle prop = pn::type_lookup((PyTypeObject *)tp.ptr(), PN_STR("prefixlen").ptr());
        int plen = (prop.is(v6 ? V6PrefixLen.get() : V4PrefixLen.get()) ? network.attr(PN_STR("_prefixlen"))
                                                                         : network.attr(PN_STR("prefixlen")))
                       .cast<int>();
        if (plen < maxlen - 1)
            return host_iter(v6, plen,
                             u128_from_int(network.attr(PN_STR("network_address")).attr(PN_STR("_ip"))));
    }
    return pn::steal(PyObject_GetIter(network.attr(PN_STR("hosts"))().ptr()));
}

// ---------------------------------------------------------------------------------------------
// Network sequence: the root network with one octet (hextet) stepped, as many times as it has room.

struct NetSeq {
    PyObject_HEAD PyObject *root;  // the network the sequence was made from
    PyObject *netmask, *prefix;     // the root's class's cached (netmask, prefix length) pair
    bool v6, started, finished;
    int prefixlen;
    int stepped;                    // index of the stepped field
    std::vector<uint32_t> *fields;  // the 4 octets or 8 hextets of the network address
    int64_t step, remaining, limit;
    // the network the sequence made itself last (compared by identity only) and its address
    PyObject *made;
    u128 made_value;
};

void netseq_dealloc(PyObject *op) {
    NetSeq *self = (NetSeq *)op;
    PyTypeObject *tp = Py_TYPE(op);
    Py_XDECREF(self->root);
    Py_XDECREF(self->netmask);
    Py_XDECREF(self->prefix);
    delete self->fields;
    tp->tp_free(op);
    Py_DECREF(tp);
}

// Work out the stepped field, the step and the number of attempts, from the root's mask.
void netseq_start(NetSeq *self) {
    py::handle root = self->root;
    int nfields = self->v6 ? 8 : 4, width = self->v6 ? 16 : 8;
    uint32_t full = self->v6 ? 0xffff : 0xff;
    u128 mask = u128_from_int(root.attr("netmask").attr("_ip"));
    u128 addr = u128_from_int(root.attr("network_address").attr("_ip"));
    self->prefixlen = root.attr("prefixlen").cast<int>();
    if (Py_TYPE(root.ptr()) == (PyTypeObject *)(self->v6 ? V6Network.ptr() : V4Network.ptr())) {
        // what the parser gives every network of this prefix length: its class's cached pair
        py::object pair =
            py::type::handle_of(root).attr("_make_netmask")(py::str(std::to_string(self->prefixlen)));
        std::vector<py::object> parts = pn::unpack(pair, 2);
        self->netmask = parts[0].release().ptr();
        self->prefix = parts[1].release().ptr();
    }
    std::vector<uint32_t> m(nfields);
    self->fields = new std::vector<uint32_t>(nfields);
    for (int i = 0; i < nfields; ++i) {
        int shift = (nfields - 1 - i) * width;
        m[i] = (uint32_t)((mask >> shift) & full);
        (*self->fields)[i] = (uint32_t)((addr >> shift) & full);
    }
    self->limit = full;
    int count = 0;
    for (; count < nfields; ++count)
        if (m[count] > 0 && m[count] < full) break;
    if (count < nfields) {
        // a partial field: it grows by its block size while it stays below the top value
        int64_t diff = (int64_t)full + (self->v6 ? 0 : 1) - m[count];  // 256 - m (v4); 0xffff - m (v6)
        self->stepped = count;
        if (self->v6) {
            self->step = diff + 1;
            self->remaining = (0xffff + diff - 1) / diff;
        } else {
            self->step = diff;
            self->remaining = (255 + diff - 1) / diff;
        }
        return;
    }
    count = 0;
    for (; count < nfields; ++count)
        if (m[count] == 0) break;
    if (m[nfields - 1] == full)
        pn::raise(PyExc_ValueError, self->v6 ? "Subnet mask cannot be /128 for ipv6 network"
                                             : "Subnet mask cannot be /32 for network");
    // whole fields: the last field of the network part grows by one (a /0 mask steps the last field)
    self->stepped = count - 1 < 0 ? nfields - 1 : count - 1;
    self->step = 1;
    self->remaining = self->v6 ? 65535 : 255;
}

// IPv4 space that a test network never takes: loopback 127/8, and 224/4 and everything above it.
// A candidate with host bits set is left to the parser, which refuses it.
bool v4_unusable(const std::vector<uint32_t> &f, int64_t stepped_value, int stepped, int prefixlen) {
    uint64_t a = 0;
    for (int i = 0; i < 4; ++i) a = (a << 8) | (i == stepped ? (uint64_t)stepped_value : f[i]);
    uint64_t host = prefixlen == 0 ? 0xffffffffull : ((1ull << (32 - prefixlen)) - 1);
    if (a & host) return false;
    uint64_t first = a, last = first | host;
    bool loopback = first <= 0x7fffffffull && last >= 0x7f000000ull;
    return loopback || last >= 0xe0000000ull;
}

// The current fields as the network object the parser would give for their text, made from the
// integer directly; null when the parser must decide (host bits set, a prefix length whose hosts
// ipaddress lists by its own rules, or a root of another class).
py::object make_network(NetSeq *self) {
    if (!self->netmask) return py::object();
    int maxlen = self->v6 ? 128 : 32, width = self->v6 ? 16 : 8;
    if (self->prefixlen >= maxlen - 1) return py::object();
    const std::vector<uint32_t> &f = *self->fields;
    u128 addr = 0;
    for (uint32_t v : f) addr = (addr << width) | v;
    u128 hostmask = self->prefixlen == 0 ? ~(u128)0 : (((u128)1 << (maxlen - self->prefixlen)) - 1);
    if (!self->v6) hostmask &= 0xffffffffu;
    if (addr & hostmask) return py::object();
    py::object value =
        self->v6 ? int_from_u128(addr) : pn::steal(PyLong_FromUnsignedLongLong((uint64_t)addr));
    py::object network = new_bare(self->v6 ? V6Network.get() : V4Network.get());
    network.attr(PN_STR("network_address")) = make_address(self->v6, value);
    network.attr(PN_STR("netmask")) = py::handle(self->netmask);
    network.attr(PN_STR("_prefixlen")) = py::handle(self->prefix);
    self->made = network.ptr();
    self->made_value = addr;
    return network;
}

// The next network of the sequence, or null (no error set) at its end.
PyObject *netseq_step(NetSeq *self) {
    if (!self->started) {
        self->started = true;
        netseq_start(self);
    }
    std::vector<uint32_t> &f = *self->fields;
    int64_t value = f[self->stepped];
    while (self->remaining > 0) {
        --self->remaining;
        value += self->step;
        f[self->stepped] = (uint32_t)std::min<int64_t>(value, 0x7fffffff);
        if (value >= self->limit) {
            // the stepped field only grows: nothing further can be produced
            self->remaining = 0;
            break;
        }
        if (!self->v6 && v4_unusable(f, value, self->stepped, self->prefixlen)) continue;
        if (py::object network = make_network(self)) return network.release().ptr();
        std::string text;
        char buf[16];
        for (int i = 0; i < (int)f.size(); ++i) {
            if (i) text += self->v6 ? ":" : ".";
            if (!self->v6)
                snprintf(buf, sizeof buf, "%u", f[i]);
            else if (i == self->stepped)
                snprintf(buf, sizeof buf, "%x", f[i]);
            else
                snprintf(buf, sizeof buf, "%04x", f[i]);
            text += buf;
        }
        text += "/" + std::to_string(self->prefixlen);
        return G["ipaddress"].attr("ip_network")(text).release().ptr();
    }
    self->finished = true;
    return nullptr;
}

PyObject *netseq_next(PyObject *op) {
    NetSeq *self = (NetSeq *)op;
    self->made = nullptr;
    if (self->finished) return nullptr;
    // a failed step ends the sequence
    return pn::slot_call([&] {
        return pn::undo_on_error([&] { return netseq_step(self); }, [&] { self->finished = true; });
    });
}

PyType_Slot netseq_slots[] = {
    {Py_tp_dealloc, (void *)netseq_dealloc},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)netseq_next},
    {0, nullptr},
};
PyType_Spec netseq_spec = {"pelorin.conf.base.sprinkler.networks", sizeof(NetSeq), 0, Py_TPFLAGS_DEFAULT,
                           netseq_slots};

py::object make_netseq(py::handle network, bool v6) {
    NetSeq *it = PyObject_New(NetSeq, (PyTypeObject *)NetSeqType.ptr());
    if (!it) throw py::error_already_set();
    it->root = pn::borrow(network).release().ptr();
    it->v6 = v6;
    it->started = it->finished = false;
    it->fields = nullptr;
    it->netmask = it->prefix = it->made = nullptr;
    it->made_value = 0;
    it->prefixlen = it->stepped = 0;
    it->step = it->remaining = it->limit = 0;
    return pn::steal((PyObject *)it);
}

// ---------------------------------------------------------------------------------------------
// InterfaceName

py::object InterfaceName_op(pn::Call &c) {
    py::dict kw;
    kw["device"] = c["device"];
    kw["name"] = c["name"];
    kw["iterable"] = c["iterable"];
    return pn::call(c.self().attr("_generate"), py::tuple(), kw);
}

py::object InterfaceName_generate(pn::Call &c) {
    py::handle device = c["device"], name = c["name"];
    py::object it = pn::steal(PyObject_GetIter(c["iterable"].ptr()));
    py::str empty("");
    py::object prefix = pn::steal(PyObject_Format(name.ptr(), empty.ptr()));
    while (py::object number = pn::next_of(it)) {
        py::object tail = pn::steal(PyObject_Format(number.ptr(), empty.ptr()));
        py::object candidate = pn::steal(PyUnicode_Concat(prefix.ptr(), tail.ptr()));
        if (!pn::contains(device.attr("interfaces"), candidate)) return candidate;
    }
    py::str msg = py::str("No name available for {name} on {device}")
                      .format(py::arg("name") = name, py::arg("device") = device.attr("name"));
    pn::raise(PyExc_ValueError, msg);
}

void register_InterfaceName(py::module_ m) {
    pn::ClassBuilder b(m, "InterfaceName");
    b.doc(
         "Free names for new virtual interfaces of a device: the first name of a prefix and a number "
         "that the device does not hold yet.")
        .def_class("loopback", "(cls, device, name, iterable=range(0, 1024))", InterfaceName_op,
                   "The first free loopback name: `name` followed by a number of `iterable`.")
        // VLAN 0 is reserved (priority tagging) and 4095 is reserved too: neither is offered.
        .def_class("vlan", "(cls, device, name, iterable=range(1, 4095))", InterfaceName_op,
                   "The first free VLAN interface name: `name` followed by a number of `iterable`.")
        .def_class("port_channel", "(cls, device, name, iterable=range(0, 4097))", InterfaceName_op,
                   "The first free port-channel name: `name` followed by a number of `iterable`.")
        .def_class("_generate", "(cls, device, name, iterable)", InterfaceName_generate,
                   "The first name `name` + number, over the numbers of `iterable` in their order, that "
                   "`device.interfaces` does not hold; ValueError when there is none.");
    b.finish();
}

// ---------------------------------------------------------------------------------------------
// IpUtils

py::object IpUtils_init(pn::Call &c) {
    py::object sup = pn::super(G["IpUtils"], c.self());
    pn::call(sup.attr("__init__"), c.args(), c.kwargs());
    return py::none();
}

py::object IpUtils_ip_to_mac(pn::Call &c) {
    py::object addr = G["ipaddress"].attr("ip_address")(c["host_addr"]);
    py::object n = pn::steal(PyNumber_Long(addr.ptr()));
    py::object value;
    bool v4 = pn::is_instance(addr, G["ipaddress"].attr("IPv4Address"));
    bool multicast = pn::truthy(addr.attr("is_multicast"));
    if (v4) {
        uint64_t v = PyLong_AsUnsignedLongLong(n.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        value = py::int_(multicast ? 0x01005E000000ull + (v & 0x7FFFFF) : v);
    } else {
        u128 v = u128_from_int(n);
        uint64_t mac = multicast ? 0x333300000000ull + (uint64_t)(v & 0xFFFFFFFFu)
                                 : (uint64_t)((v & 0xFFFFFF) | ((v >> 8) & 0xFFFFFF000000ull));
        value = py::int_(mac);
    }
    py::object eui = G["EUI"](value);
    eui.attr("dialect") = G["mac_cisco"];
    return eui;
}

void register_IpUtils(py::module_ m) {
    pn::ClassBuilder b(m, "IpUtils");
    b.doc("MAC addresses derived from IPv4 and IPv6 addresses.")
        .def("__init__", "(self, *args, **kwargs)", IpUtils_init)
        .def_class("ip_to_mac", "(cls, host_addr)", IpUtils_ip_to_mac,
                   "The MAC address (netaddr EUI, dotted three-group form) of an IP address: the "
                   "Ethernet group address for a multicast group, else one made from the address bits.");
    b.finish();
}

// ---------------------------------------------------------------------------------------------
// Ip and Ipv6: the shared operations.

py::object Ip_init(pn::Call &c) {
    py::handle self = c.self();
    self.attr("_root_network") = c["network"];
    self.attr("_root_mask") = c["mask"];
    self.attr("reset")();
    return py::none();
}

py::object Ip_reset(pn::Call &c) {
    py::handle self = c.self();
    py::str text = py::str("{n}/{m}").format(py::arg("n") = self.attr("_root_network"),
                                             py::arg("m") = self.attr("_root_mask"));
    py::object network = G["ipaddress"].attr("ip_network")(text);
    self.attr("network") = network;
    self.attr("hosts") = hosts_of(network);
    self.attr("_generator") = self.attr("_networks")(network);
    return py::none();
}

py::object Ip_next_network(pn::Call &c) {
    py::handle self = c.self();
    py::object generator = self.attr(PN_STR("_generator"));
    py::object network = next_or_stop(generator);
    // a network our sequence has just made: its hosts follow from what the sequence knows
    py::object hosts;
    NetSeq *seq =
        Py_TYPE(generator.ptr()) == (PyTypeObject *)NetSeqType.ptr() ? (NetSeq *)generator.ptr() : nullptr;
    if (seq && seq->made == network.ptr())
        hosts = host_iter(seq->v6, seq->prefixlen, seq->made_value);
    else
        hosts = hosts_of(network);
    self.attr(PN_STR("network")) = network;
    self.attr(PN_STR("hosts")) = hosts;
    return py::none();
}

// The interpreter's next(it): StopIteration (as raised by next) when it is exhausted.
py::object next_or_stop(py::handle it) {
    py::object item = pn::next_of(it);
    if (!item) pn::raise(PyExc_StopIteration);
    return item;
}

// The next host as an interface of the current network's prefix length.
py::object next_ip(py::handle self, bool v6) {
    py::object addr = next_or_stop(self.attr(PN_STR("hosts")));
    py::object network = self.attr(PN_STR("network"));
    py::handle addr_cls = v6 ? V6Address.get() : V4Address.get();
    py::handle net_cls = v6 ? V6Network.get() : V4Network.get();
    if (Py_TYPE(addr.ptr()) == (PyTypeObject *)addr_cls.ptr() &&
        Py_TYPE(network.ptr()) == (PyTypeObject *)net_cls.ptr() &&
        pn::equal(pn::steal(PyNumber_And(addr.attr(PN_STR("_ip")).ptr(),
                                         network.attr(PN_STR("netmask")).attr(PN_STR("_ip")).ptr())),
                  network.attr(PN_STR("network_address")).attr(PN_STR("_ip")))) {
        // what IPv4Interface("{ip}/{m}") holds: the address, and its network (the current one)
        py::object itf = new_bare(v6 ? V6Interface.get() : V4Interface.get());
        set_slot(v6 ? V6AddrIp.get() : V4AddrIp.get(), itf, addr.attr(PN_STR("_ip")));
        if (v6) set_slot(V6AddrScope.get(), itf, py::none());
        itf.attr(PN_STR("network")) = network;
        itf.attr(PN_STR("netmask")) = network.attr(PN_STR("netmask"));
        itf.attr(PN_STR("_prefixlen")) = network.attr(PN_STR("_prefixlen"));
        return itf;
    }
    py::str text =
        py::str("{ip}/{m}").format(py::arg("ip") = addr, py::arg("m") = network.attr(PN_STR("prefixlen")));
    return G["ipaddress"].attr(v6 ? "IPv6Interface" : "IPv4Interface")(text);
}

py::object Ip_next_ip(pn::Call &c) { return next_ip(c.self(), false); }
py::object Ipv6_next_ip(pn::Call &c) { return next_ip(c.self(), true); }
py::object Ip_networks(pn::Call &c) { return make_netseq(c["network"], false); }
py::object Ipv6_networks(pn::Call &c) { return make_netseq(c["network"], true); }

// int(text, 16) as the interpreter reads it (sign, "0x", either case).
py::object hex_value(py::handle text) {
    py::object base = py::int_(16);
    return pn::steal(PyObject_CallFunctionObjArgs((PyObject *)&PyLong_Type, text.ptr(), base.ptr(), nullptr));
}

py::object Ipv6_add_hex(pn::Call &c) {
    py::object sum = pn::steal(PyNumber_Add(hex_value(c["hex1"]).ptr(), hex_value(c["hex2"]).ptr()));
    return pn::steal(PyNumber_ToBase(sum.ptr(), 16));
}

py::object Ipv6_diff_hex(pn::Call &c) {
    py::object d = pn::steal(PyNumber_Subtract(hex_value(c["hex1"]).ptr(), hex_value(c["hex2"]).ptr()));
    return pn::steal(PyNumber_ToBase(d.ptr(), 16));
}

// Wrap `fn` with the package's logging decorator, as a decorator line would.
py::object logged(py::handle fn) { return G["log_it"](fn); }

void register_Ip(py::module_ m) {
    pn::ClassBuilder b(m, "Ip");
    b.doc("Successive IPv4 test networks of one prefix length, and the host addresses of the current one.")
        .def("__init__", "(self, network='1.1.1.0', mask='24')", Ip_init)
        .def("_networks", "(self, network)", Ip_networks,
             "The networks after `network`, of its prefix length, on demand.")
        .attr("reset", logged(b.function("reset", "(self)", Ip_reset,
                                         "Make the root network current again and restart both sequences.")))
        .attr("next_network", logged(b.function("next_network", "(self)", Ip_next_network,
                                                "Move to the next network of the sequence.")))
        .attr("next_ip", logged(b.function("next_ip", "(self)", Ip_next_ip,
                                           "The next host of the current network, as an IPv4Interface.")));
    b.finish();
}

void register_Ipv6(py::module_ m) {
    pn::ClassBuilder b(m, "Ipv6");
    b.doc("Successive IPv6 test networks of one prefix length, and the host addresses of the current one.")
        .def("__init__", "(self, network='1::0', mask='64')", Ip_init)
        .def("_networks", "(self, network)", Ipv6_networks,
             "The networks after `network`, of its prefix length, on demand.")
        .attr("add_hex", logged(b.function("add_hex", "(hex1, hex2)", Ipv6_add_hex,
                                           "hex1 + hex2, both read and written as hexadecimal text.")))
        .attr("diff_hex", logged(b.function("diff_hex", "(hex1, hex2)", Ipv6_diff_hex,
                                            "hex1 - hex2, both read and written as hexadecimal text.")))
        .attr("reset", logged(b.function("reset", "(self)", Ip_reset,
                                         "Make the root network current again and restart both sequences.")))
        .attr("next_network", logged(b.function("next_network", "(self)", Ip_next_network,
                                                "Move to the next network of the sequence.")))
        .attr("next_ip", logged(b.function("next_ip", "(self)", Ipv6_next_ip,
                                           "The next host of the current network, as an IPv6Interface.")));
    b.finish();
}

void load_ipaddress(py::module_ ipaddress) {
    V4Address.set(ipaddress.attr("IPv4Address"));
    V6Address.set(ipaddress.attr("IPv6Address"));
    V4Interface.set(ipaddress.attr("IPv4Interface"));
    V6Interface.set(ipaddress.attr("IPv6Interface"));
    V4Network.set(ipaddress.attr("IPv4Network"));
    V6Network.set(ipaddress.attr("IPv6Network"));
    py::dict v4 = V4Address.obj().attr("__dict__"), v6 = V6Address.obj().attr("__dict__");
    V4AddrIp.set(v4["_ip"]);
    V6AddrIp.set(v6["_ip"]);
    V6AddrScope.set(v6["_scope_id"]);
    V4PrefixLen.set(pn::borrow(pn::type_lookup((PyTypeObject *)V4Network.ptr(), PN_STR("prefixlen").ptr())));
    V6PrefixLen.set(pn::borrow(pn::type_lookup((PyTypeObject *)V6Network.ptr(), PN_STR("prefixlen").ptr())));
}

}  // namespace

PN_MODULE(sprinkler, m) {
    G.bind(m);
    m.doc() = "Test values: free interface names, MAC addresses from IP addresses, IPv4/IPv6 test networks.";
    py::module_ ipaddress = py::module_::import("ipaddress");
    m.attr("ipaddress") = ipaddress;
    load_ipaddress(ipaddress);
    py::module_ netaddr = py::module_::import("netaddr");
    m.attr("EUI") = netaddr.attr("EUI");
    m.attr("mac_cisco") = netaddr.attr("mac_cisco");
    m.attr("log_it") = py::module_::import("pelorin.conf.base.decorator").attr("log_it");
    HostIterType.set(pn::steal(PyType_FromSpec(&hostiter_spec)));
    NetSeqType.set(pn::steal(PyType_FromSpec(&netseq_spec)));
    register_InterfaceName(m);
    register_IpUtils(m);
    register_Ip(m);
    register_Ipv6(m);
}
