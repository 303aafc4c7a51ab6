// The bodies of the harness's common device sections: shared declarations of the units
// (_stagework.cpp: module, constants, the mapped-device walk, `_error_patterns`;
// _stagework.connect.cpp: `connect` and `disconnect`; _stagework.configure.cpp: `configure`, the
// file-transfer server and settings, the configuration items; _stagework.rounds.cpp: applying and
// verifying the items; _stagework.plugin.cpp: `delete_plugin`; _stagework.snapshot.cpp: the
// configuration snapshot and its check at the end; _stagework.profile.cpp: `ProfileSystem`;
// _stagework.traffic.cpp: `initialize_traffic`, `stop_traffic` and the helpers of every traffic
// section, declared in _stagework.traffic.hpp; _stagework.trafficprofile.cpp: `profile_traffic`;
// _stagework.tcl.cpp: `initialize_traffic_tcl` and `stop_traffic_tcl`).
#pragma once

#include <pelorin/native/native.hpp>

#include <cctype>
#include <string>
#include <vector>

namespace pelorin::harness::stagework {

namespace pn = pelorin::native;
namespace py = pybind11;

extern pn::Globals G;
extern pn::Logger logger;

// "\nInformation about ..." written after the connect and disconnect boxes.
extern const char *const INFO_LINE;

// True when the device's type is one of EXCLUDED_DEVICE_TYPES (exact text comparison); the caller
// logs nothing, see log_excluded.
bool is_excluded(py::handle device);
void log_excluded(py::handle device);
// The names under "devices" of the testscript's mapping datafile, in the datafile's order.
std::vector<py::object> mapped_names(py::handle section);
// testbed.devices[name]; the device table's own missing-key error when absent.
py::object device_of(py::handle testbed, py::handle name);
// Summary(title=..., width=150); the title is any text (a feature's name may come from outside).
py::object new_summary(const py::str &title);

py::object connect(pn::Call &c);
py::object disconnect(pn::Call &c);
py::object configure(pn::Call &c);
py::object find_protocol(pn::Call &c);
py::object set_filetransfer_argument(pn::Call &c);
py::object pcall_configure(pn::Call &c);
py::object verify_configuration(pn::Call &c);
py::object delete_plugin(pn::Call &c);
// traffic generators (_stagework.traffic.cpp, _stagework.trafficprofile.cpp, _stagework.tcl.cpp)
py::object initialize_traffic(pn::Call &c);
py::object profile_traffic(pn::Call &c);
py::object stop_traffic(pn::Call &c);
py::object initialize_traffic_tcl(pn::Call &c);
py::object stop_traffic_tcl(pn::Call &c);
// The snapshot bodies with the names they use; the class ProfileSystem with its names.
void register_snapshot(py::module_ &m);
void register_ProfileSystem(py::module_ &m);

}  // namespace pelorin::harness::stagework
