// The bodies of the harness's common device sections, as plain module-level callables that the
// section wrappers of `pelorin.harness.commons` run as subsections of the common setup and
// cleanup. Each body reports through its section's result calls; what it does not catch reaches
// the test engine unchanged.
#include "_stagework.hpp"

#include <pelorin/native/lazy.hpp>

namespace pelorin::harness::stagework {

// Bound to the module in `PN_MODULE`. The bodies fetch their Python helpers through it by name, so
// a name read as `G["..."]` has to be stored on the module, as the `m.attr(...)` lines below do.
pn::Globals G;
pn::Logger logger("pelorin.harness._stagework");
const char *const INFO_LINE =
    "\nInformation about devices and connections can be found in the Testbed file and Mapping datafile";

bool is_excluded(py::handle device) {
    py::object type = device.attr("type");
    py::object excluded = G["EXCLUDED_DEVICE_TYPES"];
    // Both sides must be Python strings before they are compared, so a device whose type is None
    // or another object is not excluded. Case counts: "tgn" matches the list entry, "TGN" does
    // not.
    for (py::handle t : excluded)
        if (PyUnicode_Check(type.ptr()) && PyUnicode_Check(t.ptr()) && pn::equal(type, t)) return true;
    return false;
}

void log_excluded(py::handle device) {
    logger.info(
        py::str("This subsection is not supported for TGN device '{}'").attr("format")(device.attr("name")));
}

std::vector<py::object> mapped_names(py::handle section) {
    py::object mapping = section.attr("parent").attr("mapping_data");
    py::object devices = mapping[py::str("devices")];
    std::vector<py::object> out;
    // Each name is stored with a reference of its own, so the caller can walk the vector while
    // Python code runs, even if the mapping changes meanwhile.
    for (py::handle name : devices) out.push_back(pn::borrow(name));
    return out;
}

// The `py::object` return type matters: pybind11's item accessor is lazy, and converting it here
// makes the lookup, and any missing-key error, happen inside this call.
py::object device_of(py::handle testbed, py::handle name) { return testbed.attr("devices")[name]; }

py::object new_summary(const py::str &title) {
    py::dict kw;
    kw["title"] = title;
    kw["width"] = 150;
    return pn::call(G["Summary"], py::tuple(), kw);
}

namespace {

// The platform's error patterns on a connected device's (or worker's) services, and the
// time-outs of the device's `custom` keys.
py::object error_patterns(pn::Call &c) {
    // Without a worker the settings go to the device itself; with one they go to the worker's own
    // `configure` and `execute` services.
    py::handle device = c["device"], worker = c["worker"];
    py::handle connection = pn::truthy(worker) ? worker : device;
    py::object configure = connection.attr("configure"), execute = connection.attr("execute");
    py::object patterns = G["WIRELET_ERROR_PATTERNS"];
    // Appended one by one to both services, so the patterns already present on them stay in place.
    for (py::handle p : patterns) {
        configure.attr("error_pattern").attr("append")(p);
        execute.attr("error_pattern").attr("append")(p);
    }
    // The time-outs are read from the device even when a worker is given. Each key stands alone:
    // if only "execute_timeout" is present, the `configure` service keeps the time-out it had.
    py::object custom = device.attr("custom");
    if (pn::contains(custom, py::str("execute_timeout")))
        execute.attr("timeout") = custom[py::str("execute_timeout")];
    if (pn::contains(custom, py::str("configure_timeout")))
        configure.attr("timeout") = custom[py::str("configure_timeout")];
    return py::none();
}

}  // namespace

}  // namespace pelorin::harness::stagework

namespace pn = pelorin::native;
namespace py = pybind11;
namespace stagework = pelorin::harness::stagework;

// Runs once, when Python imports the module. The imports here are immediate, so one that fails
// makes the import of the whole module fail. The signature strings name the arguments that the
// bodies read with `c["..."]`, so renaming an argument means changing both places.
PN_MODULE(_stagework, m) {
    stagework::G.bind(m);
    stagework::logger.publish(m, "log");
    // `is_excluded` reads this list by name on each call. Entries must be written exactly as the
    // device's `type` is, since no case folding takes place.
    m.attr("EXCLUDED_DEVICE_TYPES") = py::list(py::make_tuple("tgn", "ixia"));
    // The one-element tuple is needed: building a list straight from the text would split it into
    // the letters "t", "f", "t", "p".
    m.attr("VALID_FILE_TRANSFER_PROTOCOL") = py::list(py::make_tuple("tftp"));
    pn::lazy_pcall(m);
    m.attr("CommonSetup") = py::module_::import("olvane.caseloom").attr("CommonSetup");
    m.attr("CommonCleanup") = py::module_::import("olvane.caseloom").attr("CommonCleanup");
    m.attr("banner") = py::module_::import("olvane.log.utils").attr("banner");
    m.attr("connect_device") = py::module_::import("pelorin.harness.utils").attr("connect_device");
    m.attr("Summary") = py::module_::import("pelorin.utils.summary").attr("Summary");
    m.attr("WIRELET_ERROR_PATTERNS") =
        py::module_::import("pelorin.conf.base.device").attr("WIRELET_ERROR_PATTERNS");
    // Used by `connect` to run one thread per device, while `format_exception` on the next line
    // turns a task's error into the logged traceback.
    m.attr("ThreadPoolExecutor") = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor");
    m.attr("format_exception") = py::module_::import("traceback").attr("format_exception");
    m.attr("FileUtils") = py::module_::import("olvane.utils.fileutils").attr("FileUtils");
    m.attr("Lookup") = py::module_::import("pelorin.abstract").attr("Lookup");
    m.attr("sdk") = py::module_::import("pelorin.libs.sdk");
    m.attr("Timeout") = py::module_::import("pelorin.utils.timeout").attr("Timeout");
    m.attr("Template") = py::module_::import("jinja2").attr("Template");
    py::module_ dialogs = py::module_::import("wirelet.eal.dialogs");
    m.attr("Statement") = dialogs.attr("Statement");
    m.attr("Dialog") = dialogs.attr("Dialog");
    m.attr("time") = py::module_::import("time");
    m.attr("ip_address") = py::module_::import("ipaddress").attr("ip_address");
    // With `parallel=True` as the default, devices are connected at the same time unless the
    // caller passes a false value. `steps` is part of the signature, though the body of `connect`
    // does not read it.
    pn::def_function(m, "connect", "(self, testbed, steps, parallel=True)", stagework::connect,
                     "Connect to all the devices defined in mapping file");
    pn::def_function(m, "disconnect", "(self, testbed, steps)", stagework::disconnect,
                     "Disconnect to all the devices defined in mapping file");
    pn::def_function(m, "configure", "(self, testbed, steps)", stagework::configure, "Configure the devices");
    // The Python name differs from the C++ one: `find_protocol` is reachable from Python only with
    // the `_configure_` prefix and the leading underscore.
    pn::def_function(m, "_configure_find_protocol", "(self, protocol, testbed, summary)",
                     stagework::find_protocol);
    pn::def_function(
        m, "set_filetransfer_argument", "(self, testbed, address, protocol)",
        stagework::set_filetransfer_argument,
        "Add filetransfer argument to the device object to be used in copying\n"
        "    to/from device during the run");
    pn::def_function(m, "pcall_configure", "(functions_list, device_dict)", stagework::pcall_configure,
                     "Use asynchronous execution when applying configurations to devices");
    pn::def_function(m, "verify_configuration", "(device, args)", stagework::verify_configuration);
    pn::def_function(m, "delete_plugin", "(self, testbed, testscript, steps)", stagework::delete_plugin,
                     "Delete all the plugins associated with the device during the run");
    // `worker` defaults to None, which `error_patterns` treats as "use the device's own services".
    pn::def_function(m, "_error_patterns", "(device, worker=None)", stagework::error_patterns);

    // traffic generators
    m.attr("PelorinTgnError") = py::module_::import("pelorin.harness.exceptions").attr("PelorinTgnError");
    m.attr("os") = py::module_::import("os");
    {
        py::module_ profile = py::module_::import("pelorin.utils.profile");
        // Copies the three functions under unchanged names, so the module attribute and the
        // attribute of `pelorin.utils.profile` must be spelled alike.
        for (const char *name : {"pickle_traffic", "unpickle_traffic", "unpickle_stream_data"})
            m.attr(name) = profile.attr(name);
    }
    pn::def_function(m, "initialize_traffic", "(self, testbed, steps)", stagework::initialize_traffic,
                     "Connect to traffic generator device, load configuration, start protocols and traffic");
    pn::def_function(
        m, "profile_traffic", "(self, testbed, steps)", stagework::profile_traffic,
        "Connect to traffic generator device, create traffic profile, compare to golden profile");
    pn::def_function(m, "stop_traffic", "(self, testbed, steps)", stagework::stop_traffic);
    pn::def_function(m, "initialize_traffic_tcl", "(self, testbed, steps)",
                     stagework::initialize_traffic_tcl);
    pn::def_function(m, "stop_traffic_tcl", "(self, testbed, steps)", stagework::stop_traffic_tcl);
    // These two calls receive the same module object and add further names to it, after the shared
    // helpers above have been stored.
    stagework::register_snapshot(m);
    stagework::register_ProfileSystem(m);
}
